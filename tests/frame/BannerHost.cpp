// A minimal host: loads the core library (by calling into it) and does nothing else, so
// that the test of the load-time banner sees exactly what loading prints.
#include <cstdio>

#include "mpm/frame/Messages.h"

int main() {
    Helio::String const text = Tarnis::composeMessage("loaded", "main");
    return text.empty() ? 1 : 0;
}
