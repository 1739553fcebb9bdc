#include "platform/fs/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"

namespace pfs = platform::fs;
namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::write_text;

namespace {

class AtomicWrite : public testsupport::TempHomeTest {
protected:
    fs::path dir() const { return home_.path() / "w"; }

    std::vector<std::string> entries(const fs::path& d) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

TEST(OsErrorText, DescriptionAndNumber) {
    EXPECT_EQ(pfs::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(pfs::os_error_text(ENOTDIR), "Not a directory (os error 20)");
    EXPECT_EQ(pfs::os_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(Utf8, LossyConversionReplacesInvalidSequences) {
    struct Case {
        std::string in, out;
        bool valid;
    } cases[] = {
        {"plain", "plain", true},
        {"é中😀", "é中😀", true},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b", false},
        {"\xc3", "\xEF\xBF\xBD", false},
        {"\xed\xa0\x80", "\xEF\xBF\xBD", false},  // a surrogate half
        {"\xc0\xaf", "\xEF\xBF\xBD", false},      // an overlong "/"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pfs::utf8_lossy(c.in), c.out) << c.in;
        EXPECT_EQ(pfs::is_valid_utf8(c.in), c.valid) << c.in;
    }
    EXPECT_EQ(pfs::path_text(fs::path("/tmp/a\xff")), "/tmp/a\xEF\xBF\xBD");
}

TEST_F(AtomicWrite, CreatesDirectoriesWritesMode0600AndLeavesNoTemporaryFile) {
    const fs::path target = dir() / "sub" / "state.json";
    ASSERT_TRUE(pfs::write_file_atomic(target, "{}").ok());
    EXPECT_EQ(read_text(target), "{}");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicWrite, ReplacesExistingContentAndTightensItsMode) {
    const fs::path target = dir() / "config.json";
    write_text(target, "old content that is longer");
    ::chmod(target.c_str(), 0644);
    ASSERT_TRUE(pfs::write_file_atomic(target, "new").ok());
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(dir()), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicWrite, ReplacesASymbolicLinkItselfNotItsTarget) {
    const fs::path outside = home_.path() / "outside.txt";
    write_text(outside, "keep");
    fs::create_directories(dir());
    fs::create_symlink(outside, dir() / "state.json");
    ASSERT_TRUE(pfs::write_file_atomic(dir() / "state.json", "new").ok());
    EXPECT_EQ(read_text(outside), "keep");
    EXPECT_FALSE(fs::is_symlink(dir() / "state.json"));
    EXPECT_EQ(read_text(dir() / "state.json"), "new");
}

TEST_F(AtomicWrite, WritesBinaryDataAndEmptyData) {
    const std::string data("a\0b\xff", 4);
    ASSERT_TRUE(pfs::write_file_atomic(dir() / "bin", data).ok());
    EXPECT_EQ(read_text(dir() / "bin"), data);
    ASSERT_TRUE(pfs::write_file_atomic(dir() / "bin", "").ok());
    EXPECT_EQ(read_text(dir() / "bin"), "");
}

TEST_F(AtomicWrite, FailuresGiveTheOsErrorTextAndLeaveNothingBehind) {
    fs::create_directories(dir());
    write_text(dir() / "file", "x");
    fs::create_directories(dir() / "adir");

    struct Case {
        fs::path target;
        std::string error;
    } cases[] = {
        {"", "Invalid path"},
        {"/", "Invalid path"},
        {dir() / "file" / "child.json", "Not a directory (os error 20)"},       // parent is a file
        {dir() / "file" / "deeper" / "c.json", "Not a directory (os error 20)"},  // ancestor is a file
        {dir() / "adir", "Is a directory (os error 21)"},                          // the rename fails
        {dir() / std::string(300, 'n'), "File name too long (os error 36)"},
    };
    for (const auto& c : cases) {
        auto st = pfs::write_file_atomic(c.target, "data");
        ASSERT_FALSE(st.ok()) << c.target;
        EXPECT_EQ(st.error(), c.error) << c.target;
    }
    EXPECT_EQ(entries(dir()), (std::vector<std::string>{"adir", "file"}));
    EXPECT_EQ(read_text(dir() / "file"), "x");
    EXPECT_TRUE(fs::is_empty(dir() / "adir"));
}

TEST_F(AtomicWrite, RelativePathGoesToTheCurrentDirectory) {
    fs::create_directories(dir());
    auto old = fs::current_path();
    fs::current_path(dir());
    auto st = pfs::write_file_atomic("plain.json", "1");
    fs::current_path(old);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read_text(dir() / "plain.json"), "1");
}

TEST_F(AtomicWrite, ConcurrentWritersEachLeaveACompleteFile) {
    const fs::path target = dir() / "shared.json";
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            const std::string body(4096, static_cast<char>('a' + t));
            for (int i = 0; i < 25; ++i)
                if (!pfs::write_file_atomic(target, body).ok()) ++failures;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string final_text = read_text(target);
    ASSERT_EQ(final_text.size(), 4096u);
    EXPECT_EQ(final_text.find_first_not_of(final_text[0]), std::string::npos);
    EXPECT_EQ(entries(dir()), std::vector<std::string>{"shared.json"});
}

TEST_F(AtomicWrite, ReadFileGivesContentOrOsError) {
    write_text(dir() / "r.txt", "hello");
    EXPECT_EQ(pfs::read_file(dir() / "r.txt").value(), "hello");
    auto missing = pfs::read_file(dir() / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto is_dir = pfs::read_file(dir());
    ASSERT_FALSE(is_dir.ok());
    EXPECT_EQ(is_dir.error(), "Is a directory (os error 21)");
}

TEST(IsWithin, WholeComponents) {
    struct Case {
        const char* base;
        const char* path;
        bool within;
    } cases[] = {
        {"/home/u/Velmora", "/home/u/Velmora", true},  {"/home/u/Velmora", "/home/u/Velmora/a/b", true},
        {"/home/u/Velmora", "/home/u/Velmora2", false}, {"/home/u/Velmora", "/home/u", false},
        {"/home/u/Velmora", "/home/u/velmora/a", false}, {"/", "/anything", true},
        {"/home/u/Velmora/", "/home/u/Velmora/x", true},
    };
    for (const auto& c : cases) EXPECT_EQ(pfs::is_within(c.base, c.path), c.within) << c.base << " " << c.path;
}

TEST_F(AtomicWrite, ExistenceTestsTellLinksApart) {
    fs::create_directories(dir());
    fs::create_symlink(dir() / "nowhere", dir() / "dangling");
    EXPECT_TRUE(pfs::exists_no_follow(dir() / "dangling"));
    EXPECT_FALSE(pfs::exists_follow(dir() / "dangling"));
    EXPECT_TRUE(pfs::is_symlink(dir() / "dangling"));
    auto c = pfs::canonicalize(dir() / "dangling");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(pfs::canonicalize(dir() / "." / ".." / "w").value(), fs::canonical(dir()));
}

TEST_F(AtomicWrite, RenameNoReplaceKeepsAnExistingTarget) {
    write_text(dir() / "a", "A");
    write_text(dir() / "b", "B");
    EXPECT_FALSE(pfs::rename_no_replace(dir() / "a", dir() / "b").ok());
    EXPECT_EQ(read_text(dir() / "b"), "B");
    EXPECT_TRUE(pfs::rename_no_replace(dir() / "a", dir() / "c").ok());
    EXPECT_EQ(read_text(dir() / "c"), "A");
}
