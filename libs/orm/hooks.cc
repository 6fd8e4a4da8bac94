// Hooks after writes made through record types: a copy-on-write list, so a
// write reads it without holding a lock while the hooks run; they run on
// the writing thread, and one that throws is logged and the write stands.
#include "libs/log/log.h"
#include "libs/orm/internal.h"

namespace taskwren::orm {
namespace detail {

std::shared_ptr<const std::vector<HookEntry>> DBState::Hooks() {
  std::lock_guard lk(hooks_mu);
  return hooks;
}

void RunHooks(const Session& s, HookOp op, const TableDef& t, const void* model, size_t count, bool list,
              int64_t rows) {
  DBState* db = SessionAccess::db(s);
  auto hooks = db->Hooks();
  if (hooks->empty()) return;
  HookEvent ev{op, t.name(), model, t.type(), count, list, rows};
  for (const HookEntry& h : *hooks) {
    if (h.op != op) continue;
    try {
      h.fn(ev);
    } catch (const std::exception& e) {
      log::Println("orm: hook", h.name, "failed:", e.what());
    } catch (...) {
      log::Println("orm: hook", h.name, "failed");
    }
  }
}

}  // namespace detail

void DB::AddHook(HookOp op, std::string name, Hook fn) const {
  if (!db_) return;
  std::lock_guard lk(db_->hooks_mu);
  auto next = std::make_shared<std::vector<detail::HookEntry>>(*db_->hooks);
  bool replaced = false;
  for (auto& h : *next) {
    if (h.op == op && h.name == name) {
      h.fn = fn;
      replaced = true;
    }
  }
  if (!replaced) next->push_back(detail::HookEntry{op, std::move(name), std::move(fn)});
  db_->hooks = std::move(next);
}

void DB::RemoveHook(HookOp op, std::string_view name) const {
  if (!db_) return;
  std::lock_guard lk(db_->hooks_mu);
  auto next = std::make_shared<std::vector<detail::HookEntry>>();
  for (const auto& h : *db_->hooks)
    if (!(h.op == op && h.name == name)) next->push_back(h);
  db_->hooks = std::move(next);
}

}  // namespace taskwren::orm
