#pragma once
// Messages to the host runtime and job cancellation.
#include <atomic>
#include <mutex>
#include <vector>

#include "helio/String.h"

namespace Helio {

enum class RuntimeMessageCategory : int { Info = 0, Error = 1, Warning = 2 };

struct RuntimeMessage {
    RuntimeMessage(RuntimeMessageCategory c, String t) : category(c), text(std::move(t)) {}
    RuntimeMessageCategory category;
    String text;
};

/// The host's message sink. The base prints to standard error; hosts derive their own.
class RuntimeServices {
public:
    virtual ~RuntimeServices() = default;
    virtual bool logEnabled() const { return true; }
    virtual void logMessage(RuntimeMessage message) const;
};

/// Keeps every message it is sent (for hosts that show them later, and for tests).
class RecordingRuntimeServices : public RuntimeServices {
public:
    explicit RecordingRuntimeServices(bool enabled = true) : m_enabled(enabled) {}
    bool logEnabled() const override { return m_enabled; }
    void logMessage(RuntimeMessage message) const override;
    std::vector<RuntimeMessage> messages() const;
    void clear();
    void setEnabled(bool enabled) { m_enabled = enabled; }

private:
    bool m_enabled;
    mutable std::mutex m_mutex;
    mutable std::vector<RuntimeMessage> m_messages;
};

/// True once the host has cancelled the running graph job.
bool isJobCancelled();
/// Host side of cancellation: sets or clears the flag that isJobCancelled() reads.
void setJobCancelled(bool cancelled);

} // namespace Helio

namespace KVX {
/// Text of the exception that reports a cancelled job.
extern Helio::String const exceptionMessage;
}
