/*
 * Pins down which folder and file names the filters accept, and the built-in lists behind those
 * decisions. The two predicates are given bare names, so no files are created. The remaining tests
 * compare the raw lists with the processed form from FILTERS(), and check that threads asking at
 * once share one object.
 */
#include "app/config/filters.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace vc = velmora::config;

// Case is ignored but the whole name must match: "BUILD" is skipped while "builds" and "my.git"
// are not. An empty name is not skipped.
TEST(FileFilters, SkippedFolders) {
    struct Case {
        const char* name;
        bool skip;
    } cases[] = {{".cache", true}, {".Trash", true},  {".git", true},  {"Node_Modules", true}, {"BUILD", true},
                 {"Target", true}, {"__pycache__", true}, {"venv", true}, {"src", false},    {"docs", false},
                 {"", false},      {"builds", false}, {"my.git", false}};
    for (const auto& c : cases) EXPECT_EQ(vc::should_skip_dir(c.name), c.skip) << c.name;
}

// The last extension decides, so "a.b.c.ipynb" passes and "archive.tar.gz" fails. A leading dot
// refuses a file by itself: ".hidden.txt" fails although "ÜBER.TXT" passes.
TEST(FileFilters, AllowedFiles) {
    struct Case {
        const char* name;
        bool allowed;
    } cases[] = {
        {"Report.PDF", true},      {"notes.Md", true},        {"a.b.c.ipynb", true},  {"x.KEY", true},
        {"README", false},         {"archive.tar.gz", false}, {"name.", false},       {"", false},
        {".hidden.txt", false},    {"~$budget.xlsx", false},  {"notes.md.tmp", false}, {"x.DS_Store", false},
        {"data.swp", false},       {"edit.swx", false},       {"draft.docx~$", false}, {"photo.jpg", false},
        {"ÜBER.TXT", true},
    };
    for (const auto& c : cases) EXPECT_EQ(vc::is_allowed_file_name(c.name), c.allowed) << c.name;
}

TEST(FileFilters, LowerCasingIsUnicode) {
    // "İ" lower-cases to "i" plus a combining dot, so this is not ".txt".
    EXPECT_FALSE(vc::is_allowed_file_name("x.TXİ"));
    // The Kelvin sign lower-cases to an ASCII "k": ".key" after lower-casing.
    EXPECT_TRUE(vc::is_allowed_file_name("slides.\u212AEY"));
    EXPECT_FALSE(vc::should_skip_dir("BUİLD"));
}

TEST(FileFilters, BuiltInListsAndTheirProcessedForm) {
    auto raw = vc::builtin_file_filters();
    EXPECT_EQ(raw.ignored_dir_names.size(), 13u);
    EXPECT_EQ(raw.ignored_file_patterns.size(), 5u);
    EXPECT_EQ(raw.allowed_extensions.size(), 43u);
    EXPECT_EQ(raw.text_extensions.size(), 30u);
    EXPECT_EQ(raw.ignored_dir_names.back(), ".velmora-trash");
    const auto& f = vc::FILTERS();
    EXPECT_EQ(f.ignored_file_patterns, raw.ignored_file_patterns);
    // The size equals that of the raw list, so no two extensions collapse into one during
    // processing.
    EXPECT_EQ(f.allowed_extensions.size(), 43u);
    EXPECT_TRUE(f.ignored_dir_names.contains(".velmora-trash"));
    EXPECT_TRUE(f.text_extensions.contains(".ipynb"));
    EXPECT_FALSE(f.text_extensions.contains(".pdf"));
}

TEST(FileFilters, BuiltOnceWhenManyThreadsAskAtOnce) {
    std::vector<const vc::FileFilters*> seen(8);
    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts and each thread writes only its own
    // element, so no lock is needed; joining comes before the reads.
    for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &vc::FILTERS(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen.front());
}
