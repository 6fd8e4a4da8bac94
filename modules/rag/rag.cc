/*
 * Searches a user's missions by text in SQLite. A request is normalized, and its query text is
 * taken from the trimmed query or else the joined keywords. One ranked statement finds the
 * matching missions whose order items are live; the full missions are then loaded by id in chunks
 * and returned in the statement's rank order. Search and SearchTasks are the entry points, and
 * runSearchWithDiagnostics and runTextSearch hand over to the searchWithDiagnosticsFn and
 * textSearchFn hooks when these are set.
 */
#include "modules/rag/rag.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "libs/log/log.h"
#include "libs/text/case.h"
#include "libs/text/trim.h"

namespace taskwren::rag {
namespace {

// The package's logger exists from load time so the log-level settings
// reach it; the search itself writes nothing.
[[maybe_unused]] log::Logger& kLogger = log::Named("rag");

// Ids per mission load: far below SQLite's variable limit, so any
// realistic limit is one statement.
constexpr size_t kIDsPerLoad = 30000;

}  // namespace

// Ties go to the most recently modified mission. Modify times are compared
// as instants (a zone's offset changes across daylight saving), the text
// only breaking ties below a millisecond.
const std::string_view kMissionSearchSQL =
    "SELECT missions.mission_id AS mission_id, "
    "CASE WHEN LOWER(missions.mission_title) = ? THEN 4 "
    "WHEN LOWER(missions.mission_title) LIKE ? ESCAPE '\\' THEN 3 "
    "WHEN LOWER(missions.mission_content) LIKE ? ESCAPE '\\' THEN 2 "
    "ELSE 1 END AS text_score "
    "FROM missions JOIN order_items ON missions.mission_id = order_items.id "
    "WHERE missions.user_id = ? AND order_items.user_id = ? AND order_items.deleted = ? "
    "AND order_items.deleted_at IS NULL "
    "AND (LOWER(missions.mission_title) LIKE ? ESCAPE '\\' OR LOWER(missions.mission_content) LIKE ? ESCAPE '\\') "
    "ORDER BY text_score DESC, julianday(missions.modify_at) DESC, missions.modify_at DESC, "
    "missions.mission_id ASC "
    "LIMIT ?";

// Only "query" must be present; missing fields keep their defaults, and normalizeSearchRequest
// later replaces them where they are not positive.
void SearchRequest::BindJSON(json::FieldBinder& b) {
  b.Required("query", Query);
  b.Field("keywords", Keywords);
  b.Field("mode", Mode);
  b.Field("limit", Limit);
  b.Field("top_n", TopN);
  b.Field("threshold", Threshold);
}

// The SQLite path sets only Mission, Text and TextScore, so chunk_index and score carry their
// defaults.
void SearchResult::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("mission", Mission)
      .Field("chunk_index", ChunkIndex)
      .Field("text", Text)
      .Field("score", Score)
      .Field("text_score", TextScore)
      .EndObject();
}

void TaskSearchResponse::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("mode_used", ModeUsed).Field("results", Results).EndObject();
}

// Any input, unknown or empty included, becomes text mode.
SearchMode normalizeSearchMode(std::string_view) {
  // "hybrid", "vector" and "hybrid_fulltext_safe" are known words, but
  // only the text search exists.
  return SearchMode(kSearchModeText);
}

// Works in place and can be repeated without harm: a Limit of -5 or 0 becomes kDefaultLimit, while
// a positive 7 is kept.
void normalizeSearchRequest(SearchRequest& req) {
  req.Mode = normalizeSearchMode(req.Mode);
  if (req.Limit <= 0) req.Limit = kDefaultLimit;
  if (req.TopN <= 0) req.TopN = kDefaultTopN;
}

// A non-blank query wins and is trimmed. Otherwise the keywords are joined by single spaces and
// trimmed, so Query "  " with Keywords {"a", "b"} gives "a b", and no keywords give "".
std::string primaryQueryText(const SearchRequest& req) {
  std::string_view q = text::TrimSpace(req.Query);
  if (!q.empty()) return std::string(q);
  std::string joined;
  for (size_t i = 0; i < req.Keywords.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += req.Keywords[i];
  }
  return std::string(text::TrimSpace(joined));
}

// Puts a backslash before each LIKE wildcard and before the backslash itself, matching ESCAPE '\'
// in the statement; "50%_off" becomes "50\%\_off" and then matches only literally.
std::string escapeLikePattern(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 8);
  for (char c : in) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A negative limit keeps everything and 0 empties the list; a limit of 3 on 5 hits keeps the first
// 3.
void limitSearchResults(std::vector<SearchResult>& hits, int64_t limit) {
  if (limit >= 0 && hits.size() > static_cast<uint64_t>(limit)) hits.resize(static_cast<size_t>(limit));
}

// Loads the given ids in chunks of kIDsPerLoad under the same user and live-item filters as the
// search, so a mission whose item was deleted after the search drops out. Rows come back in
// database order, not id order; the caller reorders them.
Result<std::vector<models::Mission>> queryActiveMissionsByIDs(const orm::Session& db, const std::string& user_id,
                                                              const std::vector<std::string>& ids) {
  std::vector<models::Mission> out;
  for (size_t start = 0; start < ids.size(); start += kIDsPerLoad) {
    const size_t end = std::min(ids.size(), start + kIDsPerLoad);
    std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                   ids.begin() + static_cast<std::ptrdiff_t>(end));
    auto found = db.Model<models::Mission>()
                     .Joins("JOIN order_items ON missions.mission_id = order_items.id")
                     .Where("missions.user_id = ? AND order_items.user_id = ?", user_id, user_id)
                     .Where("missions.mission_id IN ?", chunk)
                     .Where("order_items.deleted = ? AND order_items.deleted_at IS NULL", false)
                     .Find();
    if (!found) return std::unexpected(found.error());
    // The first chunk is moved in whole, and later chunks are appended.
    if (out.empty()) {
      out = std::move(*found);
    } else {
      for (auto& m : *found) out.push_back(std::move(m));
    }
  }
  return out;
}

// The database function may be empty, and searches then return no hits instead of an error.
RagManager::RagManager(RagOptions options) : sqlitedb_(std::move(options.database)) {}

std::shared_ptr<RagManager> NewRagManager(RagOptions options) {
  return std::make_shared<RagManager>(std::move(options));
}

// Goes to searchWithDiagnostics directly, so searchWithDiagnosticsFn is not consulted, though
// textSearchFn still is. The caller's request is normalized in place and the diagnostics are
// dropped.
Result<std::vector<SearchResult>> RagManager::Search(const std::string& user_id, SearchRequest* req) const {
  if (req == nullptr) return Fail("search request is nil");
  auto r = searchWithDiagnostics(user_id, *req);
  if (!r) return std::unexpected(r.error());
  return std::move(r->first);
}

Result<TaskSearchResponse> RagManager::SearchTasks(const std::string& user_id, SearchRequest* req) const {
  if (req == nullptr) return Fail("search request is nil");
  normalizeSearchRequest(*req);
  TaskSearchResponse resp{SearchMode(kSearchModeText), {}};
  // An empty query text answers an empty text-mode response without reaching either hook.
  if (primaryQueryText(*req).empty()) return resp;
  auto r = runSearchWithDiagnostics(user_id, *req);
  if (!r) return std::unexpected(r.error());
  resp.Results = std::move(r->first);
  return resp;
}

Result<std::pair<std::vector<SearchResult>, ragSearchDiagnostics>> RagManager::runSearchWithDiagnostics(
    const std::string& user_id, SearchRequest& req) const {
  if (searchWithDiagnosticsFn) return searchWithDiagnosticsFn(user_id, req);
  return searchWithDiagnostics(user_id, req);
}

Result<std::pair<std::vector<SearchResult>, ragSearchDiagnostics>> RagManager::searchWithDiagnostics(
    const std::string& user_id, SearchRequest& req) const {
  // Normalizing here covers callers arriving through Search, and repeats without effect after
  // SearchTasks.
  normalizeSearchRequest(req);
  ragSearchDiagnostics diag{SearchMode(kSearchModeText)};
  const std::string text = primaryQueryText(req);
  if (text.empty()) return std::make_pair(std::vector<SearchResult>{}, diag);
  auto hits = runTextSearch(user_id, text, req.Limit);
  if (!hits) return std::unexpected(hits.error());
  // The limit is applied again because textSearchFn may return more hits than asked for.
  limitSearchResults(*hits, req.Limit);
  return std::make_pair(std::move(*hits), diag);
}

Result<std::vector<SearchResult>> RagManager::runTextSearch(const std::string& user_id, std::string_view text,
                                                            int64_t limit) const {
  if (textSearchFn) return textSearchFn(user_id, text, limit);
  return searchTasksBySQLiteText(user_id, text, limit);
}

Result<std::vector<SearchResult>> RagManager::searchTasksBySQLiteText(const std::string& user_id,
                                                                      std::string_view text_in,
                                                                      int64_t limit) const {
  std::vector<SearchResult> hits;
  const std::string_view trimmed = text::TrimSpace(text_in);
  // No text, or no database function, gives an empty list rather than an error.
  if (trimmed.empty() || !sqlitedb_) return hits;
  // SQLite's LOWER folds ASCII only; the term is folded fully here.
  const std::string exact = text::ToLower(trimmed);
  // For example "50%" becomes "%50\%%", a substring match anywhere in the title or content.
  const std::string pattern = "%" + escapeLikePattern(exact) + "%";
  // The search path has already normalized limit; this keeps a direct call from sending a
  // non-positive LIMIT.
  if (limit <= 0) limit = kDefaultLimit;

  auto lease = sqlitedb_();
  if (!lease) return Fail(Error::Wrap("failed to search missions by sqlite text", lease.error()));
  const orm::DB& db = lease->get();
  // Arguments are bound in placeholder order: the exact title, the title and content patterns for
  // the score, the user id for both tables, deleted false, the two filter patterns, then the
  // limit.
  auto rows = db.Raw(kMissionSearchSQL, exact, pattern, pattern, user_id, user_id, false, pattern, pattern, limit);
  if (!rows) return Fail(Error::Wrap("failed to search missions by sqlite text", rows.error()));
  if (rows->rows.empty()) return hits;

  std::vector<sqliteMissionSearchRow> ranked;
  ranked.reserve(rows->rows.size());
  std::vector<std::string> ids;
  ids.reserve(rows->rows.size());
  for (auto& r : rows->rows) {
    sqliteMissionSearchRow row;
    // Column 0 is mission_id and column 1 the score, which may come back as an integer or a real;
    // any other type leaves the default.
    if (auto* s = std::get_if<std::string>(&r[0])) row.MissionID = std::move(*s);
    if (auto* i = std::get_if<int64_t>(&r[1])) {
      row.TextScore = static_cast<double>(*i);
    } else if (auto* d = std::get_if<double>(&r[1])) {
      row.TextScore = *d;
    }
    ids.push_back(row.MissionID);
    ranked.push_back(std::move(row));
  }

  // The reload uses the same lease as the search, which is released only once both statements are
  // done.
  auto missions = queryActiveMissionsByIDs(db, user_id, ids);
  if (!missions) return Fail(Error::Wrap("failed to query missions", missions.error()));
  lease->Release();

  // The keys view strings inside *missions, so that vector must not change while the map is in
  // use.
  std::unordered_map<std::string_view, models::Mission*> by_id;
  by_id.reserve(missions->size());
  for (auto& m : *missions) by_id.emplace(m.MissionId, &m);
  hits.reserve(ranked.size());
  for (const auto& row : ranked) {
    auto it = by_id.find(row.MissionID);
    if (it == by_id.end()) continue;  // soft-deleted between or before
    SearchResult hit;
    hit.Mission = std::move(*it->second);
    // Erasing right after the move means a repeated id in the ranked rows yields only one hit,
    // never a moved-from mission.
    by_id.erase(it);
    hit.Text = hit.Mission.MissionContent;
    hit.TextScore = row.TextScore;
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace taskwren::rag
