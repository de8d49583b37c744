#include "mpm/frame/VersionBanner.h"

#include <cstdio>
#include <iostream>

#include "mpm/frame/BuildInfo.h"

namespace Tarnis {
namespace VersionBanner {
namespace {

bool announce() {
    bool const wanted = requested(std::getenv(kVariable));
    // A detached process has no usable standard error.
    if (fileno(stderr) < 0) return false;
    if (!wanted) return false;
    Build const build{BuildInfo::kVersionMajor, BuildInfo::kVersionMinor, BuildInfo::kVersionPatch,
                      BuildInfo::kVersionBuild,  BuildInfo::kBuildDate,    BuildInfo::kBuildNumber,
                      BuildInfo::kCommit,        BuildInfo::kBranch};
    std::cerr << line(build) << std::endl;
    return true;
}

// Runs once while the library is loaded, before any of its functions can be called;
// the flag records whether the line was printed.
std::ios_base::Init const streams;
bool const bannerPrinted = announce();

} // namespace

} // namespace VersionBanner
} // namespace Tarnis
