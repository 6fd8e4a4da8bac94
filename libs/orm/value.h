#pragma once
// Values that travel between SQL and C++: statement arguments (positional,
// named, or lists expanded into "(?,?,?)") and the cells of raw result rows.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "libs/timeutil/time.h"

namespace taskwren::orm {

struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One SQL value. NULL is std::monostate. Times bind as database time text
// in the server zone; bools bind as 0/1.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob, timeutil::Time, bool>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// A statement argument: a value, a list (bound to one "?" as "(?,?,?)",
// "(NULL)" when empty), or a named value for "@name", ":name" or "$name".
class Arg {
 public:
  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool v) : value_(v) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Arg(I v) : value_(static_cast<int64_t>(v)) {}
  Arg(double v) : value_(v) {}
  Arg(float v) : value_(static_cast<double>(v)) {}
  Arg(const char* v) : value_(std::string(v)) {}
  Arg(std::string_view v) : value_(std::string(v)) {}
  Arg(const std::string& v) : value_(v) {}
  Arg(std::string&& v) : value_(std::move(v)) {}
  Arg(const timeutil::Time& v) : value_(v) {}
  Arg(Blob v) : value_(std::move(v)) {}
  Arg(Value v) : value_(std::move(v)) {}
  template <class V>
  Arg(const std::optional<V>& v) {
    if (v) value_ = Arg(*v).value_;
  }
  template <class V>
  Arg(const std::vector<V>& vs) : is_list_(true) {
    list_.reserve(vs.size());
    for (const auto& v : vs) list_.push_back(Arg(static_cast<const V&>(v)).value_);
  }
  Arg(const std::vector<Arg>&) = delete;  // pass Args where a call takes them
  Arg(const std::vector<bool>& vs) : is_list_(true) {
    for (bool v : vs) list_.push_back(Value(v));
  }

  const std::string& name() const { return name_; }
  bool named() const { return !name_.empty(); }
  bool is_list() const { return is_list_; }
  const Value& value() const { return value_; }
  const std::vector<Value>& list() const { return list_; }

 private:
  friend Arg Named(std::string name, Arg value);
  std::string name_;
  bool is_list_ = false;
  Value value_;
  std::vector<Value> list_;
};

// A named argument; the name may be given with or without its "@"/":"/"$".
Arg Named(std::string name, Arg value);

using Args = std::vector<Arg>;

// Column assignments of an update: column name → new value.
using Assignments = std::vector<std::pair<std::string, Arg>>;

// Rows of a raw query. Cells follow the stored type, except that columns
// declared date/datetime/timestamp read as times (when their text parses)
// and columns declared boolean read as bools.
struct ResultSet {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

}  // namespace taskwren::orm
