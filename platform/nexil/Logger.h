#pragma once
// Diagnostic logger of the host: verbose level, a debug text stream, the host's current
// frame and named wall-clock timers. All state is static and lives once, in this
// library. The level, stream and frame are set by the host between jobs; timers may be
// started from any thread.
#include <chrono>
#include <ostream>
#include <string>

#include "helio/String.h"

namespace Nexil {

class Logger {
public:
    /// Measures wall time from construction until destruction and adds it to the total
    /// of its name. Movable; a moved-from timer records nothing.
    class Timer {
    public:
        explicit Timer(Helio::String name);
        Timer(Timer&& other) noexcept;
        Timer(Timer const&) = delete;
        Timer& operator=(Timer const&) = delete;
        Timer& operator=(Timer&&) = delete;
        ~Timer();

    private:
        Helio::String m_name;
        std::chrono::steady_clock::time_point m_start;
        bool m_running = true;
    };

    /// 0: silent; 1 and more: diagnostic lines on the debug stream.
    static int verboseLevel();
    static void setVerboseLevel(int level);

    /// Where diagnostic lines go: the host's stream, or by default an in-memory one.
    static std::ostream& debugFileStream();
    /// Redirects the debug stream; null returns to the in-memory stream.
    static void setDebugFileStream(std::ostream* stream);
    /// Text written to the in-memory stream so far.
    static std::string debugText();
    static void clearDebugText();

    /// The host's current frame.
    static float frame();
    static void setFrame(float frame);

    /// A timer adding to the total of `name` when it ends.
    static Timer timer(Helio::String const& name);
    /// Seconds measured by the ended timers of `name`, and how many have ended.
    static double timerTotalSeconds(Helio::String const& name);
    static unsigned timerCount(Helio::String const& name);
    static void resetTimers();
};

} // namespace Nexil
