/*
 * Connects database write hooks to an event manager: each handle gets three named hooks (create,
 * update, delete) that copy the written record through a copier table keyed by record type and
 * emit the change twice. The copier table is built on first use and guarded by a shared mutex:
 * lookups take a shared lock, TrackCopier an exclusive one. NewDBMonitor hooks the given handle
 * and, for the live database file, also hooks each handle that replaces it. The last replacement
 * is kept in latest so the destructor can unhook it too.
 */
#include "modules/db/event/db_monitor.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "libs/log/log.h"
#include "modules/db/db.h"
#include "modules/models/models.h"

namespace taskwren::db {
namespace {

// Adding and removing use the same names, so RemoveHook finds exactly the hooks added here.
constexpr const char* kHookCreate = "db:change_monitor:create";
constexpr const char* kHookUpdate = "db:change_monitor:update";
constexpr const char* kHookDelete = "db:change_monitor:delete";

struct Copiers {
  std::shared_mutex mu;
  std::unordered_map<std::type_index, detail::ModelCopier> byType;
};

Copiers& Registry() {
  static Copiers* r = [] {
    auto* c = new Copiers;
    // The pointer argument only lets the lambda deduce T and is never dereferenced.
    auto add = [c]<class T>(T*) { c->byType[typeid(T)] = &detail::CopyModel<T>; };
    add(static_cast<models::Mission*>(nullptr));
    add(static_cast<models::OrderItem*>(nullptr));
    add(static_cast<models::OrderInfoEntity*>(nullptr));
    add(static_cast<models::DebugSync*>(nullptr));
    add(static_cast<models::UserInfo*>(nullptr));
    add(static_cast<models::ProfileInfo*>(nullptr));
    add(static_cast<models::CollapseInfo*>(nullptr));
    add(static_cast<models::MissionReminderAttempt*>(nullptr));
    add(static_cast<models::DataMigration*>(nullptr));
    add(static_cast<models::Config*>(nullptr));
    return c;
  }();
  return *r;
}

std::any CopyOf(const orm::HookEvent& ev) {
  Copiers& r = Registry();
  std::shared_lock lk(r.mu);
  auto it = r.byType.find(ev.type);
  // An untracked type still produces both events, just with an empty Model.
  return it == r.byType.end() ? std::any() : it->second(ev);
}

void Emit(event::EventManager& em, ChangeType type, std::string_view table, std::any value) {
  // Checked here as well so direct emitChangeEvent calls also build nothing when nobody listens.
  if (!em.HasCallbacks()) return;
  ChangeEvent change{std::string(type), std::string(table), std::move(value)};
  // Built before change is moved: "db:update" and "missions" give "db:update:missions". The first
  // Emit copies change, so the second can take it by move.
  std::string qualified = change.Type + ":" + change.TableName;
  em.Emit(change.Type, change);
  em.Emit(std::move(qualified), std::move(change));
}

orm::Hook MakeHook(std::shared_ptr<event::EventManager> em, ChangeType type) {
  return [em = std::move(em), type](const orm::HookEvent& ev) {
    // No record schema (raw SQL) or nothing written: nothing to tell.
    if (ev.table.empty() || ev.model == nullptr || (ev.is_list && ev.count == 0)) return;
    // Nobody listening: no copy, no events. A callback added later hears
    // the writes from then on.
    if (!em->HasCallbacks()) return;
    Emit(*em, type, ev.table, CopyOf(ev));
  };
}

}  // namespace

namespace detail {
void TrackCopier(std::type_index type, ModelCopier copier) {
  Copiers& r = Registry();
  std::unique_lock lk(r.mu);
  r.byType[type] = copier;
}
}  // namespace detail

DBMonitor::DBMonitor(orm::DB db, std::shared_ptr<event::EventManager> eventManager)
    : db(std::move(db)), eventManager(std::move(eventManager)) {}

DBMonitor::~DBMonitor() {
  // First: afterwards no replacement is hooked any more.
  if (watchId != 0) UnwatchHandles(watchId);
  auto remove = [](const orm::DB& on) {
    on.RemoveHook(orm::HookOp::Create, kHookCreate);
    on.RemoveHook(orm::HookOp::Update, kHookUpdate);
    on.RemoveHook(orm::HookOp::Delete, kHookDelete);
  };
  remove(db);
  // followReplacement writes latest from the watch callback, so it is read under the same lock.
  std::lock_guard lock(latestMu);
  if (latest.valid()) remove(latest);
}

void DBMonitor::addHooks(const orm::DB& on) const {
  on.AddHook(orm::HookOp::Create, kHookCreate, MakeHook(eventManager, ChangeTypeCreate));
  on.AddHook(orm::HookOp::Update, kHookUpdate, MakeHook(eventManager, ChangeTypeUpdate));
  on.AddHook(orm::HookOp::Delete, kHookDelete, MakeHook(eventManager, ChangeTypeDelete));
}

void DBMonitor::followReplacement(const orm::DB& next) {
  // The new handle is hooked before it is recorded, so latest only ever names a hooked handle.
  addHooks(next);
  std::lock_guard lock(latestMu);
  latest = next;
}

void DBMonitor::setupCallbacks() { addHooks(db); }

void DBMonitor::emitChangeEvent(ChangeType type, std::string_view table, std::any value) const {
  Emit(*eventManager, type, table, std::move(value));
}

std::unique_ptr<DBMonitor> NewDBMonitor(orm::DB db, std::shared_ptr<event::EventManager> eventManager) {
  if (!db.valid()) {
    log::Println("警告: 传入的数据库实例为 nil");
    return nullptr;
  }
  if (!eventManager) {
    log::Println("警告: 传入的事件管理器为 nil");
    return nullptr;
  }
  // Only a handle with a non-empty path equal to DBPath() follows replacements; an empty path
  // never counts as live.
  const bool live = !db.path().empty() && db.path() == DBPath();
  auto monitor = std::make_unique<DBMonitor>(std::move(db), std::move(eventManager));
  monitor->setupCallbacks();
  if (live) {
    DBMonitor* m = monitor.get();
    // The raw pointer stays valid because the destructor unwatches before the monitor is freed.
    monitor->watchId = WatchHandles([m](const orm::DB& next) { m->followReplacement(next); });
  }
  log::Println("数据库变化监控器已创建并注册回调");
  return monitor;
}

}  // namespace taskwren::db
