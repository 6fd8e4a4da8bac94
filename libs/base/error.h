#pragma once
// Error values that travel up to the handler. An error has a message, an
// optional wrapped cause (kept retrievable, like a %w wrap), a kind tag for
// sentinel checks ("not found"), and what its 500 body shows: a JSON text
// given by the maker, or a database failure's result codes, kept as numbers
// and rendered only when an answer is written.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace taskwren {

// The result codes of a failed SQLite call.
struct SQLiteCodes {
  int code = 0;           // primary result code, e.g. 19 SQLITE_CONSTRAINT
  int extended_code = 0;  // e.g. 2067 SQLITE_CONSTRAINT_UNIQUE
  int system_errno = 0;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {}, std::string json = "{}")
      : message_(std::move(message)), kind_(std::move(kind)), json_(std::move(json)) {}
  Error(std::string message, std::string kind, SQLiteCodes codes)
      : message_(std::move(message)), kind_(std::move(kind)), sqlite_(codes) {}

  // Wrap: message becomes context + ": " + cause's message; kind, body and
  // codes are inherited from the cause so sentinel checks see through wraps.
  static Error Wrap(std::string_view context, const Error& cause) {
    return WrapText(std::string(context) + ": " + cause.message_, cause);
  }
  // Wrap with a custom format: the cause's text is appended by the caller.
  static Error WrapText(std::string message, const Error& cause) {
    Error e(cause);
    e.message_ = std::move(message);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  const std::string& kind() const { return kind_; }
  // The JSON body this error renders as: {} for the service's own errors,
  // {"Code":N,"ExtendedCode":N,"SystemErrno":N} for a database failure.
  std::string json() const {
    if (!sqlite_) return json_;
    return "{\"Code\":" + std::to_string(sqlite_->code) + ",\"ExtendedCode\":" +
           std::to_string(sqlite_->extended_code) + ",\"SystemErrno\":" + std::to_string(sqlite_->system_errno) + "}";
  }
  // The codes of a database failure (also through wraps), else nullopt.
  const std::optional<SQLiteCodes>& sqlite_codes() const { return sqlite_; }
  const Error* cause() const { return cause_.get(); }
  bool Is(std::string_view kind) const { return !kind_.empty() && kind_ == kind; }

 private:
  std::string message_;
  std::string kind_;
  std::string json_ = "{}";
  std::optional<SQLiteCodes> sqlite_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, std::string kind = {}) {
  return std::unexpected<Error>(Error(std::move(message), std::move(kind)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace taskwren
