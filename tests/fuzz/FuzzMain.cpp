// libFuzzer entry of one target, chosen at build time (MPM_FUZZ_TARGET names the
// function). A broken promise prints what went wrong and aborts, so libFuzzer keeps the
// input as a crash.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    try {
        return FuzzSupport::MPM_FUZZ_TARGET(data, size);
    } catch (FuzzSupport::FuzzFailure const& e) {
        std::fprintf(stderr, "fuzz check failed: %s\n", e.what());
        std::abort();
    }
}
