/*
 * Lookups over a descriptor's column list, plus the builder steps Table<T> calls to fill it.
 * AddColumn also grows the cached SELECT list. Modifiers reach the newest column through Last, so
 * they must follow the Column call they modify.
 */
#include "libs/orm/table.h"

#include <stdexcept>

#include "libs/orm/internal.h"

namespace taskwren::orm {

// A linear search that returns the first column with that name, or null if none has it.
const ColumnDef* TableDef::FindColumn(std::string_view name) const {
  for (const auto& c : columns_)
    if (c.name == name) return &c;
  return nullptr;
}

// For example, an auto-increment id plus another column marked PrimaryKey gives only id.
std::vector<const ColumnDef*> TableDef::KeyColumns() const {
  std::vector<const ColumnDef*> out;
  if (const ColumnDef* a = AutoIncrementColumn()) {
    out.push_back(a);
    return out;
  }
  for (const auto& c : columns_)
    if (c.primary_key) out.push_back(&c);
  return out;
}

const ColumnDef* TableDef::AutoIncrementColumn() const {
  for (const auto& c : columns_)
    if (c.auto_increment) return &c;
  return nullptr;
}

const ColumnDef* TableDef::RoleColumn(Role r) const {
  for (const auto& c : columns_)
    if (c.role == r) return &c;
  return nullptr;
}

void TableDef::AddColumn(std::string name, std::string sql_type, Kind kind, size_t offset, Role role) {
  ColumnDef c;
  c.name = std::move(name);
  c.sql_type = std::move(sql_type);
  c.kind = kind;
  c.offset = offset;
  c.role = role;
  // A comma goes before every column but the first, so two columns give their two qualified names
  // joined by a single comma.
  if (!columns_.empty()) select_list_.push_back(',');
  detail::AppendQualified(select_list_, name_, c.name);
  columns_.push_back(std::move(c));
}

ColumnDef& TableDef::Last() {
  // A declaration mistake, found the first time the descriptor is built.
  if (columns_.empty()) throw std::logic_error("orm: column modifier before any column in table " + name_);
  return columns_.back();
}

// Indexes are only recorded here; the named columns are not checked against columns_.
void TableDef::AddIndex(std::string name, std::vector<std::string> columns, bool unique) {
  indexes_.push_back(IndexDef{std::move(name), std::move(columns), unique});
}

}  // namespace taskwren::orm
