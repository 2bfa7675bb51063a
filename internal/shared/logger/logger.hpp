#pragma once
// The process-wide text log: one line per message, "YYYY/MM/DD hh:mm:ss file:line: [LEVEL] message".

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

template <class... Args>
void Info(fmt::format_string<Args...> format, Args&&... args) {
    InfoText(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void Error(fmt::format_string<Args...> format, Args&&... args) {
    ErrorText(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace taviro::shared::logger
