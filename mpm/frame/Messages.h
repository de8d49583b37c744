#pragma once
// Error messages to the host: message + " in " + function + "\n", category 1 (error),
// silent without services or when the host's log is disabled.
#include "helio/RuntimeServices.h"
#include "mpm/MpmExport.h"

namespace Tarnis {

/// The text the host receives for `message` raised in `function`.
MPM_EXPORT Helio::String composeMessage(char const* message, char const* function);
/// Sends composeMessage(message, function) as an error, when services are given and enabled.
MPM_EXPORT void reportError(Helio::RuntimeServices const* services, char const* message, char const* function);

} // namespace Tarnis
