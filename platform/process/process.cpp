/*
 * Starts programs without a shell and follows each one until it is reaped. spawn sets up streams,
 * environment and signal state, then takes one of two routes: posix_spawnp, or, when a
 * parent-death signal is asked for, fork_exec on a single permanent thread. Either way the start
 * yields 0 or an error number, and success hands the pid and the parent's pipe ends to a Child. A
 * Child reaps its process once and keeps the status, because the pid may be reused afterwards. One
 * that is dropped or detached unreaped leaves the waiting to a background thread.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/prctl.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace platform::process {

std::string os_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r returns the text (maybe not in buffer).
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

namespace {

// Fills one of the two fields for an ended child: on Linux a raw status of 768 (3 << 8) gives code
// 3, and a raw status of 9 gives signal 9.
ExitStatus decode(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
    return status;
}

// Waits for a child on a thread of its own: waitpid on that one pid, so the children of
// other parts of the program are never reaped by mistake.
void reap_in_background(pid_t pid) {
    // The thread is detached, so the caller does not block however long the child runs. An
    // interrupted wait is retried; another error ends the loop.
    std::thread([pid] {
        int raw = 0;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Ties the C object to a scope, so that every early return in spawn still destroys it.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
    posix_spawnattr_t attr;
    Attributes() { posix_spawnattr_init(&attr); }
    ~Attributes() { posix_spawnattr_destroy(&attr); }
};

// Owns both ends of a pipe; -1 marks an end that was never opened or has been released, and the
// destructor skips it.
struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Passes ownership of end i to the caller. For a stream that is not piped this answers -1,
    // which Child also reads as "no descriptor".
    int release(int i) {
        int fd = fds[i];
        fds[i] = -1;
        return fd;
    }
};

// Copies the inherited entries whose names are neither set nor unset, then appends the set ones. A
// name in both env_set and env_unset therefore ends up set, and a replaced variable does not
// appear twice on account of the inherited entry.
std::vector<std::string> build_environment(const SpawnOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        // An entry without "=" gives npos here, so the whole entry counts as its name.
        std::string name = entry.substr(0, eq);
        bool drop = options.env_set.count(name) > 0;
        for (const auto& u : options.env_unset) drop = drop || u == name;
        if (!drop) env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : options.env_set) env.push_back(name + "=" + value);
    return env;
}


// The thread that starts children with a parent-death signal. The kernel sends that
// signal when the thread that forked the child ends, not the process; worker threads of
// the task runtime come and go, so these children are forked by one thread that lives as
// long as the program.
int on_spawner_thread(const std::function<int()>& job) {
    struct Spawner {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::packaged_task<int()>> jobs;
        Spawner() {
            std::thread([this] {
                for (;;) {
                    std::packaged_task<int()> task;
                    {
                        std::unique_lock lock(mutex);
                        cv.wait(lock, [this] { return !jobs.empty(); });
                        task = std::move(jobs.front());
                        jobs.pop_front();
                    }
                    // Runs outside the lock, so callers can queue more jobs meanwhile. An
                    // exception thrown by the job is kept in the future and rethrown by
                    // result.get() in the caller.
                    task();
                }
            }).detach();
        }
    };
    static Spawner* spawner = new Spawner();  // never destroyed: it serves until exit
    std::packaged_task<int()> task(job);
    auto result = task.get_future();
    {
        std::lock_guard lock(spawner->mutex);
        spawner->jobs.push_back(std::move(task));
    }
    spawner->cv.notify_one();
    // Blocks until the job has run, which lets the job refer to the caller's local variables.
    return result.get();
}

// The program's path as execve needs it: a name without "/" is looked up on PATH here,
// before the fork, so that the child only calls async-signal-safe functions.
std::string resolve_program(const std::string& program, char** env) {
    if (program.find('/') != std::string::npos) return program;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    // Takes PATH from the environment meant for the child; if it occurs more than once, the last
    // one counts. The default above applies only when there is none.
    for (char** e = env; e && *e; ++e)
        if (std::strncmp(*e, "PATH=", 5) == 0) path = *e + 5;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty PATH element means the current directory: with PATH "/a::/b", program "x" is
        // tried as /a/x, ./x and /b/x.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return program;  // execve then fails with ENOENT
}

// fork and execve with the parent-death signal set in the child. The child reports a
// failed exec through a close-on-exec pipe; answers 0 or the error number.
int fork_exec(const SpawnOptions& options, char** argv, char** env, int in_fd, int out_fd, int err_fd,
              pid_t& pid_out) {
    const std::string program = resolve_program(options.program, env);
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0) return errno;
    // Read before the fork: if the parent dies early the child is adopted by another process, and
    // its getppid() no longer matches this value.
    const pid_t parent = getpid();
    // The plain values from here on are prepared before the fork because another thread may hold
    // the allocator's lock at that moment, and in the child nobody would release it.
    const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
    const bool group = options.new_process_group;
    const int death = options.parent_death_signal;
    const Stream modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    const int pipe_ends[3] = {in_fd, out_fd, err_fd};
    pid_t pid = fork();
    if (pid < 0) {
        // Saved first, since the close calls may overwrite errno.
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return e;
    }
    if (pid == 0) {
        auto die = [&](int e) {
            (void)!::write(report[1], &e, sizeof e);
            // _exit rather than exit: the parent's exit handlers and buffered output were copied
            // by the fork and must not run or be flushed here.
            _exit(127);
        };
        // Must be set in the child itself, because a fork does not pass the parent-death setting
        // on.
        if (::prctl(PR_SET_PDEATHSIG, death) < 0) die(errno);
        if (getppid() != parent) _exit(127);  // the program ended before the signal was armed
        if (group && setpgid(0, 0) < 0) die(errno);
        for (int target = 0; target < 3; ++target) {
            // Stays -1 for an inherited stream, so the target descriptor is left as it is.
            int fd = -1;
            if (modes[target] == Stream::Null) {
                fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
                if (fd < 0) die(errno);
            } else if (modes[target] == Stream::Pipe) {
                fd = pipe_ends[target];
            }
            if (fd >= 0 && ::dup2(fd, target) < 0) die(errno);
        }
        // Keep the report pipe (close-on-exec) open past the general close.
        if (report[1] > 3) {
            if (::dup2(report[1], 3) < 0) die(errno);
            // die writes to report[1], so it has to follow the descriptor to its new number; the
            // old one is closed below.
            report[1] = 3;
        }
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        ::close_range(4, ~0U, 0);
        // Ignored signals would stay ignored across execve. The reset comes before the mask is
        // cleared, so that no handler of the parent runs in the child once signals are let
        // through.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Comes before execve, so a relative program path containing "/" is resolved from the new
        // directory.
        if (cwd && ::chdir(cwd) < 0) die(errno);
        ::execve(program.c_str(), argv, env);
        // Reached only when execve fails, since a successful one does not return.
        die(errno);
    }
    ::close(report[1]);
    int child_error = 0;
    ssize_t n;
    // A successful execve closes the child's write end, so the read answers 0 bytes; a failed step
    // delivers its error number instead. The parent's own write end had to be closed first, or the
    // end of file would never come.
    while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n > 0) {
        // The child has reported failure and is exiting; it is reaped here because no Child will
        // be made for it.
        int raw = 0;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return child_error ? child_error : ECHILD;
    }
    pid_out = pid;
    return 0;
}

}  // namespace

// The fields already hold their defaults, so the assignment finds no descriptor to close and no
// child to reap.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Whatever this object held is let go first: its descriptors are closed and an unreaped child goes
// to the background reaper. The source is then emptied, so that its destructor neither closes the
// moved descriptors nor reaps the same pid.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        this->~Child();
        pid_ = other.pid_;
        stdout_fd_ = other.stdout_fd_;
        stderr_fd_ = other.stderr_fd_;
        stdin_fd_ = other.stdin_fd_;
        status_ = other.status_;
        group_leader_ = other.group_leader_;
        other.pid_ = -1;
        other.stdout_fd_ = other.stderr_fd_ = other.stdin_fd_ = -1;
        other.status_.reset();
    }
    return *this;
}

// Does not kill the child, which keeps running. With status_ set the pid has already been reaped
// and must not be waited for again.
Child::~Child() {
    close_fds();
    if (pid_ > 0 && !status_) reap_in_background(pid_);
    pid_ = -1;
}

void Child::close_fds() {
    for (int* fd : {&stdout_fd_, &stderr_fd_, &stdin_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

// Ownership moves to the caller: with the field at -1, close_fds no longer closes the descriptor.
// A second call answers -1.
int Child::take_stdout_fd() {
    int fd = stdout_fd_;
    stdout_fd_ = -1;
    return fd;
}
int Child::take_stderr_fd() {
    int fd = stderr_fd_;
    stderr_fd_ = -1;
    return fd;
}
// The write end of the child's input. The child sees end of file only once this descriptor and any
// copies of it are closed.
int Child::take_stdin_fd() {
    int fd = stdin_fd_;
    stdin_fd_ = -1;
    return fd;
}

Result<ExitStatus> Child::wait() {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return *status_;
    if (pid_ <= 0) return fail("No child process");
    int raw = 0;
    for (;;) {
        if (waitpid(pid_, &raw, 0) >= 0) break;
        if (errno != EINTR) return fail(os_error_text(errno));
    }
    status_ = decode(raw);
    return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return std::optional<ExitStatus>(*status_);
    if (pid_ <= 0) return fail("No child process");
    int raw = 0;
    // WNOHANG answers 0 while the child still runs, which becomes an empty optional rather than an
    // error.
    pid_t got = waitpid(pid_, &raw, WNOHANG);
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) return std::optional<ExitStatus>();
    status_ = decode(raw);
    return std::optional<ExitStatus>(*status_);
}

Status Child::kill() {
    if (pid_ <= 0) return fail("No child process");
    if (status_) return {};  // already reaped: the pid may belong to someone else now
    if (::kill(pid_, SIGKILL) < 0 && errno != ESRCH) return fail(os_error_text(errno));
    return {};
}

Status Child::kill_group() {
    if (!group_leader_) return kill();
    if (pid_ <= 0) return fail("No child process");
    // The group outlives its leader while descendants remain, and its id is not reused
    // while it has members; once the leader is reaped and the group is empty, ESRCH.
    if (::kill(-pid_, SIGKILL) < 0 && errno != ESRCH) return fail(os_error_text(errno));
    return {};
}

// Polls try_wait with growing pauses: 200, 400, 800, 1600 and 3200 microseconds, then 5 ms each.
// The child is checked before the deadline, so a zero timeout still polls once. A pause is not
// shortened to fit, so the answer may come a little after the deadline.
Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        auto got = try_wait();
        if (!got || *got) return got;
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>();
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
}

void Child::detach() {
    close_fds();
    if (pid_ > 0 && !status_) reap_in_background(pid_);
    // Keeps the destructor from starting a second reaper; wait and kill now fail with "No child
    // process".
    pid_ = -1;
    status_.reset();
}

Result<Child> spawn(const SpawnOptions& options) {
    if (options.program.empty()) return fail(os_error_text(ENOENT));
    FileActions fa;
    Attributes at;
    Pipe in, out, err;

    // Prepares one standard stream and answers 0 or an error number. For a pipe the child gets the
    // read end as its stdin, or the write end as its stdout or stderr. Inherit adds no action.
    auto setup = [&](Stream mode, int target, Pipe& pipe, bool child_reads) -> int {
        if (mode == Stream::Null) {
            return posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null",
                                                    child_reads ? O_RDONLY : O_WRONLY, 0);
        }
        if (mode == Stream::Pipe) {
            // Close-on-exec keeps both ends out of programs that other threads start at the same
            // time.
            if (pipe2(pipe.fds, O_CLOEXEC) < 0) return errno;
            int child_end = child_reads ? pipe.fds[0] : pipe.fds[1];
            return posix_spawn_file_actions_adddup2(&fa.actions, child_end, target);
        }
        return 0;
    };
    for (auto [mode, target, pipe, reads] :
         {std::tuple<Stream, int, Pipe*, bool>{options.stdin_mode, 0, &in, true},
          {options.stdout_mode, 1, &out, false},
          {options.stderr_mode, 2, &err, false}}) {
        if (int rc = setup(mode, target, *pipe, reads)) return fail(os_error_text(rc));
    }
    // Nothing but the standard streams crosses into the child.
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa.actions, options.cwd->c_str());

    // The child starts with default signal dispositions and an empty signal mask, whatever
    // the calling thread has blocked.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&at.attr, &all);
    posix_spawnattr_setsigmask(&at.attr, &none);
    // The attributes set above take effect only if their flags are given as well.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.new_process_group) {
        // Group 0 means a new group whose id is the child's own pid, which is what kill_group
        // relies on.
        posix_spawnattr_setpgroup(&at.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&at.attr, flags);

    std::vector<char*> argv;
    // The pointers refer to strings inside options, which must stay unchanged until the start is
    // over.
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    char** env = environ;
    if (!options.env_set.empty() || !options.env_unset.empty()) {
        env_strings = build_environment(options);
        // Taken only after env_strings is complete, since growing the vector could move the
        // strings and leave these pointers dangling.
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    int rc = 0;
    if (options.parent_death_signal != 0) {
        int out_fd = options.stdout_mode == Stream::Pipe ? out.fds[1] : -1;
        int err_fd = options.stderr_mode == Stream::Pipe ? err.fds[1] : -1;
        int in_fd = options.stdin_mode == Stream::Pipe ? in.fds[0] : -1;
        // Capturing by reference works because on_spawner_thread returns only after the job has
        // finished; pid is filled in through it.
        rc = on_spawner_thread([&] {
            return fork_exec(options, argv.data(), env, in_fd, out_fd, err_fd, pid);
        });
    } else {
        rc = posix_spawnp(&pid, options.program.c_str(), &fa.actions, &at.attr, argv.data(), env);
    }
    if (rc != 0) return fail(os_error_text(rc));

    Child child;
    child.pid_ = pid;
    child.group_leader_ = options.new_process_group;
    // The parent keeps the write end for stdin and the read ends for the outputs. The child's ends
    // stay in the Pipe objects and are closed on return; otherwise reading the output would never
    // reach end of file.
    child.stdin_fd_ = in.release(1);
    child.stdout_fd_ = out.release(0);
    child.stderr_fd_ = err.release(0);
    return child;
}

Status spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    auto child = spawn(options);
    if (!child) return std::move(child).take_error();
    child->detach();
    return {};
}

}  // namespace platform::process
