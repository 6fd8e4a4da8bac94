#pragma once
// Error values that travel up to the handler. An error has a message, an
// optional wrapped cause (kept retrievable, like a %w wrap), a kind tag for
// sentinel checks ("not found") and the JSON it renders as in a 500 body.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace taskwren {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {}, std::string json = "{}")
      : message_(std::move(message)), kind_(std::move(kind)), json_(std::move(json)) {}

  // Wrap: message becomes context + ": " + cause's message; kind and json
  // are inherited from the cause so sentinel checks see through wraps.
  static Error Wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + ": " + cause.message_, cause.kind_, cause.json_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }
  // Wrap with a custom format: the cause's text is appended by the caller.
  static Error WrapText(std::string message, const Error& cause) {
    Error e(std::move(message), cause.kind_, cause.json_);
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  const std::string& kind() const { return kind_; }
  // The JSON body this error renders as ({} for the service's own errors).
  const std::string& json() const { return json_; }
  const Error* cause() const { return cause_.get(); }
  bool Is(std::string_view kind) const { return !kind_.empty() && kind_ == kind; }

 private:
  std::string message_;
  std::string kind_;
  std::string json_ = "{}";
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
