// The agent search, its environment, the command lines, the display forms and the line
// reader.
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/sync/launch.hpp"
#include "app/sync/lines.hpp"
#include "sync_fixture.hpp"

namespace {

using namespace velmora::sync;
namespace fs = std::filesystem;

// The program folder sits three levels below pkg, so the candidates reached through ".." stay
// inside the temporary home: "../../.." from bin is pkg itself. Tests create exe_dir first,
// because the system can resolve "bin/.." only when bin exists.
class AgentSearch : public testsupport::TempHomeTest {
protected:
    fs::path exe_dir() { return home_.path() / "pkg" / "a" / "b" / "bin"; }
    void touch(const fs::path& p) { testsupport::write_text(p, "x"); }
    // The default for self is the link to the running test binary, so the search treats the test
    // program as the desktop program unless a test passes another file.
    std::optional<fs::path> find(const std::optional<std::string>& override_path = std::nullopt,
                                 const fs::path& self = "/proc/self/exe") {
        return find_sidecar_from(override_path, exe_dir(), self);
    }
};

// The candidates are created from the last in rank to the first, and none is removed. Each new one
// must therefore win over all those already there, which proves the whole order.
TEST_F(AgentSearch, CandidatesInOrderAndTheOverride) {
    fs::create_directories(exe_dir());
    EXPECT_FALSE(find());
    // Path comparison goes by the text of the path, so the expected value keeps its ".." parts
    // just as the search puts them together.
    const fs::path in_sidecar = exe_dir() / ".." / ".." / ".." / "sidecar" / "VelmoraSync";
    touch(in_sidecar);
    EXPECT_EQ(find(), in_sidecar);
    const fs::path resources = exe_dir() / ".." / "Resources" / "velmora-sync";
    touch(resources);
    EXPECT_EQ(find(), resources);
    touch(exe_dir() / "velmora-desktop");
    EXPECT_EQ(find(), exe_dir() / "velmora-desktop");
    touch(exe_dir() / "VelmoraSync");
    EXPECT_EQ(find(), exe_dir() / "VelmoraSync");
    // A folder named like the agent counts as found (starting it fails later).
    fs::create_directories(exe_dir() / "velmora-sync");
    EXPECT_EQ(find(), exe_dir() / "velmora-sync");

    const fs::path chosen = home_.path() / "chosen";
    touch(chosen);
    // An override that exists wins over every candidate. A missing or an empty one is not an
    // error: the search falls back to the candidates.
    EXPECT_EQ(find(chosen.string()), chosen);
    EXPECT_EQ(find((home_.path() / "missing").string()), exe_dir() / "velmora-sync");
    EXPECT_EQ(find(std::string()), exe_dir() / "velmora-sync");
}

TEST_F(AgentSearch, TheRunningProgramIsNeverItsOwnAgent) {
    fs::create_directories(exe_dir());
    // The program's own file under the first candidate's name, and as the override.
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), exe_dir() / "velmora-sync");
    // The link leads to the running test binary and no other candidate exists yet, so nothing is
    // found. Naming the same link as the override does not get around the check.
    EXPECT_FALSE(find());
    EXPECT_FALSE(find((exe_dir() / "velmora-sync").string()));
    // The program's own file is skipped rather than ending the search: the next candidate is found
    // although the link is still in place.
    touch(exe_dir() / "VelmoraSync");
    EXPECT_EQ(find(), exe_dir() / "VelmoraSync");
    // Another program's file is a candidate like any other.
    EXPECT_EQ(find(std::nullopt, "/bin/sh"), exe_dir() / "velmora-sync");
}

TEST_F(AgentSearch, PythonPathWithTheDevelopmentDirectory) {
    fs::create_directories(exe_dir());
    // Without a development directory the answer is empty, not the inherited value.
    EXPECT_FALSE(pythonpath_with_repo_from(exe_dir(), std::string("A:B")));
    const fs::path dev_dir = exe_dir() / ".." / ".." / "desktop";
    // A folder of that name that is not the agent's development tree (for an install in
    // ~/.local/bin it is ~/desktop) never reaches the agent's module path: a module there
    // would run with the sign-in token in its environment.
    fs::create_directories(dev_dir);
    testsupport::write_text(dev_dir / "json.py", "stray module");
    EXPECT_FALSE(pythonpath_with_repo_from(exe_dir(), std::string("A:B"))) << "no package folder";
    EXPECT_FALSE(pythonpath_with_repo_from(exe_dir(), std::nullopt)) << "no package folder";
    touch(dev_dir / "velmora_desktop");
    EXPECT_FALSE(pythonpath_with_repo_from(exe_dir(), std::nullopt)) << "a file of the package's name";
    // The file has to go first, since a folder cannot be created under a name that a file holds.
    fs::remove(dev_dir / "velmora_desktop");
    fs::create_directories(dev_dir / "velmora_desktop");
    const std::string dev = dev_dir.string();
    // The development directory comes before the inherited value, so "A:B" gives dev + ":A:B".
    // Unset and empty differ: unset gives the directory alone, empty still gets the separator and
    // ends in a colon.
    struct Case {
        std::optional<std::string> inherited;
        std::optional<std::string> expected;
    } cases[] = {
        {std::nullopt, dev},
        {std::string("A:B"), dev + ":A:B"},
        {std::string(""), dev + ":"},
    };
    for (const auto& c : cases) EXPECT_EQ(pythonpath_with_repo_from(exe_dir(), c.inherited), c.expected);
}

TEST(AgentLaunch, CommandLinesEnvironmentAndForms) {
    const std::vector<std::string> roots{"/r1", "/r 2"};
    // Each root gets its own --root, and "/r 2" stays one argument despite the space. An unset
    // feedback flag adds no option, and true gives the same command line as unset; only false adds
    // --no-feedback.
    EXPECT_EQ(continuous_args("https://b/api", false, roots),
              (std::vector<std::string>{"--api", "https://b/api", "sync", "--no-feedback", "--watch", "--root", "/r1",
                                        "--root", "/r 2"}));
    EXPECT_EQ(continuous_args("B", std::nullopt, {"/r"}), (std::vector<std::string>{"--api", "B", "sync", "--watch", "--root", "/r"}));
    EXPECT_EQ(continuous_args("B", true, {"/r"}), continuous_args("B", std::nullopt, {"/r"}));
    EXPECT_EQ(once_args("B", false, {"/r"}), (std::vector<std::string>{"--api", "B", "sync", "--no-feedback", "--root", "/r"}));
    EXPECT_EQ(repair_args("B", std::nullopt, {"/r"}), (std::vector<std::string>{"--api", "B", "repair", "--root", "/r"}));
    // Index 3 is the first place after "--api", "B" and "repair". Unlike the feedback flag, this
    // one is written out for true as well as false, and left out only when unset.
    EXPECT_EQ(repair_args("B", true, {"/r"})[3], "--process-missing");
    EXPECT_EQ(repair_args("B", false, {"/r"})[3], "--no-process-missing");

    auto cfg = velmora::config::DesktopConfig::defaults();
    auto opts = agent_spawn_options("agent", continuous_args("B", std::nullopt, {"/r"}), cfg);
    EXPECT_EQ(opts.program, "./agent") << "a relative agent path is never looked up on PATH";
    // The defaults hold no token, and then the variable is not set at all. An empty token is a
    // value of its own and sets the variable to an empty string, as checked below.
    EXPECT_FALSE(opts.env_set.count("VELMORA_AUTH_TOKEN"));
    EXPECT_EQ(opts.env_set.at("VELMORA_AGENT_NOTIFY_MODE"), "off");
    EXPECT_TRUE(opts.new_process_group);
    EXPECT_NE(opts.parent_death_signal, 0);
    cfg.auth_token = "";
    EXPECT_EQ(agent_spawn_options("/a", {}, cfg).env_set.at("VELMORA_AUTH_TOKEN"), "");
    for (const auto& arg : opts.args) EXPECT_EQ(arg.find("tok"), std::string::npos);

    // The quote and the backslash each get a backslash in front, the newline becomes the two
    // characters \n, and the whole is put in quotes.
    EXPECT_EQ(quoted_form("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
    EXPECT_EQ(list_form({"a", "b"}), "[\"a\", \"b\"]");
    EXPECT_EQ(optional_text(std::nullopt), "None");
    EXPECT_EQ(optional_text(std::string("x")), "Some(\"x\")");
    EXPECT_EQ(optional_flag(false), "Some(false)");
    EXPECT_EQ(optional_number(2), "Some(2)");
}

// Feeds bytes through a pipe to read_lines and answers the lines.
std::vector<std::string> lines_of(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // A pipe holds a limited amount, so writing the 300000-byte case before anyone reads would
    // block for good. A thread of its own lets reading and writing go on together.
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < bytes.size()) {
            // Pieces of at most 5000 bytes, so longer input takes several writes. A write may also
            // take less than asked, hence the offset moves by what was really written.
            ssize_t n = ::write(fds[1], bytes.data() + off, std::min<std::size_t>(bytes.size() - off, 5000));
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    std::vector<std::string> out;
    // A string_view owns no text, so each line is copied to outlive the callback.
    read_lines(fds[0], [&](std::string_view l) { out.emplace_back(l); });
    writer.join();
    return out;
}

// The reader's after-read step comes once the lines of a read are passed on and before it
// waits for more: a writer that waits for it before writing again sees every line so far.
TEST(AgentLines, TheAfterReadStepFollowsTheLinesOfEachReadBeforeTheNextWait) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;
    std::vector<std::size_t> seen_at_step;
    std::thread writer([&] {
        // The first part completes two lines. The second completes "c" and leaves "partial"
        // waiting, and the third finishes it as "partial end". The step therefore sees 2, 3 and 4
        // lines.
        for (const char* part : {"a\nb\n", "c\npartial", " end\n"}) {
            // The count must be taken before the write. Taken afterwards, it could already include
            // the step for this part, and the wait would run until its timeout.
            const std::size_t steps = [&] { std::lock_guard lock(mutex); return seen_at_step.size(); }();
            EXPECT_EQ(::write(fds[1], part, std::strlen(part)), static_cast<ssize_t>(std::strlen(part)));
            std::unique_lock lock(mutex);
            // The time limit keeps the test from hanging if the step never comes. The condition is
            // checked under the lock, so a step that ran before the wait began is not missed.
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen_at_step.size() > steps; });
        }
        ::close(fds[1]);
    });
    read_lines(
        fds[0],
        [&](std::string_view l) {
            std::lock_guard lock(mutex);
            lines.emplace_back(l);
        },
        [&] {
            {
                // The lock has its own block and is released before the notification, so the woken
                // writer does not run straight into a held mutex.
                std::lock_guard lock(mutex);
                seen_at_step.push_back(lines.size());
            }
            cv.notify_all();
        });
    writer.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "partial end"}));
    EXPECT_EQ(seen_at_step, (std::vector<std::size_t>{2, 3, 4}));
}

TEST(AgentLines, SplittingCapsAndInvalidText) {
    const std::string cap(kMaxLineBytes, 'x');
    const std::string mark(kTruncatedMark);
    // The cap counts the text without its line ending, so a full line passes unmarked with LF and
    // with CRLF. One byte more gives the first kMaxLineBytes bytes plus the mark, which comes on
    // top of the cap. The rest of that line is discarded up to its newline, and "z" arrives as a
    // line of its own.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> expected;
    } cases[] = {
        {"LF and CRLF", "a\nb\r\nc\n", {"a", "b", "c"}},
        {"a last line without newline", "a\nlast", {"a", "last"}},
        {"an empty line", "\n\nx\n", {"", "", "x"}},
        {"a bare CR inside stays", "a\rb\n", {"a\rb"}},
        {"invalid UTF-8 is dropped, the next line passes", "ok\n\xff\xfe\nnext\n", {"ok", "next"}},
        {"exactly the cap", cap + "\n", {cap}},
        {"exactly the cap with CRLF", cap + "\r\n", {cap}},
        {"one byte over the cap", cap + "y\nz\n", {cap + mark, "z"}},
        {"far over the cap, no newline", std::string(300000, 'q'), {std::string(kMaxLineBytes, 'q') + mark}},
        // "é" is two bytes; the cut falls inside the last one and backs off to its start.
        {"the cut keeps characters whole", std::string(kMaxLineBytes - 1, 'x') + "\xc3\xa9" + "\n",
         {std::string(kMaxLineBytes - 1, 'x') + mark}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_of(c.bytes), c.expected) << c.what;
}

// Every occurrence of the token is replaced, not just the first. An empty token leaves the text as
// it is; as a search text it would match at every position.
TEST(AgentLines, RedactionOfTheToken) {
    EXPECT_EQ(redact("a tok b tok", "tok"), "a [redacted] b [redacted]");
    EXPECT_EQ(redact("nothing", ""), "nothing");
    EXPECT_EQ(redact("nothing", "x1"), "nothing");
}

}  // namespace
