/*
 * Finds missions whose deadline fell in the lookback window ending now, claims each (user,
 * mission, deadline) once in the reminder-attempt table, and notifies the user's online devices.
 * RunOnce groups the due rows by user, claims each row, lists the devices once per user, and fans
 * the sends out under a semaphore that caps sends in flight across the whole scan. It then writes
 * the device counts and a trimmed error back onto the claim row. Run scans once at start and then
 * on a fixed tick until the context ends, and runAndLog keeps failures and exceptions from ending
 * the loop. Errors from every step are joined, and any cancellation marks the joined error so it
 * isn't logged.
 */
#include "modules/reminder/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "libs/http/escape.h"
#include "libs/log/log.h"
#include "libs/text/trim.h"
#include "modules/models/models.h"

namespace taskwren::reminder {
namespace {

// This kind tag is how IsCanceled and JoinErrors tell a cancellation apart from a real failure.
constexpr std::string_view kCanceledKind = "context_canceled";

// Parameters in order: the deleted flag, the excluded item type, then the window start and end in
// Unix seconds, both inclusive. DISTINCT collapses duplicates from the join, and ordering by user
// first keeps each user's rows together.
constexpr std::string_view kDueQuery =
    "SELECT DISTINCT missions.user_id, missions.mission_id, missions.mission_title, "
    "missions.mission_deadline_at AS deadline_at FROM missions "
    "JOIN order_items ON order_items.id = missions.mission_id AND order_items.user_id = missions.user_id "
    "WHERE missions.deleted_at IS NULL AND missions.completed_at IS NULL AND order_items.deleted_at IS NULL "
    "AND order_items.deleted = ? AND order_items.item_type <> ? "
    "AND missions.mission_deadline_at >= ? AND missions.mission_deadline_at <= ? "
    "ORDER BY missions.user_id, missions.mission_deadline_at, missions.mission_id";

// Only the exact canceled reason gets the canceled kind, so a deadline or other reason is logged
// as a failure. An empty reason gets the canceled text but not the kind.
Error ContextError(const CallContext& ctx) {
  std::string why = ctx.Err();
  if (why == exec::kContextCanceled) return Error(why, std::string(kCanceledKind));
  return Error(why.empty() ? std::string(exec::kContextCanceled) : why);
}

bool IsCanceled(const Error& e) { return e.Is(kCanceledKind); }

// The scan's bound narrowed to limit from now, keeping its cancel token.
CallContext Child(const CallContext& parent, std::chrono::milliseconds limit) {
  // The child takes the earlier of now + limit and the parent's deadline: a 15 s limit with the
  // parent due in 5 s gives 5 s.
  auto deadline = CallContext::Clock::now() + limit;
  if (parent.deadline() && *parent.deadline() < deadline) deadline = *parent.deadline();
  CallContext c = CallContext::WithDeadline(deadline);
  return parent.cancel_token() ? c.WithCancel(parent.cancel_token()) : c;
}

// Nulls, doubles and booleans read as empty text.
std::string CellText(const orm::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<orm::Blob>(&v)) return b->bytes;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return {};
}

// Doubles are truncated toward zero; nulls and text read as 0.
int64_t CellInt(const orm::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

}  // namespace

// Places for notifications in flight, shared by one scan.
class SendSemaphore {
 public:
  explicit SendSemaphore(int places) : free_(places) {}
  // False when ctx ended before a place came free.
  bool Acquire(const CallContext& ctx) {
    // The cancel callback wakes waiters so that cancellation ends a wait that has no deadline. It
    // takes mu_ before notifying, so the wakeup cannot land between the Done check and the wait.
    uint64_t id = 0;
    if (ctx.cancel_token()) {
      id = ctx.cancel_token()->OnCancel([this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
    }
    bool got = false;
    {
      std::unique_lock lk(mu_);
      while (true) {
        // Checked before the free count, so an ended context never takes a place even when one is
        // free.
        if (ctx.Done()) break;
        if (free_ > 0) {
          --free_;
          got = true;
          break;
        }
        if (ctx.deadline()) {
          // Waking at the deadline lets the next pass see Done and give up.
          cv_.wait_until(lk, *ctx.deadline());
        } else {
          cv_.wait(lk);
        }
      }
    }
    // An id of 0 means no callback was registered; the callback captures this, so it is removed
    // before returning.
    if (id != 0) ctx.cancel_token()->RemoveOnCancel(id);
    return got;
  }
  void Release() {
    std::lock_guard lk(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

std::string_view DueMissionsQuery() { return kDueQuery; }

// Messages are joined one per line, and the result carries the canceled kind if any input had it.
std::optional<Error> JoinErrors(const std::vector<Error>& errs) {
  if (errs.empty()) return std::nullopt;
  std::string text;
  bool canceled = false;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += '\n';
    text += errs[i].message();
    canceled = canceled || IsCanceled(errs[i]);
  }
  Error joined(std::move(text), canceled ? std::string(kCanceledKind) : std::string());
  return joined;
}

// Cuts at the last lead byte at or before max. For example "aé" (é is two bytes) with max 2: byte
// 2 is a continuation byte, so the cut moves to 1 and gives "a".
std::string CutAtCharBoundary(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t cut = max;
  // Back off over continuation bytes so no UTF-8 sequence is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// Keeps devices that are online and have a non-blank URL, storing the trimmed URL and marking them
// online.
std::vector<Device> filterOnlineDevices(const std::vector<Device>& devices) {
  std::vector<Device> out;
  for (const Device& d : devices) {
    std::string_view url = text::TrimSpace(d.APIURL);
    if (!d.IsOnline || url.empty()) continue;
    out.push_back(Device{std::string(url), true});
  }
  return out;
}

// The inner path, with the mission id already escaped, is escaped again as the value of path, so
// its '?', '=' and '%' cannot break the outer query.
std::string buildMissionNotificationLink(std::string_view mission_id) {
  const std::string inner = "/home?mid=" + http::QueryEscape(mission_id);
  return "nbk://client/app/open?appId=" + http::QueryEscape("cloud.nimbrel.app.taskwren") +
         "&path=" + http::QueryEscape(inner);
}

Scheduler::Scheduler(SchedulerOptions opts) : opts_(std::move(opts)) {
  // A non-positive timeout or concurrency falls back to 15 s or 4, and a missing clock to the
  // system clock.
  if (opts_.requestTimeout <= std::chrono::milliseconds::zero()) opts_.requestTimeout = std::chrono::seconds(15);
  if (opts_.maxConcurrentSend <= 0) opts_.maxConcurrentSend = 4;
  if (!opts_.now) opts_.now = &timeutil::Now;
  if (!opts_.handOff && opts_.maxConcurrentSend > 1) {
    // Queued, not refused: a helper of the last mission may still be
    // counting itself free when the next mission's sends are handed over.
    const auto helpers = static_cast<size_t>(opts_.maxConcurrentSend - 1);
    // maxConcurrentSend − 1 helpers, because the calling thread is always the remaining worker in
    // sendToDevices.
    senders_ = std::make_unique<exec::Executor>(exec::ExecutorOptions{
        .workers = helpers, .queue_capacity = helpers, .per_key_capacity = helpers, .per_key_running = helpers});
    // What Submit returns becomes the hand-off's answer, and a refused job is done by the caller
    // instead.
    opts_.handOff = [pool = senders_.get()](std::function<void()> job) {
      return pool->Submit("reminder send", [job = std::move(job)](const CallContext&) { job(); });
    };
  }
  // A ticker needs a positive period; a non-positive one would spin.
  if (opts_.scanInterval <= std::chrono::milliseconds::zero()) opts_.scanInterval = std::chrono::seconds(15);
}

std::unique_ptr<Scheduler> NewScheduler(SchedulerOptions opts) { return std::make_unique<Scheduler>(std::move(opts)); }

void Scheduler::Run(const CallContext& ctx) {
  // The first scan runs at once rather than after one interval.
  runAndLog(ctx);
  std::mutex mu;
  std::condition_variable cv;
  uint64_t id = 0;
  if (ctx.cancel_token()) {
    // Wakes the tick wait on cancellation; it captures these locals by reference, so it is removed
    // before Run returns.
    id = ctx.cancel_token()->OnCancel([&] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
  }
  // Ticks at fixed times; ticks that fall due during a scan collapse into
  // one, which runs as soon as the scan ends.
  auto tick = CallContext::Clock::now() + opts_.scanInterval;
  bool pending = false;
  while (true) {
    if (!pending) {
      std::unique_lock lk(mu);
      while (!ctx.Done() && CallContext::Clock::now() < tick) {
        auto until = tick;
        // A context deadline earlier than the tick also ends the wait, so Run notices it on time.
        if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
        cv.wait_until(lk, until);
      }
      tick += opts_.scanInterval;
    }
    if (ctx.Done()) break;
    runAndLog(ctx);
    const auto now = CallContext::Clock::now();
    // With a 15 s interval, a wait ends at tick 15 and tick moves to 30. If the scan then runs to
    // 47, tick 30 has passed, so tick moves by ((47−30)/15+1)·15 = 30 to 60. The missed ticks 30
    // and 45 become one scan at once.
    pending = tick <= now;
    if (pending) tick += ((now - tick) / opts_.scanInterval + 1) * opts_.scanInterval;
  }
  if (id != 0) ctx.cancel_token()->RemoveOnCancel(id);
}

void Scheduler::runAndLog(const CallContext& ctx) {
  try {
    auto st = RunOnce(ctx);
    // A canceled scan ends quietly; any other error or exception is logged and the loop goes on.
    if (!st && !IsCanceled(st.error())) log::Println("deadline reminder scan failed:", st.error());
  } catch (const std::exception& e) {
    log::Println("deadline reminder scan failed:", e.what());
  } catch (...) {
    log::Println("deadline reminder scan failed: unknown exception");
  }
}

Result<std::vector<dueMission>> Scheduler::findDueMissions(const timeutil::Time& now) const {
  const int64_t to = now.UnixSeconds();
  // The window is [now − lookback, now] in whole seconds.
  const int64_t from = to - std::chrono::duration_cast<std::chrono::seconds>(opts_.lookback).count();
  auto lease = opts_.database();
  if (!lease) return std::unexpected(lease.error());
  auto rows = (*lease)->Raw(kDueQuery, false, "DONE", from, to);
  if (!rows) return std::unexpected(rows.error());
  std::vector<dueMission> out;
  out.reserve(rows->rows.size());
  for (const auto& r : rows->rows) {
    // Rows with fewer than four columns are skipped.
    if (r.size() < 4) continue;
    out.push_back(dueMission{CellText(r[0]), CellText(r[1]), CellText(r[2]), CellInt(r[3])});
  }
  return out;
}

Result<bool> Scheduler::claim(const std::string& user_id, const std::string& mission_id, int64_t deadline,
                              const timeutil::Time& now) const {
  auto lease = opts_.database();
  if (!lease) return std::unexpected(lease.error());
  models::MissionReminderAttempt rec;
  rec.UserID = user_id;
  rec.MissionID = mission_id;
  rec.DeadlineAt = deadline;
  rec.AttemptedAt = now;
  // Inserts the attempt keyed on user, mission and deadline. One row inserted means this scan owns
  // the reminder; zero means an earlier scan already claimed it, so it isn't sent again.
  auto n = (*lease)->InsertOrIgnore(rec, {"user_id", "mission_id", "deadline_at"});
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

Status Scheduler::finish(const std::string& user_id, const std::string& mission_id, int64_t deadline,
                         int64_t online, int64_t successes, int64_t failures,
                         const std::optional<Error>& err) const {
  // With no error the message is empty; otherwise it is capped at kMaxErrorMessageBytes without
  // splitting a UTF-8 character.
  const std::string message = err ? CutAtCharBoundary(err->message(), kMaxErrorMessageBytes) : std::string();
  auto lease = opts_.database();
  if (!lease) return Fail(Error::Wrap("finish reminder " + user_id + "/" + mission_id, lease.error()));
  auto n = (*lease)
               ->Model<models::MissionReminderAttempt>()
               .Where("user_id = ? AND mission_id = ? AND deadline_at = ?", user_id, mission_id, deadline)
               .Update(orm::Assignments{{"online_device_count", online},
                                        {"success_count", successes},
                                        {"failure_count", failures},
                                        {"error_message", message}});
  if (!n) return Fail(Error::Wrap("finish reminder " + user_id + "/" + mission_id, n.error()));
  return {};
}

Scheduler::SendOutcome Scheduler::sendToDevices(const CallContext& ctx, SendSemaphore& sem,
                                                const std::vector<Device>& devices, const std::string& user_id,
                                                const std::string& mission_id, const std::string& title,
                                                int64_t deadline) {
  SendOutcome out;
  // No devices gives zero successes, zero failures and no error.
  if (devices.empty()) return out;
  Notification n;
  n.Title = std::string(kNotificationTitle);
  std::string_view body = text::TrimSpace(title);
  // A blank title falls back to the default body.
  n.Body = body.empty() ? std::string(kDefaultBody) : std::string(body);
  n.DeeplinkURL = buildMissionNotificationLink(mission_id);

  // One worker per place in flight pulls the devices in order; each send
  // takes a place of the scan's semaphore first.
  std::vector<std::optional<Error>> results(devices.size());
  std::mutex mu;
  size_t next = 0;
  auto work = [&] {
    while (true) {
      size_t i;
      {
        std::lock_guard lk(mu);
        if (next >= devices.size()) return;
        i = next++;
      }
      // A context that ended still takes each remaining device off the list and records the
      // context error for it, so every device is counted.
      if (!sem.Acquire(ctx)) {
        results[i] = ContextError(ctx);
        continue;
      }
      try {
        // Each send gets its own deadline, no later than the scan's.
        auto st = opts_.sender->Notify(Child(ctx, opts_.requestTimeout), devices[i].APIURL, n);
        if (!st) results[i] = st.error();
      } catch (const std::exception& e) {
        results[i] = Error(std::string("notify: ") + e.what());
      } catch (...) {
        results[i] = Error("notify: unknown exception");
      }
      // Released after both catches, so a throwing sender never keeps a place.
      sem.Release();
    }
  };
  // Never more workers than devices.
  const size_t workers = std::min(devices.size(), static_cast<size_t>(opts_.maxConcurrentSend));
  // The helpers come from a pool; one it refuses is this thread's to do.
  std::mutex helpers_mu;
  std::condition_variable helpers_done;
  size_t helpers = 0;
  const exec::HandOff& hand_off = opts_.handOff;
  // The helper count is raised before the job is handed over, so the wait below cannot see zero
  // while a helper is still queued.
  for (size_t w = 0; w + 1 < workers; ++w) {
    {
      std::lock_guard lk(helpers_mu);
      ++helpers;
    }
    const bool taken = hand_off && hand_off([&] {
      work();
      std::lock_guard lk(helpers_mu);
      --helpers;
      helpers_done.notify_all();  // under the lock: the waiter's frame goes once it sees 0
    });
    // A refused helper is uncounted and no more are offered; the devices it would have taken are
    // pulled by the workers already running.
    if (!taken) {
      std::lock_guard lk(helpers_mu);
      --helpers;
      break;
    }
  }
  work();  // this thread is one of the workers
  {
    std::unique_lock lk(helpers_mu);
    // The helpers use work, results and these locals from this frame, so the function waits until
    // every one has finished.
    helpers_done.wait(lk, [&] { return helpers == 0; });
  }

  std::vector<Error> failures;
  // A device without a recorded error counts as a success, and each failure is wrapped with its
  // URL.
  for (size_t i = 0; i < devices.size(); ++i) {
    if (!results[i]) {
      ++out.successes;
    } else {
      ++out.failures;
      failures.push_back(Error::Wrap("device " + devices[i].APIURL, *results[i]));
    }
  }
  out.err = JoinErrors(failures);
  return out;
}

Status Scheduler::RunOnce(const CallContext& ctx) {
  // Without a database or a sender nothing is scanned.
  if (!opts_.database) return Fail("deadline reminder database is nil");
  if (!opts_.sender) return Fail("deadline reminder sender is nil");
  const timeutil::Time now = opts_.now();
  auto due = findDueMissions(now);
  if (!due) return Fail(Error::Wrap("find due missions", due.error()));

  // Users in the order of their first row, each user's rows in query order.
  std::vector<std::string> users;
  // The map gives the lookup while users keeps first-row order, since the map itself iterates in
  // sorted order.
  std::map<std::string, std::vector<dueMission>> by_user;
  for (dueMission& m : *due) {
    auto [it, inserted] = by_user.try_emplace(m.UserID);
    if (inserted) users.push_back(m.UserID);
    it->second.push_back(std::move(m));
  }

  // One semaphore for the whole scan caps sends in flight across all missions and users.
  SendSemaphore sem(opts_.maxConcurrentSend);
  std::vector<Error> errs;
  for (const std::string& user : users) {
    std::vector<const dueMission*> claimed;
    for (const dueMission& m : by_user[user]) {
      // A failed claim is recorded and that mission skipped, and the rest of the user's missions
      // still go ahead.
      auto ok = claim(m.UserID, m.MissionID, m.DeadlineAt, now);
      if (!ok) {
        errs.push_back(Error::Wrap("claim reminder " + m.UserID + "/" + m.MissionID, ok.error()));
        continue;
      }
      if (*ok) claimed.push_back(&m);
    }
    if (claimed.empty()) continue;

    Result<std::vector<Device>> devices = Fail("list devices: no answer");
    try {
      devices = opts_.sender->ListDevices(Child(ctx, opts_.requestTimeout), user);
    } catch (const std::exception& e) {
      devices = Fail(std::string("list devices: ") + e.what());
    }
    if (!devices) {
      for (const dueMission* m : claimed) {
        // A failed device listing still closes each claimed row with zero counts and the error.
        // Because the claim row stays, later scans won't retry those reminders.
        if (auto st = finish(m->UserID, m->MissionID, m->DeadlineAt, 0, 0, 0, devices.error()); !st) {
          errs.push_back(st.error());
        }
      }
      log::Println(fmt::format("list reminder devices for user {} failed:", user), devices.error());
      errs.push_back(Error::Wrap("list reminder devices for user " + user, devices.error()));
      continue;
    }

    // Filtered once per user and shared by all of that user's missions.
    const std::vector<Device> online = filterOnlineDevices(*devices);
    for (const dueMission* m : claimed) {
      SendOutcome sent = sendToDevices(ctx, sem, online, m->UserID, m->MissionID, m->MissionTitle, m->DeadlineAt);
      // The online count is stored even when it is zero, in which case the row gets zero counts
      // and no error.
      if (auto st = finish(m->UserID, m->MissionID, m->DeadlineAt, static_cast<int64_t>(online.size()),
                           sent.successes, sent.failures, sent.err);
          !st) {
        errs.push_back(st.error());
      }
      if (sent.err) {
        log::Println(fmt::format("send deadline reminder for user {} mission {} failed:", m->UserID, m->MissionID),
                     *sent.err);
        errs.push_back(Error::Wrap("send reminder " + m->UserID + "/" + m->MissionID, *sent.err));
      }
    }
  }
  // Any error from the scan fails the run as one joined error.
  if (auto joined = JoinErrors(errs)) return Fail(*joined);
  return {};
}

}  // namespace taskwren::reminder
