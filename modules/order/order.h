#pragma once
// The order tree's half of a sync. Each user has one tree of order items
// (an item's id is its mission's id, its parent another item's id or empty
// for the top level, higher numbers first among siblings). A merge takes
// the client's tree, decides for the tree as a whole whether the client's
// changes to existing items count, adds its new items, renumbers every
// sibling group to a sparse scale, lets done and deleted flow from parents
// to children and writes only what changed, in one transaction.
//
// The walk over the tree is iterative: a client can send parent chains far
// deeper than a thread's stack would allow recursion for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libs/base/error.h"
#include "libs/timeutil/time.h"
#include "modules/db/db.h"
#include "modules/models/models.h"

namespace taskwren::order {

// Sibling groups are numbered n, n-1, ..., 1 times this step.
inline constexpr int64_t kNumStep = 1'000'000;
// Items per insert-or-update statement of a merge. Small enough that the
// statement stays in the connection's cache: one of a thousand rows was
// compiled again at every merge.
inline constexpr size_t kWriteChunkRows = 64;

class Manager {
 public:
  virtual ~Manager() = default;

  // See the free functions of the same names below.
  virtual std::vector<models::OrderItem> ComputeItemsDiff(const std::vector<models::OrderItem>& old_items,
                                                          const std::vector<models::OrderItem>& new_items) const = 0;
  virtual std::vector<models::OrderItem> GenOrder(std::vector<models::OrderItem>& items) const = 0;

  // Merges the client's tree into the user's stored one (the syncer calls
  // it only with a non-empty list). Database failures are returned; a
  // failed write leaves the stored tree as it was.
  virtual Status Merge(const models::OrderInfo& incoming) = 0;
  // The same, free to move the items out of `incoming` (left in an
  // unspecified state): a large merge then holds no further copies of the
  // client's tree, and what is written is released as it goes. By default
  // Merge.
  virtual Status MergeOwned(models::OrderInfo&& incoming) { return Merge(incoming); }
  // The merge's reads and decisions, without its writes: what it gives
  // writes the changed items (and, for a tree older than the server's, the
  // update times of the items sent) on the transaction it is run in, so
  // that they commit together with other writes or not at all. Empty when
  // there is nothing to write. It holds the items it writes.
  virtual Result<db::PlannedWrite> PlanMerge(models::OrderInfo&& incoming) = 0;
  // The same for a wire list whose null entries bound as nullopt; they are
  // ignored.
  Status Merge(const std::vector<std::optional<models::OrderItem>>& order, const timeutil::Time& modify_at);
  // MergeOwned for a wire list; the list is emptied.
  Status MergeOwned(std::vector<std::optional<models::OrderItem>>&& order, const timeutil::Time& modify_at);
  // PlanMerge for a wire list; the list is emptied.
  Result<db::PlannedWrite> PlanMerge(std::vector<std::optional<models::OrderItem>>&& order,
                                     const timeutil::Time& modify_at);

  // The user's live order items with updated_at strictly after `since`
  // (the zero time: all), deleted-flagged ones included, in no particular
  // order. A database failure is handed back (not logged), so a caller can
  // refuse to answer without the changes.
  virtual Result<std::vector<models::OrderItem>> SyncBack(const timeutil::Time& since) = 0;
  // The same items written into w (inside an open array), each as its JSON
  // value, in the order SyncBack gives them; `newest` becomes the latest of
  // their update times (the zero time when there is none). The stored
  // manager writes them straight from the rows; this default renders
  // SyncBack's records.
  virtual Status SyncBackJSON(const timeutil::Time& since, json::Writer& w, timeutil::Time& newest);
};

struct ManagerOptions {
  db::DatabaseFn database = &db::DB;
  timeutil::Clock now = &timeutil::Now;  // stamps the items a stale tree sent
};

// The manager bound to one user. It keeps no state between calls.
std::unique_ptr<Manager> NewManager(std::string uid, ManagerOptions options = {});

// Steps of the merge ---------------------------------------------------------

// True when the two items agree in Num, Parent, Deleted and ItemType (the
// fields that make an item changed; Id and UserId are not compared).
bool CompareOrderItems(const models::OrderItem& a, const models::OrderItem& b);

// The items of `new_items`, in its order, that have no item with the same id
// in `old_items` or differ from it in one of the compared fields.
std::vector<models::OrderItem> ComputeItemsDiff(const std::vector<models::OrderItem>& old_items,
                                                const std::vector<models::OrderItem>& new_items);

// Groups `items` by parent (arrival order), sorts each group by Num
// descending then Id ascending (bytewise, stable), renumbers every group
// (n..1 × kNumStep; this changes Num of the given items, reachable or not)
// and gives the tree in depth-first pre-order from the top-level group.
// Without a top-level group the result is empty. Each id is placed at most
// once: an item whose id was already placed is skipped with its subtree.
std::vector<models::OrderItem> GenOrder(std::vector<models::OrderItem>& items);

// Sibling groups keyed by parent id. Only looked up, never iterated, so the
// hash order reaches nothing.
using ItemGroups = std::unordered_map<std::string, std::vector<models::OrderItem*>>;

// The depth-first pre-order list below `siblings`: each item, then at once
// the list built from the group whose parent is its id. Ids already placed
// are skipped with everything below them. Iterative.
std::vector<models::OrderItem*> buildOrderedList(const std::vector<models::OrderItem*>& siblings,
                                                 const ItemGroups& groups);

// Copies of the six data fields (row times left zero): the baseline the
// merge's diff compares against.
std::vector<models::OrderItem> cloneOrderItems(const std::vector<models::OrderItem>& items);

// The stored items by id, in the order they were read.
struct WorkingSet {
  std::vector<models::OrderItem> items;
  std::unordered_map<std::string, size_t> index;  // id -> position in items

  explicit WorkingSet(std::vector<models::OrderItem> stored);
  bool Has(const std::string& id) const { return index.contains(id); }
};

// The incoming items whose id is not in the working set, in incoming order.
std::vector<models::OrderItem> filterNeos(const std::vector<models::OrderItem>& incoming, const WorkingSet& w);

// Each incoming item whose id is in the working set and that differs from
// the item held there replaces it (so of repeated ids the last differing
// entry wins).
void updateExistingItems(const std::vector<models::OrderItem>& incoming, WorkingSet& w);

// Walks `ordered` (parents ahead of children) and hands a deleted flag and
// the "DONE" type from each item whose parent is in the list down to it.
// Never clears either.
void inheritedState(std::vector<models::OrderItem>& ordered);

}  // namespace taskwren::order
