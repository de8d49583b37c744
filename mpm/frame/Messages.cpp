/*
 * Formats an error as the message, " in ", the function name and a newline, and logs it through
 * the host's runtime services.
 */
#include "mpm/frame/Messages.h"

namespace Tarnis {

Helio::String composeMessage(char const* message, char const* function) {
    return Helio::String(message) + " in " + function + "\n";
}

void reportError(Helio::RuntimeServices const* services, char const* message, char const* function) {
    // Null services or a disabled log drop the message without a trace; the text is not even
    // composed.
    if (!services || !services->logEnabled()) return;
    services->logMessage(Helio::RuntimeMessage(Helio::RuntimeMessageCategory::Error, composeMessage(message, function)));
}

} // namespace Tarnis
