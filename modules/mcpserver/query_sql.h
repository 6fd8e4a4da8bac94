#pragma once
// query_sql: one read-only statement written by an agent, run over the
// caller's rows only.
//
// The textual guard only steers agents; the confinement is the connection
// the statement runs on (confined_sql.h): it sees, under the tables' own
// names, views holding only the caller's rows, and can do nothing but read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/json.h"
#include "libs/mcp/mcp.h"

namespace taskwren::mcpserver {

class actionManager;

struct SQLQueryArgs {
  std::string SQL;
  int64_t MaxRows = 0;

  void BindJSON(json::FieldBinder& b) {
    b.Field("sql", SQL);
    b.Field("max_rows", MaxRows);
  }
};

// Each row is written as an object keyed by column name in name order, a
// name that occurs twice taking the later column's value.
struct SQLQueryResult {
  std::vector<std::string> Columns;
  // The rows' JSON array, written once while the rows were read and
  // carried into the answer as is.
  std::string Rows;
  int64_t Returned = 0;
  std::string Query;

  void WriteJSON(json::Writer& w) const;
};

// Reading stops here whatever the statement says (the tool's description
// announces it as the maximum).
inline constexpr int64_t kSQLMaxRows = 500;
inline constexpr int64_t kSQLDefaultRows = 200;
// How long one statement may run before it is interrupted.
inline constexpr std::chrono::milliseconds kSQLTimeBudget{3000};
// Most bytes the rows' JSON of one answer may take, escapes included;
// reading stops as soon as it would take more, and the call fails.
inline constexpr size_t kSQLMaxRowsJSON = size_t{8} << 20;

// Steps 1 to 8 of the guard: the statement as it will run, or the refusal.
Result<std::string> guardTaskSQL(std::string_view sql, int64_t max_rows);
// The done-state rule: a statement naming a task table must name item_type.
Status validateTaskSQLStatusHandling(std::string_view sql);

// The copies an answer's rows are held in at most at once on their way out
// (the rows, the result's JSON and its parsed value, the reply that carries
// that JSON both as text and as structured content).
inline constexpr size_t kSQLAnswerCopies = 4;

// Runs one read-only statement of the agent's, confined to the user's rows.
// With `answer`, the rows are charged to it (times kSQLAnswerCopies) as they
// are read: a small answer as it grows, a larger one with all that an
// answer may take reserved at once (so that many at once do not each take
// a part of the budget and all fail), the unused part given back when the
// rows are done. The call fails at once when the shared budget has no room.
Result<SQLQueryResult> querySQL(const actionManager& am, std::string_view uid, const SQLQueryArgs& args,
                                mcp::AnswerCharge* answer = nullptr);

}  // namespace taskwren::mcpserver
