// The file rows of the command table, run as the dispatcher runs them: the page's keys
// reach the commands, and open_path / open_root hand their path to the opener (the
// recording xdg-open stand-in of the end-to-end tests, first on the search path).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/files/base64.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/tray_menu.hpp"
#include "files_fixture.hpp"
#include "tests/support/command_rows.hpp"

namespace {

using namespace velmora::shell;
using nlohmann::json;
using filestest::FileTree;
namespace fs = std::filesystem;

// A row run on the page's argument text.
platform::Result<json> call(const std::string& name, const std::string& args_text) {
    return testsupport::run_row(name, json::parse(args_text));
}

class Rows : public FileTree {
protected:
    void SetUp() override {
        FileTree::SetUp();
        log_ = home_.path() / "opener.log";
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        const std::string stub_dir = std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/lib/bin";
        ::setenv("PATH", (stub_dir + ":" + saved_path_).c_str(), 1);
        ::setenv("VELMORA_E2E_OPENER_LOG", log_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("VELMORA_E2E_OPENER_LOG");
    }
    // The opener is never waited for: wait here until it has written `count` lines.
    std::vector<json> opened(std::size_t count) {
        std::vector<json> lines;
        for (int i = 0; i < 200; ++i) {
            lines.clear();
            std::ifstream in(log_);
            for (std::string line; std::getline(in, line);)
                if (!line.empty()) lines.push_back(json::parse(line));
            if (lines.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return lines;
    }
    // One opener call's outcome: refused with `error`, or `want` handed to the opener as the
    // next line of its log (`expected` counts the lines so far). An opener started for a
    // refused call would show as one line too many at the next opened call or at the end
    // (expect_no_more_opened).
    template <class Outcome>
    void expect_opened(const Outcome& out, const char* error, const std::string& want, std::size_t& expected) {
        if (error) {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error(), error);
            return;
        }
        ASSERT_TRUE(out.ok()) << out.error();
        auto lines = opened(++expected);
        ASSERT_EQ(lines.size(), expected);
        EXPECT_EQ(lines.back(), json::array({want}));
    }
    void expect_no_more_opened(std::size_t expected) {
        EXPECT_EQ(opened(expected + 1).size(), expected) << "nothing else was started";
    }
    fs::path log_;
    std::string saved_path_;
};

TEST_F(Rows, PageKeysReachTheCommands) {
    auto listing = call("list_dir", R"({"path":"Reports","rootPath":null})");
    ASSERT_TRUE(listing.ok()) << listing.error();
    EXPECT_EQ((*listing)["items"].size(), 1u);
    auto text = call("read_file", R"({"relPath":"a.txt","maxBytes":2})");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ((*text)["text"], "al");
    EXPECT_TRUE(call("write_file", R"({"relPath":"n.md","dataBase64":"aGk="})").ok());
    EXPECT_EQ(testsupport::read_text(root() / "n.md"), "hi");
    EXPECT_TRUE(call("create_folder", R"({"name":"F","parent":"Reports"})").ok());
    EXPECT_TRUE(call("rename_entry", R"({"relPath":"n.md","newName":"m.md"})").ok());
    EXPECT_TRUE(call("move_entry", R"({"relSrc":"m.md","relDstDir":"Reports/F"})").ok());
    EXPECT_TRUE(fs::exists(root() / "Reports/F/m.md"));
    EXPECT_TRUE(call("delete_entry", R"({"relPath":"Reports/F"})").ok());
    auto imported = call("import_folder", R"({"sourcePath":")" + r() + R"(/Reports","destFolder":"Copy"})");
    ASSERT_TRUE(imported.ok()) << imported.error();
    EXPECT_EQ((*imported)["copied"], 1);
    EXPECT_EQ(call("read_file", R"({"relPath":"a.txt","maxBytes":-1})").error().rfind("invalid args", 0), 0u);
}

TEST_F(Rows, OpenPathAndOpenRoot) {
    struct Case {
        const char* args;
        std::string opened;  // empty: refused
        const char* error;
    };
    const Case cases[] = {
        {R"({"relPath":""})", r() + "/", nullptr},
        {R"({"relPath":"Blank [x] ü.md"})", r() + "/Blank [x] \xc3\xbc.md", nullptr},
        {R"({"relPath":"missing.pdf"})", r() + "/missing.pdf", nullptr},
        {R"({"relPath":"../Docs2"})", "", "Path outside root"},
        {R"({"relPath":"out"})", "", "Path outside root"},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto out = call("open_path", c.args);
        if (c.error) {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error(), c.error);
            continue;
        }
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_TRUE(out->is_null());
        auto lines = opened(++expected);
        ASSERT_EQ(lines.size(), expected);
        EXPECT_EQ(lines.back(), json::array({c.opened}));
    }
    // open_root takes any absolute path as it is (the page never calls it; the tray opens
    // the active root the same way) and refuses what the opener could misread.
    const Case roots[] = {
        {R"({"root":"/any where/at all"})", "/any where/at all", nullptr},
        {R"({"root":"/-x/--help"})", "/-x/--help", nullptr},
        {R"({"root":"/x\u0000y"})", "", "Invalid path"},
        {R"({"root":"--help"})", "", "Refusing to open a path that starts with \"-\""},
        {R"({"root":"-"})", "", "Refusing to open a path that starts with \"-\""},
        {R"({"root":"Docs"})", "", "Refusing to open a folder that is not an absolute path"},
        {R"({"root":"./x"})", "", "Refusing to open a folder that is not an absolute path"},
        {R"({"root":""})", "", "Refusing to open a folder that is not an absolute path"},
        {R"({"root":"https://example.com/"})", "", "Refusing to open a folder that is not an absolute path"},
    };
    for (const auto& c : roots) {
        SCOPED_TRACE(c.args);
        expect_opened(call("open_root", c.args), c.error, c.opened, expected);
    }
    expect_no_more_opened(expected);

    ::setenv("PATH", (home_.path() / "no-bin").c_str(), 1);
    auto missing = call("open_root", R"({"root":"/x"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// The tray's "Open Folder" opens the saved active root under the same checks.
TEST_F(Rows, TrayOpenFolderChecksTheActiveRoot) {
    struct Case {
        std::string root;
        const char* error;  // nullptr: opened
    };
    const Case cases[] = {
        {r(), nullptr},
        {"--version", "Refusing to open a path that starts with \"-\""},
        {"Docs", "Refusing to open a folder that is not an absolute path"},
        {std::string("/x\0y", 4), "Invalid path"},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        configure(c.root);
        ASSERT_EQ(velmora::config::read_cfg_without_secrets().root_path, c.root) << "the setting holds the text";
        expect_opened(open_active_root(), c.error, c.root, expected);
    }
    expect_no_more_opened(expected);
}

}  // namespace
