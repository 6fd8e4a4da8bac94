/*
 * Finds groups of one user's open missions that match on parent, blank-folded title and content,
 * and deadline, and proposes the oldest of each group to keep. findDuplicateMissions reads the
 * candidates, ordered by creation time and then id, into a deque whose elements never move. It
 * then keys each candidate by string views into those rows or into folded copies, and counts group
 * sizes in a first pass. A second pass collects only groups of two or more, in the order their
 * first member was read. Each group is then sorted, given a hashed key and a keeper, and turned
 * into output records; the groups are sorted, cut to the limit and counted.
 * findDuplicateMissionsTool only reads the arguments from raw JSON and calls it.
 */
#include "modules/mcpserver/duplicates.h"

#include <absl/time/time.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "libs/text/trim.h"
#include "modules/mcpserver/action_manager.h"
#include "modules/mcpserver/args.h"
#include "modules/mcpserver/tool.h"
#include "modules/tools/task_time.h"

namespace taskwren::mcpserver {

namespace {

// What "\s" matches: the ASCII blanks, no other white space. They are
// single bytes that never occur inside a UTF-8 sequence, so runs of them
// fold byte by byte.
bool isFoldedSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether folding changes a trimmed text: most titles and contents are
// already folded and are then used as they are.
bool needsFold(std::string_view s) {
  // Needs a trimmed input. A space counts only when another blank follows it, because a lone space
  // already is the folded form; any other blank must become a space. So "a b" gives false, while
  // "a  b" and "a\tb" give true.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      if (i + 1 < s.size() && isFoldedSpace(s[i + 1])) return true;
    } else if (isFoldedSpace(s[i])) {
      return true;
    }
  }
  return false;
}

// Appends to out rather than replacing it, and does no trimming, so callers trim first. Each run
// of blanks becomes one space: "a \t\nb" gives "a b".
void foldInto(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size());
  bool in_run = false;
  for (char c : s) {
    if (isFoldedSpace(c)) {
      // Only the first blank of a run writes a space; the following ones are dropped until a
      // non-blank ends the run.
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
}

// One open mission with the parts of its order item the grouping needs.
struct duplicateMissionCandidate {
  std::string MissionId;
  std::string MissionTitle;
  std::string MissionContent;
  std::string MissionStartTime;
  int64_t MissionDeadlineAt = 0;
  int64_t MissionPriorityId = 0;
  // Used both to choose the keeper and, through createdText, as the created_at text that also
  // orders the groups.
  timeutil::Time CreatedAt;
  std::string Parent;
  std::string ItemType;
  bool Deleted = false;

  // From a row of the candidates' select list, read as Find reads the
  // columns into records (same conversions, same errors).
  Status Read(const orm::Row& row) {
    // The lambda reads a column only while every earlier read succeeded, so the first failing
    // column's error is returned. The column numbers follow the order of the select list in
    // findDuplicateMissions.
    Status st;
    auto read = [&](int col, auto& field) {
      if (st) st = row.Read(col, field);
    };
    read(0, MissionId);
    read(1, MissionTitle);
    read(2, MissionContent);
    read(3, MissionStartTime);
    read(4, MissionDeadlineAt);
    read(5, MissionPriorityId);
    read(6, CreatedAt);
    read(7, Parent);
    read(8, ItemType);
    read(9, Deleted);
    return st;
  }
};

// The texts point into the candidates or into the folded copies of those
// that needed folding, which outlive the grouping.
struct duplicateMissionKey {
  // The defaulted == compares the views by their characters, not their addresses, so equal texts
  // from different rows give equal keys. The viewed strings must outlive the index map and the
  // group list.
  std::string_view ParentID, Title, Content;
  int64_t DeadlineAt = 0;
  bool operator==(const duplicateMissionKey&) const = default;
};

// Mixes the four field hashes with a multiplier of 31. Each part is hashed by content, so keys
// that compare equal always hash equally.
struct KeyHash {
  size_t operator()(const duplicateMissionKey& k) const {
    size_t h = std::hash<std::string_view>()(k.ParentID);
    h = h * 31 + std::hash<std::string_view>()(k.Title);
    h = h * 31 + std::hash<std::string_view>()(k.Content);
    return h * 31 + std::hash<int64_t>()(k.DeadlineAt);
  }
};

// The folded text of s: s itself when folding leaves it as it is, else a
// copy kept in `store` (whose elements never move).
std::string_view foldedView(std::string_view in, std::deque<std::string>& store) {
  // Trimming first means the fold only has to handle inner runs. The unchanged case returns a view
  // into the candidate itself, which stays put because the rows live in a deque. Appending to the
  // deque store does not move earlier strings, so views returned before stay valid.
  std::string_view s = text::TrimSpace(in);
  if (!needsFold(s)) return s;
  std::string& out = store.emplace_back();
  foldInto(s, out);
  return out;
}

// Gives null when raw is null or not an object, or when the key is absent, so a missing argument
// falls back to its default.
const boost::json::value* member(const boost::json::value* raw, std::string_view key) {
  if (raw == nullptr || !raw->is_object()) return nullptr;
  return raw->as_object().if_contains(key);
}

// The stored time as read, in its own offset.
std::string createdText(const timeutil::Time& t) {
  // Uses a fixed zone built from the stored offset, so the clock time is the one recorded, and no
  // zone suffix is written.
  return absl::FormatTime("%Y-%m-%d %H:%M:%S", t.instant, absl::FixedTimeZone(t.offset_seconds));
}

}  // namespace

// Same fold as foldedView, but always returns a copy.
std::string normalizeDuplicateText(std::string_view in) {
  std::string out;
  foldInto(text::TrimSpace(in), out);
  return out;
}

// Each field is followed by a NUL. This keeps a title "ab" with empty content apart from title "a"
// with content "b". The extra 24 bytes cover the three separators plus the longest int64 text,
// which is 20 characters.
std::string buildDuplicateGroupKey(std::string_view parent_id, std::string_view title, std::string_view content,
                                   int64_t deadline) {
  std::string text;
  text.reserve(parent_id.size() + title.size() + content.size() + 24);
  text.append(parent_id).push_back('\0');
  text.append(title).push_back('\0');
  text.append(content).push_back('\0');
  text.append(std::to_string(deadline));
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string key = "dup_";
  static constexpr char kHex[] = "0123456789abcdef";
  // Uses only the first 8 of the 20 digest bytes, as 16 lower-case hex digits, so every key is 20
  // characters long.
  for (int i = 0; i < 8; ++i) {
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 15]);
  }
  return key;
}

// Fields are written in this fixed order. The test compares the whole marshalled text, so
// reordering them breaks it.
void DuplicateMissionItem::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("mission_id", MissionID);
  w.Field("title", Title);
  w.Field("content", Content);
  w.Field("priority_id", PriorityID);
  w.Field("status", Status);
  w.Field("deadline", Deadline);
  w.FieldOmitEmpty("parent_id", ParentID);
  w.Field("created_at", CreatedAt);
  w.Field("is_suggested_keep", IsSuggested);
  w.EndObject();
}

void DuplicateMissionGroup::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("group_key", GroupKey);
  w.Field("match_reason", MatchReason);
  w.Field("normalized_title", NormalizedTitle);
  w.Field("normalized_content", NormalizedContent);
  w.Field("deadline_value", DeadlineValue);
  // parent_id is dropped for top-level groups whose trimmed parent is empty.
  w.FieldOmitEmpty("parent_id", ParentID);
  w.Field("suggested_keep_mission_id", SuggestedKeepMissionID);
  w.Field("missions", Missions);
  w.EndObject();
}

void FindDuplicateMissionResult::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("group_count", GroupCount);
  w.Field("duplicate_count", DuplicateCount);
  w.Field("summary", Summary);
  w.Field("groups", Groups);
  w.EndObject();
}

// A null or non-object raw gives a limit of 0, meaning all groups, and an empty zone. The test
// shows that a string such as "2" is also taken as a limit.
FindDuplicateMissionsArgs normalizeFindDuplicateMissionsArgs(const boost::json::value* raw) {
  FindDuplicateMissionsArgs args;
  args.limit_groups = parseOptionalInt(member(raw, "limit_groups")).value_or(0);
  args.zone = normalizeOptionalString(member(raw, kRequestTimezoneKey));
  return args;
}

Result<FindDuplicateMissionResult> findDuplicateMissions(const actionManager& am, std::string_view uid, int64_t limit_groups,
                                                         std::string_view zone_name) {
  // The zone only affects how deadlines are displayed, not how missions are grouped.
  const absl::TimeZone zone = tools::LoadTimezoneLocation(zone_name).zone;
  auto conn = am.database();
  if (!conn) return Fail(conn.error());
  // Read into a deque: a growing vector would move every candidate read so
  // far at each step.
  std::deque<duplicateMissionCandidate> rows;
  // Both tables are filtered on the user id and joined on the mission id. Only order items that
  // are not deleted and still NOT_DONE are read. Reading in created_at then mission_id order makes
  // first-seen group order follow creation.
  auto read = conn->db.Model<models::Mission>()
                  .Select("missions.mission_id, missions.mission_title, missions.mission_content, "
                          "missions.mission_start_time, missions.mission_deadline_at, missions.mission_priority_id, "
                          "missions.created_at, order_items.parent, order_items.item_type, order_items.deleted")
                  .Joins("JOIN order_items ON missions.mission_id = order_items.id")
                  .Where("missions.user_id = ? AND order_items.user_id = ?", uid, uid)
                  .Where("order_items.deleted = ? AND order_items.item_type = ?", false, "NOT_DONE")
                  .Order("missions.created_at ASC")
                  .Order("missions.mission_id ASC")
                  .Each([&](const orm::Row& row) { return rows.emplace_back().Read(row); });
  if (!read) return Fail(read.error());

  // Groups in first-seen order. Most candidates have no duplicate, so the
  // keys are views and only groups of two or more get a member list.
  const size_t n = rows.size();
  // Owns the folded copies that keys point into. It must live until the group records have copied
  // their texts.
  std::deque<std::string> folded;
  std::unordered_map<duplicateMissionKey, size_t, KeyHash> index;
  index.reserve(n);
  std::vector<duplicateMissionKey> keys;
  std::vector<size_t> group_of(n), group_size;
  // First pass: each row gets the index of its group, with groups numbered in first-seen order,
  // and each group's size is counted.
  for (size_t i = 0; i < n; ++i) {
    const duplicateMissionCandidate& c = rows[i];
    duplicateMissionKey key{text::TrimSpace(c.Parent), foldedView(c.MissionTitle, folded),
                            foldedView(c.MissionContent, folded), c.MissionDeadlineAt};
    // A new key takes the next index, keys.size(). A repeated key returns the index already
    // stored. For example, d1 creates group 0 with size 1, and d2 with the same key then brings
    // group 0 to size 2.
    auto [it, added] = index.try_emplace(key, keys.size());
    if (added) {
      keys.push_back(key);
      group_size.push_back(0);
    }
    group_of[i] = it->second;
    ++group_size[it->second];
  }
  std::vector<std::pair<duplicateMissionKey, std::vector<size_t>>> groups;
  // Maps a group index to its position in groups; SIZE_MAX means no entry has been made yet.
  std::vector<size_t> slot(keys.size(), SIZE_MAX);
  for (size_t i = 0; i < n; ++i) {
    const size_t g = group_of[i];
    // Groups of one are skipped, so most candidates never get a member list.
    if (group_size[g] < 2) continue;
    if (slot[g] == SIZE_MAX) {
      slot[g] = groups.size();
      groups.emplace_back(keys[g], std::vector<size_t>{});
      groups.back().second.reserve(group_size[g]);
    }
    groups[slot[g]].second.push_back(i);
  }

  // Builds a mission holding only the deadline and start time, so the displayed value depends only
  // on those fields and the zone.
  auto display = [&](const duplicateMissionCandidate& c) {
    models::Mission m;
    m.MissionDeadlineAt = c.MissionDeadlineAt;
    m.MissionStartTime = c.MissionStartTime;
    return resolveMissionDeadlineDisplayValue(m, zone);
  };

  FindDuplicateMissionResult result;
  for (auto& [key, members] : groups) {
    if (members.size() < 2) continue;
    // The earliest CreatedAt comes first, and ties go to the smaller id. In the test, t1, t2 and
    // t3 share a creation time, so t1 is kept.
    std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
      const auto& x = rows[a];
      const auto& y = rows[b];
      if (x.CreatedAt != y.CreatedAt) return x.CreatedAt < y.CreatedAt;
      return x.MissionId < y.MissionId;
    });
    const duplicateMissionCandidate& keeper = rows[members.front()];
    DuplicateMissionGroup g;
    // The key is hashed from the folded texts, so it is identical for every member and for every
    // row that matches them.
    g.GroupKey = buildDuplicateGroupKey(key.ParentID, key.Title, key.Content, key.DeadlineAt);
    g.MatchReason = std::string(kDuplicateMatchReason);
    g.NormalizedTitle = std::string(key.Title);
    g.NormalizedContent = std::string(key.Content);
    // The start time is not part of the key, so members' displayed deadlines can differ; the group
    // shows the keeper's.
    g.DeadlineValue = display(keeper);
    g.ParentID = std::string(key.ParentID);
    g.SuggestedKeepMissionID = keeper.MissionId;
    for (size_t i : members) {
      const duplicateMissionCandidate& c = rows[i];
      DuplicateMissionItem item;
      item.MissionID = c.MissionId;
      item.Title = c.MissionTitle;
      item.Content = c.MissionContent;
      item.PriorityID = c.MissionPriorityId;
      item.Status = c.ItemType == "DONE" ? "done" : "not_done";
      item.Deadline = display(c);
      // The parent is trimmed the same way as in the key, so it agrees with the group's parent_id.
      item.ParentID = std::string(text::TrimSpace(c.Parent));
      item.CreatedAt = createdText(c.CreatedAt);
      // Only the front member, which is the keeper, is flagged.
      item.IsSuggested = i == members.front();
      g.Missions.push_back(std::move(item));
    }
    result.Groups.push_back(std::move(g));
  }
  // Orders groups by the keeper's created_at text, with ties broken by group key. In the fixed
  // "YYYY-MM-DD HH:MM:SS" form, string order follows clock order.
  std::stable_sort(result.Groups.begin(), result.Groups.end(), [](const auto& a, const auto& b) {
    const std::string& x = a.Missions.front().CreatedAt;
    const std::string& y = b.Missions.front().CreatedAt;
    if (x != y) return x < y;
    return a.GroupKey < b.GroupKey;
  });
  // The limit is applied after sorting, so the earliest groups are the ones kept. A limit of 0 or
  // less, or one at or above the count, keeps all.
  if (limit_groups > 0 && static_cast<size_t>(limit_groups) < result.Groups.size()) {
    result.Groups.resize(static_cast<size_t>(limit_groups));
  }
  // Counts every member of the kept groups, keepers included. For example, limit 1 in the test
  // gives 1 group and 2 missions.
  for (const auto& g : result.Groups) result.DuplicateCount += static_cast<int64_t>(g.Missions.size());
  result.GroupCount = static_cast<int64_t>(result.Groups.size());
  // Both counts go into the summary; when there are no groups, a fixed text takes its place.
  result.Summary = result.GroupCount > 0 ? fmt::format("共发现 {} 组重复任务，涉及 {} 条未完成任务", result.GroupCount,
                                                       result.DuplicateCount)
                                         : "未发现重复的未完成任务";
  return result;
}

Result<FindDuplicateMissionResult> findDuplicateMissionsTool(const actionManager& am, std::string_view uid,
                                                             const boost::json::value& raw) {
  const FindDuplicateMissionsArgs args = normalizeFindDuplicateMissionsArgs(&raw);
  return findDuplicateMissions(am, uid, args.limit_groups, args.zone);
}

}  // namespace taskwren::mcpserver
