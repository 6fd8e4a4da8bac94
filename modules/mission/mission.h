#pragma once
// The missions' half of a sync: merging a client's missions into the
// user's stored ones, listing what changed since the client's last sync,
// and keeping completion times in step with the order tree's done state.
//
// Every call runs under the user's syncer lock. The manager's methods take
// their own database lease (one per call); the completion operations use
// the session their caller gives them.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/orm/orm.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/models/models.h"

namespace taskwren::mission {

class Manager {
 public:
  virtual ~Manager() = default;

  // Merges the client's missions: an incoming mission replaces the user's
  // live row only when the row's updated_at (server clock) lies strictly
  // before the mission's modifyAt (client clock); a mission without a live
  // row of the user is written as it comes. A later entry with the same id
  // replaces an earlier one. Rows of other users are never overwritten. An
  // empty list does nothing. A failure writes nothing.
  virtual Status Merge(const std::vector<models::Mission>& incoming) = 0;
  // The same, free to move the missions out of `incoming` (left in an
  // unspecified state): a large merge then holds no second copy, and what
  // is written is released as it goes. By default Merge.
  virtual Status MergeOwned(std::vector<models::Mission>&& incoming) { return Merge(incoming); }
  // The same for a wire list whose null entries bound as nullopt; they are
  // ignored.
  Status Merge(const std::vector<std::optional<models::Mission>>& incoming);
  // MergeOwned for a wire list (left in an unspecified state). By default
  // the present missions are moved into a list of their own first.
  virtual Status MergeOwned(std::vector<std::optional<models::Mission>>&& incoming);
  // The merge's reads and decisions, without its write: what it gives
  // writes the accepted missions on the transaction it is run in (empty
  // when there is nothing to write), so that they commit together with
  // other writes or not at all. The missions are written where they lie in
  // `incoming`, which must outlive the write and stay unchanged until then.
  virtual Result<db::PlannedWrite> PlanMerge(std::vector<std::optional<models::Mission>>& incoming) = 0;

  // The user's live missions with updated_at strictly after `since` (the
  // zero time: all of them), in no particular order. A database failure is
  // handed back (not logged), so a caller can refuse to answer without the
  // changes.
  virtual Result<std::vector<models::Mission>> SyncBack(const timeutil::Time& since) = 0;
  // The same missions written into w (inside an open array), each as its
  // JSON value, in the order SyncBack gives them. The stored manager writes
  // them straight from the rows; this default renders SyncBack's records.
  virtual Status SyncBackJSON(const timeutil::Time& since, json::Writer& w);
};

struct ManagerOptions {
  db::DatabaseFn database = &db::DB;
};

// The manager bound to one user.
std::unique_ptr<Manager> NewManager(std::string uid, ManagerOptions options = {});

// Up to this many distinct ids the calls below look their items up by key;
// above it they read the user's whole tree first.
inline constexpr size_t kCompletionKeyLookupMaxIds = 1000;

// Stamps completed_at = `completed_at` on the user's live missions that
// have no completion time yet and whose live order item (among `ids`) is
// "DONE" and not deleted. Empty and repeated ids are dropped first.
Status MarkCompletedAtForDoneMissions(const orm::Session& db, std::string_view uid, const std::vector<std::string>& ids,
                                      const timeutil::Time& completed_at);

// Clears completed_at on the user's live missions whose live order item
// (among `ids`) is "NOT_DONE" and not deleted.
Status ClearCompletedAtForNotDoneMissions(const orm::Session& db, std::string_view uid,
                                          const std::vector<std::string>& ids);

// Both of the above, with one look-up of the items for the two.
Status FollowItemsWithCompletion(const orm::Session& db, std::string_view uid, const std::vector<std::string>& ids,
                                 const timeutil::Time& completed_at);

}  // namespace taskwren::mission
