#include "modules/syc/syncer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "libs/base/wake.h"
#include "libs/log/log.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/syc/prediction.h"

namespace taskwren::syc {
namespace {

// A branch of the exchange; an exception becomes the branch's error
// instead of ending the process.
template <class F>
Job Task(std::optional<Error>& err, F body) {
  return [&err, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      err = Error(e.what());
    } catch (...) {
      err = Error("unknown exception");
    }
  };
}

// The new "syncAt", read while holding the database's write lock. Writers
// of missions and order items that stamp their rows inside their write
// transaction are then either committed already (and seen by the reads
// that follow) or stamp a later time (and go with the next exchange). The
// lease is released before the reads start.
timeutil::Time TakeSyncAt(const db::DatabaseFn& database, const timeutil::Clock& now) {
  timeutil::Time at;
  auto lease = database();
  if (lease) {
    // Shared: behind other exchanges' writes it waits for the commit that
    // holds those stamped before `at`, not for a commit of its own.
    auto st = (*lease)->Transaction([&](orm::Tx&) -> Status {
      at = now();
      return {};
    }, orm::TxMode::Shared);
    if (st) return at;
    log::Println("ERROR sync time under the write lock", st.error());
  }
  return now();
}

// Runs a on the calling thread and b beside it when the hand-off takes it
// at once, and returns once both have run. A b that no thread has started
// by the time a is done runs on this thread too: waking a thread for small
// work costs more than the work. So an exchange never waits for a thread
// that background work holds, nor for one to wake up.
// The caller holds no database lease while it waits: a writer waiting at
// the gate would hold the other branch's lease back.
void RunBoth(const HandOff& hand_off, const Job& a, const Job& b) {
  struct Turn {
    std::atomic<bool> taken{false};
    Wake done;
  };
  auto turn = std::make_shared<Turn>();
  // The job touches b only once it has taken the turn, and the caller
  // waits for it then.
  const bool handed = hand_off && hand_off([&b, turn] {
    if (turn->taken.exchange(true, std::memory_order_acq_rel)) return;
    b();
    turn->done.Set();
  });
  a();
  if (!handed || !turn->taken.exchange(true, std::memory_order_acq_rel)) {
    b();
    return;
  }
  turn->done.WaitUntil(std::chrono::steady_clock::time_point::max());
}

// RunBoth, but a branch without work is not handed anywhere.
void RunEither(bool a_works, bool b_works, const HandOff& hand_off, const Job& a, const Job& b) {
  if (a_works && b_works) return RunBoth(hand_off, a, b);
  if (a_works) a();
  if (b_works) b();
}

class todoSyncer final : public Syncer {
 public:
  explicit todoSyncer(SyncerOptions o)
      : uid(std::move(o.uid)),
        orderManager(std::move(o.orderManager)),
        missionManager(std::move(o.missionManager)),
        deadlinePredictor(std::move(o.deadlinePredictor)),
        asyncRunner(std::move(o.asyncRunner)),
        database(std::move(o.database)),
        now(std::move(o.now)),
        handOff(std::move(o.handOff)) {}

  SyncResult Do(const SyncInfo& request) override { return exchange(request, false, nullptr); }
  SyncResult DoStreamed(const SyncInfo& request) override { return exchange(request, true, nullptr); }
  SyncResult DoStreamed(SyncInfo&& request) override { return exchange(request, true, &request); }

 private:
  struct Changes {
    Result<std::vector<models::Mission>> missions;
    Result<std::vector<models::OrderItem>> items;
  };
  // The same read into text: the missions into the answer's open text, the
  // items into their own.
  struct StreamedChanges {
    json::Writer head;
    json::Writer items;
    timeutil::Time items_newest;
  };

  // `owned`: the request itself, whose lists the merges may take.
  SyncResult exchange(const SyncInfo& request, bool streamed, SyncInfo* owned);
  void runAsync(BackgroundJob job) const;
  // Both merges: their reads and decisions side by side, then all that
  // they write and the completion stamps for `sent` in one write
  // transaction, so the exchange's rows commit together or not at all.
  // Their errors, missions first.
  void mergeBoth(const SyncInfo& request, SyncInfo* owned, const std::optional<std::vector<std::string>>& sent,
                 std::vector<Error>& errors) const;
  // Completion times follow the done state of the items the client sent
  // (their ids, taken before the merges), as stored after the merge.
  Status stampOn(const orm::Session& db, const std::vector<std::string>& ids) const;
  // Both reads of the changes since `since`, side by side; a failed one is
  // logged and its error added.
  Changes readChanges(const timeutil::Time& since, std::vector<Error>& errors) const;
  StreamedChanges readChangesStreamed(const timeutil::Time& since, std::vector<Error>& errors) const;

  const std::string uid;
  // Held across the exchange's shared commits: never taken inside a write.
  orm::OuterMutex atomic;
  const std::unique_ptr<order::Manager> orderManager;
  const std::unique_ptr<mission::Manager> missionManager;
  const std::shared_ptr<ExchangePredictor> deadlinePredictor;
  const AsyncRunner asyncRunner;
  const db::DatabaseFn database;
  const timeutil::Clock now;
  const HandOff handOff;
};

void todoSyncer::runAsync(BackgroundJob job) const {
  if (!job) return;
  if (asyncRunner) {
    asyncRunner(std::move(job));
    return;
  }
  PredictionRunner()(uid, std::move(job));
}

Status todoSyncer::stampOn(const orm::Session& db, const std::vector<std::string>& ids) const {
  return mission::FollowItemsWithCompletion(db, uid, ids, now());
}

// A failure of any part fails the one transaction: the orm rolls back the
// exchange's savepoint (or the transaction it began), which holds the rows
// of both merges and the stamps, and the error is the exchange's. A
// failure that ends the whole transaction, or of its commit, reaches every
// writer in it the same way.
void todoSyncer::mergeBoth(const SyncInfo& request, SyncInfo* owned,
                           const std::optional<std::vector<std::string>>& sent, std::vector<Error>& errors) const {
  const bool has_missions = request.Diff.PresentUpdateCount() > 0;
  const bool has_order = request.Diff.OrderInfo && request.Diff.OrderInfo->PresentCount() > 0;

  // The missions are written where they lie: in the request when it is
  // ours, else in a copy.
  std::vector<std::optional<models::Mission>> mission_copy;
  if (has_missions && owned == nullptr) mission_copy = request.Diff.Update;
  std::vector<std::optional<models::Mission>>& missions = owned != nullptr ? owned->Diff.Update : mission_copy;

  Result<db::PlannedWrite> mission_write = db::PlannedWrite{}, order_write = db::PlannedWrite{};
  std::optional<Error> mission_err, order_err;
  RunEither(has_missions, has_order, handOff,
            Task(mission_err, [&] { mission_write = missionManager->PlanMerge(missions); }),
            Task(order_err, [&] {
              const SyncOrderInfo& info = *request.Diff.OrderInfo;
              order_write = owned != nullptr
                                ? orderManager->PlanMerge(std::move(owned->Diff.OrderInfo->OrderList), info.ModifyAt)
                                : orderManager->PlanMerge(std::vector(info.OrderList), info.ModifyAt);
            }));
  if (!mission_err && !mission_write) mission_err = mission_write.error();
  if (!order_err && !order_write) order_err = order_write.error();
  if (mission_err || order_err) {
    if (mission_err) log::Println("ERROR mission manager merge", *mission_err);
    if (order_err) log::Println("ERROR order manager merge", *order_err);
    if (mission_err) errors.push_back(std::move(*mission_err));
    if (order_err) errors.push_back(std::move(*order_err));
    return;
  }

  auto lease = database();
  if (!lease) {
    errors.push_back(lease.error());
    return;
  }
  if (!*mission_write && !*order_write) {
    // Nothing merged: the stamps alone, which write only where they change.
    if (!sent) return;
    if (auto st = stampOn(lease->get(), *sent); !st) {
      log::Println("ERROR completion stamps", st.error());
      errors.push_back(st.error());
    }
    return;
  }
  std::string_view failed = "sync write";
  Status st;
  try {
    // Shared: its commit may go with other exchanges' writes.
    st = lease->get().Transaction([&](orm::Tx& tx) -> Status {
      if (*mission_write) {
        failed = "mission manager merge";
        if (auto w = (*mission_write)(tx); !w) return w;
      }
      if (*order_write) {
        failed = "order manager merge";
        if (auto w = (*order_write)(tx); !w) return w;
      }
      if (sent) {
        failed = "completion stamps";
        if (auto w = stampOn(tx, *sent); !w) return w;
      }
      failed = "sync write";
      return {};
    }, orm::TxMode::Shared);
  } catch (const std::exception& e) {
    st = std::unexpected(Error(e.what()));
  }
  if (!st) {
    log::Println("ERROR", failed, st.error());
    errors.push_back(st.error());
  }
}

// The ids of the items the client sent, in order; none without any.
std::optional<std::vector<std::string>> SentItemIds(const SyncInfo& request) {
  if (!request.Diff.OrderInfo || request.Diff.OrderInfo->PresentCount() == 0) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(request.Diff.OrderInfo->OrderList.size());
  for (const auto& it : request.Diff.OrderInfo->OrderList)
    if (it) ids.push_back(it->Id);
  return ids;
}

// Without the changes the answer must not go out: the client would keep
// the new "syncAt" and never get them.
void ReportReadErrors(std::optional<Error>& mission_err, std::optional<Error>& order_err, std::vector<Error>& errors) {
  if (mission_err) {
    log::Println("ERROR mission manager sync back", *mission_err);
    errors.push_back(std::move(*mission_err));
  }
  if (order_err) {
    log::Println("ERROR order manager sync back", *order_err);
    errors.push_back(std::move(*order_err));
  }
}

todoSyncer::Changes todoSyncer::readChanges(const timeutil::Time& since, std::vector<Error>& errors) const {
  Changes out;
  std::optional<Error> mission_read_err, order_read_err;
  RunBoth(handOff, Task(mission_read_err, [&] { out.missions = missionManager->SyncBack(since); }),
          Task(order_read_err, [&] { out.items = orderManager->SyncBack(since); }));
  if (!mission_read_err && !out.missions) mission_read_err = out.missions.error();
  if (!order_read_err && !out.items) order_read_err = out.items.error();
  ReportReadErrors(mission_read_err, order_read_err, errors);
  return out;
}

todoSyncer::StreamedChanges todoSyncer::readChangesStreamed(const timeutil::Time& since,
                                                            std::vector<Error>& errors) const {
  StreamedChanges out;
  OpenAnswer(out.head);
  std::optional<Error> mission_read_err, order_read_err;
  RunBoth(handOff,
          Task(mission_read_err,
               [&] {
                 if (auto st = missionManager->SyncBackJSON(since, out.head); !st) mission_read_err = st.error();
               }),
          Task(order_read_err, [&] {
            out.items.BeginArray();
            if (auto st = orderManager->SyncBackJSON(since, out.items, out.items_newest); !st)
              order_read_err = st.error();
            out.items.EndArray();
          }));
  ReportReadErrors(mission_read_err, order_read_err, errors);
  return out;
}

// The answer's lists from what the reads gave.
void AssembleAnswer(SyncInfo& answer, std::vector<models::Mission>& missions, std::vector<models::OrderItem>& items) {
  answer.Diff.Update.reserve(missions.size());
  for (models::Mission& m : missions) answer.Diff.Update.emplace_back(std::move(m));
  SyncOrderInfo& order = answer.Diff.OrderInfo.emplace();
  order.OrderList.reserve(items.size());
  for (models::OrderItem& it : items) {
    if (order.ModifyAt < it.UpdatedAt) order.ModifyAt = it.UpdatedAt;
    order.OrderList.emplace_back(std::move(it));
  }
}

SyncResult todoSyncer::exchange(const SyncInfo& request, bool streamed, SyncInfo* owned) {
  std::lock_guard lock(atomic);
  SyncResult out;

  // Candidates for prediction come from the request before anything is
  // merged.
  std::unique_ptr<PendingPrediction> prediction =
      deadlinePredictor ? deadlinePredictor->Prepare(uid, request) : nullptr;

  const std::optional<std::vector<std::string>> sent_items = SentItemIds(request);
  mergeBoth(request, owned, sent_items, out.errors);
  if (owned != nullptr) {
    // Written: the client's records go before the answer is built.
    std::vector<std::optional<models::Mission>>().swap(owned->Diff.Update);
    if (owned->Diff.OrderInfo) std::vector<std::optional<models::OrderItem>>().swap(owned->Diff.OrderInfo->OrderList);
  }
  if (!out.errors.empty()) return out;

  if (prediction) {
    prediction->Run(request, [this](BackgroundJob job) { runAsync(std::move(job)); });
    prediction.reset();  // its candidates hold the client's texts
  }

  // The changes are read once everything of this exchange is written (the
  // merges, the stamps, an inline prediction), so the answer carries all of
  // it. The new "syncAt" is taken just before the reads: a row written
  // after this instant is newer than it and goes with the next exchange,
  // even if these reads already missed it. At worst a row goes twice.
  out.answer.SyncAt = TakeSyncAt(database, now);

  if (!streamed) {
    Changes changes = readChanges(request.SyncAt, out.errors);
    if (!out.errors.empty()) return out;
    AssembleAnswer(out.answer, *changes.missions, *changes.items);
    return out;
  }
  StreamedChanges changes = readChangesStreamed(request.SyncAt, out.errors);
  if (!out.errors.empty()) return out;
  out.answer.Head = std::move(changes.head);
  SyncOrderInfo& order = out.answer.Diff.OrderInfo.emplace();
  order.OrderText = changes.items.Take();
  order.ModifyAt = changes.items_newest;
  return out;
}

}  // namespace

std::shared_ptr<Syncer> newSyncerWithOptions(SyncerOptions options) {
  return std::make_shared<todoSyncer>(std::move(options));
}

namespace {

SyncerOptions OptionsFor(const std::string& uid, const std::shared_ptr<ExchangePredictor>& predictor,
                         AsyncRunner runner, const SyncerDeps& deps) {
  return SyncerOptions{
      .uid = uid,
      .orderManager = order::NewManager(uid, {.database = deps.database, .now = deps.now}),
      .missionManager = mission::NewManager(uid, {.database = deps.database}),
      .deadlinePredictor = predictor,
      .asyncRunner = std::move(runner),
      .database = deps.database,
      .now = deps.now,
      .handOff = deps.handOff,
  };
}

}  // namespace

Manager::Manager(std::shared_ptr<ExchangePredictor> predictor, AsyncRunner runner, SyncerDeps deps)
    : factory_([predictor = std::move(predictor), runner = std::move(runner),
                deps = std::move(deps)](const std::string& uid) {
        return newSyncerWithOptions(OptionsFor(uid, predictor, runner, deps));
      }) {}

Manager::Manager(std::shared_ptr<ExchangePredictor> predictor, KeyedRunner runner, SyncerDeps deps)
    : factory_([predictor = std::move(predictor), runner = std::move(runner),
                deps = std::move(deps)](const std::string& uid) {
        AsyncRunner for_user;
        if (runner) for_user = [runner, uid](BackgroundJob job) { runner(uid, std::move(job)); };
        return newSyncerWithOptions(OptionsFor(uid, predictor, std::move(for_user), deps));
      }) {}

Manager::Manager(SyncerFactory factory, size_t max_syncers)
    : factory_(std::move(factory)), max_syncers_(max_syncers) {}

size_t Manager::Count() {
  std::shared_lock lock(mu_);
  return store_.size();
}

std::shared_ptr<Syncer> Manager::GetSyncer(const std::string& uid) {
  {
    std::shared_lock lock(mu_);
    if (auto it = store_.find(uid); it != store_.end()) return it->second;
  }
  // Built outside the lock; of concurrent first calls the first insert wins
  // and the others drop theirs.
  std::shared_ptr<Syncer> fresh = factory_(uid);
  std::unique_lock lock(mu_);
  if (auto it = store_.find(uid); it != store_.end()) return it->second;
  if (store_.size() >= max_syncers_) {
    // Copies are taken only under the lock held here, so a count of one
    // means no caller has this syncer.
    std::erase_if(store_, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  return store_.try_emplace(uid, std::move(fresh)).first->second;
}

}  // namespace taskwren::syc
