#include "platform/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

ExitStatus decode(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
    return status;
}

// Waits for a child on a thread of its own: waitpid on that one pid, so the children of
// other parts of the program are never reaped by mistake.
void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int raw = 0;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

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

struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int release(int i) {
        int fd = fds[i];
        fds[i] = -1;
        return fd;
    }
};

std::vector<std::string> build_environment(const SpawnOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        bool drop = options.env_set.count(name) > 0;
        for (const auto& u : options.env_unset) drop = drop || u == name;
        if (!drop) env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : options.env_set) env.push_back(name + "=" + value);
    return env;
}

}  // namespace

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        this->~Child();
        pid_ = other.pid_;
        stdout_fd_ = other.stdout_fd_;
        stderr_fd_ = other.stderr_fd_;
        stdin_fd_ = other.stdin_fd_;
        status_ = other.status_;
        other.pid_ = -1;
        other.stdout_fd_ = other.stderr_fd_ = other.stdin_fd_ = -1;
        other.status_.reset();
    }
    return *this;
}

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
int Child::take_stdin_fd() {
    int fd = stdin_fd_;
    stdin_fd_ = -1;
    return fd;
}

Result<ExitStatus> Child::wait() {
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

void Child::detach() {
    close_fds();
    if (pid_ > 0 && !status_) reap_in_background(pid_);
    pid_ = -1;
    status_.reset();
}

Result<Child> spawn(const SpawnOptions& options) {
    if (options.program.empty()) return fail(os_error_text(ENOENT));
    FileActions fa;
    Attributes at;
    Pipe in, out, err;

    auto setup = [&](Stream mode, int target, Pipe& pipe, bool child_reads) -> int {
        if (mode == Stream::Null) {
            return posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null",
                                                    child_reads ? O_RDONLY : O_WRONLY, 0);
        }
        if (mode == Stream::Pipe) {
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
    posix_spawnattr_setflags(&at.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    char** env = environ;
    if (!options.env_set.empty() || !options.env_unset.empty()) {
        env_strings = build_environment(options);
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, options.program.c_str(), &fa.actions, &at.attr, argv.data(), env);
    if (rc != 0) return fail(os_error_text(rc));

    Child child;
    child.pid_ = pid;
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
