// Settings and state files of a long-used installation (hundreds of thousands of roots or
// tracked files): what the readers of such a file hold, measured as the heap in use in
// this process while they hold it.
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config/commands.hpp"
#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "app/config/state.hpp"
#include "platform/json/json.hpp"
#include "tests/support/temp_home.hpp"

namespace vc = velmora::config;

namespace {

// Bytes of the C heap in use (small blocks and mapped ones).
std::size_t heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

bool heap_is_measurable() {
#if defined(__SANITIZE_ADDRESS__)
    return false;  // the sanitizer's allocator does not report through mallinfo2
#else
    return true;
#endif
}

class LargeFiles : public testsupport::TempHomeTest {
protected:
    // A settings file whose roots list makes it about `bytes` long; answers its size.
    std::size_t write_large_settings(std::size_t bytes) {
        std::string text = "{\n  \"base_url\": \"https://api.velmora.example/api\",\n  \"use_keychain\": false,\n"
                           "  \"root_path\": \"/data/roots/project-0000000-" + std::string(60, 'x') + "\",\n"
                           "  \"root_paths\": [\n";
        char name[64];
        for (int i = 0; text.size() < bytes; ++i) {
            std::snprintf(name, sizeof name, "/data/roots/project-%07d-", i);
            text += (i ? ",\n    \"" : "    \"") + std::string(name) + std::string(60, 'x') + "\"";
            ++roots;
        }
        text += "\n  ]\n}";
        testsupport::write_text(vc::cfg_path(), text);
        return text.size();
    }
    int roots = 0;

    // A state of `files` tracked files, pretty as the agent writes it; answers its size.
    std::size_t write_large_state(int files) {
        nlohmann::json f = nlohmann::json::object();
        char path[96];
        for (int i = 0; i < files; ++i) {
            std::snprintf(path, sizeof path, "/home/u/Documents/project-%03d/chapter \u00e9 %06d.md", i % 50, i);
            f[path] = {{"document_id", "doc_" + std::to_string(i)}, {"mtime", 1765000000.25 + i}, {"size", 1024 + i}};
        }
        const std::string text = platform::json::dump_pretty(
            nlohmann::json{{"files", std::move(f)}, {"tasks", {{"d1", {{"status", "queued"}}}}}, {"z_agent_key", 1}});
        testsupport::write_text(vc::state_path(), text);
        return text.size();
    }
};

}  // namespace

TEST_F(LargeFiles, RecordsReadFromOneSettingsFileCostLittleMoreThanOne) {
    if (!heap_is_measurable()) GTEST_SKIP() << "no heap figures under the address sanitizer";
    const std::size_t file = write_large_settings(4 * 1000 * 1000);
    // Sixteen commands holding their settings at once, as overlapping polls do while their
    // requests wait on the service.
    std::vector<vc::DesktopConfig> held;
    held.reserve(16);
    held.push_back(vc::read_cfg());
    ASSERT_EQ(held.front().root_paths.size(), static_cast<std::size_t>(roots));
    const std::size_t before = heap_in_use();
    for (int i = 1; i < 16; ++i) held.push_back(vc::read_cfg());
    const std::size_t grew = heap_in_use() - before;
    EXPECT_LT(grew, file / 4) << "fifteen more records took " << grew << " bytes for a file of " << file;
    for (const auto& c : held) EXPECT_EQ(c.root_paths.size(), static_cast<std::size_t>(roots));
}

TEST_F(LargeFiles, ChangingTheRootsOfOneRecordChangesNoOtherRecord) {
    write_large_settings(200 * 1000);
    vc::DesktopConfig a = vc::read_cfg();
    vc::DesktopConfig b = vc::read_cfg();
    const std::vector<std::string> first = a.root_paths.items();
    b.root_paths.push_back("/data/added");
    b.root_paths.edit()[0] = "/data/renamed";
    EXPECT_EQ(a.root_paths, first);
    EXPECT_EQ(vc::read_cfg().root_paths, first);
    EXPECT_EQ(b.root_paths.size(), first.size() + 1);
    EXPECT_EQ(b.root_paths[0], "/data/renamed");
    EXPECT_EQ(b.root_paths.back(), "/data/added");
    vc::DesktopConfig c = b;
    c.root_paths = {"/only"};
    EXPECT_EQ(b.root_paths.size(), first.size() + 1);
    EXPECT_EQ(c.root_paths, std::vector<std::string>{"/only"});
}

// The page's answers of the two large files: the same value as the record and the parsed
// state, and many answers waiting at once (a busy page, overlapping polls) hold one text.
TEST_F(LargeFiles, TheStateAnswerIsTheParsedStateAndWaitingAnswersShareOneText) {
    const std::size_t file = write_large_state(30000);
    auto first = vc::get_state_text();
    ASSERT_TRUE(first);
    EXPECT_EQ(nlohmann::json::parse(*first), vc::read_state());
    EXPECT_LT(first->size(), file);  // without the file's indentation
    if (!heap_is_measurable()) GTEST_SKIP() << "no heap figures under the address sanitizer";
    const std::size_t before = heap_in_use();
    std::vector<std::shared_ptr<const std::string>> waiting;
    for (int i = 0; i < 16; ++i) waiting.push_back(vc::get_state_text());
    const std::size_t grew = heap_in_use() - before;
    EXPECT_LT(grew, file / 4) << "sixteen more answers took " << grew << " bytes for a file of " << file;
}

// The page reads the state every few seconds: while the file stays the same, its text is
// read and checked once, and kept for the next answer even when no answer holds it.
TEST_F(LargeFiles, AnUnchangedStateIsReadOnceAndAChangedOneAgain) {
    write_large_state(2000);
    std::weak_ptr<const std::string> first = vc::get_state_text();
    ASSERT_FALSE(first.expired()) << "the text of an unchanged state is let go of after each answer";
    EXPECT_EQ(vc::get_state_text().get(), first.lock().get());
    write_large_state(2001);
    auto changed = vc::get_state_text();
    EXPECT_NE(changed.get(), first.lock().get());
    EXPECT_EQ(nlohmann::json::parse(*changed)["files"].size(), 2001u);
    EXPECT_TRUE(first.expired()) << "the text of the earlier version is kept";
}

TEST_F(LargeFiles, AStateFileThatDoesNotParseAnswersTheSkeletonAsText) {
    for (const std::string text : {"{\"files\": {", "[1] 2", "{\"a\": \"\\ud800\"}"}) {
        testsupport::write_text(vc::state_path(), text);
        EXPECT_EQ(nlohmann::json::parse(*vc::get_state_text()), vc::state_skeleton()) << text;
    }
    testsupport::write_text(vc::state_path(), "null");
    EXPECT_EQ(*vc::get_state_text(), "null");
}

// The settings answer and the settings file are written straight from the record, byte for
// byte as the library writes the record's value, compact and pretty.
TEST_F(LargeFiles, TheSettingsAnswerAndFileAreTheRecordAsTheLibraryWritesIt) {
    write_large_settings(300 * 1000);
    EXPECT_EQ(*vc::load_settings_text(), platform::json::dump_compact(*vc::load_settings()));
    const vc::DesktopConfig read = vc::read_cfg();
    EXPECT_EQ(vc::config_to_pretty_text(read), platform::json::dump_pretty(vc::config_to_json(read)));

    struct Case {
        const char* what;
        std::vector<std::string> roots;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"roots to escape", {"/q\"uote", "/back\\slash", "/tab\tnew\nline", "/\xc3\xa9t\xc3\xa9", "/ctl\x01\x1f"}, "tok\"en"},
        {"a root that is not UTF-8", {"/bad \xff\xfe byte", "/cut \xe2\x82"}, std::nullopt},
        {"no roots", {}, std::nullopt},
        {"one root", {"/only"}, "t"},
        {"an empty root", {""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vc::DesktopConfig odd = vc::DesktopConfig::defaults();
        odd.root_paths = c.roots;
        odd.auth_token = c.token;
        odd.user_id = c.token;
        odd.theme = "dark \xf0\x9f\x98\x80";
        odd.polling_sec = -2147483647 - 1;
        EXPECT_EQ(vc::config_to_compact_text(odd), platform::json::dump_compact(vc::config_to_json(odd)));
        EXPECT_EQ(vc::config_to_pretty_text(odd), platform::json::dump_pretty(vc::config_to_json(odd)));
    }
}
