#pragma once
// The text-condition language of the mission query: leaves that require a
// word in a mission's title or content, combined with and, or and not.
// Conditions compile to one parenthesised SQL fragment whose words travel
// as bound LIKE arguments, never inside the SQL text.
#include <boost/json/fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/orm/value.h"

namespace taskwren::mcpserver {

struct MissionTextExpr;
using MissionTextExprRef = std::shared_ptr<MissionTextExpr>;

struct MissionTextExpr {
  std::string Contains;  // a leaf when not empty, whatever else is set
  std::string Op;        // "and", "or", "not"
  std::vector<MissionTextExprRef> Items;
  MissionTextExprRef Item;
};

inline constexpr int kMaxTextExprDepth = 6;
inline constexpr int kMaxTextExprNodes = 40;
inline constexpr size_t kMaxTextExprWordChars = 100;

// A value of {"v": ...}: absent (null pointer) or JSON null is no condition;
// otherwise parsed and validated, failures as "text_expr 无效: %w".
Result<MissionTextExprRef> normalizeMissionTextExpr(const boost::json::value* value);
// The same for a typed node (an empty reference: no condition).
Result<MissionTextExprRef> normalizeMissionTextExpr(const MissionTextExprRef& node);

// A generic JSON value to a tree; no limits are checked here.
Result<MissionTextExprRef> parseMissionTextExpr(const boost::json::value& value);
// Depth-first in pre-order; the first failure ends the walk.
Status validateMissionTextExpr(const MissionTextExpr* root);

struct CompiledTextExpr {
  std::string sql;
  orm::Args args;
};
// For a validated tree.
CompiledTextExpr compileMissionTextExpr(const MissionTextExpr& node);
std::string describeMissionTextExpr(const MissionTextExpr* node);

}  // namespace taskwren::mcpserver
