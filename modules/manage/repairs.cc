// The row repairs: pairs of rows without a user id, their claim, and the
// soft deletion of order items without a mission row.
#include "modules/manage/repairs.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "libs/log/log.h"

namespace taskwren::manage {

namespace {

// Every failure past the argument checks is reported as kInternal; only ClaimEmptyUserIdData's own
// refusals carry other kinds.
std::unexpected<Failure> Fails(std::string message) {
  return std::unexpected(Failure{FailureKind::kInternal, std::move(message)});
}

// Lists bound to one "IN ?" stay well below SQLite's variable limit.
constexpr size_t kIdChunk = 500;

// Calls fn once per slice of at most kIdChunk ids, in order, and returns the first failing status;
// 1200 ids give slices of 500, 500 and 200, and no ids give no call and success.
template <class F>
Status ForChunks(const std::vector<std::string>& ids, F&& fn) {
  for (size_t i = 0; i < ids.size(); i += kIdChunk) {
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                   ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kIdChunk)));
    if (auto st = fn(chunk); !st) return st;
  }
  return {};
}

// The rows of type T whose `column` is among `ids`, appended to `out`.
template <class T>
Status FindIn(const orm::Session& db, std::string_view condition, const std::vector<std::string>& ids,
              std::vector<T>& out) {
  // Each slice's rows are appended, so out gathers all chunks; after a failing chunk out still
  // holds the rows of the earlier ones.
  return ForChunks(ids, [&](const std::vector<std::string>& chunk) -> Status {
    auto r = db.Model<T>().Where(condition, chunk).Find();
    if (!r) return Fail(r.error());
    out.insert(out.end(), r->begin(), r->end());
    return {};
  });
}

}  // namespace

// Selects order items whose id matches no mission_id in the missions table, logging the query and
// the count; a query failure is wrapped, logged and returned.
Result<std::vector<models::OrderItem>> Repairs::findAllMismatchedData(const orm::Session& db) const {
  log::Print("查询所有排序存在但任务不存在的数据");
  auto rows = db.Model<models::OrderItem>().Where("id NOT IN (SELECT mission_id FROM missions)").Find();
  if (!rows) {
    Error e = Wrapped("查询不匹配数据失败: ", rows.error());
    log::Print(e.message());
    return Fail(e);
  }
  log::Printf("找到 {} 条排序存在但任务不存在的数据", rows->size());
  return rows;
}

Outcome<EmptyUserIdData> Repairs::ListEmptyUserIdData() const {
  auto lease = opts_.database();
  if (!lease) return Fails("获取user_id为空的任务失败: " + lease.error().message());
  const orm::DB& db = lease->get();
  using models::Mission;
  using models::OrderItem;
  // First pass: missions with an empty user id (M0), then the order items of any user sharing
  // their ids (O1), queried only when M0 is not empty.
  auto m0 = db.Model<Mission>().Where("user_id = ''").Find();
  if (!m0) return Fails("获取user_id为空的任务失败: " + m0.error().message());
  std::vector<OrderItem> o1;
  if (!m0->empty()) {
    std::vector<std::string> ids;
    for (const auto& m : *m0) ids.push_back(m.MissionId);
    if (auto st = FindIn(db, "id IN ?", ids, o1); !st) {
      return Fails("获取可能匹配的排序项失败: " + st.error().message());
    }
  }
  // Second pass, the mirror image: empty-user order items (O0) and the missions of any user whose
  // mission_id matches them (M1).
  auto o0 = db.Model<OrderItem>().Where("user_id = ''").Find();
  if (!o0) return Fails("获取user_id为空的排序项失败: " + o0.error().message());
  std::vector<Mission> m1;
  if (!o0->empty()) {
    std::vector<std::string> ids;
    for (const auto& o : *o0) ids.push_back(o.Id);
    if (auto st = FindIn(db, "mission_id IN ?", ids, m1); !st) {
      return Fails("获取可能匹配的任务失败: " + st.error().message());
    }
  }
  // Later entries win: M0 over M1, O0 over O1.
  std::unordered_map<std::string, const Mission*> missions;
  std::unordered_map<std::string, const OrderItem*> orders;
  // Filling M1 before M0 lets an empty-user row replace another row with the same id, so pairing
  // prefers the row that needs claiming.
  for (const auto& m : m1) missions[m.MissionId] = &m;
  for (const auto& m : *m0) missions[m.MissionId] = &m;
  for (const auto& o : o1) orders[o.Id] = &o;
  for (const auto& o : *o0) orders[o.Id] = &o;
  EmptyUserIdData out;
  std::vector<MatchedData>& pairs = out.pairs;
  // Addresses of rows already paired; the vectors no longer grow, so the pointers stay valid, and
  // one set serves both row types.
  std::unordered_set<const void*> used;
  // Each empty-user mission takes the order item with its id, preferring one from O0.
  for (const auto& m : *m0) {
    auto it = orders.find(m.MissionId);
    if (it == orders.end()) continue;
    pairs.push_back({m, *it->second});
    used.insert(&m);
    used.insert(it->second);
  }
  // Order items not yet paired take the mission with their id; skipping used ones keeps a pair
  // found above from being listed twice.
  for (const auto& o : *o0) {
    if (used.contains(&o)) continue;
    auto it = missions.find(o.Id);
    if (it == missions.end()) continue;
    pairs.push_back({*it->second, o});
    used.insert(&o);
    used.insert(it->second);
  }
  // Rows left without a partner are listed alone: insert succeeds only for an address not yet
  // used.
  for (const auto& m : *m0) {
    if (used.insert(&m).second) pairs.push_back({m, std::nullopt});
  }
  for (const auto& o : *o0) {
    if (used.insert(&o).second) pairs.push_back({std::nullopt, o});
  }
  // A failing count leaves mismatched at 0 rather than failing the whole listing.
  if (auto found = findAllMismatchedData(db); found) out.mismatched = static_cast<int64_t>(found->size());
  return out;
}

Outcome<void> Repairs::ClaimEmptyUserIdData(const std::string& user, const std::vector<std::string>& mission_ids,
                                            const std::vector<std::string>& order_ids) const {
  // Both refusals are checked before the database is asked for, so they keep their own kinds even
  // when no database is available.
  if (user.empty()) return std::unexpected(Failure{FailureKind::kNoUser, "未提供用户ID"});
  if (mission_ids.empty() && order_ids.empty()) {
    return std::unexpected(Failure{FailureKind::kNothingToClaim, "未提供要认领的任务ID或排序ID"});
  }
  auto lease = opts_.database();
  if (!lease) return Fails("认领任务失败: " + lease.error().message());
  // Both updates share one transaction; a failing chunk rolls back everything, including missions
  // already updated.
  auto tx = lease->get().Begin();
  if (!tx) return Fails("认领任务失败: " + tx.error().message());
  auto st = ForChunks(mission_ids, [&](const std::vector<std::string>& chunk) -> Status {
    // The user_id = '' condition leaves rows someone already owns untouched, and ids that match
    // nothing are not an error.
    auto r = tx->Model<models::Mission>().Where("mission_id IN ? AND user_id = ''", chunk).Update("user_id", user);
    if (!r) return Fail(r.error());
    return {};
  });
  if (!st) {
    (void)tx->Rollback();
    return Fails("认领任务失败: " + st.error().message());
  }
  st = ForChunks(order_ids, [&](const std::vector<std::string>& chunk) -> Status {
    auto r = tx->Model<models::OrderItem>().Where("id IN ? AND user_id = ''", chunk).Update("user_id", user);
    if (!r) return Fail(r.error());
    return {};
  });
  if (!st) {
    (void)tx->Rollback();
    return Fails("认领排序项失败: " + st.error().message());
  }
  if (auto done = tx->Commit(); !done) return Fails("提交事务失败: " + done.error().message());
  return {};
}

Outcome<size_t> Repairs::ClearMismatchedData() const {
  auto lease = opts_.database();
  if (!lease) return Fails("查询不匹配数据失败: " + lease.error().message());
  auto found = findAllMismatchedData(lease->get());
  if (!found) return Fails("查询不匹配数据失败: " + found.error().message());
  // With no mismatched rows the result is 0 and no transaction is opened.
  if (found->empty()) return 0;
  std::vector<std::string> ids;
  for (const auto& o : *found) ids.push_back(o.Id);
  auto tx = lease->get().Begin();
  if (!tx) return Fails("删除不匹配的排序项失败: " + tx.error().message());
  auto st = ForChunks(ids, [&](const std::vector<std::string>& chunk) -> Status {
    auto r = tx->Model<models::OrderItem>().Where("id IN ?", chunk).Delete();
    if (!r) return Fail(r.error());
    return {};
  });
  if (!st) {
    (void)tx->Rollback();
    return Fails("删除不匹配的排序项失败: " + st.error().message());
  }
  if (auto done = tx->Commit(); !done) return Fails("提交事务失败: " + done.error().message());
  // The count is the number of ids found before deleting, not what the statement reported.
  return ids.size();
}

}  // namespace taskwren::manage
