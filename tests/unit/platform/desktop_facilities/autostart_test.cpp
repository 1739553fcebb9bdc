// Start-at-login entries: Exec quoting, the entry text, and the file appearing and
// disappearing in the user's autostart directory.
#include "platform/desktop/autostart.hpp"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace platform::desktop;
using testsupport::read_text;
using testsupport::TempHomeTest;
using testsupport::write_text;

// Quoting and percent doubling are separate steps. A percent sign is doubled whether or not the
// argument gets quotes, so /opt/100%/x stays bare as /opt/100%%/x, while the space in /opt/50%
// off/x brings quotes as well. Inside the quotes only the double quote, backtick, dollar sign and
// backslash take a backslash; a semicolon or an apostrophe needs the quotes alone. An empty
// argument becomes a pair of quotes, as it would otherwise vanish from the command line.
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

TEST(AutostartEntryText, ValuesEscapeBackslashesAndLineBreaks) {
    // The program path passes through two layers of escaping: quoting turns the one backslash of
    // /a\b into two, then the escaping of values doubles each of those. The name passes through
    // the second layer only and ends with two.
    AutostartEntry e{"velmora-desktop", "a\\b", "/a\\b", "a\nb\tc\rd", ""};
    const std::string text = render_autostart_entry(e);
    // The line breaks at both ends of the searched text tie the match to a whole line, so a wrong
    // prefix or trailing text fails too.
    EXPECT_NE(text.find("\nName=a\\\\b\n"), std::string::npos) << text;
    // A line break in a value would end it: escaped (a tab inside a value may stand as is).
    EXPECT_NE(text.find("\nComment=a\\nb\tc\\rd\n"), std::string::npos) << text;
    // A quoted Exec argument with a backslash ends up with four in the file.
    EXPECT_NE(text.find("\nExec=\"/a\\\\\\\\b\"\n"), std::string::npos) << text;
}

// Undoes the two layers in reverse order, which catches a mistake that a comparison with fixed
// text could repeat. No path here holds a percent sign: shell parsing knows nothing of the
// doubling and would give back both signs.
TEST(AutostartEntryText, ExecReadsBackAsTheProgramPath) {
    // What a desktop reads: the key file's unescaped value, split as quoted arguments.
    for (const char* path : {"/usr/bin/velmora-desktop", "/opt/Velmora Desktop/velmora", "/opt/a$b/x", "/opt/a\"b/x",
                             "/opt/a`b/x", "/opt/a\\b/x", "/opt/it's/x", "/opt/a;b (x)/y"}) {
        AutostartEntry e{"velmora-desktop", "Velmora Desktop", path, "", ""};
        const std::string text = render_autostart_entry(e);
        GKeyFile* file = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) << text;
        // Undoes the value escaping and leaves the quoting in place. The string is a copy owned by
        // the caller, so the key file can be released before it is parsed.
        gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        g_key_file_unref(file);
        ASSERT_NE(exec, nullptr) << text;
        gint argc = 0;
        gchar** argv = nullptr;
        ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
        // One argument means that a space, semicolon or bracket in the path did not split it.
        EXPECT_EQ(argc, 1) << exec;
        EXPECT_STREQ(argv[0], path) << exec;
        g_strfreev(argv);
        g_free(exec);
    }
}

// Compares the full text, so the order of the keys and the absence of further lines count as well.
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
    // The space in the path makes the written file depend on Exec quoting; comment and icon are
    // left empty.
    AutostartEntry entry{"velmora-desktop", "Velmora Desktop", "/opt/Velmora Desktop/velmora-desktop", "", ""};
    // Reads the variable on each call, so it must be set whenever this is used.
    fs::path dir() const { return fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart"; }
};

TEST_F(AutostartFiles, EnableWritesTheEntryAndDisableRemovesIt) {
    // Stops the test before it writes anything if entries would go outside the directory checked
    // below.
    ASSERT_EQ(autostart_dir(), dir());
    // A missing entry is a successful answer of false, not an error.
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
    // Counts everything in the directory, so a leftover under any name would show.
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
    // The same keys in another group do not count, nor do the values spelt otherwise.
    for (const char* text : {"[Desktop Entry]\nType=Application\nName=V\nExec=/x\n[Desktop Action x]\nHidden=true\n",
                             "[Desktop Entry]\nType=Application\nName=V\nExec=/x\nHidden=false\n",
                             "[Desktop Entry]\nName=V\nExec=/x\nX-GNOME-Autostart-enabled=true\n",
                             "[Desktop Entry]\nName=V\nExec=/x\nHidden=maybe\n"}) {
        write_text(dir() / "velmora-desktop.desktop", text);
        // Two of these texts have no Type key and still count as enabled.
        EXPECT_TRUE(*autostart_enabled("velmora-desktop")) << text;
    }
    // A file that is not a desktop entry starts nothing.
    for (const char* text : {"Hidden=false\n[Desktop Entry]\nExec=/x\n", "[Other]\nExec=/x\n", "\x01\x02 not an entry"}) {
        write_text(dir() / "velmora-desktop.desktop", text);
        auto enabled = autostart_enabled("velmora-desktop");
        // Unusable content is an answer, not a failure: the call succeeds and says false.
        ASSERT_TRUE(enabled.ok()) << enabled.error();
        EXPECT_FALSE(*enabled) << text;
    }
}

TEST_F(AutostartFiles, RelativeConfigHomeFallsBackToTheHomeConfig) {
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    // A relative value is ignored rather than resolved against the working directory.
    EXPECT_EQ(autostart_dir(), fs::path(std::getenv("HOME")) / ".config" / "autostart");
}

TEST_F(AutostartFiles, ErrorsAreReportedNotSwallowed) {
    // The autostart directory's place is taken by a file: creating it fails.
    fs::create_directories(dir().parent_path());
    // Only the last path component is blocked, since its parent was just created.
    write_text(dir(), "not a directory");
    auto enabled = enable_autostart(entry);
    ASSERT_FALSE(enabled.ok());
    EXPECT_NE(enabled.error().find("os error"), std::string::npos) << enabled.error();
    // Asking differs from enabling here: with a file in the directory's place no entry can exist,
    // so the answer is a plain false.
    auto is = autostart_enabled("velmora-desktop");
    ASSERT_TRUE(is.ok());
    EXPECT_FALSE(*is);

    // Names that would leave the directory, and entries that cannot start anything.
    for (const char* bad : {"", ".", "..", "a/b"}) {
        EXPECT_FALSE(disable_autostart(bad).ok()) << bad;
        // A valid name got a successful answer in this same state, so the refusal comes from the
        // name itself.
        EXPECT_FALSE(autostart_enabled(bad).ok()) << bad;
    }
    AutostartEntry relative = entry;
    relative.exec_path = "velmora-desktop";
    EXPECT_FALSE(enable_autostart(relative).ok());
}

TEST(AutostartProgram, CurrentExecutableIsThisTestProgram) {
    auto exe = current_executable();
    ASSERT_TRUE(exe.ok()) << exe.error();
    // Only the file name is compared, as the build directory varies. It must match the name of the
    // test binary, so renaming that target means changing this text.
    EXPECT_EQ(fs::path(*exe).filename(), "test_platform_desktop_facilities");
}
