/*
 * Exercises the pfs helpers on real files: atomic writes, reads, path predicates, renames that
 * must not replace, and the naming and clean-up of temporary files. Tests that touch the disk
 * share a fixture that supplies a working directory path below a temporary home; pure text and
 * path functions are tested without it. A disk test prepares entries, calls the helper, then
 * compares content, mode or the sorted directory listing, so a leftover temporary file shows up as
 * an extra name. Failures are compared as exact text, including Linux error numbers.
 */
#include "platform/fs/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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
    // Gives the path only and creates nothing. This lets the write tests check that missing parent
    // directories are made, while tests that need the directory beforehand create it themselves.
    fs::path dir() const { return home_.path() / "w"; }

    // Directory iteration has no guaranteed order, so the names are sorted to allow comparison
    // with a fixed list. Names with a leading dot are included, which is what exposes forgotten
    // temporary files; they sort before letters. A missing directory makes the iterator throw.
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
    // The mask drops the file type bits and keeps the permissions with set-user-ID, set-group-ID
    // and sticky. A regular file with st_mode 0100600 therefore gives 0600.
    return st.st_mode & 07777;
}

}  // namespace

TEST(OsErrorText, DescriptionAndNumber) {
    EXPECT_EQ(pfs::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(pfs::os_error_text(ENOTDIR), "Not a directory (os error 20)");
    EXPECT_EQ(pfs::os_error_text(EISDIR), "Is a directory (os error 21)");
}

TEST(PathText, IllFormedBytesAreRepaired) {
    // One replacement per maximal ill-formed subpart, as platform::text repairs.
    EXPECT_EQ(pfs::path_text(fs::path("/tmp/a\xff")), "/tmp/a\xEF\xBF\xBD");
    // These bytes would encode a surrogate, which UTF-8 forbids. After ED only 80 to 9F may
    // follow, so ED stands alone as one bad part, and A0 and 80 are then stray continuation bytes:
    // three replacements, not one.
    EXPECT_EQ(pfs::path_text(fs::path("/tmp/\xed\xa0\x80")), "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(pfs::path_text(fs::path("/tmp/é")), "/tmp/é");
}

TEST_F(AtomicWrite, CreatesDirectoriesWritesMode0600AndLeavesNoTemporaryFile) {
    const fs::path target = dir() / "sub" / "state.json";
    ASSERT_TRUE(pfs::write_file_atomic(target, "{}").ok());
    EXPECT_EQ(read_text(target), "{}");
    EXPECT_EQ(mode_of(target), 0600u);
    // The exact listing proves that the file used during the write was renamed or removed, since a
    // second name would make the vectors differ.
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST_F(AtomicWrite, ReplacesExistingContentAndTightensItsMode) {
    const fs::path target = dir() / "config.json";
    // The old text is longer than the new one on purpose: overwriting in place without truncation
    // would leave its tail behind "new". The mode is then widened to 0644 to show that the result
    // does not inherit the permissions of the file it replaces.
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
    // Opening this path for writing would follow the link and change outside.txt. A rename onto it
    // replaces the directory entry, so the link disappears and the file it pointed to keeps its
    // text.
    fs::create_symlink(outside, dir() / "state.json");
    ASSERT_TRUE(pfs::write_file_atomic(dir() / "state.json", "new").ok());
    EXPECT_EQ(read_text(outside), "keep");
    EXPECT_FALSE(fs::is_symlink(dir() / "state.json"));
    EXPECT_EQ(read_text(dir() / "state.json"), "new");
}

TEST_F(AtomicWrite, WritesBinaryDataAndEmptyData) {
    // The explicit length of 4 keeps the NUL and the 0xFF byte; built from the literal alone, the
    // string would end after "a". The later empty write must truncate this content rather than
    // count as nothing to do.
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

    // The first two targets have no file name to write to and are refused with a fixed text
    // instead of a system error. The others carry the error of the system call that failed; the
    // 300-byte name exceeds the usual limit of 255 bytes for one component.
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
    // Checked once after all cases, so a temporary file left by any of them would appear here. The
    // adir case matters most, because it fails at the rename, when the temporary file already
    // exists.
    EXPECT_EQ(entries(dir()), (std::vector<std::string>{"adir", "file"}));
    EXPECT_EQ(read_text(dir() / "file"), "x");
    EXPECT_TRUE(fs::is_empty(dir() / "adir"));
}

TEST_F(AtomicWrite, RelativePathGoesToTheCurrentDirectory) {
    fs::create_directories(dir());
    auto old = fs::current_path();
    fs::current_path(dir());
    auto st = pfs::write_file_atomic("plain.json", "1");
    // The current directory belongs to the whole process, so it is restored before the first
    // assertion. A failing ASSERT returns at once and would otherwise leave later tests running in
    // this directory.
    fs::current_path(old);
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(read_text(dir() / "plain.json"), "1");
}

// Eight threads write the same target 25 times each, 200 writes in all. They share one pid, so the
// pid alone cannot keep their temporary files apart.
TEST_F(AtomicWrite, ConcurrentWritersEachLeaveACompleteFile) {
    const fs::path target = dir() / "shared.json";
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Each thread writes its own letter, 'a' to 'h', 4096 times. Whichever write comes
            // last, a complete file holds a single letter, and two writes mixed together would
            // show a second one.
            const std::string body(4096, static_cast<char>('a' + t));
            for (int i = 0; i < 25; ++i)
                if (!pfs::write_file_atomic(target, body).ok()) ++failures;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string final_text = read_text(target);
    ASSERT_EQ(final_text.size(), 4096u);
    // Searches for a byte that differs from the first; npos means that the whole file came from
    // one writer. The size check before it also guarantees that index 0 exists.
    EXPECT_EQ(final_text.find_first_not_of(final_text[0]), std::string::npos);
    EXPECT_EQ(entries(dir()), std::vector<std::string>{"shared.json"});
}

TEST_F(AtomicWrite, ReadFileGivesContentOrOsError) {
    write_text(dir() / "r.txt", "hello");
    EXPECT_EQ(pfs::read_file(dir() / "r.txt").value(), "hello");
    auto missing = pfs::read_file(dir() / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    // Linux lets a directory be opened for reading and reports EISDIR only when it is read, so an
    // error from the read has to reach the caller as well as one from the open.
    auto is_dir = pfs::read_file(dir());
    ASSERT_FALSE(is_dir.ok());
    EXPECT_EQ(is_dir.error(), "Is a directory (os error 21)");
}

// Containment is decided by path components, not by string prefix: "/home/u/Velmora2" begins with
// the base text yet lies outside it. A path is within itself, letter case counts, and a trailing
// slash on the base changes nothing.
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
    // The link exists but its target does not, which separates the two existence tests: one looks
    // at the link itself, the other at what it leads to. Canonicalizing must follow the link and
    // so fails.
    fs::create_symlink(dir() / "nowhere", dir() / "dangling");
    EXPECT_TRUE(pfs::exists_no_follow(dir() / "dangling"));
    EXPECT_FALSE(pfs::exists_follow(dir() / "dangling"));
    EXPECT_TRUE(pfs::is_symlink(dir() / "dangling"));
    auto c = pfs::canonicalize(dir() / "dangling");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(pfs::canonicalize(dir() / "." / ".." / "w").value(), fs::canonical(dir()));
}

// A path with a NUL names nothing: cut at the NUL it would name the file before it, which
// exists here, and every helper would act on that file instead.
TEST_F(AtomicWrite, PathsWithANulNameNothing) {
    write_text(dir() / "a.txt", "A");
    fs::create_directories(dir() / "sub");
    // Length 7 covers "a.txt", the NUL and "x"; without it the literal would already be cut here
    // and the path would be the ordinary file. The folder below uses 5 for the same reason.
    const fs::path file = dir() / std::string("a.txt\0x", 7);
    const fs::path folder = dir() / std::string("sub\0x", 5);
    const std::string invalid = "Invalid argument (os error 22)";

    EXPECT_TRUE(pfs::has_nul(file));
    EXPECT_FALSE(pfs::has_nul(dir() / "a.txt"));
    EXPECT_FALSE(pfs::exists_no_follow(file));
    EXPECT_FALSE(pfs::exists_follow(file));
    EXPECT_FALSE(pfs::is_regular_file_follow(file));
    EXPECT_FALSE(pfs::is_dir_follow(folder));
    EXPECT_FALSE(pfs::is_symlink(file));
    // Pairs a name for the failure trace with a call reduced to a plain Status, so helpers with
    // different result types can run through one loop and be held to the same error text.
    struct Failing {
        const char* name;
        std::function<platform::Status()> call;
    };
    // The error of a result, or nothing for a success.
    auto error_of = [](const auto& r) -> platform::Status { return r.ok() ? platform::Status{} : platform::fail(r.error()); };
    const Failing calls[] = {
        {"read_file", [&] { return error_of(pfs::read_file(file)); }},
        {"read_regular_file", [&] { return error_of(pfs::read_regular_file(file)); }},
        {"canonicalize", [&] { return error_of(pfs::canonicalize(file)); }},
        {"write_file_atomic", [&] { return pfs::write_file_atomic(file, "B"); }},
        {"create_dirs", [&] { return pfs::create_dirs(folder / "deeper"); }},
        {"rename_no_replace from", [&] { return pfs::rename_no_replace(file, dir() / "b.txt"); }},
        {"rename_no_replace to", [&] { return pfs::rename_no_replace(dir() / "a.txt", folder); }},
        {"FileLock::acquire", [&] { return error_of(pfs::FileLock::acquire(file, std::chrono::milliseconds(0))); }},
        {"FileLock::acquire_file",
         [&] { return error_of(pfs::FileLock::acquire_file(file, std::chrono::milliseconds(0))); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        auto st = c.call();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), invalid);
    }
    EXPECT_EQ(pfs::remove_stale_temp_files(folder), 0u);
    // Nothing happened to what the cut paths would have named.
    EXPECT_EQ(read_text(dir() / "a.txt"), "A");
    EXPECT_FALSE(fs::exists(dir() / "b.txt"));
    EXPECT_FALSE(fs::exists(dir() / "sub" / "deeper"));
    // The full listing also catches files that a refused call might have created on the way, such
    // as a temporary file.
    EXPECT_EQ(entries(dir()), (std::vector<std::string>{"a.txt", "sub"}));
}

TEST_F(AtomicWrite, RenameNoReplaceKeepsAnExistingTarget) {
    write_text(dir() / "a", "A");
    write_text(dir() / "b", "B");
    EXPECT_FALSE(pfs::rename_no_replace(dir() / "a", dir() / "b").ok());
    EXPECT_EQ(read_text(dir() / "b"), "B");
    // The second rename also proves that the refused one left its source in place: "a" must still
    // exist with its content to arrive at "c".
    EXPECT_TRUE(pfs::rename_no_replace(dir() / "a", dir() / "c").ok());
    EXPECT_EQ(read_text(dir() / "c"), "A");
}

TEST_F(AtomicWrite, ReadRegularFileNeverBlocksAndReadsOnlyRegularFiles) {
    fs::create_directories(dir());
    write_text(dir() / "regular", "content");
    fs::create_directories(dir() / "adir");
    ASSERT_EQ(::mkfifo((dir() / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir() / "regular", dir() / "link");
    fs::create_symlink(dir() / "nowhere", dir() / "dangling");
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = (dir() / "sock").string();
    // The socket path must fit the fixed array with a byte to spare for the terminating NUL. That
    // byte comes from the zero-initialized struct, because the copy below writes only the
    // characters.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
    // Binding is enough to create the socket's entry in the file system; no listen is needed, as
    // the test only tries to open it as a file.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // Links are refused at the open whether or not their target exists, so "link" fails although
    // it leads to a regular file. A socket cannot be opened at all, while a directory and a FIFO
    // are rejected for their type.
    struct Case {
        const char* name;
        const char* error;  // nullptr: read
    } cases[] = {
        {"adir", "Not a regular file"},
        {"fifo", "Not a regular file"},  // nothing writes to it: a blocking open would hang here
        {"sock", "No such device or address (os error 6)"},
        {"link", "Too many levels of symbolic links (os error 40)"},
        {"dangling", "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        auto r = pfs::read_regular_file(dir() / c.name);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    auto regular = pfs::read_regular_file(dir() / "regular");
    ASSERT_TRUE(regular.ok());
    EXPECT_EQ(regular->value(), "content");
    // Absence is a success with an empty optional, so callers can tell "no such file" from "could
    // not be read". A path that goes through a regular file, as in "regular/child", counts as
    // absent too.
    for (const char* name : {"missing", "regular/child"}) {
        auto missing = pfs::read_regular_file(dir() / name);
        ASSERT_TRUE(missing.ok()) << name;
        EXPECT_FALSE(missing->has_value()) << name;
    }
    ::close(sock);
}

TEST(TempFileName, NamesCarryTheWritersPidAndTime) {
    // The form is a dot, the target name, the pid, the nanoseconds and ".tmp", joined by dots. An
    // empty name, or one that is not valid UTF-8, is replaced by "tmp", so the result can still be
    // parsed.
    EXPECT_EQ(pfs::temp_file_name("state.json", 4242, 1718000000123456789ull), ".state.json.4242.1718000000123456789.tmp");
    EXPECT_EQ(pfs::temp_file_name("", 7, 0), ".tmp.7.0.tmp");
    EXPECT_EQ(pfs::temp_file_name("a\xff", 7, 0), ".tmp.7.0.tmp");

    // Target names may contain dots, so the two numbers are the last fields before ".tmp":
    // ".a.b.c.12.34.tmp" gives pid 12 and time 34. Signs, empty fields, trailing letters and a pid
    // too large for its type make the name foreign, which protects such files from the clean-up.
    struct Case {
        std::string name;
        bool parses;
        pid_t pid;
        std::uint64_t nanos;
    } cases[] = {
        {".state.json.4242.1718000000123456789.tmp", true, 4242, 1718000000123456789ull},
        {".config.json.1.0.tmp", true, 1, 0},
        {".a.b.c.12.34.tmp", true, 12, 34},
        {".tmp.7.0.tmp", true, 7, 0},
        {"state.json.4242.1.tmp", false, 0, 0},    // no leading dot
        {".state.json.4242.1.tmpx", false, 0, 0},
        {".state.json.-4.1.tmp", false, 0, 0},
        {".state.json.0.1.tmp", false, 0, 0},      // no process has pid 0
        {".state.json.42x.1.tmp", false, 0, 0},
        {".state.json.42..tmp", false, 0, 0},
        {"..42.1.tmp", false, 0, 0},               // no target name
        {".42.1.tmp", false, 0, 0},
        {".state.json.99999999999999999999.1.tmp", false, 0, 0},
        {".tmp", false, 0, 0},
        {"state.json", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto parsed = pfs::parse_temp_file_name(c.name);
        ASSERT_EQ(parsed.has_value(), c.parses) << c.name;
        if (!parsed) continue;
        EXPECT_EQ(parsed->pid, c.pid) << c.name;
        EXPECT_EQ(parsed->nanos, c.nanos) << c.name;
    }
}

namespace {

// Wall clock time since the epoch, the same scale as the time in temporary file names. A steady
// clock has an arbitrary origin and could not be compared with those names.
std::uint64_t now_nanos() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The pid of a child process that has exited and been reaped.
pid_t finished_pid() {
    pid_t child = ::fork();
    // The child leaves through _exit so that it neither flushes the parent's copied output buffers
    // nor runs exit handlers. The parent must then reap it, since a zombie still occupies its pid
    // and would look like a living process.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

}  // namespace

TEST_F(AtomicWrite, StaleTemporaryFilesOfGoneWritersAreRemoved) {
    fs::create_directories(dir());
    const std::uint64_t now = now_nanos();
    const pid_t me = ::getpid();
    const pid_t gone = finished_pid();
    // Kept: a live writer (this process, writing now), other names, a link, a directory.
    const std::string live = pfs::temp_file_name("state.json", me, now);
    write_text(dir() / live, "being written");
    write_text(dir() / "config.json", "{}");
    write_text(dir() / ".config.json.tmp", "not our pattern");
    // The name matches the pattern and its writer is gone, so only the entry's type keeps this
    // directory, and the link below, from being removed.
    fs::create_directories(dir() / pfs::temp_file_name("dir", gone, now));
    fs::create_symlink(dir() / "config.json", dir() / pfs::temp_file_name("link", gone, now));
    // Removed: a writer that has exited, and a writer with this pid that ran before this
    // process started (a reused pid, as after a restart in a container).
    write_text(dir() / pfs::temp_file_name("config.json", gone, now), "token");
    // One hour is 3600 * 1,000,000,000 nanoseconds. The case holds as long as this test process
    // has been running for less than that, so that the time in the name lies before its start.
    write_text(dir() / pfs::temp_file_name("state.json", me, now - 3600ull * 1'000'000'000ull), "old");

    EXPECT_EQ(pfs::remove_stale_temp_files(dir()), 2u);
    EXPECT_EQ(entries(dir()), (std::vector<std::string>{".config.json.tmp", pfs::temp_file_name("dir", gone, now),
                                                        pfs::temp_file_name("link", gone, now), live, "config.json"}));
    // A second pass finds nothing more to remove, and a missing directory counts as zero files
    // rather than an error.
    EXPECT_EQ(pfs::remove_stale_temp_files(dir()), 0u);
    EXPECT_EQ(pfs::remove_stale_temp_files(dir() / "missing"), 0u);

    // The decision needs both fields: the same pid gives true with the current time and false with
    // a time before the process started.
    EXPECT_TRUE(pfs::temp_writer_may_be_running({me, now}));
    EXPECT_FALSE(pfs::temp_writer_may_be_running({gone, now}));
    EXPECT_FALSE(pfs::temp_writer_may_be_running({me, now - 3600ull * 1'000'000'000ull}));
}
