#pragma once
// Small file helpers shared by the adapters. Every writer that replaces a device file goes through
// WriteFileAtomic, so a reader never sees half a file and a full disk leaves the old file whole.

#include <sys/types.h>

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
[[nodiscard]] Result<> WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Lexical path cleaning: repeated slashes collapse, "." steps are dropped, each ".." removes the step
// before it (".." at the root stays at the root), no trailing slash except for "/"; "" gives ".".
// Nothing is looked up on disk, so symbolic links are not resolved.
[[nodiscard]] std::string CleanPath(std::string_view path);

}  // namespace taviro::shared::files
