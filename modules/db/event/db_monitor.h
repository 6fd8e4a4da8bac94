#pragma once
// The change monitor: hooks on a database handle that turn every create,
// update and delete made through record types into change events on an
// EventManager. Each change is emitted twice: under its type ("db:update")
// and under its type, ":" and the table ("db:update:missions"). While the
// manager has no callback the hooks stay attached but copy and emit
// nothing.
//
// The table layer runs hooks only after a statement succeeded, so a failed
// write never announces a change. Raw SQL runs no hooks. The hooks belong
// to the handle they were added to (and its copies and transactions). A
// monitor on the service's live handle follows its file: the handles that
// replace it (a restore's, a reopen's) get the hooks too, so events do not
// stop after the first backup or restore. Other handles opened later carry
// none.
//
// This is the database package's monitor; it lives beside the event
// manager it feeds.
#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "libs/orm/orm.h"
#include "modules/db/event/event_manager.h"

namespace taskwren::db {

// A change kind.
using ChangeType = std::string_view;
inline constexpr ChangeType ChangeTypeCreate = "db:create";
inline constexpr ChangeType ChangeTypeUpdate = "db:update";
inline constexpr ChangeType ChangeTypeDelete = "db:delete";

// The payload of both events of one change.
struct ChangeEvent {
  std::string Type;
  std::string TableName;
  // What the statement wrote: a record (Create, Save), a list (ListSave,
  // InsertOrIgnore), or the empty record naming the table of an update or
  // delete by condition. Held as std::shared_ptr<const T> or
  // std::shared_ptr<const std::vector<T>>, so copies of the event are cheap;
  // read it with As/AsList. Empty for a record type nobody tracked.
  std::any Model;

  template <class T>
  const T* As() const {
    auto p = std::any_cast<std::shared_ptr<const T>>(&Model);
    return p ? p->get() : nullptr;
  }
  template <class T>
  const std::vector<T>* AsList() const {
    auto p = std::any_cast<std::shared_ptr<const std::vector<T>>>(&Model);
    return p ? p->get() : nullptr;
  }
};

namespace detail {
using ModelCopier = std::any (*)(const orm::HookEvent&);
void TrackCopier(std::type_index type, ModelCopier copier);
template <class T>
std::any CopyModel(const orm::HookEvent& ev) {
  if (ev.is_list) {
    auto list = ev.AsList<T>();
    return std::shared_ptr<const std::vector<T>>(std::make_shared<const std::vector<T>>(list.begin(), list.end()));
  }
  const T* rec = ev.As<T>();
  if (rec == nullptr) return {};
  return std::shared_ptr<const T>(std::make_shared<const T>(*rec));
}
}  // namespace detail

// Lets change events carry copies of T. The shared records of
// modules/models are tracked from the start.
template <class T>
void TrackRecord() {
  detail::TrackCopier(typeid(T), &detail::CopyModel<T>);
}

class DBMonitor {
 public:
  DBMonitor(orm::DB db, std::shared_ptr<event::EventManager> eventManager);
  // Removes the hooks it added.
  ~DBMonitor();
  DBMonitor(const DBMonitor&) = delete;
  DBMonitor& operator=(const DBMonitor&) = delete;

  // Adds "db:change_monitor:create", "...:update" and "...:delete".
  void setupCallbacks();
  // Emits the change under its type and under type + ":" + table (nothing
  // while no callback is registered).
  void emitChangeEvent(ChangeType type, std::string_view table, std::any value) const;


 private:
  friend std::unique_ptr<DBMonitor> NewDBMonitor(orm::DB db, std::shared_ptr<event::EventManager> eventManager);
  void addHooks(const orm::DB& on) const;
  // Hooks the handle that replaced the monitored one.
  void followReplacement(const orm::DB& next);

  orm::DB db;
  std::shared_ptr<event::EventManager> eventManager;
  uint64_t watchId = 0;  // 0: not following replacements
  std::mutex latestMu;
  orm::DB latest;  // the last replacement hooked, if any
};

// A monitor with its hooks on the handle; none (with a warning logged) for
// an invalid handle or a missing manager.
std::unique_ptr<DBMonitor> NewDBMonitor(orm::DB db, std::shared_ptr<event::EventManager> eventManager);

}  // namespace taskwren::db
