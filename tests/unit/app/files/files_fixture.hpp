#pragma once
// One small tree for the file commands, in a private home, with the configuration's
// active root at home/Docs:
//
//   Docs/a.txt                      "alpha"
//   Docs/Reports/2024/summary.pdf   "%PDF-1"
//   Docs/Reports2/keep.txt          a sibling whose name starts like Reports
//   Docs/Blank [x] ü.md             a name with a blank, brackets and non-ASCII
//   Docs/inner -> Reports           a link inside the root
//   Docs/out -> ../Outside          a link that leaves the root
//   Docs/dangling -> nowhere        a dangling link
//   Docs/pipe                       a FIFO
//   Docs2/secret.txt                a sibling of the root
//   Outside/o.txt
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/config/config.hpp"
#include "app/config/paths.hpp"
#include "app/config/roots.hpp"
#include "app/config/state.hpp"
#include "tests/support/temp_home.hpp"

namespace filestest {

namespace fs = std::filesystem;

// Writes a configuration whose active root is `active` (more roots after it), signed in
// as `user_id` at `base_url` with `token`, the token kept in the file.
inline void configure_roots(const std::string& active, std::vector<std::string> more = {},
                            std::optional<std::string> user_id = std::nullopt, std::string base_url = "",
                            std::optional<std::string> token = std::nullopt) {
    auto cfg = velmora::config::DesktopConfig::defaults();
    cfg.use_keychain = false;
    cfg.root_path = active;
    more.insert(more.begin(), active);
    cfg.root_paths = more;
    cfg.user_id = std::move(user_id);
    if (!base_url.empty()) cfg.base_url = base_url;
    cfg.auth_token = std::move(token);
    auto st = velmora::config::write_cfg(cfg);
    ASSERT_TRUE(st.ok()) << st.error();
}

class FileTree : public ::testing::Test {
protected:
    void SetUp() override {
        using testsupport::write_text;
        write_text(root() / "a.txt", "alpha");
        write_text(root() / "Reports/2024/summary.pdf", "%PDF-1");
        write_text(root() / "Reports2/keep.txt", "k");
        write_text(root() / "Blank [x] \xc3\xbc.md", "# hi");
        write_text(home_.path() / "Docs2/secret.txt", "s");
        write_text(home_.path() / "Outside/o.txt", "o");
        fs::create_directory_symlink("Reports", root() / "inner");
        fs::create_directory_symlink("../Outside", root() / "out");
        fs::create_symlink("nowhere", root() / "dangling");
        ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
        configure(root().string());
    }

    void configure(const std::string& active, std::vector<std::string> more = {},
                   std::optional<std::string> user_id = std::nullopt, std::string base_url = "",
                   std::optional<std::string> token = std::nullopt) {
        configure_roots(active, std::move(more), std::move(user_id), std::move(base_url), std::move(token));
    }

    fs::path root() const { return home_.path() / "Docs"; }
    std::string r() const { return root().string(); }
    std::string at(const std::string& rel) const { return r() + "/" + rel; }

    testsupport::TempHome home_;
};

}  // namespace filestest
