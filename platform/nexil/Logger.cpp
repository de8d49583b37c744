/*
 * Keeps all logger state in one function-local static, created on first use. A timer records
 * nothing until its destructor runs. Then it adds the elapsed steady-clock seconds and one to the
 * count of its name, under a mutex. The total and count readers and resetTimers take the same
 * mutex. The verbose level, the frame and the stream pointer are read and written without a lock.
 */
#include "nexil/Logger.h"

#include <map>
#include <mutex>
#include <sstream>
#include <utility>

namespace Nexil {
namespace {

struct Totals {
    double seconds = 0.0;
    unsigned count = 0;
};

struct State {
    int verbose = 0;
    float frame = 0.0f;
    std::ostringstream memory;
    std::ostream* stream = nullptr; // null: the in-memory stream
    std::mutex timerMutex;          // timers end at stage granularity, never per element
    std::map<std::string, Totals> timers;
};

State& state() {
    static State s;
    return s;
}

} // namespace

Logger::Timer::Timer(Helio::String name) : m_name(std::move(name)), m_start(std::chrono::steady_clock::now()) {}

Logger::Timer::Timer(Timer&& other) noexcept
    : m_name(std::move(other.m_name)), m_start(other.m_start), m_running(other.m_running) {
    // The moved-from timer stops running, so only the new timer records the interval. Without
    // this, both destructors would add it.
    other.m_running = false;
}

Logger::Timer::~Timer() {
    if (!m_running) return;
    double const elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.timerMutex);
    // operator[] creates a zeroed total the first time a timer of this name ends.
    Totals& t = s.timers[m_name.c_str()];
    t.seconds += elapsed;
    ++t.count;
}

int Logger::verboseLevel() { return state().verbose; }
void Logger::setVerboseLevel(int level) { state().verbose = level; }

std::ostream& Logger::debugFileStream() {
    State& s = state();
    return s.stream ? *s.stream : s.memory;
}
void Logger::setDebugFileStream(std::ostream* stream) { state().stream = stream; }
std::string Logger::debugText() { return state().memory.str(); }
void Logger::clearDebugText() {
    State& s = state();
    // str() empties the buffer, and clear() resets the stream's error flags so that later writes
    // are not dropped.
    s.memory.str(std::string());
    s.memory.clear();
}

float Logger::frame() { return state().frame; }
void Logger::setFrame(float frame) { state().frame = frame; }

Logger::Timer Logger::timer(Helio::String const& name) { return Timer(name); }

double Logger::timerTotalSeconds(Helio::String const& name) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.timerMutex);
    auto const it = s.timers.find(name.c_str());
    // A name whose timers have never ended, or that was cleared by resetTimers, reports 0.
    return it == s.timers.end() ? 0.0 : it->second.seconds;
}
unsigned Logger::timerCount(Helio::String const& name) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.timerMutex);
    auto const it = s.timers.find(name.c_str());
    return it == s.timers.end() ? 0u : it->second.count;
}
void Logger::resetTimers() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.timerMutex);
    s.timers.clear();
}

} // namespace Nexil
