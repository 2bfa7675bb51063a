#pragma once
// Failures are values: every fallible operation returns Result<T>. An Error carries its message and,
// when it wraps a lower error ("context: cause"), that cause stays inspectable.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace taviro {

class Error {
  public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // "context: cause", with the cause kept for inspection.
    static Error Wrap(std::string_view context, const Error& cause) {
        Error e(fmt::format("{}: {}", context, cause.message_));
        e.cause_ = std::make_shared<Error>(cause);
        return e;
    }

    [[nodiscard]] const std::string& Message() const { return message_; }
    [[nodiscard]] const Error* Cause() const { return cause_.get(); }
    // The innermost error of a wrapping chain.
    [[nodiscard]] const Error& Root() const { return cause_ ? cause_->Root() : *this; }

  private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
    return std::unexpected(Error::Wrap(context, cause));
}

// The operating system's text for an errno value, in lower case ("no such file or directory").
std::string ErrnoText(int err);

// "op path: reason", the form of a failed file-system call ("open /etc/x: permission denied").
inline Error PathError(std::string_view op, std::string_view path, int err) {
    return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

}  // namespace taviro

template <>
struct fmt::formatter<taviro::Error> : fmt::formatter<std::string_view> {
    auto format(const taviro::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.Message(), ctx);
    }
};
