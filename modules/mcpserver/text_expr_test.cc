/*
 * Tests the mission text-expression pipeline: JSON text is parsed, normalized into a tree of
 * MissionTextExpr nodes, compiled to a SQL condition with bound LIKE arguments, and described in
 * Chinese. FromJSON parses and normalizes in one step, and ArgTexts pulls the bound arguments back
 * out as strings. Leaves and NotChain build wide and deep trees to probe the node-count and depth
 * limits. The cases cover valid trees, the ways to say "no condition", the error messages and
 * their wrapped causes, and typed nodes built directly rather than from JSON.
 */
#include "modules/mcpserver/text_expr.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "libs/json/json.h"

namespace taskwren::mcpserver {
namespace {

// Each contains leaf compiles to this fragment, which has one placeholder for the title and one
// for the content, so every leaf binds the same argument twice.
constexpr std::string_view kLeaf = "(missions.mission_title LIKE ? OR missions.mission_content LIKE ?)";

Result<MissionTextExprRef> FromJSON(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  // Passing a pointer to the parsed value selects the JSON overload of normalize rather than the
  // typed-node one.
  return normalizeMissionTextExpr(&*v);
}

std::vector<std::string> ArgTexts(const orm::Args& args) {
  std::vector<std::string> out;
  // std::get throws if an argument does not hold a std::string, which fails the test rather than
  // yielding a wrong list.
  for (const auto& a : args) out.push_back(std::get<std::string>(a.value()));
  return out;
}

// Builds an op node over n leaves with the words w0 to wn-1, so the tree has n+1 nodes. Leaves(39,
// ...) makes exactly 40 nodes and passes, while Leaves(40, ...) makes 41 and trips the 40-node
// limit.
std::string Leaves(int n, std::string_view glue) {
  std::string out = R"({"op":")" + std::string(glue) + R"(","items":[)";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"contains":"w)") + std::to_string(i) + "\"}";
  return out + "]}";
}

// Wraps one leaf in the given number of not nodes, so the depth is nots+1. NotChain(5) is 6 levels
// and is accepted, while NotChain(6) is 7 levels and is rejected.
std::string NotChain(int nots) {
  std::string out = R"({"contains":"x"})";
  for (int i = 0; i < nots; ++i) out = R"({"op":"not","item":)" + out + "}";
  return out;
}

TEST(TextExpr, ValidTreesCompileAndDescribe) {
  struct Case {
    std::string json, sql;
    std::vector<std::string> args;
    std::string description;
  };
  const std::string leaf(kLeaf);
  // The cases show how input is handled. JSON words are trimmed, op matches regardless of case,
  // and arguments follow leaf order with each one twice. Nested and/or groups are described
  // without parentheses, while a negated group becomes 不满足(...).
  const std::vector<Case> cases = {
      {R"({"contains":"报告"})", leaf, {"%报告%", "%报告%"}, "包含 报告"},
      {R"({"contains":"  报告  "})", leaf, {"%报告%", "%报告%"}, "包含 报告"},
      {R"({"op":"or","items":[{"contains":"a"},{"contains":"b"}]})", "(" + leaf + " OR " + leaf + ")",
       {"%a%", "%a%", "%b%", "%b%"}, "包含 a 或 包含 b"},
      {R"({"op":"AND","items":[{"contains":"a"},{"contains":"b"}]})", "(" + leaf + " AND " + leaf + ")",
       {"%a%", "%a%", "%b%", "%b%"}, "包含 a 且 包含 b"},
      {R"({"op":"not","item":{"contains":"a"}})", "(NOT " + leaf + ")", {"%a%", "%a%"}, "不包含 a"},
      {R"({"op":"not","item":{"op":"and","items":[{"contains":"a"},{"contains":"b"}]}})",
       "(NOT (" + leaf + " AND " + leaf + "))", {"%a%", "%a%", "%b%", "%b%"}, "不满足(包含 a 且 包含 b)"},
      {R"({"op":"or","items":[{"contains":"a"},{"op":"and","items":[{"contains":"b"},{"contains":"c"}]}]})",
       "(" + leaf + " OR (" + leaf + " AND " + leaf + "))", {"%a%", "%a%", "%b%", "%b%", "%c%", "%c%"},
       "包含 a 或 包含 b 且 包含 c"},
      // Wildcards stay wildcards; quotes stay in the bound argument.
      {R"({"contains":"50%_'; DROP"})", leaf, {"%50%_'; DROP%", "%50%_'; DROP%"}, "包含 50%_'; DROP"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json);
    auto node = FromJSON(tc.json);
    ASSERT_TRUE(node.has_value()) << node.error().message();
    ASSERT_NE(*node, nullptr);
    // compile takes a node reference, hence the double dereference of the Result and the pointer,
    // while describe takes a raw pointer.
    CompiledTextExpr c = compileMissionTextExpr(**node);
    EXPECT_EQ(c.sql, tc.sql);
    EXPECT_EQ(ArgTexts(c.args), tc.args);
    EXPECT_EQ(describeMissionTextExpr(node->get()), tc.description);
  }
}

TEST(TextExpr, NoCondition) {
  // A null pointer, a JSON null and an empty typed reference all normalize successfully to a null
  // node, and a null node describes as an empty string.
  EXPECT_EQ(normalizeMissionTextExpr(static_cast<const boost::json::value*>(nullptr)).value(), nullptr);
  const boost::json::value null_value;
  EXPECT_EQ(normalizeMissionTextExpr(&null_value).value(), nullptr);
  EXPECT_EQ(normalizeMissionTextExpr(MissionTextExprRef{}).value(), nullptr);
  EXPECT_EQ(describeMissionTextExpr(nullptr), "");
}

TEST(TextExpr, Errors) {
  struct Case {
    std::string json, message;
  };
  // The character used is three bytes in UTF-8, so the limit counts characters rather than bytes:
  // 100 characters, or 300 bytes, still pass.
  std::string chinese100, chinese101;
  for (int i = 0; i < 100; ++i) chinese100 += "字";
  chinese101 = chinese100 + "字";
  // Presence of a key matters rather than its value: "items":null beside contains still conflicts.
  // The unsupported op is reported lowercased, and a blank contains counts as absent.
  const std::vector<Case> cases = {
      {R"({"contains":"a","op":"and"})", "contains 节点不能同时包含 op/items/item"},
      {R"({"contains":"a","items":null})", "contains 节点不能同时包含 op/items/item"},
      {R"({"op":"and","items":{"contains":"a"}})", "and 节点必须提供 items 数组"},
      {R"({"op":"or"})", "or 节点必须提供 items 数组"},
      {R"({"op":"or","items":[{"contains":"a"},5]})", "必须是对象"},
      {R"({"op":"not"})", "not 节点必须提供 item"},
      {R"({"op":"not","item":null})", "必须是对象"},
      {R"({"op":"Xor","items":[]})", "不支持的 op: xor"},
      {R"({"contains":"  "})", "节点必须包含 contains 或 op"},
      {R"(42)", "必须是对象"},
      {R"("a")", "必须是对象"},
      {R"({"op":"and","items":[{"contains":"a"}]})", "and 节点至少需要 2 个 items"},
      {R"({"op":"or","items":[]})", "or 节点至少需要 2 个 items"},
      {NotChain(6), "表达式嵌套层级不能超过 6 层"},
      {Leaves(40, "or"), "表达式节点数不能超过 40 个"},
      {R"({"contains":")" + chinese101 + "\"}", "contains 长度不能超过 100 个字符"},
      // The depth is checked before the count: a deep first child fails on
      // depth although the tree also has too many nodes.
      {R"({"op":"or","items":[)" + NotChain(6) + "," + Leaves(45, "and") + "]}", "表达式嵌套层级不能超过 6 层"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.json.substr(0, 120));
    auto node = FromJSON(tc.json);
    ASSERT_FALSE(node.has_value());
    // Every failure carries the prefix "text_expr 无效: ", and its cause holds the bare message.
    EXPECT_EQ(node.error().message(), "text_expr 无效: " + tc.message);
    ASSERT_NE(node.error().cause(), nullptr);
    EXPECT_EQ(node.error().cause()->message(), tc.message);
  }
  // Just inside the limits.
  EXPECT_TRUE(FromJSON(NotChain(5)).has_value());
  // 39 leaves plus the op node is exactly the 40-node limit.
  EXPECT_TRUE(FromJSON(Leaves(39, "or")).has_value());
  EXPECT_TRUE(FromJSON(R"({"contains":")" + chinese100 + "\"}").has_value());
}

TEST(TextExpr, TypedNodes) {
  // Typed input is not case-folded the way JSON is, so an uppercase "AND" is rejected as an
  // unsupported node.
  auto upper = std::make_shared<MissionTextExpr>();
  upper->Op = "AND";
  upper->Items = {std::make_shared<MissionTextExpr>(MissionTextExpr{"a"}), std::make_shared<MissionTextExpr>(MissionTextExpr{"b"})};
  auto r = normalizeMissionTextExpr(upper);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "text_expr 无效: 不支持的节点");

  auto with_null_child = std::make_shared<MissionTextExpr>();
  with_null_child->Op = "or";
  with_null_child->Items = {std::make_shared<MissionTextExpr>(MissionTextExpr{"a"}), nullptr};
  r = normalizeMissionTextExpr(with_null_child);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "text_expr 无效: 节点不能为空");

  // A typed leaf keeps its word untrimmed, and its other fields are ignored.
  auto leaf = std::make_shared<MissionTextExpr>(MissionTextExpr{" a ", "xor", {}, nullptr});
  // The typed leaf's word is bound untrimmed, so " a " becomes "% a %".
  r = normalizeMissionTextExpr(leaf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ArgTexts(compileMissionTextExpr(**r).args), (std::vector<std::string>{"% a %", "% a %"}));
  // This node has an empty word and an unknown op. compile and describe still accept it, giving
  // the always-false "(1 = 0)" and 未知条件.
  MissionTextExpr odd{"", "xor", {}, nullptr};
  EXPECT_EQ(compileMissionTextExpr(odd).sql, "(1 = 0)");
  EXPECT_EQ(describeMissionTextExpr(&odd), "未知条件");
}

}  // namespace
}  // namespace taskwren::mcpserver
