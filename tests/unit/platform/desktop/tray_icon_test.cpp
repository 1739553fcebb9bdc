// The tray icon's file goes through the program's one durable atomic writer: replaced whole,
// no temporary file left beside it, and a failed write reported with the system's reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/desktop/tray.hpp"
#include "tests/support/temp_home.hpp"

using platform::desktop::write_icon_file;

class TrayIconFile : public testsupport::TempHomeTest {};

TEST_F(TrayIconFile, ReplacedWholeWithoutLeftoversAndFailuresGiveTheReason) {
    const std::string runtime = (home_.path() / "runtime").string();
    std::filesystem::create_directories(runtime);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::vector<std::uint8_t> small = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1};
    std::vector<std::uint8_t> large(small);
    large.resize(100000, 7);
    ASSERT_TRUE(write_icon_file(large, "velmora-tray-test", "tray").ok());
    auto path = write_icon_file(small, "velmora-tray-test", "tray");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(std::filesystem::file_size(*path), small.size());
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(runtime + "/velmora-tray-test"))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"tray.png"});
    // A directory where the icon goes: the rename fails and says why.
    std::filesystem::create_directories(runtime + "/velmora-tray-test/blocked.png/inner");
    auto blocked = write_icon_file(small, "velmora-tray-test", "blocked");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "cannot write the icon: Is a directory (os error 21)");
    unsetenv("XDG_RUNTIME_DIR");
}
