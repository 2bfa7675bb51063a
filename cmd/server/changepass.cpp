// The `changepass` command: sets an account's password from a terminal, without signing in.

#include "cmd/server/changepass.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "internal/modules/auth/password.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/database/database.hpp"
#include "internal/shared/middleware/sessions.hpp"
#include "internal/shared/result.hpp"

namespace taviro::cmd {
namespace {

constexpr size_t kMinPasswordBytes = 4;

// The terminal settings to put back if a signal ends the command while echo is off.
struct termios g_savedTerminal {};
volatile sig_atomic_t g_echoOff = 0;

extern "C" void restoreAndDie(int sig) {
    if (g_echoOff) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
        g_echoOff = 0;
        (void)!::write(STDOUT_FILENO, "\n", 1);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered with the default action once this handler returns
}

// The server keeps SIGINT and SIGTERM blocked for its own signal wait; here they must end the
// command, with the terminal restored first.
void takeTerminationSignals() {
    struct sigaction sa {};
    sa.sa_handler = restoreAndDie;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

template <class... Args>
void printFormatted(fmt::format_string<Args...> format, Args&&... args) {
    print(fmt::format(format, std::forward<Args>(args)...));
}

// One line from `fd` without its line end, read byte by byte so nothing after it is consumed.
// An end of input after some bytes gives those bytes.
Result<std::string> readLine(int fd) {
    std::string line;
    for (;;) {
        char ch = 0;
        ssize_t n = ::read(fd, &ch, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Fail(ErrnoText(errno));
        if (n == 0) {
            if (line.empty()) return Fail("EOF");
            break;
        }
        if (ch == '\n') break;
        line += ch;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string trimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

// A line from the terminal on standard input with echo switched off; the terminal's settings are
// put back on every way out.
Result<std::string> readPassword() {
    struct termios old {};
    if (::tcgetattr(STDIN_FILENO, &old) != 0) return Fail(ErrnoText(errno));
    struct termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    g_savedTerminal = old;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_echoOff = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
        int err = errno;
        g_echoOff = 0;
        return Fail(ErrnoText(err));
    }
    auto line = readLine(STDIN_FILENO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    g_echoOff = 0;
    return line;
}

// Stores the bcrypt hash of `password` for the account named exactly `username` and ends the
// account's sessions in the same transaction, so a browser signed in with the old password is out.
// A database made before sessions were kept has no t_sessions table, and so no sessions to end.
Result<> updateUserPassword(const std::string& dbPath, const std::string& username,
                            const std::string& password) {
    auto hash = modules::auth::HashPassword(password);
    if (!hash) return Wrap("error hashing password", hash.error());
    auto db = shared::database::NewSQLiteConnection(dbPath);
    if (!db) return Wrap("error connecting to database", db.error());
    std::unique_ptr<shared::database::Database, void (*)(shared::database::Database*)> closer(
        db->get(), [](shared::database::Database* d) { d->Close(); });
    return (*db)->Transaction([&](shared::database::Conn& tx) -> Result<> {
        auto account = tx.QueryRow("SELECT id FROM t_users WHERE username = ?", {username});
        if (!account) return Wrap("error updating password", account.error());
        if (!*account) return Failf("user '{}' not found", username);
        const int64_t id = (*account)->Int(0);
        auto updated = tx.Exec("UPDATE t_users SET password = ? WHERE id = ?", {*hash, id});
        if (!updated) return Wrap("error updating password", updated.error());
        auto sessions =
            tx.QueryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 't_sessions'");
        if (!sessions) return Wrap("error ending sessions", sessions.error());
        if (!*sessions) return {};
        if (auto ended = shared::middleware::EndSessions(tx, id); !ended)
            return Wrap("error ending sessions", ended.error());
        return {};
    });
}

}  // namespace

int RunChangePass() {
    takeTerminationSignals();
    print("Taviro password change\n");
    print(std::string(22, '=') + "\n");

    auto loaded = shared::config::LoadFirst(shared::config::Candidates());
    if (!loaded) {
        printFormatted("Error loading configuration: {}\n", loaded.error());
        return 1;
    }

    print("Username (default: admin): ");
    auto typed = readLine(STDIN_FILENO);  // a read error is not reported: whatever was read counts
    std::string username = trimSpace(typed ? *typed : std::string());
    if (username.empty()) username = "admin";

    print("New password: ");
    auto password = readPassword();
    if (!password) {
        printFormatted("\nError reading password: {}\n", password.error());
        return 1;
    }
    print("\n");
    print("Confirm password: ");
    auto confirm = readPassword();
    if (!confirm) {
        printFormatted("\nError reading password: {}\n", confirm.error());
        return 1;
    }
    print("\n");

    if (*password != *confirm) {
        print("Passwords do not match\n");
        return 1;
    }
    if (password->size() < kMinPasswordBytes) {
        print("Password must be at least 4 characters long\n");
        return 1;
    }
    if (auto ok = updateUserPassword(loaded->config.Database.Path, username, *password); !ok) {
        printFormatted("Error changing password: {}\n", ok.error());
        return 1;
    }
    print("Password changed successfully\n");
    return 0;
}

}  // namespace taviro::cmd
