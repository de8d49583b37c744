#pragma once
// A small RGB image with the drawing the demo's renderer needs, written as PNG.
#include <cstdint>
#include <string>
#include <vector>

namespace Demo {

struct Rgb {
    float r, g, b;
};

class Image {
public:
    Image(int width, int height, Rgb fill = {0, 0, 0});

    int width() const { return m_width; }
    int height() const { return m_height; }
    Rgb& at(int x, int y) { return m_pixels[std::size_t(y) * std::size_t(m_width) + std::size_t(x)]; }
    Rgb const& at(int x, int y) const { return m_pixels[std::size_t(y) * std::size_t(m_width) + std::size_t(x)]; }

    /// Copies `other` scaled down by an integer factor (box filter) with its top left at (x, y).
    void paste(Image const& other, int factor, int x, int y);
    /// Writes an 8-bit RGB PNG; false when the file cannot be written.
    bool writePng(std::string const& path) const;

private:
    int m_width, m_height;
    std::vector<Rgb> m_pixels;
};

} // namespace Demo
