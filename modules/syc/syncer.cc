#include "modules/syc/syncer.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "libs/log/log.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"

namespace taskwren::syc {
namespace {

// Runs a task body on its own thread; an exception becomes the task's error
// instead of ending the process.
template <class F>
std::jthread Task(std::optional<Error>& err, F body) {
  return std::jthread([&err, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      err = Error(e.what());
    } catch (...) {
      err = Error("unknown exception");
    }
  });
}

// The new "syncAt", read while holding the database's write lock. Writers
// of missions and order items that stamp their rows inside their write
// transaction are then either committed already (and seen by the reads
// that follow) or stamp a later time (and go with the next exchange). The
// lease is released before the reads start on other threads.
timeutil::Time TakeSyncAt() {
  timeutil::Time at;
  auto lease = db::DB();
  if (lease) {
    auto st = (*lease)->Transaction([&](orm::Tx&) -> Status {
      at = timeutil::Now();
      return {};
    });
    if (st) return at;
    log::Println("ERROR sync time under the write lock", st.error());
  }
  return timeutil::Now();
}

// Starts both and waits for both. The caller holds no database lease here:
// a writer waiting at the gate would hold the children's leases back.
void RunBoth(std::jthread a, std::jthread b) {
  a.join();
  b.join();
}

class todoSyncer final : public Syncer {
 public:
  explicit todoSyncer(SyncerOptions o)
      : uid(std::move(o.uid)),
        orderManager(std::move(o.orderManager)),
        missionManager(std::move(o.missionManager)),
        deadlinePredictor(std::move(o.deadlinePredictor)),
        asyncRunner(std::move(o.asyncRunner)) {}

  SyncResult Do(const SyncInfo& request) override { return exchange(request, false); }
  SyncResult DoStreamed(const SyncInfo& request) override { return exchange(request, true); }

 private:
  SyncResult exchange(const SyncInfo& request, bool streamed);
  void runAsync(Job job) const;
  void markCompletion(const std::vector<std::string>& ids, std::vector<Error>& errors) const;

  const std::string uid;
  std::mutex atomic;
  const std::unique_ptr<order::Manager> orderManager;
  const std::unique_ptr<mission::Manager> missionManager;
  const std::shared_ptr<ExchangePredictor> deadlinePredictor;
  const AsyncRunner asyncRunner;
};

void todoSyncer::runAsync(Job job) const {
  if (!job) return;
  if (asyncRunner) {
    asyncRunner(std::move(job));
    return;
  }
  std::thread(std::move(job)).detach();
}

void todoSyncer::markCompletion(const std::vector<std::string>& ids, std::vector<Error>& errors) const {
  auto lease = db::DB();
  if (!lease) {
    errors.push_back(lease.error());
    return;
  }
  if (auto st = mission::MarkCompletedAtForDoneMissions(lease->get(), uid, ids, timeutil::Now()); !st)
    errors.push_back(st.error());
  if (auto st = mission::ClearCompletedAtForNotDoneMissions(lease->get(), uid, ids); !st)
    errors.push_back(st.error());
}

SyncResult todoSyncer::exchange(const SyncInfo& request, bool streamed) {
  std::lock_guard lock(atomic);
  SyncResult out;

  // Candidates for prediction come from the request before anything is
  // merged.
  std::unique_ptr<PendingPrediction> prediction =
      deadlinePredictor ? deadlinePredictor->Prepare(uid, request) : nullptr;

  const bool has_missions = request.Diff.PresentUpdateCount() > 0;
  const bool has_order = request.Diff.OrderInfo && request.Diff.OrderInfo->PresentCount() > 0;

  // The two merges write disjoint tables; each task keeps its own error.
  std::optional<Error> mission_err, order_err;
  RunBoth(Task(mission_err,
               [&] {
                 if (!has_missions) return;
                 if (auto st = missionManager->Merge(request.Diff.Update); !st) {
                   log::Println("ERROR mission manager merge", st.error());
                   mission_err = st.error();
                 }
               }),
          Task(order_err, [&] {
            if (!has_order) return;
            const SyncOrderInfo& info = *request.Diff.OrderInfo;
            if (auto st = orderManager->Merge(info.OrderList, info.ModifyAt); !st) {
              log::Println("ERROR order manager merge", st.error());
              order_err = st.error();
            }
          }));
  if (mission_err) out.errors.push_back(std::move(*mission_err));
  if (order_err) out.errors.push_back(std::move(*order_err));

  // Completion times follow the done state of the items the client sent,
  // as stored after the merge.
  if (has_order) {
    std::vector<std::string> ids;
    ids.reserve(request.Diff.OrderInfo->OrderList.size());
    for (const auto& it : request.Diff.OrderInfo->OrderList)
      if (it) ids.push_back(it->Id);
    markCompletion(ids, out.errors);
  }
  if (!out.errors.empty()) return out;

  if (prediction) prediction->Run(request, [this](Job job) { runAsync(std::move(job)); });

  // The changes are read once everything of this exchange is written (the
  // merges, the stamps, an inline prediction), so the answer carries all of
  // it. The new "syncAt" is taken just before the reads: a row written
  // after this instant is newer than it and goes with the next exchange,
  // even if these reads already missed it. At worst a row goes twice.
  out.answer.SyncAt = TakeSyncAt();

  Result<std::vector<models::Mission>> missions;
  Result<std::vector<models::OrderItem>> items;
  std::optional<Error> mission_read_err, order_read_err;
  // Streamed, the missions go into the answer's text as they are read and
  // the items into their own text, copied in after them.
  std::optional<json::Writer> head, order_text;
  timeutil::Time order_newest;
  if (streamed) OpenAnswer(head.emplace());
  RunBoth(Task(mission_read_err,
               [&] {
                 if (!head) {
                   missions = missionManager->SyncBack(request.SyncAt);
                 } else if (auto st = missionManager->SyncBackJSON(request.SyncAt, *head); !st) {
                   mission_read_err = st.error();
                 }
               }),
          Task(order_read_err, [&] {
            if (!head) {
              items = orderManager->SyncBack(request.SyncAt);
              return;
            }
            json::Writer& w = order_text.emplace();
            w.BeginArray();
            if (auto st = orderManager->SyncBackJSON(request.SyncAt, w, order_newest); !st) order_read_err = st.error();
            w.EndArray();
          }));
  if (!mission_read_err && !missions) mission_read_err = missions.error();
  if (!order_read_err && !items) order_read_err = items.error();
  // Without the changes the answer must not go out: the client would keep
  // the new "syncAt" and never get them.
  if (mission_read_err) {
    log::Println("ERROR mission manager sync back", *mission_read_err);
    out.errors.push_back(std::move(*mission_read_err));
  }
  if (order_read_err) {
    log::Println("ERROR order manager sync back", *order_read_err);
    out.errors.push_back(std::move(*order_read_err));
  }
  if (!out.errors.empty()) return out;

  out.answer.Head = std::move(head);
  out.answer.Diff.Update.reserve(missions->size());
  for (models::Mission& m : *missions) out.answer.Diff.Update.emplace_back(std::move(m));
  SyncOrderInfo& order = out.answer.Diff.OrderInfo.emplace();
  if (order_text) {
    order.OrderText = order_text->Take();
    order.ModifyAt = order_newest;
  }
  order.OrderList.reserve(items->size());
  for (models::OrderItem& it : *items) {
    if (order.ModifyAt < it.UpdatedAt) order.ModifyAt = it.UpdatedAt;
    order.OrderList.emplace_back(std::move(it));
  }
  return out;
}

}  // namespace

AsyncRunner DetachedRunner() {
  return [](Job job) {
    std::thread([job = std::move(job)] {
      // An exception escaping a thread would end the process.
      try {
        job();
      } catch (const std::exception& e) {
        log::Println("ERROR background job:", e.what());
      } catch (...) {
        log::Println("ERROR background job: unknown exception");
      }
    }).detach();
  };
}

std::shared_ptr<Syncer> newSyncerWithOptions(SyncerOptions options) {
  return std::make_shared<todoSyncer>(std::move(options));
}

Manager::Manager(std::shared_ptr<ExchangePredictor> predictor, AsyncRunner runner)
    : factory_([predictor = std::move(predictor), runner = std::move(runner)](const std::string& uid) {
        return newSyncerWithOptions(SyncerOptions{
            .uid = uid,
            .orderManager = order::NewManager(uid),
            .missionManager = mission::NewManager(uid),
            .deadlinePredictor = predictor,
            .asyncRunner = runner,
        });
      }) {}

Manager::Manager(std::shared_ptr<ExchangePredictor> predictor, KeyedRunner runner)
    : factory_([predictor = std::move(predictor), runner = std::move(runner)](const std::string& uid) {
        AsyncRunner for_user;
        if (runner) for_user = [runner, uid](Job job) { runner(uid, std::move(job)); };
        return newSyncerWithOptions(SyncerOptions{
            .uid = uid,
            .orderManager = order::NewManager(uid),
            .missionManager = mission::NewManager(uid),
            .deadlinePredictor = predictor,
            .asyncRunner = std::move(for_user),
        });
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
