#pragma once
// The process-wide text log: one line per message, "YYYY/MM/DD hh:mm:ss file:line: [LEVEL] message".
// Messages carry values from requests, so their control characters are written as escapes (see
// EscapeControls): a value can neither start a line of its own nor steer a terminal.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/shared/result.hpp"

namespace taviro::shared::logger {

// Opens the log on `path` (created with its directories, appended to), or on standard output when
// the path is empty.
[[nodiscard]] Result<> Initialize(const std::string& path);
void Close();

void InfoText(std::string_view message);
void ErrorText(std::string_view message);
// A trace line on standard output (never the log file), escaped like the log's lines and written
// whole; a line break is added when the message does not end with one.
void TraceText(std::string_view message);

// `text` with every control character written as an escape: \n, \r and \t, other C0 controls and
// DEL as \xHH, C1 controls (U+0080 to U+009F) as \uHHHH. One line break at the very end is kept.
[[nodiscard]] std::string EscapeControls(std::string_view text);

template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
    InfoText(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
    ErrorText(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void Trace(fmt::format_string<Args...> format, Args&&... args) {
    TraceText(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace taviro::shared::logger
