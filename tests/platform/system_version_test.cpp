/*
 * Checks how release texts are read into major, minor and bug-fix numbers, and that a
 * SystemVersionSetting override replaces the running kernel's version until Reset.
 */
#include "SystemVersion.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

using namespace Vandrel::Platform;

TEST(SystemVersionTest, ParsesReleaseTexts)
{
    // Each dot-separated piece is read on its own: "6.x.3" keeps 6 and 3 while the unreadable "x"
    // gives 0, and "99999999999" gives 0 because it does not fit the field.
    struct Row {
        const char* release;
        unsigned major, minor, bugFix;
        const char* desc;
    } rows[] = {
        {"6.1.0-18-amd64", 6, 1, 0, "kernel release with a suffix"},
        {"10.12.6", 10, 12, 6, "three plain numbers"},
        {"5.15", 5, 15, 0, "missing bug-fix number"},
        {"4.19.0.1", 4, 19, 0, "a fourth piece is ignored"},
        {"6.x.3", 6, 0, 3, "an unreadable piece is 0, the others still count"},
        {"", 0, 0, 0, "empty text"},
        {"99999999999.1.1", 0, 1, 1, "a number too large for the field is 0"},
    };
    for (const Row& row : rows) {
        const SystemVersion v = ParseSystemVersion(row.release);
        EXPECT_EQ(v.major, row.major) << row.desc;
        EXPECT_EQ(v.minor, row.minor) << row.desc;
        EXPECT_EQ(v.bugFix, row.bugFix) << row.desc;
    }
}

TEST(SystemVersionTest, OverrideReplacesTheSystemAnswerUntilCleared)
{
    utsname name{};
    ASSERT_EQ(uname(&name), 0);
    // The expected value goes through the same parser, so the test does not depend on which kernel
    // runs it.
    const SystemVersion own = ParseSystemVersion(name.release);

    SystemVersionSetting().Set(SystemVersion{10, 12, 6});
    const SystemVersion set = SystemVersionSetting().Get();
    EXPECT_EQ(set.major, 10u);
    EXPECT_EQ(set.minor, 12u);
    EXPECT_EQ(set.bugFix, 6u);

    // Reset drops the override, and Get answers from the system again.
    SystemVersionSetting().Reset();
    const SystemVersion restored = SystemVersionSetting().Get();
    EXPECT_EQ(restored.major, own.major);
    EXPECT_EQ(restored.minor, own.minor);
    EXPECT_EQ(restored.bugFix, own.bugFix);
}
