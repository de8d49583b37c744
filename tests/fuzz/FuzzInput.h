#pragma once
// Byte reader for the fuzz targets. libFuzzer hands a target an arbitrary byte string;
// this turns it into integers, floats and choices, deterministically, and yields zeros once
// the bytes run out, so every byte string is a valid input. It is our own (rather than
// clang's FuzzedDataProvider) so that the replay test builds with g++ without clang's
// runtime headers, and decodes a stored corpus file exactly as the fuzzer did.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace FuzzSupport {

class FuzzInput {
public:
    FuzzInput(uint8_t const* data, std::size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_at >= m_size; }
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    bool boolean() { return (byte() & 1) != 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
        return v;
    }
    /// Uniform-ish in [lo, hi] (inclusive); lo when the bytes are used up.
    uint32_t range(uint32_t lo, uint32_t hi) {
        uint64_t const span = uint64_t(hi) - lo + 1;
        uint32_t const raw = span <= 256 ? byte() : span <= 65536 ? uint32_t(byte()) | uint32_t(byte()) << 8 : u32();
        return lo + uint32_t(raw % span);
    }
    /// A float chosen to reach the awkward cases: NaN, infinities, huge, denormal, signed
    /// zero, exact small integers and halves (bin and tile boundaries), or raw bits.
    float interestingFloat(float scale = 16.0f) {
        switch (byte() % 16) {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -std::numeric_limits<float>::infinity();
        case 3: return (boolean() ? 1.0f : -1.0f) * std::ldexp(1.0f, int(range(20, 127)));
        case 4: return (boolean() ? 1.0f : -1.0f) * std::numeric_limits<float>::denorm_min() * float(range(1, 1000));
        case 5: return boolean() ? 0.0f : -0.0f;
        case 6: return float(int(range(0, 64)) - 32) * 0.5f;
        case 7: {
            uint32_t bits = u32();
            float f;
            std::memcpy(&f, &bits, 4);
            return f;
        }
        default: return (float(range(0, 65535)) / 65535.0f * 2.0f - 1.0f) * scale;
        }
    }
    /// A plain float in [-scale, scale].
    float plainFloat(float scale) { return (float(range(0, 65535)) / 65535.0f * 2.0f - 1.0f) * scale; }

    /// Block sizes adding up to n: 1 to maxBlocks blocks, any of them possibly empty.
    std::vector<std::size_t> blockLayout(std::size_t n, uint32_t maxBlocks) {
        std::size_t const blocks = range(1, maxBlocks);
        std::vector<std::size_t> sizes;
        std::size_t left = n;
        for (std::size_t b = 0; b + 1 < blocks; ++b) {
            std::size_t const take = range(0, uint32_t(left));
            sizes.push_back(take);
            left -= take;
        }
        sizes.push_back(left);
        return sizes;
    }

private:
    uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

/// A broken promise of an entry point: which call and what it did wrong.
struct FuzzFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Fails the current input. The libFuzzer entry turns this into an abort (a crash
/// report with the input saved); the replay test turns it into a test failure.
[[noreturn]] inline void fail(std::string const& what) { throw FuzzFailure(what); }
inline void check(bool ok, std::string const& what) {
    if (!ok) fail(what);
}

} // namespace FuzzSupport
