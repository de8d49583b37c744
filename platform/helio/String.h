/*
 * Wraps std::string as the runtime's text type, so that null C strings become empty text, and
 * equality, ordering and hashing all follow the wrapped std::string; StringHash lets it key
 * unordered containers.
 */
#pragma once
// Text type of the graph runtime: an owned, zero-terminated character string.
#include <cstddef>
#include <string>
#include <utility>

namespace Helio {

class String {
public:
    String() = default;
    // A null pointer gives empty text, since building a std::string from null is undefined.
    String(char const* text) : m_text(text ? text : "") {}
    explicit String(std::string text) : m_text(std::move(text)) {}

    char const* c_str() const { return m_text.c_str(); }
    bool empty() const { return m_text.empty(); }
    std::size_t size() const { return m_text.size(); }
    std::string const& str() const { return m_text; }

    // Appending null adds nothing, the same rule as the constructor.
    String& operator+=(char const* text) { m_text += text ? text : ""; return *this; }
    String& operator+=(String const& other) { m_text += other.m_text; return *this; }
    friend String operator+(String lhs, char const* rhs) { lhs += rhs; return lhs; }
    friend String operator+(String lhs, String const& rhs) { lhs += rhs; return lhs; }

    friend bool operator==(String const& a, String const& b) { return a.m_text == b.m_text; }
    friend bool operator!=(String const& a, String const& b) { return a.m_text != b.m_text; }
    friend bool operator<(String const& a, String const& b) { return a.m_text < b.m_text; }

private:
    std::string m_text;
};

struct StringHash {
    std::size_t operator()(String const& s) const { return std::hash<std::string>()(s.str()); }
};

} // namespace Helio
