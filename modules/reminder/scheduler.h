#pragma once
// The deadline reminder scheduler: every scan finds the missions that are
// not done and whose deadline fell due within the look-back window, claims
// each (user, mission, deadline) once through the attempt table's unique
// key, notifies the user's online devices and records the outcome on the
// claimed row. The attempt table is its only memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/exec/executor.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/reminder/sender.h"

namespace taskwren::reminder {

inline constexpr std::string_view kNotificationTitle = "雾狸清单";
inline constexpr std::string_view kDefaultBody = "待办事项";
inline constexpr size_t kMaxErrorMessageBytes = 2048;

struct SchedulerOptions {
  // A fresh lease per use, never kept (so a replaced handle is followed).
  db::DatabaseFn database = &db::DB;  // null: every scan fails
  std::shared_ptr<Sender> sender;  // null: every scan fails
  std::chrono::milliseconds scanInterval{15'000};
  std::chrono::milliseconds lookback{60'000};
  std::chrono::milliseconds requestTimeout{15'000};  // <= 0: 15 s
  int maxConcurrentSend = 4;                         // <= 0: 4
  // Where the further sends of one mission run beside the scan's own;
  // refused: the scan sends them itself. Empty: threads of the scheduler's
  // own, one fewer than maxConcurrentSend, so the sends keep their places
  // however busy the process's shared pool is.
  exec::HandOff handOff;
  std::function<timeutil::Time()> now;               // null: the system clock
};

struct dueMission {
  std::string UserID;
  std::string MissionID;
  std::string MissionTitle;
  int64_t DeadlineAt = 0;
};

class Scheduler {
 public:
  explicit Scheduler(SchedulerOptions opts);

  // Scans at once, then every scanInterval, until ctx ends. Never throws.
  void Run(const CallContext& ctx);
  // One scan; the errors of its rows and users joined, one per line.
  Status RunOnce(const CallContext& ctx);

  const SchedulerOptions& options() const { return opts_; }

  // Building blocks, shared with the tests.
  Result<std::vector<dueMission>> findDueMissions(const timeutil::Time& now) const;
  Result<bool> claim(const std::string& user_id, const std::string& mission_id, int64_t deadline,
                     const timeutil::Time& now) const;
  Status finish(const std::string& user_id, const std::string& mission_id, int64_t deadline, int64_t online,
                int64_t successes, int64_t failures, const std::optional<Error>& err) const;

 private:
  void runAndLog(const CallContext& ctx);
  struct SendOutcome {
    int64_t successes = 0;
    int64_t failures = 0;
    std::optional<Error> err;
  };
  SendOutcome sendToDevices(const CallContext& ctx, class SendSemaphore& sem, const std::vector<Device>& devices,
                            const std::string& user_id, const std::string& mission_id, const std::string& title,
                            int64_t deadline);

  SchedulerOptions opts_;
  std::unique_ptr<exec::Executor> senders_;  // when no handOff was given
};

std::unique_ptr<Scheduler> NewScheduler(SchedulerOptions opts);

// The due query; its arguments: false, "DONE", from, to (Unix seconds).
std::string_view DueMissionsQuery();

// Online devices with a non-blank API URL, URLs trimmed, in order.
std::vector<Device> filterOnlineDevices(const std::vector<Device>& devices);

// "nbk://client/app/open?appId=cloud.nimbrel.app.taskwren&path=%2Fhome%3Fmid%3D<id>".
std::string buildMissionNotificationLink(std::string_view mission_id);

// The first max bytes of text, cut back to a character boundary.
std::string CutAtCharBoundary(std::string_view text, size_t max);

// Errors joined into one, their texts one per line; none for an empty list.
std::optional<Error> JoinErrors(const std::vector<Error>& errs);

}  // namespace taskwren::reminder
