#pragma once
// Table descriptors: declared once per record type, they map members to
// columns (name, declared SQL type, keys, defaults, indexes, row-time roles)
// and drive every generated statement, row read and schema migration.
//
//   const orm::Table<Mission>& Mission::OrmTable() {
//     static const orm::Table<Mission> t = orm::Table<Mission>("missions")
//         .Column(&Mission::MissionId, "mission_id", "text").PrimaryKey()
//         .Column(&Mission::MissionDeadlineAt, "mission_deadline_at", "integer").NotNull().Default("0")
//         .CreatedAt(&Mission::CreatedAt).UpdatedAt(&Mission::UpdatedAt)
//         .DeletedAt(&Mission::DeletedAt, /*index=*/false);
//     return t;
//   }
//
// Members are located by their byte offset in the record, so records must
// be default-constructible classes without virtual bases.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "libs/timeutil/time.h"

namespace taskwren::orm {

// Member types a column can map to.
enum class Kind : uint8_t {
  String,
  Bool,
  Int,
  Int64,
  Double,
  Time,
  OptString,
  OptBool,
  OptInt,
  OptInt64,
  OptDouble,
  OptTime,
};

template <class M>
constexpr Kind KindOf() {
  if constexpr (std::is_same_v<M, std::string>) return Kind::String;
  else if constexpr (std::is_same_v<M, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<M, int>) return Kind::Int;
  else if constexpr (std::is_same_v<M, int64_t>) return Kind::Int64;
  else if constexpr (std::is_same_v<M, double>) return Kind::Double;
  else if constexpr (std::is_same_v<M, timeutil::Time>) return Kind::Time;
  else if constexpr (std::is_same_v<M, std::optional<std::string>>) return Kind::OptString;
  else if constexpr (std::is_same_v<M, std::optional<bool>>) return Kind::OptBool;
  else if constexpr (std::is_same_v<M, std::optional<int>>) return Kind::OptInt;
  else if constexpr (std::is_same_v<M, std::optional<int64_t>>) return Kind::OptInt64;
  else if constexpr (std::is_same_v<M, std::optional<double>>) return Kind::OptDouble;
  else if constexpr (std::is_same_v<M, std::optional<timeutil::Time>>) return Kind::OptTime;
  else static_assert(sizeof(M) == 0, "unsupported column member type");
}

// Row-time columns the layer fills itself.
enum class Role : uint8_t { None, CreatedAt, UpdatedAt, DeletedAt };

struct ColumnDef {
  std::string name;
  std::string sql_type;  // declared type as written in CREATE TABLE
  Kind kind = Kind::String;
  size_t offset = 0;     // of the member in the record
  bool primary_key = false;
  bool auto_increment = false;
  bool not_null = false;
  std::optional<std::string> default_sql;  // SQL text after DEFAULT
  Role role = Role::None;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

// The type-erased descriptor; Table<T> builds it.
class TableDef {
 public:
  const std::string& name() const { return name_; }
  std::type_index type() const { return type_; }
  const std::vector<ColumnDef>& columns() const { return columns_; }
  const std::vector<IndexDef>& indexes() const { return indexes_; }
  const ColumnDef* FindColumn(std::string_view name) const;
  // Every column, qualified and quoted, in order: the default SELECT list
  // (written once, not per query).
  const std::string& SelectList() const { return select_list_; }

  // The conflict key: the auto-increment column when there is one (SQLite
  // allows only that key then), else every column marked PrimaryKey().
  std::vector<const ColumnDef*> KeyColumns() const;
  const ColumnDef* AutoIncrementColumn() const;
  const ColumnDef* RoleColumn(Role r) const;
  bool SoftDeleted() const { return RoleColumn(Role::DeletedAt) != nullptr; }

 protected:
  TableDef(std::string name, std::type_index type) : name_(std::move(name)), type_(type) {}
  void AddColumn(std::string name, std::string sql_type, Kind kind, size_t offset, Role role = Role::None);
  ColumnDef& Last();
  void AddIndex(std::string name, std::vector<std::string> columns, bool unique);

 private:
  std::string name_;
  std::type_index type_;
  std::vector<ColumnDef> columns_;
  std::vector<IndexDef> indexes_;
  std::string select_list_;
};

template <class T>
class Table : public TableDef {
 public:
  // An empty name makes a scan-only descriptor (rows of joins or raw SQL).
  explicit Table(std::string name) : TableDef(std::move(name), typeid(T)) {}

  template <class M>
  Table& Column(M T::*member, std::string name, std::string sql_type) {
    AddColumn(std::move(name), std::move(sql_type), KindOf<M>(), OffsetOf(member));
    return *this;
  }
  // Modifiers of the column declared last.
  Table& PrimaryKey() {  // part of the table-level PRIMARY KEY (...)
    Last().primary_key = true;
    return *this;
  }
  Table& AutoIncrement() {  // "integer PRIMARY KEY AUTOINCREMENT"
    Last().primary_key = true;
    Last().auto_increment = true;
    return *this;
  }
  Table& NotNull() {
    Last().not_null = true;
    return *this;
  }
  Table& Default(std::string sql) {
    Last().default_sql = std::move(sql);
    return *this;
  }
  Table& Index(std::string name, std::vector<std::string> columns) {
    AddIndex(std::move(name), std::move(columns), false);
    return *this;
  }
  Table& UniqueIndex(std::string name, std::vector<std::string> columns) {
    AddIndex(std::move(name), std::move(columns), true);
    return *this;
  }

  // Row times: created_at / updated_at (datetime), stamped on writes, and
  // deleted_at (nullable datetime) which makes the table soft-deleted.
  Table& CreatedAt(timeutil::Time T::*m, std::string name = "created_at") {
    AddColumn(std::move(name), "datetime", Kind::Time, OffsetOf(m), Role::CreatedAt);
    return *this;
  }
  Table& UpdatedAt(timeutil::Time T::*m, std::string name = "updated_at") {
    AddColumn(std::move(name), "datetime", Kind::Time, OffsetOf(m), Role::UpdatedAt);
    return *this;
  }
  Table& DeletedAt(std::optional<timeutil::Time> T::*m, bool index, std::string name = "deleted_at") {
    AddColumn(name, "datetime", Kind::OptTime, OffsetOf(m), Role::DeletedAt);
    if (index) AddIndex("idx_" + this->name() + "_" + name, {name}, false);
    return *this;
  }
  // The standard model block: id (integer primary key, auto-increment),
  // created_at, updated_at, deleted_at with index idx_<table>_deleted_at.
  template <class I>
  Table& StandardModel(I T::*id, timeutil::Time T::*created, timeutil::Time T::*updated,
                       std::optional<timeutil::Time> T::*deleted) {
    static_assert(std::is_same_v<I, int64_t> || std::is_same_v<I, int>, "id must be an integer");
    Column(id, "id", "integer").AutoIncrement();
    CreatedAt(created);
    UpdatedAt(updated);
    return DeletedAt(deleted, true);
  }

 private:
  template <class M>
  static size_t OffsetOf(M T::*member) {
    static const T probe{};
    return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                               reinterpret_cast<const char*>(&probe));
  }
};

// Records name their descriptor with a static OrmTable().
template <class T>
concept Mapped = requires {
  { T::OrmTable() } -> std::convertible_to<const Table<T>&>;
};

}  // namespace taskwren::orm
