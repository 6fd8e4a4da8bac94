#include "modules/mission/mission.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "libs/log/log.h"
#include "modules/db/db.h"
#include "modules/mission/sync_json.h"

namespace taskwren::mission {
namespace {

using models::Mission;
using models::OrderItem;

// Ids per IN list: the client sends its whole tree, which can be far longer
// than SQLite's variable limit.
constexpr size_t kIdChunk = 1000;
// Missions per insert-or-update statement of a merge.
constexpr size_t kMergeChunkRows = 64;
// Missions held at once beside the client's while a merge writes them.
constexpr size_t kMergeSliceRows = 64 * kMergeChunkRows;

// The mission of a list entry, or null for an absent one.
Mission* Present(Mission& m) { return &m; }
const Mission* Present(const Mission& m) { return &m; }
Mission* Present(std::optional<Mission>& m) { return m ? &*m : nullptr; }

class missionManager final : public Manager {
 public:
  missionManager(std::string uid, ManagerOptions options)
      : uid_(std::move(uid)), database_(std::move(options.database)) {}

  using Manager::Merge;
  using Manager::MergeOwned;
  Status Merge(const std::vector<Mission>& incoming) override { return MergeFrom(incoming); }
  Status MergeOwned(std::vector<Mission>&& incoming) override { return MergeFrom(incoming); }
  Status MergeOwned(std::vector<std::optional<Mission>>&& incoming) override { return MergeFrom(incoming); }
  Result<db::PlannedWrite> PlanMerge(std::vector<std::optional<Mission>>& incoming) override {
    return PlanFrom(incoming);
  }
  Result<std::vector<Mission>> SyncBack(const timeutil::Time& since) override;
  Status SyncBackJSON(const timeutil::Time& since, json::Writer& w) override;

 private:
  // The write of the missions of `incoming` that the stored rows accept
  // (empty: none). From a list it may change they are written where they
  // lie; from a const one in slices of copies. A list of optionals has its
  // null entries skipped.
  template <class List>
  Result<db::PlannedWrite> PlanFrom(List& incoming);
  // PlanFrom and its write in a transaction of its own.
  template <class List>
  Status MergeFrom(List& incoming);

  std::string uid_;
  db::DatabaseFn database_;
};

template <class List>
Status missionManager::MergeFrom(List& incoming) {
  auto write = PlanFrom(incoming);
  if (!write) return std::unexpected(write.error());
  if (!*write) return {};
  auto lease = database_();
  if (!lease) return Fail(lease.error());
  auto st = lease->get().Transaction([&](orm::Tx& tx) { return (*write)(tx); }, orm::TxMode::Shared);
  if (!st) log::Println("ERROR: save needupd", st.error());
  return st;
}

template <class List>
Result<db::PlannedWrite> missionManager::PlanFrom(List& incoming) {
  constexpr bool kTake = !std::is_const_v<List>;
  using Ref = std::conditional_t<kTake, Mission*, const Mission*>;
  if (incoming.empty()) return db::PlannedWrite{};

  // Last entry per id wins; the write keeps the order in which ids first
  // appeared so it does not depend on hashing.
  std::vector<Ref> latest;
  std::unordered_map<std::string_view, size_t> index;
  latest.reserve(incoming.size());
  index.reserve(incoming.size());
  for (auto& entry : incoming) {
    Ref m = Present(entry);
    if (m == nullptr) continue;
    auto [it, fresh] = index.try_emplace(m->MissionId, latest.size());
    if (fresh)
      latest.push_back(m);
    else
      latest[it->second] = m;
  }
  if (latest.empty()) return db::PlannedWrite{};

  auto lease = database_();
  if (!lease) return Fail(lease.error());
  const orm::DB& db = lease->get();

  // Only the key and the row time take part in the comparison.
  auto stored =
      db.Model<Mission>().Select("missions.mission_id, missions.updated_at").Where("user_id = ?", uid_).Find();
  if (!stored) {
    log::Println("find old missions", stored.error());
    return Fail(stored.error());
  }

  std::vector<bool> decided(latest.size(), false);
  std::vector<bool> accepted(latest.size(), false);
  for (const Mission& s : *stored) {
    auto it = index.find(s.MissionId);
    if (it == index.end() || decided[it->second]) continue;
    decided[it->second] = true;
    accepted[it->second] = s.UpdatedAt < latest[it->second]->ModifyAt;
  }

  std::vector<Ref> write;
  for (size_t i = 0; i < latest.size(); ++i) {
    // Undecided: no live row of this user, so nothing to compare against.
    if (!decided[i] || accepted[i]) write.push_back(latest[i]);
  }
  index.clear();  // its keys point into what the slices take away
  if (write.empty()) return db::PlannedWrite{};

  // Statements of a fixed number of rows, all in the caller's transaction:
  // their one shape stays in the statement cache, where a statement per
  // batch size kept memory for every size seen. The guard leaves a row of
  // another user with the same id as it is. The client's own records are
  // written where they lie; a list that is not ours goes in slices of
  // copies, each released once written, so a large merge never holds a
  // second copy of its missions.
  return db::PlannedWrite([this, write = std::move(write)](const orm::Session& tx) -> Status {
    const orm::ListSaveOptions opts{.chunk_rows = kMergeChunkRows, .guard_column = "user_id"};
    if constexpr (kTake) {
      for (Mission* m : write) m->UserId = uid_;
      auto n = tx.ListSave(write, opts);
      if (!n) return Fail(n.error());
      return {};
    }
    std::vector<Mission> slice;
    for (size_t first = 0; first < write.size(); first += kMergeSliceRows) {
      const size_t last = std::min(write.size(), first + kMergeSliceRows);
      slice.clear();
      slice.reserve(last - first);
      for (size_t i = first; i < last; ++i) {
        slice.push_back(*write[i]);
        slice.back().UserId = uid_;
      }
      auto n = tx.ListSave(slice, opts);
      if (!n) return Fail(n.error());
    }
    return {};
  });
}

Result<std::vector<Mission>> missionManager::SyncBack(const timeutil::Time& since) {
  auto lease = database_();
  if (!lease) return Fail(lease.error());
  return lease->get().Model<Mission>().Where("user_id = ? AND instant_key(updated_at) > instant_key(?)", uid_, since).Find();
}

Status missionManager::SyncBackJSON(const timeutil::Time& since, json::Writer& w) {
  auto lease = database_();
  if (!lease) return Fail(lease.error());
  return WriteSyncBackRows(lease->get(), uid_, since, w);
}

// Distinct non-empty ids in first-seen order.
std::vector<std::string> DistinctIds(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(id);
  }
  return out;
}

// Which completion times follow the items: set where the item is done
// (`mark`), cleared where it is not (`clear`). One read for both sets: an
// item is of one type, so they are apart, and neither update changes what
// the other reads. Few ids are looked up by key ("+" keeps the planner on
// the id list: by the user's index it would scan all of the user's rows
// once per chunk); a long list takes one pass over the user's items (by
// the user's index), kept when sent. The updates share one transaction, and
// each repeats the conditions on the mission row it changes.
Status FollowCore(const orm::Session& db, std::string_view uid, const std::vector<std::string>& ids,
                  const timeutil::Time& completed_at, bool mark, bool clear) {
  auto distinct = DistinctIds(ids);
  if (distinct.empty()) return {};
  const bool by_key = distinct.size() <= kCompletionKeyLookupMaxIds;
  auto q = db.Model<OrderItem>()
               .Select("order_items.id, order_items.item_type")
               .Joins("JOIN missions ON missions.mission_id = order_items.id");
  if (by_key) {
    q.Where("+order_items.user_id = ? AND +missions.user_id = ?", uid, uid).Where("order_items.id IN ?", distinct);
  } else {
    q.Where("order_items.user_id = ? AND missions.user_id = ?", uid, uid);
  }
  q.Where("order_items.deleted = ?", false);
  if (mark && clear) {
    q.Where("(order_items.item_type = ? AND missions.completed_at IS NULL) OR "
            "(order_items.item_type = ? AND missions.completed_at IS NOT NULL)",
            models::kItemTypeDone, models::kItemTypeNotDone);
  } else if (mark) {
    q.Where("order_items.item_type = ? AND missions.completed_at IS NULL", models::kItemTypeDone);
  } else {
    q.Where("order_items.item_type = ? AND missions.completed_at IS NOT NULL", models::kItemTypeNotDone);
  }
  std::unordered_set<std::string_view> sent;
  if (!by_key) sent.insert(distinct.begin(), distinct.end());
  std::vector<std::string> done, not_done;
  auto st = q.Each([&](const orm::Row& row) -> Status {
    const std::string_view id = row.Text(0);
    if (!by_key && !sent.contains(id)) return {};
    (row.Text(1) == models::kItemTypeDone ? done : not_done).emplace_back(id);
    return {};
  });
  if (!st) return Fail(st.error());
  if (done.empty() && not_done.empty()) return {};
  auto update = [&](const orm::Session& s, const std::vector<std::string>& found, bool set) -> Status {
    for (size_t first = 0; first < found.size(); first += kIdChunk) {
      const size_t last = std::min(found.size(), first + kIdChunk);
      std::vector<std::string> chunk(found.begin() + static_cast<std::ptrdiff_t>(first),
                                     found.begin() + static_cast<std::ptrdiff_t>(last));
      auto n = set ? s.Model<Mission>()
                         .Where("+user_id = ? AND mission_id IN ? AND completed_at IS NULL", uid, chunk)
                         .Update("completed_at", orm::Arg(completed_at))
                   : s.Model<Mission>()
                         .Where("+user_id = ? AND mission_id IN ? AND completed_at IS NOT NULL", uid, chunk)
                         .Update("completed_at", orm::Arg(nullptr));
      if (!n) return Fail(n.error());
    }
    return {};
  };
  // Its commit may be shared with other exchanges' writes.
  return db.Transaction([&](orm::Tx& tx) -> Status {
    if (auto st = update(tx, done, /*set=*/true); !st) return st;
    return update(tx, not_done, /*set=*/false);
  }, orm::TxMode::Shared);
}

}  // namespace

Status Manager::Merge(const std::vector<std::optional<Mission>>& incoming) {
  std::vector<Mission> present;
  present.reserve(incoming.size());
  for (const auto& m : incoming)
    if (m) present.push_back(*m);
  return Merge(present);
}

Status Manager::MergeOwned(std::vector<std::optional<Mission>>&& incoming) {
  std::vector<Mission> present;
  present.reserve(static_cast<size_t>(std::ranges::count_if(incoming, [](const auto& m) { return m.has_value(); })));
  for (auto& m : incoming)
    if (m) present.push_back(std::move(*m));
  return MergeOwned(std::move(present));
}

Status Manager::SyncBackJSON(const timeutil::Time& since, json::Writer& w) {
  auto rows = SyncBack(since);
  if (!rows) return Fail(rows.error());
  for (const Mission& m : *rows) w.Value(m);
  return {};
}

std::unique_ptr<Manager> NewManager(std::string uid, ManagerOptions options) {
  return std::make_unique<missionManager>(std::move(uid), std::move(options));
}

Status MarkCompletedAtForDoneMissions(const orm::Session& db, std::string_view uid, const std::vector<std::string>& ids,
                                      const timeutil::Time& completed_at) {
  // The first completion time stays: only rows still without one change.
  return FollowCore(db, uid, ids, completed_at, /*mark=*/true, /*clear=*/false);
}

Status ClearCompletedAtForNotDoneMissions(const orm::Session& db, std::string_view uid,
                                          const std::vector<std::string>& ids) {
  return FollowCore(db, uid, ids, timeutil::Time{}, /*mark=*/false, /*clear=*/true);
}

Status FollowItemsWithCompletion(const orm::Session& db, std::string_view uid, const std::vector<std::string>& ids,
                                 const timeutil::Time& completed_at) {
  return FollowCore(db, uid, ids, completed_at, /*mark=*/true, /*clear=*/true);
}

}  // namespace taskwren::mission
