#pragma once
// Starting programs without a shell. The program is looked up on the executable search path
// (unless it contains a "/"), every argument reaches it as one unchanged argv entry, and the
// child inherits the environment, working directory and standard streams unless told
// otherwise. Descriptors other than the three standard ones are never inherited.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.hpp"

namespace platform::process {

// The operating system's description of an error number followed by " (os error N)",
// for example "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

enum class Stream { Inherit, Pipe, Null };

struct SpawnOptions {
    std::string program;
    std::vector<std::string> args;                // not including argv[0]
    std::map<std::string, std::string> env_set;   // added to (or replacing in) the inherited environment
    std::vector<std::string> env_unset;           // removed from the inherited environment
    std::optional<std::string> cwd;
    Stream stdin_mode = Stream::Inherit;
    Stream stdout_mode = Stream::Inherit;
    Stream stderr_mode = Stream::Inherit;
    // Starts the child as the leader of a process group of its own, so that kill_group
    // reaches it and every descendant that stays in its group.
    bool new_process_group = false;
    // The signal the child gets when this program ends (0: none). The child is started by
    // a thread that lives as long as the program, since the kernel sends the signal when
    // the thread that started the child ends.
    int parent_death_signal = 0;
};

struct ExitStatus {
    std::optional<int> code;    // set when the child exited normally
    std::optional<int> signal;  // set when a signal ended it
};

// A started child. Movable, not copyable. A Child that is dropped without having been
// waited for is reaped in the background, so no zombie stays behind.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Read ends of the piped output streams, or -1. The Child closes them on destruction
    // unless they were taken.
    int stdout_fd() const { return stdout_fd_; }
    int stderr_fd() const { return stderr_fd_; }
    int stdin_fd() const { return stdin_fd_; }
    int take_stdout_fd();
    int take_stderr_fd();
    int take_stdin_fd();

    // Blocks until the child ends and reaps it. Fails with the os error text; a second
    // call after success answers the same status.
    Result<ExitStatus> wait();
    // Reaps the child if it has ended; nothing when it still runs.
    Result<std::optional<ExitStatus>> try_wait();
    // Sends SIGKILL (no error when the child has already ended but not been reaped).
    Status kill();
    // Sends SIGKILL to the child's whole process group (a child started with
    // new_process_group); the child alone otherwise. No error when the group is gone.
    Status kill_group();
    // Waits at most `timeout` for the child to end and reaps it; nothing when it still
    // runs at the deadline.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
    // Hands the child to a background reaper and forgets it.
    void detach();

private:
    friend Result<Child> spawn(const SpawnOptions& options);
    void close_fds();

    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    int stdin_fd_ = -1;
    bool group_leader_ = false;
    std::optional<ExitStatus> status_;
};

// Starts a program. Fails with the os error text of the failed start (a missing program
// gives "No such file or directory (os error 2)").
Result<Child> spawn(const SpawnOptions& options);

// Starts a program with inherited streams and environment and does not wait for it; the
// child is reaped in the background when it ends.
Status spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::process
