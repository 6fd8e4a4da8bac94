#pragma once
// The connection agents' SQL runs on. It sees only the calling user's rows
// and can only read.
//
// Shape: an empty in-memory main schema; the database file attached
// read-only under a schema name that holds a byte no UTF-8 text contains,
// so no statement can name it; in the temp schema, one view per table that
// has a single owner, named like the table, with the same columns, holding
// the rows whose user_id is current_uid() (the caller's, set per call), the
// settings' API keys reading empty. Tables without a single owner (time
// keys, migration marks) have no view and cannot be read.
//
// An authorizer allows only SELECT, reads of those views, reads of the
// file's tables from inside the view named like them, functions other than
// extension loading, and recursive CTEs; writes, ATTACH, PRAGMA, schema
// tables and everything else are refused. The connection is also
// query-only, defensive, without extension loading or further attaches, and
// a progress handler interrupts a statement past its time budget.
//
// Connections are kept between calls by the table layer (orm/side.h) and
// belong to the handle they were opened from.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/orm/orm.h"
#include "libs/orm/side.h"

namespace taskwren::mcpserver {

struct ConfinedQuery {
  std::string_view uid;
  std::string_view sql;
  orm::Args args;
  size_t max_rows = 0;
  std::chrono::milliseconds budget{0};
  // Each row as it is read (none kept); its failure stops the statement.
  // Empty: the rows are passed over.
  std::function<Status(const orm::SideRow&)> on_row;
};

// Runs q.sql on a confined connection of db's file and gives its column
// names. Refusals and errors never name the hidden schema.
std::expected<std::vector<std::string>, orm::SideError> runConfinedSQL(const orm::Session& db, const ConfinedQuery& q);

}  // namespace taskwren::mcpserver
