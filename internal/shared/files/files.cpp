/*
 * File helpers over the POSIX calls that return errors as results naming the path and the failed
 * operation. Replacing a file goes through a temporary file beside it that is renamed over the
 * target last, so a reader sees the old content or the new, not a mixture. The two low-level
 * helpers at the end report failure through their return value instead and leave the cause in
 * errno.
 */
#include "internal/shared/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace taviro::shared::files {

Result<> MakeDirs(const std::string& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(PathError("mkdir", dir, ENOTDIR));
    }
    auto slash = dir.find_last_of('/');
    // The recursion stops at an existing directory, at a name without a slash, or below the root.
    // For "a/b/" the parent "a/b" is made first, and the mkdir of "a/b/" then meets EEXIST, which
    // counts as success, as it does when another process got there first.
    if (slash != std::string::npos && slash > 0) {
        if (auto parent = MakeDirs(dir.substr(0, slash), mode); !parent) return parent;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
        return std::unexpected(PathError("mkdir", dir, errno));
    return {};
}

Result<std::string> ReadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(PathError("open", path, errno));
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, as close may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(PathError("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                         std::optional<Owner> owner) {
    // In the target's own directory, because rename cannot cross file systems. mkstemp creates it
    // readable by its owner alone, so the content is not exposed before the mode is set.
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return std::unexpected(PathError("open", path, errno));
    auto fail = [&](const char* op, int err) -> Result<> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(PathError(op, path, err));
    };
    if (!WriteAll(fd, content)) return fail("write", errno);
    // The owner before the mode: a change of owner clears the set-id bits.
    if (struct stat st{};
        owner && (::fstat(fd, &st) != 0 || st.st_uid != owner->uid || st.st_gid != owner->gid))
        if (::fchown(fd, owner->uid, owner->gid) != 0) return fail("chown", errno);
    if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
    // Flushed before the rename, so that after a crash the name does not point at content that
    // never reached the disk.
    if (::fsync(fd) != 0) return fail("write", errno);
    // The descriptor is given up even when close fails, so fail, which would close it again, is
    // not used from here on.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(PathError("write", path, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(PathError("rename", path, err));
    }
    return {};
}

std::optional<Owner> OwnerOf(const std::string& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link gives no owner, just like a missing file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Owner{st.st_uid, st.st_gid};
}

Result<> ReplaceFile(const std::string& path, std::string_view content, mode_t newMode) {
    struct stat st {};
    // An existing regular file keeps its mode, set-id and sticky bits included: one at 0640 stays
    // 0640 whatever newMode says. A symbolic link is itself replaced by a new file, and its target
    // stays untouched.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return WriteFileAtomic(path, content, st.st_mode & 07777, Owner{st.st_uid, st.st_gid});
    return WriteFileAtomic(path, content, newMode);
}

// Works on the text alone and looks up no links. "/a/../../b" gives "/b", as a step above the root
// is dropped; "../a/../../b" gives "../../b"; "a/.." gives ".".
std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> steps;
    size_t leadingUps = 0;  // ".." steps a relative path cannot remove
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view step = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            // The kept ".." steps stand at the front, so a longer list ends in a real name that
            // this step can cancel.
            if (steps.size() > leadingUps)
                steps.pop_back();
            else if (!rooted) {
                steps.push_back(step);
                ++leadingUps;
            }
            continue;
        }
        steps.push_back(step);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i > 0) out += '/';
        out += steps[i];
    }
    return out.empty() ? "." : out;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        // write may take only part of the data; the loop goes on with the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

int OpenUnlinkedTemp(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Other errors, such as EACCES, are returned as they are, without trying the named file.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without O_TMPFILE: a named file, unlinked at once.
        std::string name = dir + "/.taviro-spool-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    return fd;
}

}  // namespace taviro::shared::files
