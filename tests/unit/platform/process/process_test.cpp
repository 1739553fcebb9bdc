// Spawning without a shell: arguments arrive unchanged, the start error is the os error
// text, pipes and environment work, and detached children are reaped.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process/process.hpp"
#include "tests/support/temp_home.hpp"

using namespace platform::process;
using namespace std::chrono_literals;

namespace {

// Collects output until read returns 0, at end of file, or -1, on an error. End of file comes only
// when every write end of the pipe is closed, so this normally blocks until the child exits. The
// tests call it before wait(): a child with more output than the pipe holds could not finish while
// nobody reads.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Children of this process that have ended but not been reaped.
int zombie_children() {
    int count = 0;
    DIR* dir = opendir("/proc");
    // -1 differs from 0, so a /proc that cannot be opened does not pass for "no zombies" in the
    // test that polls this.
    if (!dir) return -1;
    const std::string self = std::to_string(getpid());
    while (dirent* e = readdir(dir)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // Entries without a readable stat line are skipped. That covers names that are not
        // processes as well as a process that vanished during the walk.
        if (!std::getline(stat, line)) continue;
        // The command name stands in parentheses and may itself contain spaces or ")", so the
        // fields are counted from the last one. In "42 (a) b) Z 7 ..." close is 8, the state at 10
        // is Z, and the parent pid starts at 12.
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 > line.size()) continue;
        char state = line[close + 2];
        std::string rest = line.substr(close + 4);
        std::string ppid = rest.substr(0, rest.find(' '));
        if (ppid == self && state == 'Z') ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

TEST(Process, ArgumentsReachTheChildUnchanged) {
    const std::vector<std::string> args = {"a b", "\"quoted\"", "$HOME;rm -rf /", "", "-n", "ü*?"};
    SpawnOptions o;
    o.program = "printf";
    // printf repeats its format until the arguments run out, giving each one a bracketed line; the
    // empty argument shows up as "[]" instead of disappearing. The doubled backslash leaves the
    // newline escape for printf to interpret.
    o.args = {"[%s]\\n"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.stdout_mode = Stream::Pipe;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok()) << child.error();
    std::string out = read_all(child->stdout_fd());
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(out, "[a b]\n[\"quoted\"]\n[$HOME;rm -rf /]\n[]\n[-n]\n[ü*?]\n");
}

TEST(Process, AMissingProgramIsTheOsErrorText) {
    SpawnOptions o;
    o.program = "velmora-no-such-program-anywhere";
    auto child = spawn(o);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
    // The detached form hands back no child to wait on, so a failed start has to be reported by
    // the call itself.
    auto detached = spawn_detached("velmora-no-such-program-anywhere", {"x"});
    ASSERT_FALSE(detached.ok());
    EXPECT_EQ(detached.error(), "No such file or directory (os error 2)");
}

TEST(Process, ANonExecutableFileIsRefused) {
    testsupport::TempHome home;
    auto file = home.path() / "not-a-program";
    testsupport::write_text(file, "plain text");
    SpawnOptions o;
    o.program = file.string();
    auto child = spawn(o);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), "Permission denied (os error 13)");
}

TEST(Process, EnvironmentAndExitStatus) {
    // Set in the parent first, so that env_unset has something to remove. In the script,
    // ${NAME-unset} yields "unset" only for a variable that does not exist; an empty one would
    // print nothing after the bar.
    setenv("VELMORA_PROCESS_TEST_DROP", "dropped", 1);
    SpawnOptions o;
    o.program = "sh";
    o.args = {"-c", "echo \"$VELMORA_A|${VELMORA_PROCESS_TEST_DROP-unset}\"; echo err >&2; exit 3"};
    o.env_set = {{"VELMORA_A", "value with spaces"}};
    o.env_unset = {"VELMORA_PROCESS_TEST_DROP"};
    o.stdout_mode = Stream::Pipe;
    o.stderr_mode = Stream::Pipe;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok()) << child.error();
    // Reading one pipe to its end before the other works because the child writes only a few bytes
    // to stderr. A child that filled the stderr pipe would block with stdout still open, and this
    // read would not return.
    EXPECT_EQ(read_all(child->stdout_fd()), "value with spaces|unset\n");
    EXPECT_EQ(read_all(child->stderr_fd()), "err\n");
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 3);
    EXPECT_FALSE(status->signal);
    unsetenv("VELMORA_PROCESS_TEST_DROP");
}

TEST(Process, KillEndsTheChildWithASignal) {
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"30"};
    auto child = spawn(o);
    ASSERT_TRUE(child.ok());
    // An empty optional means still running, which a 30-second sleep makes certain here. After the
    // kill, signal is set and code is empty; a normal exit is the reverse.
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child->kill().ok());
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_FALSE(status->code);
    EXPECT_TRUE(child->kill().ok());  // already reaped: nothing to do
}

TEST(Process, OnlyTheStandardStreamsAreInherited) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);  // deliberately without O_CLOEXEC
    SpawnOptions o;
    o.program = "sh";
    // /proc/self resolves to the ls process, so the list shows what came through spawn and sh.
    // Both pipe ends stay open in the parent until the output is read, otherwise there would be
    // nothing to leak. tr also turns the last newline into the trailing space.
    o.args = {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"};
    o.stdout_mode = Stream::Pipe;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok());
    std::string out = read_all(child->stdout_fd());
    (void)child->wait();
    close(fds[0]);
    close(fds[1]);
    // 0, 1, 2 and the one ls opens for the listing.
    EXPECT_EQ(out, "0 1 2 3 ");
}

TEST(Process, DetachedAndDroppedChildrenAreReaped) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(spawn_detached("true", {}).ok());
    {
        // This child is destroyed without wait(), so its reaping must happen elsewhere.
        SpawnOptions o;
        o.program = "true";
        auto dropped = spawn(o);
        ASSERT_TRUE(dropped.ok());
    }
    bool clean = false;
    // Reaping happens in the background, so it is polled for: 200 rounds of 10 ms, about two
    // seconds at most. The count covers all children of this process, including any left by
    // earlier tests run in it.
    for (int i = 0; i < 200 && !clean; ++i) {
        std::this_thread::sleep_for(10ms);
        clean = zombie_children() == 0;
    }
    EXPECT_TRUE(clean) << zombie_children() << " zombies left";
}
