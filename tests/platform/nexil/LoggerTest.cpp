/*
 * Tests the static Logger. The verbose level and the frame read back what was set. The debug
 * stream writes either to an in-memory text or to a host stream while one is set. Named timers
 * count finished scopes and add up seconds per name, also from many threads. Each test restores or
 * resets the global values it changes, so later tests start from the same state.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <tbb/parallel_for.h>

#include "nexil/Logger.h"

namespace {

using Nexil::Logger;

TEST(Logger, LevelFrameAndDebugStream) {
    // The current level is saved so it can be put back after the check.
    int const level = Logger::verboseLevel();
    Logger::setVerboseLevel(2);
    EXPECT_EQ(Logger::verboseLevel(), 2);
    Logger::setVerboseLevel(level);

    Logger::setFrame(12.5f);
    EXPECT_EQ(Logger::frame(), 12.5f);

    Logger::clearDebugText();
    // 12.5f prints as "12.5", so the expected text is exactly the streamed pieces plus the newline
    // from endl.
    Logger::debugFileStream() << Logger::frame() << ": size = " << 3 << std::endl;
    EXPECT_EQ(Logger::debugText(), "12.5: size = 3\n");
    Logger::clearDebugText();
    EXPECT_EQ(Logger::debugText(), "");
    // The stream stays usable after clearing.
    Logger::debugFileStream() << "again" << std::endl;
    EXPECT_EQ(Logger::debugText(), "again\n");

    // A host stream takes the lines while it is set; the in-memory text is left alone.
    std::ostringstream host;
    Logger::setDebugFileStream(&host);
    Logger::debugFileStream() << "to host" << std::endl;
    // Unsetting with nullptr before the checks means no later write goes to the local stream,
    // which is destroyed when the test ends.
    Logger::setDebugFileStream(nullptr);
    EXPECT_EQ(host.str(), "to host\n");
    EXPECT_EQ(Logger::debugText(), "again\n");
    Logger::clearDebugText();
    Logger::setFrame(0.0f);
}

TEST(Logger, TimersAddUpPerNameAndNest) {
    Logger::resetTimers();
    {
        auto outer = Logger::timer("MPM::mesh_grid");
        // Each inner timer is created and destroyed within one loop pass, so three stage runs are
        // recorded while the outer timer is still live.
        for (int i = 0; i < 3; ++i) auto inner = Logger::timer("MPM::mesh_grid.stage");
        EXPECT_EQ(Logger::timerCount("MPM::mesh_grid"), 0u); // still running
        EXPECT_EQ(Logger::timerCount("MPM::mesh_grid.stage"), 3u);
    }
    EXPECT_EQ(Logger::timerCount("MPM::mesh_grid"), 1u);
    // The outer scope encloses all three inner runs, so its total cannot be smaller than theirs.
    EXPECT_GE(Logger::timerTotalSeconds("MPM::mesh_grid"), Logger::timerTotalSeconds("MPM::mesh_grid.stage"));
    EXPECT_EQ(Logger::timerCount("unknown"), 0u);
    EXPECT_EQ(Logger::timerTotalSeconds("unknown"), 0.0);

    // A moved timer ends once.
    {
        auto a = Logger::timer("moved");
        auto b = std::move(a);
    }
    EXPECT_EQ(Logger::timerCount("moved"), 1u);
    Logger::resetTimers();
    EXPECT_EQ(Logger::timerCount("moved"), 0u);
}

TEST(Logger, TimersFromManyThreads) {
    Logger::resetTimers();
    // A thousand timers under one name on worker threads must each be counted; a lost update shows
    // as a count below 1000.
    tbb::parallel_for(0, 1000, [](int) { auto t = Logger::timer("parallel"); });
    EXPECT_EQ(Logger::timerCount("parallel"), 1000u);
    Logger::resetTimers();
}

} // namespace
