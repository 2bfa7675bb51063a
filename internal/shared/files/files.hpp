#pragma once
// Small file helpers shared by the adapters. Every writer that replaces a device file goes through
// WriteFileAtomic, so a reader never sees half a file and a full disk leaves the old file whole.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/result.hpp"

namespace taviro::shared::files {

// Creates `dir` and its missing parents with `mode` (before the umask). Existing directories are fine.
[[nodiscard]] Result<> MakeDirs(const std::string& dir, mode_t mode);

// Reads a whole file. Errors read "open PATH: reason" / "read PATH: reason".
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Writes `content` to a temporary file beside `path`, flushes it to disk, sets `mode` exactly
// (regardless of the umask) and renames it over `path`. On any failure the temporary file is removed
// and `path` is left as it was. Errors name `path`: "open PATH: reason", "write PATH: reason".
// With `owner`, the new file gets that owner and group first (changing them needs CAP_CHOWN unless
// they are the process's own), then the mode. Errors also "chown PATH: reason".
struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
};
[[nodiscard]] Result<> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                                       std::optional<Owner> owner = std::nullopt);

// The owner and group of the regular file at `path` (not followed when it is a link); nothing
// when there is none.
[[nodiscard]] std::optional<Owner> OwnerOf(const std::string& path);

// Replaces `path` as WriteFileAtomic does, keeping the owner, group and mode of the regular file
// found there; a new file (or one replacing a link) gets `newMode` and the process's owner.
[[nodiscard]] Result<> ReplaceFile(const std::string& path, std::string_view content, mode_t newMode);

// Writes all of `data` to `fd`, through short writes and interruptions; false (errno set) on an error.
[[nodiscard]] bool WriteAll(int fd, std::string_view data);

// A temporary file in `dir`, open for reading and writing and already unlinked: it goes away with its
// last descriptor. -1 (errno set) when none can be made there.
[[nodiscard]] int OpenUnlinkedTemp(const std::string& dir);

// Lexical path cleaning: repeated slashes collapse, "." steps are dropped, each ".." removes the step
// before it (".." at the root stays at the root), no trailing slash except for "/"; "" gives ".".
// Nothing is looked up on disk, so symbolic links are not resolved.
[[nodiscard]] std::string CleanPath(std::string_view path);

}  // namespace taviro::shared::files
