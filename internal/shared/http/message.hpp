#pragma once
// The request and answer records passed between the server and the application. No networking
// types appear here, so handlers compile without the socket library.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taviro::shared::http {

class StreamBody;  // stream_body.hpp

using Headers = std::vector<std::pair<std::string, std::string>>;

// What the head handlers keep on a connection from one of its requests to the next: the session
// gate's last opened token, as its cookie carried it and what it opened to (the session it names,
// the account's name and its sign-in time). Used on the connection's own I/O thread only (the head
// handlers run there, one request at a time).
struct ConnectionMemo {
    std::string sealed;  // empty: nothing kept
    std::string session;
    std::string username;
    std::chrono::system_clock::time_point signedIn{};
};

struct Request {
    std::string method;    // as received, upper case for the standard methods
    std::string target;    // the raw request target
    std::string path;      // percent-decoded once, query removed: the one path everybody judges
    std::string rawQuery;  // after '?', still encoded
    Headers headers;       // names as received
    std::string body;
    std::string peerIP;  // the connection's peer, never a forwarding header
    bool tls = false;
    // The connection's memo, for the head handlers; null when the request came on none.
    ConnectionMemo* memo = nullptr;
};

// A file to send as the body: an open descriptor (owned) and its size. Opening the file before the
// answer is sent lets a handler remove it at once.
class FileBody {
  public:
    FileBody() = default;
    FileBody(int fd, uint64_t size) : fd_(fd), size_(size) {}
    FileBody(FileBody&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
    FileBody& operator=(FileBody&& o) noexcept;
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;
    ~FileBody();

    [[nodiscard]] bool Open() const { return fd_ >= 0; }
    [[nodiscard]] int Fd() const { return fd_; }
    [[nodiscard]] uint64_t Size() const { return size_; }
    int Release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

struct Response {
    int status = 200;
    Headers headers;  // in the order they were set
    std::string body;
    FileBody file;  // when open, sent instead of `body`
    // When set, the answer is a stream (stream_body.hpp): sent instead of `body` and `file`.
    std::shared_ptr<StreamBody> stream;
    bool closeConnection = false;
};

// Helpers on header lists, names compared without regard to letter case.
const std::string* FindHeader(const Headers& headers, std::string_view name);
void SetHeader(Headers& headers, std::string_view name, std::string_view value);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// Decodes %XX escapes (and '+' as a blank when `plusIsSpace`); nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plusIsSpace);

}  // namespace taviro::shared::http
