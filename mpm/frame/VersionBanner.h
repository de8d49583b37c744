#pragma once
// The load-time version banner: when the environment variable QUILLON_DUMP_VERSION_INFO
// holds a non-zero integer, the library prints one line naming its version and build
// on standard error while it is loaded, so that a user with several builds installed
// sees which one the host picked up.
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>

namespace Tarnis {
namespace VersionBanner {

constexpr char const* kVariable = "QUILLON_DUMP_VERSION_INFO";
constexpr char const* kTag = "MPM";
constexpr char const* kProduct = "Korvex";

/// Decimal text to an integer as the C library does: leading white space, an optional
/// sign, the digits up to the first other character; 0 without digits.
inline long decimal(char const* text) { return text ? std::strtol(text, nullptr, 10) : 0; }

/// True when the variable's value (null: absent) asks for the banner.
inline bool requested(char const* value) { return value && decimal(value) != 0; }

struct Build {
    char const* major;
    char const* minor;
    char const* patch;
    char const* build;
    char const* date;
    char const* number;
    char const* commit;
    char const* branch;
};

/// "Korvex version 1.2.3.4 (date, build N, commit abcdef0, branch B)".
inline std::string versionText(Build const& b) {
    std::ostringstream s;
    s << kProduct << " version " << decimal(b.major) << "." << decimal(b.minor) << "." << decimal(b.patch) << "."
      << decimal(b.build);
    s << " (" << b.date << ", build " << b.number << ", commit " << std::setw(7)
      << std::string(b.commit ? b.commit : "").substr(0, 7) << ", branch " << b.branch << ")";
    return s.str();
}

/// The printed line without its end of line: the tag right-aligned in 16 columns.
inline std::string line(Build const& b) {
    std::ostringstream s;
    s << std::setw(16) << kTag << ": " << versionText(b);
    return s.str();
}

} // namespace VersionBanner
} // namespace Tarnis
