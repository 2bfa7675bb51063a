/*
 * Starts a program directly from an argument vector, feeds it optional input and collects what it
 * writes to its two output streams, within one deadline. Run works in order: it checks that the
 * program can be found, makes three pipes, spawns the child, polls until both outputs are closed
 * and then reaps it. A non-zero exit is still a successful Run; Output and Exec pass that result
 * through checkStatus, which turns it into an error.
 */
#include "internal/device/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace taviro::device {
namespace {

// Whether `name` resolves to an executable, searching PATH as execvp does.
bool findExecutable(const std::string& name) {
    auto executable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return executable(name);
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty PATH entry stands for the current directory: "/usr/bin::/bin" tries /usr/bin,
        // then ".", then /bin.
        if (dir.empty()) dir = ".";
        if (executable(std::string(dir) + "/" + name)) return true;
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void closeEnd(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        // Marking the end as closed keeps the destructor from closing the number again, when it
        // may already belong to another open file.
        fd[i] = -1;
    }
};

}  // namespace

Result<CommandOutput> CommandRunner::Run(const std::vector<std::string>& argv, std::string_view input) const {
    if (argv.empty()) return Fail("exec: no command");
    if (!findExecutable(argv[0])) {
        if (argv[0].find('/') != std::string::npos)
            return std::unexpected(PathError("fork/exec", argv[0], ENOENT));
        return Failf("exec: \"{}\": executable file not found in $PATH", argv[0]);
    }

    Pipe in, out, err;
    // Close-on-exec keeps these descriptors out of programs that other threads start at the same
    // moment; a leaked write end would hold back the end of file that Run waits for.
    if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
        return Failf("exec: {}", ErrnoText(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not inherit close-on-exec, so streams 0 to 2 survive the exec.
    posix_spawn_file_actions_adddup2(&actions, in.fd[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);    // the server blocks SIGINT/SIGTERM in its threads
    posix_spawnattr_setsigdefault(&attr, &all);  // children start with default dispositions
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its pid, so the kill at the
    // deadline also reaches helpers that stayed in that group.
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(PathError("fork/exec", argv[0], rc));
    // The parent must drop the child's ends: while it held a write end of out or err itself, read
    // would not report end of file there.
    in.closeEnd(0);
    out.closeEnd(1);
    err.closeEnd(1);

    CommandOutput result;
    size_t written = 0;
    // Without input the child sees end of file on standard input at once instead of waiting for
    // data.
    if (input.empty()) in.closeEnd(1);
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    bool timedOut = false;
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
        if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        int ready =
            ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
        // A signal can interrupt the wait; that round handles no descriptor and goes back to check
        // the deadline.
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < n && ready > 0; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == in.fd[1]) {
                ssize_t w = ::write(in.fd[1], input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // A failed write ends the input but not the run: the output is still collected.
                if (w < 0 || written == input.size()) in.closeEnd(1);
                continue;
            }
            char buf[8192];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == out.fd[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                if (fds[i].fd == out.fd[0])
                    out.closeEnd(0);
                else
                    err.closeEnd(0);
            }
        }
    }
    if (timedOut) ::kill(-pid, SIGKILL);
    int status = 0;
    // Reaps the child after a kill too, so no zombie is left behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) return Failf("exec: {}: killed after {} s", argv[0], timeout_.count() / 1000);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.status = 128 + WTERMSIG(status);
    return result;
}

namespace {
Result<> checkStatus(const CommandOutput& o) {
    if (o.status == 0) return {};
    // Status 137 is 128 + 9 and reads "signal: killed", with the first letter of the system's name
    // for the signal lowered.
    if (o.status > 128) {
        std::string name = strsignal(o.status - 128);
        if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        return Failf("signal: {}", name);
    }
    return Failf("exit status {}", o.status);
}
}  // namespace

Result<std::string> CommandRunner::Output(const std::vector<std::string>& argv) const {
    auto r = Run(argv);
    if (!r) return std::unexpected(r.error());
    if (auto ok = checkStatus(*r); !ok) return std::unexpected(ok.error());
    return std::move(r->out);
}

Result<> CommandRunner::Exec(const std::vector<std::string>& argv) const {
    auto r = Run(argv);
    if (!r) return std::unexpected(r.error());
    return checkStatus(*r);
}

const CommandRunner& DefaultRunner() {
    // Built on first use with the default limit of five minutes, and shared by callers from then
    // on.
    static const CommandRunner runner;
    return runner;
}

}  // namespace taviro::device
