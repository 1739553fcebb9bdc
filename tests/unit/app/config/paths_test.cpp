/*
 * Checks where the settings, the state and the default root are placed: under HOME, or under the
 * password database's home when HOME is empty or unset. The tests change HOME in their own process
 * before they call, and the fixture puts it back.
 */
#include "app/config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

namespace vc = velmora::config;

namespace {

// Restores HOME after a test changed it (TempHome restores the rest).
class PathsTest : public testsupport::TempHomeTest {};

}  // namespace

TEST_F(PathsTest, LocationsFollowHome) {
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(vc::cfg_dir(), "/home/u/.velmora-desktop");
    EXPECT_EQ(vc::cfg_path(), "/home/u/.velmora-desktop/config.json");
    EXPECT_EQ(vc::state_path(), "/home/u/.velmora-desktop/state.json");
    EXPECT_EQ(vc::default_root(), "/home/u/Velmora");
    EXPECT_EQ(vc::default_root_paths(), std::vector<std::string>{"/home/u/Velmora"});
}

TEST_F(PathsTest, EmptyHomeFallsBackToThePasswordDatabase) {
    struct passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string expected = pw->pw_dir && *pw->pw_dir ? pw->pw_dir : ".";
    // The first round has HOME set but empty, the second has it unset; both must fall back alike.
    for (bool unset : {false, true}) {
        if (unset)
            unsetenv("HOME");
        else
            setenv("HOME", "", 1);
        EXPECT_EQ(vc::home_dir(), expected);
        EXPECT_EQ(vc::cfg_dir(), std::filesystem::path(expected) / ".velmora-desktop");
        EXPECT_EQ(vc::default_root_paths().size(), 1u);
        EXPECT_EQ(vc::default_root_paths().front(), vc::default_root());
    }
}

TEST_F(PathsTest, InvalidUtf8InHomeIsReplacedInTheRootText) {
    setenv("HOME", "/home/\xff", 1);
    // The byte 0xFF never occurs in UTF-8, so it becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(vc::default_root(), "/home/\xEF\xBF\xBD/Velmora");
}

TEST(ExeDir, IsTheFolderOfThisTestProgram) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminating zero; the size passed above leaves room for this one.
    buf[n] = 0;
    EXPECT_EQ(vc::exe_dir(), std::filesystem::path(buf).parent_path());
}
