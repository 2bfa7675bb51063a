#include "internal/shared/logger/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "internal/shared/files/files.hpp"
#include "internal/shared/text/text.hpp"

namespace taviro::shared::logger {
namespace {

std::mutex mu;
bool initialized = false;  // the line writer exists; never unset once set
int fd = -1;               // the open log file; -1 means standard output (or closed)
bool closed = false;

// Writes `line` whole (a short write goes on where it stopped); failures are ignored: the line is
// lost. Called under the lock.
void writeAll(int out, std::string_view line) {
    (void)files::WriteAll(out, line);
}

void endLine(std::string& line) {
    if (line.empty() || line.back() != '\n') line.push_back('\n');
}

// Writes one whole line in a single write call. The position is that of the caller's write
// statement, so every information line carries one fixed position and every error line another.
void writeLine(const char* position, std::string_view tag, std::string_view message) {
    std::lock_guard lock(mu);
    if (!initialized || closed) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = fmt::format("{} {}: {}{}", stamp, position, tag, EscapeControls(message));
    endLine(line);
    writeAll(fd >= 0 ? fd : STDOUT_FILENO, line);
}

#define TAVIRO_POSITION_STR2(x) #x
#define TAVIRO_POSITION_STR(x) TAVIRO_POSITION_STR2(x)
#define TAVIRO_POSITION "logger.cpp:" TAVIRO_POSITION_STR(__LINE__)

}  // namespace

Result<> Initialize(const std::string& path) {
    std::lock_guard lock(mu);
    if (path.empty()) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        initialized = true;
        closed = false;
        return {};
    }
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (!dir.empty()) {
        if (auto made = shared::files::MakeDirs(dir, 0755); !made)
            return Wrap("failed to create log directory", made.error());
    }
    int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (f < 0) return Wrap("failed to open log file", PathError("open", path, errno));
    if (fd >= 0) ::close(fd);
    fd = f;
    initialized = true;
    closed = false;
    return {};
}

void Close() {
    std::lock_guard lock(mu);
    if (fd < 0) return;  // standard output stays the writer
    ::close(fd);
    fd = -1;
    closed = true;
}

void InfoText(std::string_view message) {
    writeLine(TAVIRO_POSITION, "[INFO] ", message);
}

void ErrorText(std::string_view message) {
    writeLine(TAVIRO_POSITION, "[ERROR] ", message);
}

void TraceText(std::string_view message) {
    std::string line = EscapeControls(message);
    endLine(line);
    std::lock_guard lock(mu);  // never inside a log line written to standard output
    writeAll(STDOUT_FILENO, line);
}

std::string EscapeControls(std::string_view text) {
    const bool finalBreak = text.ends_with('\n');
    if (finalBreak) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (text::IsControl(c)) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (finalBreak) out.push_back('\n');
    return out;
}

}  // namespace taviro::shared::logger
