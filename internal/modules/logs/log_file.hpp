#pragma once
// The entries of the log directory and the tail of one log file.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/http/message.hpp"
#include "internal/shared/json/record.hpp"

namespace taviro::modules::logs {

struct LogFile {
    std::string Name;
    std::string Path;
    int64_t Size = 0;
    std::chrono::system_clock::time_point ModTime;
    bool IsDir = false;
};

// The modification time is written as every time in JSON (json::FormatTime).
template <class F>
void Fields(F& f, LogFile& l) {
    f("name", l.Name);
    f("path", l.Path);
    f("size", l.Size);
    f("mod_time", l.ModTime);
    f("is_dir", l.IsDir);
}

struct LogContent {
    std::optional<std::vector<std::string>> Lines;  // null for an empty file
    int64_t Total = 0;
};

template <class F>
void Fields(F& f, LogContent& c) {
    f("lines", c.Lines);
    f("total", c.Total);
}

// A tail ready to answer: the record itself when its lines are few and short, otherwise the record's
// JSON text in an unlinked temporary file (`File` open), so a large log never sits in memory.
struct LogTail {
    LogContent Content;
    shared::http::FileBody File;
};

}  // namespace taviro::modules::logs
