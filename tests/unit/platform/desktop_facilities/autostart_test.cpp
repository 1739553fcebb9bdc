// Start-at-login entries: Exec quoting, the entry text, and the file appearing and
// disappearing in the user's autostart directory.
#include "platform/desktop/autostart.hpp"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace platform::desktop;
using testsupport::read_text;
using testsupport::TempHomeTest;
using testsupport::write_text;

TEST(AutostartQuoting, ExecArgumentsAreQuotedAsDesktopEntriesRequire) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/usr/bin/velmora-desktop", "/usr/bin/velmora-desktop"},
        {"/opt/Velmora Desktop/velmora", "\"/opt/Velmora Desktop/velmora\""},
        {"/opt/a$b/x", "\"/opt/a\\$b/x\""},
        {"/opt/a\"b/x", "\"/opt/a\\\"b/x\""},
        {"/opt/a`b/x", "\"/opt/a\\`b/x\""},
        {"/opt/a\\b/x", "\"/opt/a\\\\b/x\""},
        {"/opt/100%/x", "/opt/100%%/x"},
        {"/opt/50% off/x", "\"/opt/50%% off/x\""},
        {"/opt/a;b/x", "\"/opt/a;b/x\""},
        {"/opt/it's/x", "\"/opt/it's/x\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.in), c.out) << c.in;
}

TEST(AutostartQuoting, EntryValuesEscapeBackslashesAndLineBreaks) {
    EXPECT_EQ(escape_entry_value("plain"), "plain");
    EXPECT_EQ(escape_entry_value("a\\b"), "a\\\\b");
    EXPECT_EQ(escape_entry_value("a\nb\tc\rd"), "a\\nb\\tc\\rd");
    // A quoted Exec argument with a backslash ends up with four in the file.
    EXPECT_EQ(escape_entry_value(quote_exec_argument("/a\\b")), "\"/a\\\\\\\\b\"");
}

TEST(AutostartEntryText, StartsTheProgramWithoutArguments) {
    AutostartEntry e{"velmora-desktop", "Velmora Desktop", "/usr/bin/velmora-desktop", "Feedback", "velmora-desktop"};
    EXPECT_EQ(render_autostart_entry(e),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Velmora Desktop\n"
              "Comment=Feedback\n"
              "Exec=/usr/bin/velmora-desktop\n"
              "Icon=velmora-desktop\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
}

class AutostartFiles : public TempHomeTest {
protected:
    AutostartEntry entry{"velmora-desktop", "Velmora Desktop", "/opt/Velmora Desktop/velmora-desktop", "", ""};
    fs::path dir() const { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart"; }
};

TEST_F(AutostartFiles, EnableWritesTheEntryAndDisableRemovesIt) {
    ASSERT_EQ(autostart_dir(), dir());
    auto before = autostart_enabled("velmora-desktop");
    ASSERT_TRUE(before.ok()) << before.error();
    EXPECT_FALSE(*before);

    ASSERT_TRUE(enable_autostart(entry).ok());
    fs::path file = dir() / "velmora-desktop.desktop";
    ASSERT_TRUE(fs::is_regular_file(file));
    std::string text = read_text(file);
    EXPECT_NE(text.find("\nExec=\"/opt/Velmora Desktop/velmora-desktop\"\n"), std::string::npos) << text;
    EXPECT_TRUE(*autostart_enabled("velmora-desktop"));
    // Enabling twice replaces the entry and leaves no temporary file behind.
    ASSERT_TRUE(enable_autostart(entry).ok());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);

    ASSERT_TRUE(disable_autostart("velmora-desktop").ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(*autostart_enabled("velmora-desktop"));
    // Disabling what is not there is fine.
    EXPECT_TRUE(disable_autostart("velmora-desktop").ok());
}

TEST_F(AutostartFiles, AnEntrySwitchedOffByDesktopSettingsCountsAsDisabled) {
    for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        write_text(dir() / "velmora-desktop.desktop",
                   std::string("[Desktop Entry]\nType=Application\nName=V\nExec=/x\n") + line + "\n");
        EXPECT_FALSE(*autostart_enabled("velmora-desktop")) << line;
    }
    // The same keys in another group do not count.
    write_text(dir() / "velmora-desktop.desktop",
               "[Desktop Entry]\nType=Application\nName=V\nExec=/x\n[Desktop Action x]\nHidden=true\n");
    EXPECT_TRUE(*autostart_enabled("velmora-desktop"));
}

TEST_F(AutostartFiles, RelativeConfigHomeFallsBackToTheHomeConfig) {
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    EXPECT_EQ(autostart_dir(), fs::path(std::getenv("HOME")) / ".config" / "autostart");
}

TEST_F(AutostartFiles, ErrorsAreReportedNotSwallowed) {
    // The autostart directory's place is taken by a file: creating it fails.
    fs::create_directories(dir().parent_path());
    write_text(dir(), "not a directory");
    auto enabled = enable_autostart(entry);
    ASSERT_FALSE(enabled.ok());
    EXPECT_NE(enabled.error().find("os error"), std::string::npos) << enabled.error();
    auto is = autostart_enabled("velmora-desktop");
    ASSERT_TRUE(is.ok());
    EXPECT_FALSE(*is);

    // Names that would leave the directory, and entries that cannot start anything.
    for (const char* bad : {"", ".", "..", "a/b"}) {
        EXPECT_FALSE(disable_autostart(bad).ok()) << bad;
        EXPECT_FALSE(autostart_enabled(bad).ok()) << bad;
    }
    AutostartEntry relative = entry;
    relative.exec_path = "velmora-desktop";
    EXPECT_FALSE(enable_autostart(relative).ok());
}

TEST(AutostartProgram, CurrentExecutableIsThisTestProgram) {
    auto exe = current_executable();
    ASSERT_TRUE(exe.ok()) << exe.error();
    EXPECT_EQ(fs::path(*exe).filename(), "test_platform_desktop_facilities");
}
