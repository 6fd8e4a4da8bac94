/*
 * Parses, validates, compiles to SQL and describes the mission text-condition tree.
 * parseMissionTextExpr builds a tree from JSON and checks only node shapes; Walk then enforces
 * depth, node count and word length. The normalisers chain the two steps and wrap failures with
 * one prefix. compileMissionTextExpr appends SQL for a validated tree, emitting two LIKE arguments
 * per leaf in the order their placeholders appear. describeMissionTextExpr renders the same tree
 * as readable text.
 */
#include "modules/mcpserver/text_expr.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "libs/text/utf8.h"
#include "libs/text/case.h"
#include "modules/mcpserver/args.h"

namespace taskwren::mcpserver {

namespace {

Error wrapInvalid(const Error& cause) { return Error::WrapText("text_expr 无效: " + cause.message(), cause); }

struct Walk {
  // count is shared across the whole walk, so the node limit applies to the whole tree, not to
  // each branch.
  int count = 0;
  Status visit(const MissionTextExpr* node, int depth) {
    if (node == nullptr) return Fail("节点不能为空");
    // The root is depth 1, so a node on the seventh nested level fails here.
    if (depth > kMaxTextExprDepth) return Fail(fmt::format("表达式嵌套层级不能超过 {} 层", kMaxTextExprDepth));
    // Counting happens before the type checks, so the 41st node visited fails even when it is a
    // leaf.
    if (++count > kMaxTextExprNodes) return Fail(fmt::format("表达式节点数不能超过 {} 个", kMaxTextExprNodes));
    if (!node->Contains.empty()) {
      // The limit is on text::CharCount of the word, not on its byte size.
      if (text::CharCount(node->Contains) > kMaxTextExprWordChars) {
        return Fail(fmt::format("contains 长度不能超过 {} 个字符", kMaxTextExprWordChars));
      }
      return {};
    }
    if (node->Op == "and" || node->Op == "or") {
      // An and/or node with fewer than two items is rejected here, even though the parser accepts
      // an empty items array.
      if (node->Items.size() < 2) return Fail(fmt::format("{} 节点至少需要 2 个 items", node->Op));
      for (const auto& child : node->Items) {
        if (Status st = visit(child.get(), depth + 1); !st) return st;
      }
      return {};
    }
    if (node->Op == "not") {
      if (node->Item == nullptr) return Fail("not 节点必须提供 item");
      return visit(node->Item.get(), depth + 1);
    }
    // Reached by a node with empty Contains and an Op other than and, or and not, including a
    // default-constructed node.
    return Fail("不支持的节点");
  }
};

void compileInto(const MissionTextExpr& node, CompiledTextExpr& out) {
  if (!node.Contains.empty()) {
    // Each leaf matches the word in either the title or the content, so the pattern is bound
    // twice, once per placeholder; contains "milk" binds "%milk%" twice.
    out.sql += "(missions.mission_title LIKE ? OR missions.mission_content LIKE ?)";
    const std::string pattern = "%" + node.Contains + "%";
    out.args.emplace_back(pattern);
    out.args.emplace_back(pattern);
    return;
  }
  // The empty-items check and the null-child branch cover trees that were not validated, putting
  // the always-false (1 = 0) in their place.
  if ((node.Op == "and" || node.Op == "or") && !node.Items.empty()) {
    const std::string_view glue = node.Op == "and" ? " AND " : " OR ";
    out.sql += '(';
    bool first = true;
    for (const auto& child : node.Items) {
      if (!first) out.sql += glue;
      first = false;
      if (child) {
        compileInto(*child, out);
      } else {
        out.sql += "(1 = 0)";
      }
    }
    out.sql += ')';
    return;
  }
  if (node.Op == "not" && node.Item != nullptr) {
    out.sql += "(NOT ";
    compileInto(*node.Item, out);
    out.sql += ')';
    return;
  }
  // Any other node compiles to a condition that matches nothing.
  out.sql += "(1 = 0)";
}

}  // namespace

Result<MissionTextExprRef> parseMissionTextExpr(const boost::json::value& value) {
  const boost::json::object* obj = value.if_object();
  if (obj == nullptr) return Fail("必须是对象");
  const std::string word = normalizeOptionalString(obj->if_contains("contains"));
  // op is compared in lowercase, so "AND" is accepted, while contains keeps its case.
  const std::string op = text::AsciiLower(normalizeOptionalString(obj->if_contains("op")));
  const bool has_items = obj->contains("items");
  const bool has_item = obj->contains("item");
  auto node = std::make_shared<MissionTextExpr>();
  if (!word.empty()) {
    // A leaf may carry no other member, and the presence of items or item counts even when its
    // value is null.
    if (!op.empty() || has_items || has_item) return Fail("contains 节点不能同时包含 op/items/item");
    node->Contains = word;
    return node;
  }
  if (op == "and" || op == "or") {
    const boost::json::value* items = obj->if_contains("items");
    if (items == nullptr || !items->is_array()) return Fail(fmt::format("{} 节点必须提供 items 数组", op));
    node->Op = op;
    for (const auto& e : items->get_array()) {
      auto child = parseMissionTextExpr(e);
      // The first failing child ends the whole parse, and its error is returned unchanged.
      if (!child) return child;
      node->Items.push_back(std::move(*child));
    }
    return node;
  }
  if (op == "not") {
    if (!has_item) return Fail("not 节点必须提供 item");
    // has_item has already confirmed the key, so at finds it.
    auto child = parseMissionTextExpr(obj->at("item"));
    if (!child) return child;
    node->Op = op;
    node->Item = std::move(*child);
    return node;
  }
  if (!op.empty()) return Fail("不支持的 op: " + op);
  return Fail("节点必须包含 contains 或 op");
}

Status validateMissionTextExpr(const MissionTextExpr* root) {
  Walk walk;
  return walk.visit(root, 1);
}

Result<MissionTextExprRef> normalizeMissionTextExpr(const boost::json::value* value) {
  // An absent or null value yields an empty reference, meaning no condition rather than an error.
  if (value == nullptr || value->is_null()) return MissionTextExprRef{};
  auto node = parseMissionTextExpr(*value);
  if (!node) return Fail(wrapInvalid(node.error()));
  // Parse errors are wrapped here and validation errors by the overload, so each failure is
  // wrapped once.
  return normalizeMissionTextExpr(*node);
}

Result<MissionTextExprRef> normalizeMissionTextExpr(const MissionTextExprRef& node) {
  if (node == nullptr) return MissionTextExprRef{};
  if (Status st = validateMissionTextExpr(node.get()); !st) return Fail(wrapInvalid(st.error()));
  return node;
}

CompiledTextExpr compileMissionTextExpr(const MissionTextExpr& node) {
  CompiledTextExpr out;
  compileInto(node, out);
  return out;
}

std::string describeMissionTextExpr(const MissionTextExpr* node) {
  if (node == nullptr) return {};
  if (!node->Contains.empty()) return "包含 " + node->Contains;
  if (node->Op == "not") {
    // A not over a leaf reads as one phrase, while any other not node wraps the inner description.
    if (node->Item != nullptr && !node->Item->Contains.empty()) return "不包含 " + node->Item->Contains;
    return "不满足(" + describeMissionTextExpr(node->Item.get()) + ")";
  }
  if (node->Op == "and" || node->Op == "or") {
    const std::string_view glue = node->Op == "and" ? " 且 " : " 或 ";
    std::string out;
    bool first = true;
    for (const auto& child : node->Items) {
      if (!first) out += glue;
      first = false;
      out += describeMissionTextExpr(child.get());
    }
    return out;
  }
  return "未知条件";
}

}  // namespace taskwren::mcpserver
