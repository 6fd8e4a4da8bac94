#pragma once
// Error values that travel up to the handler. An error has a message, an
// optional wrapped cause (kept retrievable, like a %w wrap), a kind tag for
// sentinel checks ("not found"), and an opaque detail: what the layer that
// made it wants its own readers to find (a database failure's result
// codes), carried through wraps untouched.
#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace taskwren {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {})
      : message_(std::move(message)), kind_(std::move(kind)) {}
  // A text is no detail: an error's texts are its message and its kind.
  template <class D>
    requires(!std::is_convertible_v<const D&, std::string_view>)
  Error(std::string message, std::string kind, D detail)
      : message_(std::move(message)), kind_(std::move(kind)), detail_(std::move(detail)) {}

  // Wrap: message becomes context + ": " + cause's message; kind and detail
  // are inherited from the cause so sentinel checks see through wraps.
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
  // Empty unless the maker attached one; read with std::any_cast.
  const std::any& detail() const { return detail_; }
  const Error* cause() const { return cause_.get(); }
  bool Is(std::string_view kind) const { return !kind_.empty() && kind_ == kind; }

 private:
  std::string message_;
  std::string kind_;
  std::any detail_;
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
