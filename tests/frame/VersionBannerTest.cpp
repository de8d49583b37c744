/*
 * Tests the version banner helpers. requested() is true only when the value reads as a non-zero
 * integer; leading spaces, a sign or trailing letters are allowed. line() renders a Build as one
 * fixed-layout line.
 */
#include <gtest/gtest.h>

#include <string>

#include "mpm/frame/VersionBanner.h"

namespace {

using namespace Tarnis::VersionBanner;

TEST(VersionBanner, VariableValues) {
    EXPECT_FALSE(requested(nullptr));
    EXPECT_FALSE(requested(""));
    EXPECT_FALSE(requested("0"));
    EXPECT_FALSE(requested("yes"));
    // A sign alone does not make the value non-zero: "-0" reads as zero, while "-3" and "2abc"
    // count because only the leading number matters.
    EXPECT_FALSE(requested("-0"));
    EXPECT_TRUE(requested("1"));
    EXPECT_TRUE(requested("2abc"));
    EXPECT_TRUE(requested(" 7"));
    EXPECT_TRUE(requested("-3"));
    EXPECT_TRUE(requested("99999999999999999999")); // out of range still reads as non-zero
}

TEST(VersionBanner, LineLayout) {
    Build const b{"01", "2", "3", "45", "Mon 2026-12-07 202612070930", "45",
                  "0123456789abcdef0123456789abcdef01234567", "main"};
    std::string const text = line(b);
    EXPECT_EQ(text, std::string(13, ' ') + "MPM: Korvex version 1.2.3.45 (Mon 2026-12-07 202612070930, build 45, "
                                           "commit 0123456, branch main)");
    // Thirteen spaces plus "MPM" put the colon at index 16 (13 + 3), which pins the banner's
    // indentation.
    EXPECT_EQ(text.find(':'), 16u);
    // A short identifier still fills the 7-character field.
    Build shortCommit = b;
    shortCommit.commit = "abc";
    // The three characters are right-aligned in the 7-wide field: one separator space after
    // "commit" plus four padding spaces.
    EXPECT_NE(line(shortCommit).find("commit     abc, branch"), std::string::npos);
}

} // namespace
