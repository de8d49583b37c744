/*
 * Holds a float RGB image, pastes box-filtered reductions of other images into it, and writes it
 * as an 8-bit truecolour PNG. Each row gets a zero filter byte, and the rows are compressed with
 * zlib into one IDAT chunk.
 */
#include "examples/host/Image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <zlib.h>

namespace Demo {

Image::Image(int width, int height, Rgb fill)
    : m_width(width), m_height(height), m_pixels(std::size_t(width) * std::size_t(height), fill) {}

// Each destination pixel is the mean of a factor × factor block of `other`. With factor 2, four
// pixels are summed and scaled by 0.25. Leftover rows and columns of `other` are dropped, and
// pixels past the right or bottom edge are skipped.
void Image::paste(Image const& other, int factor, int x0, int y0) {
    for (int y = 0; y < other.height() / factor; ++y)
        for (int x = 0; x < other.width() / factor; ++x) {
            if (x0 + x >= m_width || y0 + y >= m_height) continue;
            Rgb sum{0, 0, 0};
            for (int v = 0; v < factor; ++v)
                for (int u = 0; u < factor; ++u) {
                    Rgb const& p = other.at(x * factor + u, y * factor + v);
                    sum.r += p.r, sum.g += p.g, sum.b += p.b;
                }
            float const k = 1.0f / float(factor * factor);
            at(x0 + x, y0 + y) = {sum.r * k, sum.g * k, sum.b * k};
        }
}

namespace {

// A chunk is its length as four big-endian bytes, its type, its data, and a CRC computed over the
// type and data only.
void putChunk(std::FILE* f, char const* type, std::vector<unsigned char> const& data) {
    unsigned char header[8];
    uint32_t const n = uint32_t(data.size());
    for (int i = 0; i < 4; ++i) header[i] = (unsigned char)(n >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) header[4 + i] = (unsigned char)type[i];
    std::fwrite(header, 1, 8, f);
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    uLong crc = crc32(0L, header + 4, 4);
    if (!data.empty()) crc = crc32(crc, data.data(), uInt(data.size()));
    unsigned char tail[4];
    for (int i = 0; i < 4; ++i) tail[i] = (unsigned char)(crc >> (24 - 8 * i));
    std::fwrite(tail, 1, 4, f);
}

// Values are clamped to [0, 1] before the gamma. For example, 0.5 gives 0.5^(1/2.2) ≈ 0.730, and
// 0.730 × 255 rounds to 186.
unsigned char toByte(float v) {
    // A gentle gamma so that shading reads well on screen.
    float const g = std::pow(std::clamp(v, 0.0f, 1.0f), 1.0f / 2.2f);
    return (unsigned char)std::lround(g * 255.0f);
}

} // namespace

bool Image::writePng(std::string const& path) const {
    std::vector<unsigned char> raw;
    raw.reserve(std::size_t(m_height) * (std::size_t(m_width) * 3 + 1));
    for (int y = 0; y < m_height; ++y) {
        raw.push_back(0); // no filter
        for (int x = 0; x < m_width; ++x) {
            Rgb const& p = at(x, y);
            raw.push_back(toByte(p.r));
            raw.push_back(toByte(p.g));
            raw.push_back(toByte(p.b));
        }
    }
    // compressBound gives zlib's worst-case size, and compress2 replaces it with the actual size.
    uLongf size = compressBound(uLong(raw.size()));
    std::vector<unsigned char> packed(size);
    if (compress2(packed.data(), &size, raw.data(), uLong(raw.size()), 6) != Z_OK) return false;
    packed.resize(size);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    static unsigned char const signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::fwrite(signature, 1, 8, f);
    // IHDR holds width and height as big-endian bytes, then bit depth and colour type; the
    // remaining three bytes stay zero.
    std::vector<unsigned char> ihdr(13, 0);
    for (int i = 0; i < 4; ++i) {
        ihdr[std::size_t(i)] = (unsigned char)(uint32_t(m_width) >> (24 - 8 * i));
        ihdr[std::size_t(4 + i)] = (unsigned char)(uint32_t(m_height) >> (24 - 8 * i));
    }
    ihdr[8] = 8; // bit depth
    ihdr[9] = 2; // truecolour
    putChunk(f, "IHDR", ihdr);
    putChunk(f, "IDAT", packed);
    putChunk(f, "IEND", {});
    // The result also reflects whether closing the file flushed successfully.
    return std::fclose(f) == 0;
}

} // namespace Demo
