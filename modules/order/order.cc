/*
 * Merges a user's item tree sent by a client into the stored rows, and serves rows changed since a
 * given time. PlanMerge reads the stored rows on one lease and applies the client's edits only
 * when its ModifyAt is newer than the newest stored update time. It appends items with unknown
 * ids, renumbers and walks the tree, copies parent status down the walk and keeps only the items
 * that differ from a snapshot of the stored rows. The result is a deferred write that MergeOwned
 * runs in a transaction on a second lease.
 */
#include "modules/order/order.h"

#include <absl/time/time.h>
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "libs/log/log.h"
#include "libs/orm/orm.h"
#include "modules/db/db.h"
#include "modules/order/sync_json.h"

namespace taskwren::order {

using models::OrderItem;

// GenOrder without the copies: the renumbered items of `items` in walk order.
std::vector<OrderItem*> OrderWalk(std::vector<OrderItem>& items);
// inheritedState along a walk.
void InheritAlong(const std::vector<OrderItem*>& ordered);

// ComputeItemsDiff along a walk: the changed items themselves.
template <class Ref>
std::vector<Ref> ChangedAlong(const std::vector<OrderItem>& old_items, const std::vector<Ref>& walk) {
  // The keys view ids inside old_items, which outlives this call. With duplicate ids, try_emplace
  // keeps the first one.
  std::unordered_map<std::string_view, const OrderItem*> old_by_id;
  old_by_id.reserve(old_items.size());
  for (const OrderItem& it : old_items) old_by_id.try_emplace(it.Id, &it);
  std::vector<Ref> out;
  for (Ref it : walk) {
    auto found = old_by_id.find(it->Id);
    // Items new to the old list, or differing in Num, Parent, Deleted or ItemType, are returned in
    // walk order.
    if (found == old_by_id.end() || !CompareOrderItems(*found->second, *it)) out.push_back(it);
  }
  return out;
}

namespace {

// Ids per IN list of the update-time refresh.
constexpr size_t kIdChunk = 1000;

// RFC 3339 with whole seconds and the time's own offset ("Z" for UTC).
std::string FormatRFC3339(const timeutil::Time& t) {
  // Adding the offset before converting in UTC gives the local wall-clock fields.
  absl::CivilSecond c = absl::ToCivilSecond(t.instant + absl::Seconds(t.offset_seconds), absl::UTCTimeZone());
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year(), c.month(), c.day(), c.hour(),
                                c.minute(), c.second());
  if (t.offset_seconds == 0) return out + "Z";
  // For example, an offset of 28800 gives 480 minutes and "+08:00", while -19800 gives 330 minutes
  // and "-05:30".
  int minutes = std::abs(t.offset_seconds) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", t.offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// One manager serves a single user: every query and update is filtered by uid_.
class orderManager final : public Manager {
 public:
  orderManager(std::string uid, ManagerOptions options)
      : uid_(std::move(uid)), database_(std::move(options.database)), now_(std::move(options.now)) {}

  std::vector<OrderItem> ComputeItemsDiff(const std::vector<OrderItem>& old_items,
                                          const std::vector<OrderItem>& new_items) const override {
    return order::ComputeItemsDiff(old_items, new_items);
  }
  // GenOrder renumbers Num inside the caller's items as well as returning the ordered copies.
  std::vector<OrderItem> GenOrder(std::vector<OrderItem>& items) const override { return order::GenOrder(items); }
  using Manager::Merge;
  using Manager::MergeOwned;
  using Manager::PlanMerge;
  Status Merge(const models::OrderInfo& incoming) override {
    // The copy lets the move-based merge consume the items without touching the caller's value.
    models::OrderInfo copy = incoming;
    return MergeOwned(std::move(copy));
  }
  Status MergeOwned(models::OrderInfo&& incoming) override;
  Result<db::PlannedWrite> PlanMerge(models::OrderInfo&& incoming) override;
  Result<std::vector<OrderItem>> SyncBack(const timeutil::Time& since) override;
  // The rows are streamed straight from the database through WriteSyncBackRows, instead of being
  // loaded into a vector as the base version does.
  Status SyncBackJSON(const timeutil::Time& since, json::Writer& w, timeutil::Time& newest) override {
    auto lease = database_();
    if (!lease) return Fail(lease.error());
    return WriteSyncBackRows(lease->get(), uid_, since, w, newest);
  }

 private:
  Result<timeutil::Time> lastModifiedAt(const orm::Session& db) const;
  Result<std::vector<OrderItem>> all(const orm::Session& db) const;
  Status refreshUpdateAts(const orm::Session& db, const std::vector<std::string>& ids) const;

  std::string uid_;
  db::DatabaseFn database_;
  timeutil::Clock now_;
};

Result<timeutil::Time> orderManager::lastModifiedAt(const orm::Session& db) const {
  auto newest = db.Model<OrderItem>().Where("user_id = ?", uid_).Order("instant_key(updated_at) DESC").First();
  if (!newest) {
    // A user with no rows gets the default Time, so any later client ModifyAt wins the comparison
    // in PlanMerge.
    if (orm::IsNotFound(newest.error())) return timeutil::Time{};
    log::Println("ERROR order last modified at ", newest.error());
    return std::unexpected(newest.error());
  }
  return newest->UpdatedAt;
}

Result<std::vector<OrderItem>> orderManager::all(const orm::Session& db) const {
  return db.Model<OrderItem>().Where("user_id = ?", uid_).Find();
}

Status orderManager::refreshUpdateAts(const orm::Session& db, const std::vector<std::string>& ids) const {
  if (ids.empty()) return {};
  // For example, 2500 ids give three updates of 1000, 1000 and 500 ids. now_ is called per chunk,
  // so the chunks can get different stamps.
  for (size_t first = 0; first < ids.size(); first += kIdChunk) {
    const size_t last = std::min(ids.size(), first + kIdChunk);
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(first),
                                   ids.begin() + static_cast<std::ptrdiff_t>(last));
    // "+": by key, not by a scan of the user's rows per chunk.
    auto n = db.Model<OrderItem>().Where("id in ? and +user_id = ?", chunk, uid_).Update("updated_at", now_());
    if (!n) return Fail(n.error());
  }
  return {};
}

Status orderManager::MergeOwned(models::OrderInfo&& incoming) {
  auto write = PlanMerge(std::move(incoming));
  if (!write) return std::unexpected(write.error());
  // An empty planned write means nothing changed, so no second lease or transaction is taken.
  if (!*write) return {};
  auto lease = database_();
  if (!lease) return Fail(lease.error());
  // The lease used for planning was released when PlanMerge returned. The write runs on this new
  // lease.
  return lease->get().Transaction([&](orm::Tx& tx) { return (*write)(tx); }, orm::TxMode::Shared);
}

Result<db::PlannedWrite> orderManager::PlanMerge(models::OrderInfo&& incoming) {
  // One lease for the reads; the mission task on the other thread takes
  // its own and neither waits for the other while holding one.
  auto lease = database_();
  if (!lease) return Fail(lease.error());
  const orm::DB& db = lease->get();

  auto last = lastModifiedAt(db);
  if (!last) return Fail(last.error());
  auto stored = all(db);
  if (!stored) {
    log::Println("Error get all", stored.error());
    return Fail(stored.error());
  }
  // The snapshot is taken before stored is moved into the working set. It copies only the fields
  // that ChangedAlong compares.
  const std::vector<OrderItem> baseline = cloneOrderItems(*stored);
  WorkingSet w(std::move(*stored));

  // The plan's own: the write refers into it.
  struct Plan {
    std::vector<OrderItem> working;
    std::vector<OrderItem*> changed;
    std::vector<std::string> refresh;  // items whose update time is stamped
  };
  // The Plan lives on the heap and is owned by the returned write. The pointers in changed aim
  // into working, so they stay valid for as long as the write exists.
  auto plan = std::make_unique<Plan>();
  // The comparison is strict: equal times count as the server being current.
  if (incoming.ModifyAt > *last) {
    updateExistingItems(incoming.OrderList, w);
  } else {
    // The client's tree is older than the server's: its edits to existing
    // items are dropped, and every item it sent is stamped so this sync's
    // answer carries the server's version back.
    log::Print(
        fmt::format("服务器数据更新 (服务器: {}, 客户端: {})", FormatRFC3339(*last), FormatRFC3339(incoming.ModifyAt)));
    // Each id is stamped once even if the client sent it several times.
    std::unordered_set<std::string_view> seen;
    for (const OrderItem& it : incoming.OrderList)
      if (seen.insert(it.Id).second) plan->refresh.push_back(it.Id);
  }

  // The new items (filterNeos) join the stored ones, moved out of the
  // client's list, which is then released.
  std::vector<OrderItem>& working = plan->working;
  working = std::move(w.items);
  size_t neos = 0;
  // The count lets the reserve below make room for all new items at once. An id the client sent
  // twice is appended twice, and the walk places only one of them.
  for (const OrderItem& it : incoming.OrderList) neos += w.Has(it.Id) ? 0 : 1;
  working.reserve(working.size() + neos);
  for (OrderItem& it : incoming.OrderList)
    if (!w.Has(it.Id)) working.push_back(std::move(it));
  // The swap releases the moved-from client items' storage now, rather than when incoming dies.
  std::vector<OrderItem>().swap(incoming.OrderList);
  // Stored items already carry the user; client items now do too.
  for (OrderItem& it : working) it.UserId = uid_;

  // Items whose parent chain never reaches the top level are not in the walk, so ChangedAlong
  // never selects them.
  const std::vector<OrderItem*> ordered = OrderWalk(working);
  InheritAlong(ordered);
  plan->changed = ChangedAlong(baseline, ordered);
  // With nothing changed and nothing to stamp, the empty write tells MergeOwned there is no work.
  if (plan->changed.empty() && plan->refresh.empty()) return db::PlannedWrite{};

  // Written where they lie in the working list, without a copy.
  return db::PlannedWrite([this, plan = std::move(plan)](const orm::Session& tx) -> Status {
    // The stamps are written before the saves, and a failed stamp skips the saves.
    if (auto st = refreshUpdateAts(tx, plan->refresh); !st) return st;
    if (plan->changed.empty()) return {};
    // Rows are saved in chunks of kWriteChunkRows, with user_id passed as the guard column.
    const orm::ListSaveOptions opts{.chunk_rows = kWriteChunkRows, .guard_column = "user_id"};
    auto n = tx.ListSave(plan->changed, opts);
    if (!n) return Fail(n.error());
    return {};
  });
}

Result<std::vector<OrderItem>> orderManager::SyncBack(const timeutil::Time& since) {
  auto lease = database_();
  if (!lease) return Fail(lease.error());
  // Only rows updated strictly after since are returned, so rows stamped at exactly since are not
  // sent again.
  return lease->get().Model<OrderItem>().Where("instant_key(updated_at) > instant_key(?) and user_id = ?", since, uid_).Find();
}

}  // namespace

namespace {
// Empty slots are dropped; present items are moved out in order, and the input's storage is freed.
models::OrderInfo PresentItems(std::vector<std::optional<OrderItem>>&& order, const timeutil::Time& modify_at) {
  models::OrderInfo info;
  info.ModifyAt = modify_at;
  info.OrderList.reserve(
      static_cast<size_t>(std::ranges::count_if(order, [](const auto& it) { return it.has_value(); })));
  for (auto& it : order)
    if (it) info.OrderList.push_back(std::move(*it));
  std::vector<std::optional<OrderItem>>().swap(order);
  return info;
}
}  // namespace

Status Manager::MergeOwned(std::vector<std::optional<OrderItem>>&& order, const timeutil::Time& modify_at) {
  return MergeOwned(PresentItems(std::move(order), modify_at));
}

Result<db::PlannedWrite> Manager::PlanMerge(std::vector<std::optional<OrderItem>>&& order,
                                            const timeutil::Time& modify_at) {
  return PlanMerge(PresentItems(std::move(order), modify_at));
}

// The const overload copies the present items and goes through the virtual Merge.
Status Manager::Merge(const std::vector<std::optional<OrderItem>>& order, const timeutil::Time& modify_at) {
  models::OrderInfo info;
  info.ModifyAt = modify_at;
  info.OrderList.reserve(order.size());
  for (const auto& it : order)
    if (it) info.OrderList.push_back(*it);
  return Merge(info);
}

Status Manager::SyncBackJSON(const timeutil::Time& since, json::Writer& w, timeutil::Time& newest) {
  // With no rows, newest stays the default Time.
  newest = timeutil::Time{};
  auto rows = SyncBack(since);
  if (!rows) return Fail(rows.error());
  for (const OrderItem& it : *rows) {
    if (newest < it.UpdatedAt) newest = it.UpdatedAt;
    w.Value(it);
  }
  return {};
}

std::unique_ptr<Manager> NewManager(std::string uid, ManagerOptions options) {
  return std::make_unique<orderManager>(std::move(uid), std::move(options));
}

bool CompareOrderItems(const OrderItem& a, const OrderItem& b) {
  // Equality covers only these four fields; times, UserId and any other fields are ignored.
  return a.Num == b.Num && a.Parent == b.Parent && a.Deleted == b.Deleted && a.ItemType == b.ItemType;
}

std::vector<OrderItem> ComputeItemsDiff(const std::vector<OrderItem>& old_items,
                                        const std::vector<OrderItem>& new_items) {
  // Pointers let the new items share the walk-based diff without copying. The result keeps
  // new_items' order.
  std::vector<const OrderItem*> refs;
  refs.reserve(new_items.size());
  for (const OrderItem& it : new_items) refs.push_back(&it);
  std::vector<OrderItem> out;
  for (const OrderItem* it : ChangedAlong(old_items, refs)) out.push_back(*it);
  return out;
}

std::vector<OrderItem*> buildOrderedList(const std::vector<OrderItem*>& siblings, const ItemGroups& groups) {
  std::vector<OrderItem*> out;
  std::unordered_set<std::string_view> placed;
  // Each frame is a sibling group and the position of its next item; the
  // top frame is the group being walked, so a chain of any depth costs heap,
  // not stack.
  struct Frame {
    const std::vector<OrderItem*>* group;
    size_t next;
  };
  std::vector<Frame> stack{{&siblings, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    // When a group is used up it is popped, which resumes the parent group after the item that
    // opened it.
    if (top.next == top.group->size()) {
      stack.pop_back();
      continue;
    }
    // next is advanced before any push, because push_back can reallocate the stack and invalidate
    // top.
    OrderItem* item = (*top.group)[top.next++];
    // An id seen before (a repeat, or the empty id whose "children" are the
    // top level again) ends that branch, so malformed trees terminate.
    if (!placed.insert(item->Id).second) continue;
    out.push_back(item);
    // The walk is pre-order: for siblings A and B, where A has child C, the output is A, C, B.
    if (auto children = groups.find(item->Id); children != groups.end()) stack.push_back({&children->second, 0});
  }
  return out;
}

std::vector<OrderItem*> OrderWalk(std::vector<OrderItem>& items) {
  ItemGroups groups;
  for (OrderItem& it : items) groups[it.Parent].push_back(&it);
  for (auto& entry : groups) {
    auto& group = entry.second;
    // Each group is sorted by Num descending, then by id ascending. For example, items a(9), c(9),
    // b(5) get Num 3, 2 and 1 times kNumStep.
    std::stable_sort(group.begin(), group.end(), [](const OrderItem* a, const OrderItem* b) {
      if (a->Num != b->Num) return a->Num > b->Num;
      return a->Id < b->Id;  // char_traits<char> compares as unsigned bytes
    });
    const int64_t n = static_cast<int64_t>(group.size());
    // Every group is renumbered, including groups that are unreachable from the top level.
    for (int64_t i = 0; i < n; ++i) group[static_cast<size_t>(i)]->Num = (n - i) * kNumStep;
  }
  auto top = groups.find(std::string());
  // With no top-level items, the walk is empty.
  if (top == groups.end()) return {};
  return buildOrderedList(top->second, groups);
}

std::vector<OrderItem> GenOrder(std::vector<OrderItem>& items) {
  const std::vector<OrderItem*> walk = OrderWalk(items);
  std::vector<OrderItem> out;
  out.reserve(walk.size());
  for (const OrderItem* it : walk) out.push_back(*it);
  return out;
}

std::vector<OrderItem> cloneOrderItems(const std::vector<OrderItem>& items) {
  std::vector<OrderItem> out;
  out.reserve(items.size());
  for (const OrderItem& it : items) {
    // Only the identity and compared fields are copied, which is enough for ChangedAlong; times
    // stay default.
    OrderItem c;
    c.Id = it.Id;
    c.Parent = it.Parent;
    c.Deleted = it.Deleted;
    c.Num = it.Num;
    c.ItemType = it.ItemType;
    c.UserId = it.UserId;
    out.push_back(std::move(c));
  }
  return out;
}

WorkingSet::WorkingSet(std::vector<OrderItem> stored) {
  items.reserve(stored.size());
  index.reserve(stored.size());
  for (OrderItem& it : stored) {
    // When stored ids repeat, only the first row joins the set. The index maps each id to its
    // position in items.
    if (!index.try_emplace(it.Id, items.size()).second) continue;
    items.push_back(std::move(it));
  }
}

// This is the copying form of the new-item step that PlanMerge does inline with moves.
std::vector<OrderItem> filterNeos(const std::vector<OrderItem>& incoming, const WorkingSet& w) {
  std::vector<OrderItem> out;
  for (const OrderItem& it : incoming)
    if (!w.Has(it.Id)) out.push_back(it);
  return out;
}

void updateExistingItems(const std::vector<OrderItem>& incoming, WorkingSet& w) {
  for (const OrderItem& it : incoming) {
    auto found = w.index.find(it.Id);
    if (found == w.index.end()) continue;
    OrderItem& held = w.items[found->second];
    // An item that is equal on the compared fields keeps its stored version whole.
    if (CompareOrderItems(held, it)) continue;
    // Row times stay the stored ones; they never travel in JSON anyway.
    OrderItem replaced = it;
    replaced.CreatedAt = held.CreatedAt;
    replaced.UpdatedAt = held.UpdatedAt;
    replaced.DeletedAt = held.DeletedAt;
    held = std::move(replaced);
  }
}

void InheritAlong(const std::vector<OrderItem*>& ordered) {
  std::unordered_map<std::string_view, size_t> pos;
  pos.reserve(ordered.size());
  for (size_t i = 0; i < ordered.size(); ++i) pos.try_emplace(ordered[i]->Id, i);
  for (size_t i = 0; i < ordered.size(); ++i) {
    auto parent = pos.find(ordered[i]->Parent);
    // A top-level item, an item whose parent is not in the walk, and an item that is its own
    // parent are skipped. Because the walk is pre-order, a parent is updated before its children,
    // so status passes down several levels in one pass.
    if (parent == pos.end() || parent->second == i) continue;
    (void)ordered[i]->CopyParentStatus(*ordered[parent->second]);
  }
}

// InheritAlong applied to items already in walk order, held by value.
void inheritedState(std::vector<OrderItem>& ordered) {
  std::vector<OrderItem*> refs;
  refs.reserve(ordered.size());
  for (OrderItem& it : ordered) refs.push_back(&it);
  InheritAlong(refs);
}

}  // namespace taskwren::order
