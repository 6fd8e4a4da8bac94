/*
 * Builds JSON Schema fragments as boost::json objects whose key order is insertion order, so each
 * builder inserts "type" first. The primitive builders go through Typed. Nullable and Describe
 * rewrite a schema already built, and Object composes these into a closed record. The two
 * renderers turn the result into text through json::Writer, the second with keys sorted.
 */
#include "libs/mcp/jsonschema.h"

#include <boost/json.hpp>

#include "libs/json/json.h"

namespace taskwren::mcp::jsonschema {

namespace {
value Typed(std::string_view type) {
  boost::json::object o;
  o["type"] = type;
  return o;
}
}  // namespace

value String() { return Typed("string"); }
value Integer() { return Typed("integer"); }
value Number() { return Typed("number"); }
value Boolean() { return Typed("boolean"); }
value Any() { return boost::json::object(); }

// Only a string "type" is widened, so {"type":"integer"} becomes {"type":["null","integer"]};
// Any(), with no type, comes back unchanged. The schema must be an object.
value Nullable(value schema) {
  boost::json::object& o = schema.as_object();
  if (boost::json::value* t = o.if_contains("type"); t != nullptr && t->is_string()) {
    boost::json::array types{"null", t->as_string()};
    *t = std::move(types);
  }
  return schema;
}

value NullableList(value items) {
  boost::json::object o;
  o["type"] = boost::json::array{"null", "array"};
  o["items"] = std::move(items);
  return o;
}

value Map(value values) {
  boost::json::object o;
  o["type"] = "object";
  o["additionalProperties"] = std::move(values);
  return o;
}

value FreeObject() { return Map(Any()); }

// Rebuilds the object so "description" sits right after "type" while the other keys keep their
// order; an earlier description is replaced.
value Describe(value schema, std::string_view description) {
  boost::json::object& in = schema.as_object();
  boost::json::object out;
  if (const boost::json::value* t = in.if_contains("type")) out["type"] = *t;
  out["description"] = description;
  for (const auto& kv : in) {
    if (kv.key() == "type" || kv.key() == "description") continue;
    out[kv.key()] = kv.value();
  }
  return out;
}

value Object(std::initializer_list<Prop> props) {
  boost::json::object o;
  o["type"] = "object";
  boost::json::array required;
  boost::json::object properties;
  for (const Prop& p : props) {
    if (p.required) required.emplace_back(p.key);
    // Props in an initializer list are const, so the schema is copied.
    properties[p.key] = p.description.empty() ? p.schema : Describe(p.schema, p.description);
  }
  if (!required.empty()) o["required"] = std::move(required);
  o["properties"] = std::move(properties);
  o["additionalProperties"] = false;
  return o;
}

std::string Render(const value& schema) {
  json::Writer w;
  w.JsonValue(schema, false);
  return w.Take();
}

std::string RenderSorted(const value& schema) {
  json::Writer w;
  w.JsonValue(schema, true);
  return w.Take();
}

}  // namespace taskwren::mcp::jsonschema
