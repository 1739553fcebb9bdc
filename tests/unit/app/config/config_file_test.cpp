/*
 * Checks how settings pass between the JSON file and DesktopConfig: what a read yields for
 * missing, partial, damaged or untidy text, and what a write leaves on disk. Fixture tests either
 * plant raw text at cfg_path() or go through write_cfg and update_cfg, then compare the file's
 * bytes with the record that read_cfg returns. Every test that calls write_cfg turns the keychain
 * off first, so the token stays in the file. Two table tests run the string normalisers on their
 * own, with no file involved.
 */
#include "app/config/config.hpp"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include <fstream>

#include "app/config/api_base.hpp"
#include "app/config/paths.hpp"
#include "tests/support/temp_home.hpp"
#include "test_util.hpp"

namespace vc = velmora::config;
namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::write_text;

namespace {

class ConfigFile : public testsupport::TempHomeTest {
protected:
    // Goes around write_cfg, so a test can plant text the writer would not produce, such as broken
    // JSON or untrimmed values.
    void write_cfg_text(const std::string& text) { write_text(vc::cfg_path(), text); }
};

}  // namespace

TEST_F(ConfigFile, NoSettingsDirectoryReadsDefaultsAndTheFirstWriteCreatesIt) {
    EXPECT_EQ(vc::read_cfg(), vc::DesktopConfig::defaults());
    // Has to come after the read and before the write: it shows that reading defaults does not
    // create the directory as a side effect.
    EXPECT_FALSE(fs::exists(vc::cfg_dir()));

    auto c = vc::DesktopConfig::defaults();
    c.use_keychain = false;
    // A base of its own: writing without the keychain deletes the base\'s stored entry.
    c.base_url = configtest::unique_base("cfg");
    ASSERT_TRUE(vc::write_cfg(c).ok());
    ASSERT_TRUE(fs::exists(vc::cfg_path()));
    struct stat st;
    ASSERT_EQ(::stat(vc::cfg_path().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. Only the owner may read the
    // file, because it can hold the token in plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_text(vc::cfg_path()), vc::config_to_pretty_text(c));
    EXPECT_EQ(vc::read_cfg(), c);
}

TEST_F(ConfigFile, EmptyObjectReadsWithAbsentKeyValues) {
    write_cfg_text("{}");
    auto c = vc::read_cfg();
    EXPECT_FALSE(c.use_sidecar);
    EXPECT_EQ(c.base_url, vc::kDefaultApiBase);
    EXPECT_EQ(c.root_path, vc::default_root());
    // With no list in the file, the root path becomes its single entry, so the list is not empty
    // after a read.
    EXPECT_EQ(c.root_paths, std::vector<std::string>{vc::default_root()});
    EXPECT_TRUE(c.use_keychain);
}

// A bad file is rejected as a whole, not key by key. In the first text only "theme" has the wrong
// type, yet the valid "use_keychain" and "auth_token" are dropped too. The others are a cut-off
// object, plain text, an invalid UTF-8 byte, a repeated key and text after the closing brace.
TEST_F(ConfigFile, UnreadableFilesGiveTheWholeDefaultRecord) {
    for (const std::string& text : {std::string(R"({"theme": 5, "use_keychain": false, "auth_token": "t"})"),
                                   std::string("{"), std::string("not json"), std::string("{\"theme\": \"\xff\"}"),
                                   std::string(R"({"theme":"a","theme":"b"})"), std::string("{} trailing")}) {
        write_cfg_text(text);
        EXPECT_EQ(vc::read_cfg(), vc::DesktopConfig::defaults()) << text;
    }
}

TEST_F(ConfigFile, ReadingNormalises) {
    // Blank base and root values fall back to their defaults. In the list, "/b//" becomes "/b",
    // the blank entry goes, the second "/b" is a duplicate, and the default root is put in front,
    // which leaves two entries. Zero seconds stands for unset and gives 120 and 1200.
    write_cfg_text(R"({"base_url": "   ", "root_path": " \t ", "root_paths": ["/b//", " ", "/b"],
        "close_behavior": "  Hide_To_Tray ", "avatar_emoji": "  🙂  ", "notif_bundle_window_sec": 0,
        "notif_popup_cooldown_sec": 0, "use_keychain": false})");
    auto c = vc::read_cfg();
    EXPECT_EQ(c.base_url, vc::kDefaultApiBase);
    EXPECT_EQ(c.root_path, vc::default_root());
    EXPECT_EQ(c.root_paths, (std::vector<std::string>{vc::default_root(), "/b"}));
    EXPECT_EQ(c.close_behavior, "hide_to_tray");
    EXPECT_EQ(c.avatar_emoji, "🙂");
    EXPECT_EQ(c.notif_bundle_window_sec, 120u);
    EXPECT_EQ(c.notif_popup_cooldown_sec, 1200u);

    // Only zero is replaced by a default: 5 seconds is kept as it is, with no lower limit applied.
    // The two trailing slashes make no difference to the normalised base.
    write_cfg_text(R"({"base_url": "api.other.example/api//", "notif_bundle_window_sec": 5,
        "notif_popup_cooldown_sec": 5, "use_keychain": false})");
    c = vc::read_cfg();
    EXPECT_EQ(c.base_url, vc::normalize_base("api.other.example/api"));
    EXPECT_EQ(c.notif_bundle_window_sec, 5u);
    EXPECT_EQ(c.notif_popup_cooldown_sec, 5u);
}

// Trimming covers Unicode spaces such as U+00A0 and U+2003, and the match ignores case but needs
// the whole word, so "hide" and "quit now" give "ask". The dotted capital in "QUİT" lower-cases to
// "i" plus a combining dot, which is not "quit".
TEST(NormalizeCloseBehavior, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"quit", "quit"},       {"Quit", "quit"},       {" QUIT\t", "quit"},
                 {"Hide_To_Tray", "hide_to_tray"}, {"\u00a0hide_to_tray\u2003", "hide_to_tray"},
                 {"ask", "ask"},         {"", "ask"},            {"hide", "ask"},
                 {"quit now", "ask"},    {"QUİT", "ask"}};
    for (const auto& c : cases) EXPECT_EQ(vc::normalize_close_behavior(c.in), c.out) << c.in;
}

// The limit counts Unicode scalar values, not bytes or visible symbols. The family is four people
// and three joiners, 7 in all, and passes; two more emoji make 9 and the result is empty. Plain
// letters pass as well, so only the length is judged.
TEST(NormalizeAvatarEmoji, Table) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {" 🙂 ", "🙂"},
        {"🙂🙂🙂🙂🙂🙂🙂🙂", "🙂🙂🙂🙂🙂🙂🙂🙂"},   // 8 scalar values
        {"🙂🙂🙂🙂🙂🙂🙂🙂🙂", ""},                  // 9: dropped, not shortened
        {"👩‍👩‍👧‍👦", "👩‍👩‍👧‍👦"},                    // one cluster of 7 scalar values
        {"👩‍👩‍👧‍👦🙂🙂", ""},                          // 9 scalar values
        {"abcdefgh", "abcdefgh"},
    };
    for (const auto& c : cases) EXPECT_EQ(vc::normalize_avatar_emoji(c.in), c.out) << c.in;
}

TEST_F(ConfigFile, WriteNormalisesRootsInTheFileOnlyAndLeavesTheCallersRecord) {
    auto c = vc::DesktopConfig::defaults();
    c.use_keychain = false;
    c.base_url = configtest::unique_base("cfg");
    // The root becomes "/a", which the first list entry repeats; "/b//" becomes "/b" and the blank
    // entry is dropped, so the file lists "/a" and "/b".
    c.root_path = " /a/ ";
    c.root_paths = {"/a", "/b//", "  "};
    const auto before = c;
    ASSERT_TRUE(vc::write_cfg(c).ok());
    EXPECT_EQ(c, before);
    auto read = vc::read_cfg();
    EXPECT_EQ(read.root_path, "/a");
    EXPECT_EQ(read.root_paths, (std::vector<std::string>{"/a", "/b"}));
    // The raw text is searched because read_cfg normalises by itself and would hide a root that
    // was written untrimmed.
    EXPECT_NE(read_text(vc::cfg_path()).find("\"root_path\": \"/a\""), std::string::npos);
}

TEST_F(ConfigFile, WithoutKeychainTheTokenLivesInTheFile) {
    auto c = vc::DesktopConfig::defaults();
    c.use_keychain = false;
    c.base_url = configtest::unique_base("cfg");
    c.auth_token = "file-token";
    c.user_id = "u7";
    ASSERT_TRUE(vc::write_cfg(c).ok());
    // Here the file is the token's only home. With the keychain on, a successful store would leave
    // null under this key instead.
    EXPECT_NE(read_text(vc::cfg_path()).find("\"auth_token\": \"file-token\""), std::string::npos);
    auto read = vc::read_cfg();
    EXPECT_EQ(read.auth_token, "file-token");
    EXPECT_EQ(read.user_id, "u7");
}

TEST_F(ConfigFile, WriteFailureGivesTheOsErrorText) {
    // A plain file now sits where the directory belongs, so nothing can be created beneath it and
    // the system reports ENOTDIR, which is 20 on Linux.
    write_text(vc::cfg_dir(), "a file where the settings directory should be");
    auto c = vc::DesktopConfig::defaults();
    c.use_keychain = false;
    c.base_url = configtest::unique_base("cfg");
    auto st = vc::write_cfg(c);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Not a directory (os error 20)");
}

// A write skips reading the file it replaces again only while that is the very file the
// program last read and parsed: settings damaged by another writer after that read, in
// place or by a replacement, are still moved aside, not overwritten unseen.
TEST_F(ConfigFile, SettingsDamagedAfterTheLastReadAreStillMovedAside) {
    struct Case {
        const char* how;
        bool replace;  // a new file renamed over it, else the same file written again
    };
    for (const Case& k : {Case{"rewritten in place", false}, Case{"replaced", true}}) {
        // Each round starts without a directory, so the entry count further down covers this
        // round's files only.
        fs::remove_all(vc::cfg_dir());
        auto good = vc::DesktopConfig::defaults();
        good.use_keychain = false;
        good.theme = "dark";
        ASSERT_TRUE(vc::write_cfg(good).ok());
        // This read is what makes the program remember the file as usable. Without it the
        // following write would have no remembered state to be misled by, and the test would prove
        // little.
        ASSERT_EQ(vc::read_cfg().theme, "dark") << k.how;  // read and parsed: remembered as usable
        const std::string damaged = R"({"theme": 5, "pad": ")" + std::string(64, 'p') + "\"}";
        if (k.replace) {
            write_cfg_text(damaged);
        } else {
            // Opening with in and out does not truncate, so the same file is overwritten from its
            // first byte and any longer old tail stays behind. The stream closes at the end of
            // this block, which flushes the text before the next write_cfg.
            std::fstream f(vc::cfg_path(), std::ios::in | std::ios::out | std::ios::binary);
            f << damaged;
        }
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(vc::write_cfg(good).ok()) << k.how;
        const std::string out = ::testing::internal::GetCapturedStdout();
        auto names = configtest::cfg_dir_entries();
        ASSERT_EQ(names.size(), 2u) << k.how;
        // Index 1 counts on config.json being listed first, as it is in name order. Calling rfind
        // with position 0 tests for a prefix, since the suffix after it varies.
        EXPECT_EQ(names[1].rfind("config.json.corrupt-", 0), 0u) << k.how << ": " << names[1];
        // Searches instead of comparing the whole text, because an in-place rewrite may keep part
        // of the old settings after the damaged object.
        EXPECT_NE(read_text(vc::cfg_dir() / names[1]).find(R"("theme": 5)"), std::string::npos) << k.how;
        EXPECT_NE(out.find("[config]"), std::string::npos) << k.how << ": " << out;
    }
}

TEST_F(ConfigFile, UnreadableSettingsAreMovedAsideBeforeTheFirstWrite) {
    // The first text does not parse; the second parses but has the wrong type. Both count as
    // unusable.
    for (const std::string& damaged : {std::string("{\"theme\": "), std::string(R"({"theme": 5})")}) {
        fs::remove_all(vc::cfg_dir());
        write_cfg_text(damaged);
        // Reading alone keeps the file as it is.
        EXPECT_EQ(vc::read_cfg(), vc::DesktopConfig::defaults());
        EXPECT_EQ(read_text(vc::cfg_path()), damaged);

        auto c = vc::DesktopConfig::defaults();
        c.use_keychain = false;
        c.base_url = configtest::unique_base("cfg");
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(vc::write_cfg(c).ok());
        // The second write finds the good file left by the first, so it must move nothing. That is
        // why two writes still give two entries and one printed line.
        ASSERT_TRUE(vc::write_cfg(c).ok());
        const std::string out = ::testing::internal::GetCapturedStdout();

        auto names = configtest::cfg_dir_entries();
        ASSERT_EQ(names.size(), 2u) << damaged;
        EXPECT_EQ(names[0], "config.json");
        EXPECT_EQ(names[1].rfind("config.json.corrupt-", 0), 0u) << names[1];
        // The old settings are kept byte for byte, so a user can still recover values from them.
        EXPECT_EQ(read_text(vc::cfg_dir() / names[1]), damaged);
        EXPECT_EQ(vc::read_cfg(), c);
        // One line, naming both files.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_NE(out.find("[config]"), std::string::npos) << out;
        EXPECT_NE(out.find(names[1]), std::string::npos) << out;
    }
}

TEST_F(ConfigFile, SettingsNestedTooDeepAreHandledAsUnparsable) {
    // 1,000,000 levels inside an unknown key, which the reader would otherwise skip.
    const std::string deep = "{\"x\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}";
    write_cfg_text(deep);
    EXPECT_EQ(vc::read_cfg(), vc::DesktopConfig::defaults());
    EXPECT_EQ(vc::read_cfg_without_secrets(), vc::DesktopConfig::defaults());

    auto c = vc::DesktopConfig::defaults();
    c.use_keychain = false;
    c.base_url = configtest::unique_base("cfg");
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(vc::write_cfg(c).ok());
    const std::string out = ::testing::internal::GetCapturedStdout();
    auto names = configtest::cfg_dir_entries();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].rfind("config.json.corrupt-", 0), 0u) << names[1];
    EXPECT_EQ(read_text(vc::cfg_dir() / names[1]), deep);
    EXPECT_EQ(vc::read_cfg(), c);
    EXPECT_NE(out.find("[config]"), std::string::npos) << out;
}

TEST_F(ConfigFile, ConcurrentReadChangeWritesLoseNothing) {
    auto c = vc::DesktopConfig::defaults();
    c.use_keychain = false;
    c.base_url = configtest::unique_base("cfg");
    // Starts from an empty list, so that the default root is the only entry not added by a thread.
    c.root_paths = {};
    ASSERT_TRUE(vc::write_cfg(c).ok());

    constexpr int kThreads = 6, kEach = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                // The read, the change and the write must act as one step. If two threads started
                // from the same record, the later write would drop the other's path and the final
                // count would fall short of 1 + 6 * 8 = 49. Each path carries its thread and turn,
                // as in "/r3-5", so removing duplicates cannot lower the count.
                auto st = vc::update_cfg([&](vc::DesktopConfig& cfg) -> platform::Status {
                    cfg.root_paths.push_back("/r" + std::to_string(t) + "-" + std::to_string(i));
                    return {};
                });
                EXPECT_TRUE(st.ok());
            }
        });
    for (auto& th : threads) th.join();
    // The default root comes first, then every root that any thread added.
    EXPECT_EQ(vc::read_cfg().root_paths.size(), static_cast<std::size_t>(1 + kThreads * kEach));
}

TEST_F(ConfigFile, UpdateThatFailsWritesNothing) {
    // The callback's status decides whether anything is saved. On failure its change to the record
    // is discarded and its error text reaches the caller unaltered.
    auto st = vc::update_cfg([](vc::DesktopConfig& cfg) -> platform::Status {
        cfg.theme = "dark";
        return platform::fail("changed my mind");
    });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "changed my mind");
    EXPECT_FALSE(fs::exists(vc::cfg_path()));
}
