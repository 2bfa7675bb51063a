// The `initdb` command: the account database of a fresh installation, with the account `admin` and a
// random first password that only root can read. The package's postinst runs it.

#include "cmd/server/initdb.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cmd/server/account_sql.hpp"
#include "internal/modules/auth/password.hpp"
#include "internal/shared/config/config.hpp"
#include "internal/shared/files/files.hpp"
#include "internal/shared/result.hpp"
#include "internal/versions/versions.hpp"

namespace taviro::cmd {
namespace {

// Letters and digits that cannot be mistaken for one another when read off a screen or paper (no
// 0/O/o, 1/l/I).
constexpr std::string_view kPasswordAlphabet = "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr size_t kPasswordLength = 20;  // 116 bits
constexpr int kAdminRoleID = 1;         // the administrators' role of the seed

Result<std::string> randomPassword() {
    // Bytes at or above the largest multiple of the alphabet's size are drawn again, so every
    // character is equally likely.
    constexpr unsigned kLimit = 256 / kPasswordAlphabet.size() * kPasswordAlphabet.size();
    std::string out;
    while (out.size() < kPasswordLength) {
        std::array<unsigned char, 32> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            const char* reason = ERR_reason_error_string(ERR_get_error());
            return Failf("random source: {}", reason ? reason : "failed");
        }
        for (unsigned char b : bytes) {
            if (b >= kLimit || out.size() == kPasswordLength) continue;
            out += kPasswordAlphabet[b % kPasswordAlphabet.size()];
        }
    }
    return out;
}

std::string parentDir(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

Result<> exec(sqlite3* db, std::string_view sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &err) == SQLITE_OK) return {};
    std::string message = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return Fail("sql: " + message);
}

// Schema, roles and the account `admin` into the empty file `path`, in one transaction.
Result<> fillDatabase(const std::string& path, const std::string& hash) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (rc != SQLITE_OK) return Failf("sql: {}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    if (auto ok = exec(db.get(), "BEGIN IMMEDIATE"); !ok) return ok;
    auto body = [&]() -> Result<> {
        if (auto ok = exec(db.get(), kAccountSchemaSql); !ok) return ok;
        if (auto ok = exec(db.get(), kAccountSeedSql); !ok) return ok;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(
                db.get(), "INSERT INTO t_users (username, password, role_id, active) VALUES (?, ?, ?, 1)", -1,
                &stmt, nullptr) != SQLITE_OK)
            return Failf("sql: {}", sqlite3_errmsg(db.get()));
        sqlite3_bind_text(stmt, 1, "admin", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, hash.c_str(), static_cast<int>(hash.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 3, kAdminRoleID);
        int step = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (step != SQLITE_DONE) return Failf("sql: {}", sqlite3_errmsg(db.get()));
        return exec(db.get(), "COMMIT");
    };
    if (auto ok = body(); !ok) {
        (void)exec(db.get(), "ROLLBACK");
        return ok;
    }
    return {};
}

enum class Outcome { Created, Existed };

// The database and the password file appear together or not at all: both are written under
// temporary names first; the password file is put in place first and the database last, so an
// interruption between the two leaves no database (and the next run starts again) rather than a
// database whose password nobody has.
Result<Outcome> createAccountDatabase(const std::string& dbPath, const std::string& passwordPath) {
    const std::string passwordDir = parentDir(passwordPath);
    if (auto ok = shared::files::MakeDirs(passwordDir, 0755); !ok) return std::unexpected(ok.error());
    // One run at a time: the check for an existing database and the creation hold this lock.
    int lockFd = ::open(passwordDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd < 0) return std::unexpected(PathError("open", passwordDir, errno));
    std::unique_ptr<int, void (*)(int*)> lock(&lockFd, [](int* fd) { ::close(*fd); });
    if (::flock(lockFd, LOCK_EX) != 0) return std::unexpected(PathError("lock", passwordDir, errno));

    // Anything at the path is a database, except an empty file (which SQLite leaves where a server
    // was started before any database existed): it holds nothing and is replaced.
    struct stat st {};
    if (::lstat(dbPath.c_str(), &st) == 0) {
        if (!(S_ISREG(st.st_mode) && st.st_size == 0)) return Outcome::Existed;
    } else if (errno != ENOENT) {
        return std::unexpected(PathError("stat", dbPath, errno));
    }

    const std::string dbDir = parentDir(dbPath);
    if (auto ok = shared::files::MakeDirs(dbDir, 0700); !ok) return std::unexpected(ok.error());
    auto password = randomPassword();
    if (!password) return std::unexpected(password.error());
    auto hash = modules::auth::HashPassword(*password);
    if (!hash) return Wrap("error hashing password", hash.error());

    std::string tmp = dbPath + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return std::unexpected(PathError("open", dbPath, errno));
    // Until the rename, the temporary database (and a journal SQLite may have left) goes on every
    // way out.
    struct TempFile {
        int fd;
        std::string path;
        bool committed = false;
        ~TempFile() {
            ::close(fd);
            if (committed) return;
            ::unlink(path.c_str());
            ::unlink((path + "-journal").c_str());
        }
    } temp{fd, tmp};
    if (::fchmod(fd, 0600) != 0) return std::unexpected(PathError("chmod", dbPath, errno));
    if (auto ok = fillDatabase(tmp, *hash); !ok) return Wrap(dbPath, ok.error());
    if (::fsync(fd) != 0) return std::unexpected(PathError("write", dbPath, errno));

    if (auto ok = shared::files::WriteFileAtomic(passwordPath, *password + "\n", 0600); !ok)
        return std::unexpected(ok.error());
    if (::rename(tmp.c_str(), dbPath.c_str()) != 0) {
        int err = errno;
        ::unlink(passwordPath.c_str());
        syncDir(passwordDir);
        return std::unexpected(PathError("rename", dbPath, err));
    }
    temp.committed = true;
    syncDir(passwordDir);
    syncDir(dbDir);
    return Outcome::Created;
}

}  // namespace

std::string InitialPasswordPath() {
    return "/etc/taviro/" + versions::GetVersion() + "/initial-admin-password";
}

int RunInitDB() {
    auto loaded = shared::config::LoadFirst(shared::config::Candidates());
    if (!loaded) {
        std::printf("Error loading configuration: %s\n", loaded.error().Message().c_str());
        return 1;
    }
    const std::string& dbPath = loaded->config.Database.Path;
    if (dbPath.empty()) {
        std::printf("Error creating database: database.path is empty in %s\n", loaded->path.c_str());
        return 1;
    }
    auto made = createAccountDatabase(dbPath, InitialPasswordPath());
    if (!made) {
        std::printf("Error creating database: %s\n", made.error().Message().c_str());
        return 1;
    }
    if (*made == Outcome::Existed)
        std::printf("Database %s exists; left as it is\n", dbPath.c_str());
    else
        std::printf("Database %s created; the first password of the account admin is in %s\n", dbPath.c_str(),
                    InitialPasswordPath().c_str());
    return 0;
}

}  // namespace taviro::cmd
