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

// The lines of a file that contain a text, with their numbers (counted from 1).
struct LogMatch {
    int64_t Line = 0;
    std::string Text;
};

template <class F>
void Fields(F& f, LogMatch& m) {
    f("line", m.Line);
    f("text", m.Text);
}

// The last matches of a search (as many as were asked for and fit the answer's bound), how many
// lines matched in all, and the file's line count.
struct LogSearch {
    std::vector<LogMatch> Matches;
    int64_t Matched = 0;
    int64_t Total = 0;
};

template <class F>
void Fields(F& f, LogSearch& s) {
    f("matches", s.Matches);
    f("matched", s.Matched);
    f("total", s.Total);
}

// The complete lines appended to a file since `offset` (a byte position the previous call gave),
// the position to ask from next time, and whether the file was cut or replaced since (the lines then
// start again at its beginning).
struct LogFollow {
    std::vector<std::string> Lines;
    int64_t Offset = 0;
    bool Reset = false;
};

template <class F>
void Fields(F& f, LogFollow& l) {
    f("lines", l.Lines);
    f("offset", l.Offset);
    f("reset", l.Reset);
}

// A tail ready to answer: the record itself when its lines are few and short, otherwise the record's
// JSON text in an unlinked temporary file (`File` open), so a large log never sits in memory.
struct LogTail {
    LogContent Content;
    shared::http::FileBody File;
};

}  // namespace taviro::modules::logs
