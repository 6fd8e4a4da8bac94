/*
 * Tests the schema compiler, the jsonschema builders and the tool server. A recursive schema whose
 * nodes refer to themselves through $defs drives both the validation table and the error-message
 * checks. ServerFixture registers one tool taking that schema and one with an output schema, and
 * the Server tests call them directly, list them and dispatch requests. The last test checks
 * AnswerCharge against a shared ByteBudget.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "libs/json/json.h"
#include "libs/mcp/jsonschema.h"
#include "libs/mcp/mcp.h"
#include "libs/mcp/schema.h"

namespace taskwren::mcp {
namespace {

// Parses text and, when it does not parse, records a test failure and returns a null value, so a
// bad literal fails the test instead of crashing it.
boost::json::value P(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

// A recursive tree referenced through "$defs", the shape the mission query
// uses for its text conditions.
constexpr std::string_view kTreeSchema = R"({
  "$defs": {"node": {"oneOf": [
    {"type": "object", "additionalProperties": false, "required": ["contains"],
     "properties": {"contains": {"type": "string"}}},
    {"type": "object", "additionalProperties": false, "required": ["op", "items"],
     "properties": {"op": {"type": "string", "enum": ["and", "or"]},
                    "items": {"type": "array", "items": {"$ref": "#/$defs/node"}, "minItems": 2}}},
    {"type": "object", "additionalProperties": false, "required": ["op", "item"],
     "properties": {"op": {"type": "string", "enum": ["not"]}, "item": {"$ref": "#/$defs/node"}}}]}},
  "type": "object", "additionalProperties": false,
  "properties": {"expr": {"$ref": "#/$defs/node"}, "limit": {"type": "integer"},
                 "tags": {"type": ["null", "array"], "items": {"type": "string"}}}})";

TEST(Schema, RecursiveDefsAndTypes) {
  auto schema = CompiledSchema::Compile(P(kTreeSchema));
  ASSERT_TRUE(schema.has_value()) << schema.error().message();
  struct Case {
    std::string doc;
    bool valid;
  };
  // The one-child "and" fails minItems 2 even under "or" and "not". "xor" is not in the enum.
  // contains together with op matches no branch, since each branch forbids extra keys. 1.5 and "1"
  // are not integers. tags may be null or an array of strings, and an unknown top-level key is
  // refused.
  const std::vector<Case> cases = {
      {R"({})", true},
      {R"({"expr":{"contains":"a"}})", true},
      {R"({"expr":{"op":"or","items":[{"contains":"a"},{"op":"not","item":{"op":"and","items":[{"contains":"b"},{"contains":"c"}]}}]}})",
       true},
      // An "and" three levels down with one child.
      {R"({"expr":{"op":"or","items":[{"contains":"a"},{"op":"not","item":{"op":"and","items":[{"contains":"b"}]}}]}})",
       false},
      {R"({"expr":{"op":"xor","items":[{"contains":"a"},{"contains":"b"}]}})", false},
      {R"({"expr":{"contains":"a","op":"not"}})", false},
      {R"({"limit":1.5})", false},
      {R"({"limit":"1"})", false},
      {R"({"tags":null})", true},
      {R"({"tags":["a"]})", true},
      {R"({"tags":[1]})", false},
      {R"({"other":1})", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.doc);
    // Validate gives a message only when the document fails.
    EXPECT_EQ(!(*schema)->Validate(P(tc.doc)).has_value(), tc.valid);
  }
}

TEST(Schema, MessagesNameThePlace) {
  auto schema = CompiledSchema::Compile(P(kTreeSchema));
  ASSERT_TRUE(schema.has_value());
  // A failure below the root is prefixed with its JSON Pointer, here the first element of tags; a
  // failure at the root has no prefix.
  EXPECT_EQ((*schema)->Validate(P(R"({"tags":[1]})")), "/tags/0: Value type not permitted by 'type' constraint.");
  EXPECT_EQ((*schema)->Validate(P(R"({"x":1})")),
            "Object contains a property that could not be validated using 'properties' or "
            "'additionalProperties' constraints: 'x'.");
}

TEST(JsonSchema, DerivedRecordShape) {
  using namespace jsonschema;
  // Traced: a and d are required, in prop order. b's type widens to ["null","integer"] with its
  // description right after. c gets no description. d keeps its description between type and
  // additionalProperties. e admits anything, so its additionalProperties is {}.
  const value s = Object({Req("a", String(), "A"), Opt("b", Nullable(Integer()), "B"),
                          Opt("c", NullableList(String())), Req("d", Map(Integer()), "D"), Opt("e", FreeObject())});
  EXPECT_EQ(Render(s),
            R"({"type":"object","required":["a","d"],"properties":{"a":{"type":"string","description":"A"},)"
            R"("b":{"type":["null","integer"],"description":"B"},"c":{"type":["null","array"],"items":{"type":"string"}},)"
            R"("d":{"type":"object","description":"D","additionalProperties":{"type":"integer"}},)"
            R"("e":{"type":"object","additionalProperties":{}}},"additionalProperties":false})");
  // Sorting applies at every depth, inside items too, and no "required" key appears since both
  // props are optional.
  EXPECT_EQ(RenderSorted(Object({Opt("z", String()), Opt("a", NullableList(Integer()))})),
            R"({"additionalProperties":false,"properties":{"a":{"items":{"type":"integer"},"type":["null","array"]},)"
            R"("z":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(Render(Object({Opt("x", Boolean())})),
            R"({"type":"object","properties":{"x":{"type":"boolean"}},"additionalProperties":false})");
}

struct ServerFixture {
  // Registers "tree", which counts calls, records its arguments as JSON text and throws when limit
  // is 13. Also registers "typed", whose output schema needs an integer n and whose answer depends
  // on which key the arguments hold.
  ServerFixture() {
    EXPECT_TRUE(server
                    .AddTool({"tree", "Takes a tree.", std::string(kTreeSchema), ""},
                             [this](const CallContext& ctx, const boost::json::value& args) {
                               ++calls;
                               seen = json::Marshal(args);
                               if (args.as_object().contains("limit") && args.at("limit").as_int64() == 13) {
                                 throw std::runtime_error("boom");
                               }
                               return ToolResult::Structured(R"({"n":1})");
                             })
                    .has_value());
    EXPECT_TRUE(server
                    .AddTool({"typed", "Has an output schema.", R"({"type":"object"})",
                              R"({"type":"object","required":["n"],"properties":{"n":{"type":"integer"}}})"},
                             [this](const CallContext&, const boost::json::value& args) {
                               ++calls;
                               if (args.as_object().contains("fail")) return ToolResult::Failure("it failed");
                               if (args.as_object().contains("bad")) return ToolResult::Structured(R"({"n":"x"})");
                               // The value given beside the text is the one checked.
                               if (args.as_object().contains("bad_value")) {
                                 // The text is valid but the value given beside it is not, so the
                                 // call must fail.
                                 return ToolResult::Structured(R"({"n":3})", P(R"({"n":"x"})"));
                               }
                               if (args.as_object().contains("good_value")) {
                                 return ToolResult::Structured(R"({"n":3})", P(R"({"n":3})"));
                               }
                               return ToolResult::Structured(R"({"n":2})");
                             })
                    .has_value());
  }
  Server server{{"s", "1"}};
  int calls = 0;
  std::string seen;
};

TEST(Server, CallValidatesBeforeTheHandler) {
  ServerFixture f;
  CallContext ctx;
  const boost::json::value bad = P(R"({"expr":{"op":"and","items":[{"contains":"a"}]}})");
  auto r = f.server.CallTool(ctx, "tree", &bad);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_error);
  EXPECT_TRUE(r->text.starts_with("validating \"arguments\": ")) << r->text;
  // Invalid arguments never reach the handler.
  EXPECT_EQ(f.calls, 0);

  // Absent and null arguments read as {}.
  r = f.server.CallTool(ctx, "tree", nullptr);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->is_error) << r->text;
  EXPECT_EQ(f.seen, "{}");
  const boost::json::value null_args;
  // A default boost::json::value is null and also reads as {}.
  EXPECT_FALSE(f.server.CallTool(ctx, "tree", &null_args)->is_error);
  const boost::json::value array_args = P("[]");
  // An array is not replaced by {}, so it fails validation.
  EXPECT_TRUE(f.server.CallTool(ctx, "tree", &array_args)->is_error);
  // Only the nullptr call and the null call ran the handler.
  EXPECT_EQ(f.calls, 2);

  // An unknown tool gives no result at all, not an error result.
  EXPECT_FALSE(f.server.CallTool(ctx, "missing", nullptr).has_value());
}

TEST(Server, HandlerFailuresAndOutputChecks) {
  ServerFixture f;
  CallContext ctx;
  const boost::json::value boom = P(R"({"limit":13})");
  auto r = f.server.CallTool(ctx, "tree", &boom);
  EXPECT_TRUE(r->is_error);
  // The exception text "boom" does not show.
  EXPECT_EQ(r->text, "tool tree failed: internal error");

  const boost::json::value fail = P(R"({"fail":true})");
  r = f.server.CallTool(ctx, "typed", &fail);
  EXPECT_TRUE(r->is_error);
  // An error result carries isError and no structuredContent.
  EXPECT_EQ(ToolResultJSON(*r), R"({"content":[{"type":"text","text":"it failed"}],"isError":true})");

  const boost::json::value bad = P(R"({"bad":true})");
  r = f.server.CallTool(ctx, "typed", &bad);
  EXPECT_TRUE(r->is_error);
  // The failure names its place, /n, where a string broke the integer type.
  EXPECT_TRUE(r->text.starts_with("validating tool output: /n: ")) << r->text;

  const boost::json::value bad_value = P(R"({"bad_value":true})");
  r = f.server.CallTool(ctx, "typed", &bad_value);
  EXPECT_TRUE(r->is_error);
  EXPECT_TRUE(r->text.starts_with("validating tool output: /n: ")) << r->text;

  const boost::json::value good_value = P(R"({"good_value":true})");
  r = f.server.CallTool(ctx, "typed", &good_value);
  // The text is the structured JSON escaped as a string, and structuredContent is that JSON
  // inserted as is.
  EXPECT_EQ(ToolResultJSON(*r), R"({"content":[{"type":"text","text":"{\"n\":3}"}],"structuredContent":{"n":3}})");

  const boost::json::value ok = P("{}");
  r = f.server.CallTool(ctx, "typed", &ok);
  EXPECT_EQ(ToolResultJSON(*r), R"({"content":[{"type":"text","text":"{\"n\":2}"}],"structuredContent":{"n":2}})");
}

TEST(Server, RegistrationRefusesBadTools) {
  Server s({"s", "1"});
  auto noop = [](const CallContext&, const boost::json::value&) { return ToolResult{}; };
  EXPECT_TRUE(s.AddTool({"a", "", R"({"type":"object"})", ""}, noop).has_value());
  // Refused in turn: a repeated name, an empty name, an input type other than object, JSON that
  // does not parse, an output schema that is not an object, and a null handler.
  EXPECT_FALSE(s.AddTool({"a", "", R"({"type":"object"})", ""}, noop).has_value());  // repeated
  EXPECT_FALSE(s.AddTool({"", "", R"({"type":"object"})", ""}, noop).has_value());
  EXPECT_FALSE(s.AddTool({"b", "", R"({"type":"string"})", ""}, noop).has_value());
  EXPECT_FALSE(s.AddTool({"c", "", R"({"type":)", ""}, noop).has_value());
  EXPECT_FALSE(s.AddTool({"d", "", R"({"type":"object"})", "[]"}, noop).has_value());
  EXPECT_FALSE(s.AddTool({"e", "", R"({"type":"object"})", ""}, nullptr).has_value());
  // The refused adds leave nothing registered.
  EXPECT_EQ(s.ToolNames(), std::vector<std::string>{"a"});
}

TEST(Server, ListingKeepsOrderAndSchemaBytes) {
  ServerFixture f;
  EXPECT_EQ(f.server.ToolNames(), (std::vector<std::string>{"tree", "typed"}));
  auto v = P(f.server.ToolsListResult());
  const auto& tools = v.at("tools").as_array();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].at("name").as_string(), "tree");
  EXPECT_EQ(tools[0].at("description").as_string(), "Takes a tree.");
  // A tool without an output schema lists none.
  EXPECT_FALSE(tools[0].as_object().contains("outputSchema"));
  EXPECT_NE(f.server.ToolsListResult().find(
                R"("outputSchema":{"type":"object","required":["n"],"properties":{"n":{"type":"integer"}}})"),
            std::string::npos);
  CallContext ctx;
  EXPECT_EQ(f.server.HandleRequest(ctx, "ping", boost::json::value("x"), nullptr),
            R"({"jsonrpc":"2.0","id":"x","result":{}})");
  EXPECT_EQ(f.server.HandleRequest(ctx, "nope", boost::json::value(4), nullptr),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found"}})");
}

// A charge that finds no room fails at once charging nothing; what a
// charge holds is given back when it ends, and Shrink gives back the
// excess at once.
TEST(AnswerCharge, FailsWithoutRoomAndGivesBack) {
  http::ByteBudget budget;
  budget.SetLimit(8 << 20);  // large charges may take 7 MiB
  const size_t big = size_t{6} << 20;
  {
    std::optional<AnswerCharge> holder;
    holder.emplace(budget, 8 << 20);
    // holder takes 7 MiB, the whole share that large charges may use.
    ASSERT_TRUE(holder->Grow(size_t{7} << 20));
    AnswerCharge other(budget, 8 << 20);
    // Another 6 MiB do not fit, and the failed Grow charges nothing.
    EXPECT_FALSE(other.Grow(big));
    EXPECT_EQ(other.charged(), 0u);
    EXPECT_TRUE(other.Grow(64 << 10));  // small charges keep the last eighth
    // Ending holder's charge gives its 7 MiB back.
    holder.reset();
    EXPECT_TRUE(other.Grow(big));
    // Shrink gives back 5 MiB at once, leaving exactly 1 MiB.
    other.Shrink(1 << 20);
    EXPECT_EQ(other.charged(), size_t{1} << 20);
    AnswerCharge third(budget, 8 << 20);
    EXPECT_TRUE(third.Grow(big));  // 1 + 6 MiB fit in the large share
  }
  // Everything was given back.
  AnswerCharge last(budget, 8 << 20);
  // The 7 MiB fit again only because each charge was returned when its scope ended.
  EXPECT_TRUE(last.Grow(size_t{7} << 20));
}

}  // namespace
}  // namespace taskwren::mcp
