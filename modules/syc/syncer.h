#pragma once
// The per-user syncer and the registry that hands it out. One exchange of a
// user runs at a time (from any of its devices); different users' exchanges
// run in parallel.
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/base/error.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/mission/mission.h"
#include "modules/order/order.h"
#include "modules/syc/hand_off.h"
#include "modules/syc/sync_info.h"

namespace taskwren::syc {

// A background job. Its context is canceled when the process stops, so a
// call it makes then ends at once.
using BackgroundJob = exec::Executor::Job;

// Runs a job in the background.
using AsyncRunner = std::function<void(BackgroundJob)>;

// Runs a job in the background under a fairness key (the user id), so one
// user's jobs never hold back another's.
using KeyedRunner = std::function<void(const std::string& key, BackgroundJob)>;

// Deadline prediction inside an exchange. Prepare sees the request before
// anything is merged (the stored missions are still the old ones); the
// pending step it gives runs under the user's lock after the merges and the
// completion stamps, only when the exchange has no error, and before the
// changes are read for the answer, so whatever it writes inline is in that
// answer. Background work goes through the given runner.
class PendingPrediction {
 public:
  virtual ~PendingPrediction() = default;
  virtual void Run(const SyncInfo& request, const AsyncRunner& run_async) = 0;
};
class ExchangePredictor {
 public:
  virtual ~ExchangePredictor() = default;
  // Null when nothing of this request needs a prediction.
  virtual std::unique_ptr<PendingPrediction> Prepare(std::string_view uid, const SyncInfo& request) = 0;
};

struct SyncResult {
  SyncInfo answer;
  std::vector<Error> errors;  // empty: the exchange succeeded
};

class Syncer {
 public:
  virtual ~Syncer() = default;
  // One exchange: merges the request, gives the server's changes since the
  // request's "syncAt" and the new "syncAt". With errors the answer is not
  // to be sent (its content is unspecified).
  virtual SyncResult Do(const SyncInfo& request) = 0;
  // The same exchange with the answer's missions written straight from the
  // rows into its text (SyncInfo::Head, see AnswerJSON) instead of as
  // records. By default Do's answer.
  virtual SyncResult DoStreamed(const SyncInfo& request) { return Do(request); }
  // DoStreamed that may take the request's missions and order items into
  // the merges (the lists are left empty), so a large exchange holds them
  // once and releases them as they are written.
  virtual SyncResult DoStreamed(SyncInfo&& request) { return DoStreamed(static_cast<const SyncInfo&>(request)); }
};

struct SyncerOptions {
  std::string uid = {};
  std::unique_ptr<order::Manager> orderManager = {};
  std::unique_ptr<mission::Manager> missionManager = {};
  std::shared_ptr<ExchangePredictor> deadlinePredictor = {};  // may be null
  AsyncRunner asyncRunner = {};                               // empty: the prediction executor
  // The completion stamps and the new "syncAt".
  db::DatabaseFn database = &db::DB;
  timeutil::Clock now = &timeutil::Now;
  // Where the second merge and the second read go beside the first; empty:
  // each pair runs one after the other on the exchange's thread.
  HandOff handOff = ExchangeHandOff();
};

// What the registry's syncers and their managers are built over.
struct SyncerDeps {
  db::DatabaseFn database = &db::DB;
  timeutil::Clock now = &timeutil::Now;
  HandOff handOff = ExchangeHandOff();
};

// The syncer of one user over the given managers.
std::shared_ptr<Syncer> newSyncerWithOptions(SyncerOptions options);

class Manager {
 public:
  // Builds the syncer of a user that has none yet. Tests replace it.
  using SyncerFactory = std::function<std::shared_ptr<Syncer>(const std::string& uid)>;

  // Syncers over the real managers, sharing the predictor and the runner.
  Manager(std::shared_ptr<ExchangePredictor> predictor, AsyncRunner runner, SyncerDeps deps = {});
  // The same with a runner that queues each user's jobs under the user id.
  Manager(std::shared_ptr<ExchangePredictor> predictor, KeyedRunner runner, SyncerDeps deps = {});
  explicit Manager(SyncerFactory factory, size_t max_syncers = kMaxSyncers);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The user's syncer: the stored one, else a new one inserted only if
  // still absent, so concurrent first calls of a user all get the one that
  // was stored first. An empty uid is a user like any other. User ids come
  // from requests, so at most `max_syncers` are kept: when a new one would
  // pass the bound, the syncers no caller holds are dropped (they keep no
  // state; the next call of their user builds a new one), while one in use
  // stays, so a user's exchanges still run one at a time.
  std::shared_ptr<Syncer> GetSyncer(const std::string& uid);
  size_t Count();

  static constexpr size_t kMaxSyncers = 10'000;

 private:
  SyncerFactory factory_;
  size_t max_syncers_ = kMaxSyncers;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Syncer>> store_;
};

}  // namespace taskwren::syc
