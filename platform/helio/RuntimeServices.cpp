/*
 * Sends runtime messages either to standard error or, in the recording sink, into a mutex-guarded
 * list, and holds the process-wide job cancellation flag.
 */
#include "helio/RuntimeServices.h"

#include <cstdio>

namespace Helio {

void RuntimeServices::logMessage(RuntimeMessage message) const {
    // No newline is added: a Warning with text "x" prints exactly "[2] x".
    std::fprintf(stderr, "[%d] %s", static_cast<int>(message.category), message.text.c_str());
}

void RecordingRuntimeServices::logMessage(RuntimeMessage message) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.push_back(std::move(message));
}

std::vector<RuntimeMessage> RecordingRuntimeServices::messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

void RecordingRuntimeServices::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
}

namespace {
std::atomic<bool> g_cancelled{false};
}

// Relaxed order is enough because the flag is read on its own and publishes no other data.
bool isJobCancelled() { return g_cancelled.load(std::memory_order_relaxed); }
void setJobCancelled(bool cancelled) { g_cancelled.store(cancelled, std::memory_order_relaxed); }

} // namespace Helio

namespace KVX {
Helio::String const exceptionMessage("Job cancelled");
}
