#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace keldaro {

// What a caller can do about a failure. A kind exists because some caller acts on it.
enum class ErrorKind {
  Failed,            // generic failure: report it
  InvalidArgument,   // the caller's input was wrong: answer 400-like
  NotFound,          // the named thing does not exist
  PermissionDenied,  // the peer refused access to it: ask for other rights or another target
  Unsupported,       // the peer lacks the operation or extension: fall back to another way
  TargetExists,      // would overwrite: ask first
  Timeout,           // a deadline passed
  Closed,            // the stream or server was closed deliberately
  ConnectionGone,    // the peer or transport went away: reconnect or give up
  ChannelRefused,    // the server refused a channel; the connection itself is still good: report,
                     // never reconnect
  Canceled,          // stopped on request
  ReconnectInProgress,  // another caller is re-dialling this session: try again shortly
};

// A failure: the message the user sees, a kind callers can test, and the cause it wraps.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Failed)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // A protocol status behind the failure (an SFTP status code, say), or 0.
  int code() const { return code_; }
  [[nodiscard]] Error withCode(int code) && {
    code_ = code;
    return std::move(*this);
  }
  // The error this one wraps, or null.
  const Error* cause() const { return cause_.get(); }

  // True iff this error's own kind is `kind`. The causes are not asked: around() and wrap() hand
  // the cause's kind to the outer error, so an origin's kind reaches every wrapper anyway, and an
  // error re-kinded with withKind() means the new kind only (a time-out a health check reports as
  // "connection gone" must not also read as a time-out). The chain stays for messages and codes.
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // An error with its own message that keeps `cause` reachable behind it, with the cause's kind.
  static Error around(std::string message, const Error& cause) {
    Error outer(std::move(message), cause.kind_);
    outer.code_ = cause.code_;
    outer.cause_ = std::make_shared<Error>(cause);
    return outer;
  }
  // The same error with another kind, which from now on is the only one is() answers for.
  [[nodiscard]] Error withKind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // Puts `context` in front of the message, keeps the kind and keeps the original as the cause.
  [[nodiscard]] Error wrap(std::string_view context) && {
    Error outer(std::string(context) + message_, kind_);
    outer.code_ = code_;
    outer.cause_ = std::make_shared<Error>(std::move(*this));
    return outer;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Failed;
  int code_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for an error result: `return fail("no such file", ErrorKind::NotFound);`
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Failed) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace keldaro
