#pragma once
// Building JSON Schemas for tool records the way a schema derived from a
// record type looks: "type" first, then "description", "items", "required",
// "properties" (in field order), "additionalProperties". A record is a
// closed object; a list may also be null.
#include <boost/json/value.hpp>

#include <initializer_list>
#include <string>
#include <string_view>

namespace taskwren::mcp::jsonschema {

using boost::json::value;

value String();
value Integer();
value Number();
value Boolean();
value Any();  // {}

// type T becomes ["null", T].
value Nullable(value schema);
// {"type":["null","array"],"items":...}
value NullableList(value items);
// {"type":"object","additionalProperties":values}
value Map(value values);
// An object that admits any properties.
value FreeObject();
// schema with "description" placed right after "type".
value Describe(value schema, std::string_view description);

struct Prop {
  std::string_view key;
  value schema;
  std::string_view description;  // empty: none
  bool required = true;
};
inline Prop Req(std::string_view key, value schema, std::string_view description = {}) {
  return Prop{key, std::move(schema), description, true};
}
inline Prop Opt(std::string_view key, value schema, std::string_view description = {}) {
  return Prop{key, std::move(schema), description, false};
}
// A closed record: required keys listed (when any), no other keys allowed.
value Object(std::initializer_list<Prop> props);

// JSON text with the keys as built, or sorted at every level (the form of a
// schema handed over as a plain decoded object).
std::string Render(const value& schema);
std::string RenderSorted(const value& schema);

}  // namespace taskwren::mcp::jsonschema
