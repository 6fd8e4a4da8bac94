/*
 * Implements tolerant readers for members of loosely typed tool input: each takes a possibly null
 * JSON value and returns an empty or false result instead of an error for anything it cannot use.
 * Non-text values are first rendered by defaultTextForm, which prints scalars, lists and objects
 * recursively. The integer readers share parseOptionalInt, and the time helpers only wrap the
 * task-time functions.
 */
#include "modules/mcpserver/args.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <map>

#include "libs/json/json.h"
#include "libs/text/case.h"
#include "libs/text/trim.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {

namespace {

bool isNull(const boost::json::value* v) { return v == nullptr || v->is_null(); }

// from_chars accepts a leading minus but not a plus, so one plus is stripped first; "+5" gives 5,
// while "+-5", "+", "12a" and an overflowing value give nothing.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

std::string defaultTextForm(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      json::Writer w;
      w.Double(v.get_double());
      return w.Take();
    }
    case boost::json::kind::string:
      return std::string(v.get_string());
    // Items are separated by single spaces and printed recursively, so [1,[true,null]] becomes "[1
    // [true <nil>]]".
    case boost::json::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        out += defaultTextForm(e);
      }
      out.push_back(']');
      return out;
    }
    case boost::json::kind::object: {
      // Keys in sorted order, as a decoded map prints.
      std::map<std::string_view, const boost::json::value*> sorted;
      // Keys are sorted before printing, so {"b":1,"a":2} prints as "map[a:2 b:1]".
      for (const auto& kv : v.get_object()) sorted.emplace(kv.key(), &kv.value());
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : sorted) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(k).push_back(':');
        out += defaultTextForm(*e);
      }
      out.push_back(']');
      return out;
    }
  }
  return {};
}

std::string normalizeOptionalString(const boost::json::value* v) {
  if (isNull(v)) return {};
  if (v->is_string()) return trimmed(v->get_string());
  std::string form = trimmed(defaultTextForm(*v));
  return form == "<nil>" ? std::string() : form;
}

std::vector<std::string> normalizeOptionalStringSlice(const boost::json::value* v) {
  std::vector<std::string> out;
  if (isNull(v)) return out;
  auto add = [&out](const boost::json::value& e) {
    // Text items are trimmed as they are and others go through their text form, so [" a ", null,
    // "", 3] gives ["a", "3"].
    std::string form = e.is_string() ? trimmed(e.get_string()) : trimmed(defaultTextForm(e));
    if (!form.empty() && form != "<nil>") out.push_back(std::move(form));
  };
  if (v->is_array()) {
    for (const auto& e : v->get_array()) add(e);
  } else {
    add(*v);
  }
  return out;
}

bool normalizeOptionalBool(const boost::json::value* v) {
  if (isNull(v)) return false;
  switch (v->kind()) {
    case boost::json::kind::bool_:
      return v->get_bool();
    case boost::json::kind::int64:
      return v->get_int64() != 0;
    case boost::json::kind::uint64:
      return v->get_uint64() != 0;
    case boost::json::kind::double_:
      return v->get_double() != 0;
    case boost::json::kind::string: {
      // Only these three spellings count: " YES " is true, while "on" or "2" are false.
      const std::string s = text::AsciiLower(trimmed(v->get_string()));
      return s == "true" || s == "1" || s == "yes";
    }
    default:
      return false;
  }
}

std::optional<int64_t> parseOptionalInt(const boost::json::value* v) {
  if (isNull(v)) return std::nullopt;
  switch (v->kind()) {
    case boost::json::kind::int64:
      return v->get_int64();
    case boost::json::kind::uint64:
      // Values above INT64_MAX have no int64 form and read as not found.
      if (v->get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(v->get_uint64());
    case boost::json::kind::double_: {
      // Truncation comes before the range check, so 3.9 gives 3, -3.9 gives -3, and exactly -2^63
      // is still accepted.
      const double d = std::trunc(v->get_double());
      // 2^63 itself is out of range.
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    case boost::json::kind::string:
      return parseDecimal(text::TrimSpace(v->get_string()));
    default:
      return std::nullopt;
  }
}

std::vector<int64_t> normalizeOptionalIntSlice(const boost::json::value* v) {
  std::vector<int64_t> out;
  if (isNull(v)) return out;
  if (v->is_array()) {
    for (const auto& e : v->get_array()) {
      // Items that do not read are skipped, so ["7", "x", 2.5] gives [7, 2].
      if (auto n = parseOptionalInt(&e)) out.push_back(*n);
    }
  } else if (auto n = parseOptionalInt(v)) {
    out.push_back(*n);
  }
  return out;
}

Result<timeutil::Time> parseTimeString(std::string_view text, std::optional<absl::TimeZone> zone) {
  auto parsed = tools::ParseTaskTimeInLocation(text, zone);
  // The message carries the text exactly as passed, untrimmed.
  if (!parsed) return Fail("无法解析时间: " + std::string(text));
  return parsed->time;
}

std::string resolveMissionDeadlineDisplayValue(const models::Mission& mission, std::optional<absl::TimeZone> zone) {
  auto shown = tools::ResolveMissionDeadlineDisplayValueInLocation(mission.MissionDeadlineAt,
                                                                    mission.MissionStartTime, zone);
  // Falls back to the stored start text when no display value resolves.
  if (!shown) return mission.MissionStartTime;
  return *shown;
}

}  // namespace taskwren::mcpserver
