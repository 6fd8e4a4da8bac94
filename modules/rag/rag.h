#pragma once
// Text search over a user's live missions: one ranked LIKE query over the
// title and the content, then one load of the hit missions. The request
// keeps fields for other search modes; every request is served as "text".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/http/router.h"
#include "libs/json/json.h"
#include "modules/db/db.h"
#include "modules/models/models.h"

namespace taskwren::rag {

using SearchMode = std::string;
inline constexpr std::string_view kSearchModeText = "text";
inline constexpr std::string_view kSearchModeHybrid = "hybrid";
inline constexpr std::string_view kSearchModeVector = "vector";
inline constexpr std::string_view kSearchModeHybridFulltextSafe = "hybrid_fulltext_safe";

inline constexpr int64_t kDefaultLimit = 20;
inline constexpr int64_t kDefaultTopN = 10;

struct SearchRequest {
  std::string Query;  // required
  std::vector<std::string> Keywords;
  SearchMode Mode;
  int64_t Limit = 0;
  int64_t TopN = 0;
  float Threshold = 0;

  void BindJSON(json::FieldBinder& b);
};

struct SearchResult {
  models::Mission Mission;
  int64_t ChunkIndex = 0;
  std::string Text;
  double Score = 0;
  double TextScore = 0;

  void WriteJSON(json::Writer& w) const;
};

struct TaskSearchResponse {
  SearchMode ModeUsed;
  std::vector<SearchResult> Results;

  void WriteJSON(json::Writer& w) const;
};

struct ragSearchDiagnostics {
  SearchMode modeUsed;
};

// One row of the ranking query.
struct sqliteMissionSearchRow {
  std::string MissionID;
  double TextScore = 0;
};

struct RagOptions {
  // How the manager reaches the database: a fresh lease per search. Null:
  // no database (every search answers no hits).
  db::DatabaseFn database = &db::DB;
};

class RagManager {
 public:
  using SearchWithDiagnosticsFn =
      std::function<Result<std::pair<std::vector<SearchResult>, ragSearchDiagnostics>>(const std::string&, SearchRequest&)>;
  using TextSearchFn = std::function<Result<std::vector<SearchResult>>(const std::string&, std::string_view, int64_t)>;

  explicit RagManager(RagOptions options);

  // The routes run on a copy of the manager taken here.
  // POST "/search" on the group (the "/rag" group): a bare list of hits.
  void Register(http::RouterGroup& group) const;
  // POST on the group's own path (the "/search" group): {"mode_used","results"}.
  void RegisterTaskSearch(http::RouterGroup& group) const;

  // Both normalise the request in place. A null request: "search request is nil".
  Result<std::vector<SearchResult>> Search(const std::string& user_id, SearchRequest* req) const;
  Result<TaskSearchResponse> SearchTasks(const std::string& user_id, SearchRequest* req) const;

  Result<std::pair<std::vector<SearchResult>, ragSearchDiagnostics>> searchWithDiagnostics(
      const std::string& user_id, SearchRequest& req) const;
  Result<std::pair<std::vector<SearchResult>, ragSearchDiagnostics>> runSearchWithDiagnostics(
      const std::string& user_id, SearchRequest& req) const;
  Result<std::vector<SearchResult>> runTextSearch(const std::string& user_id, std::string_view text,
                                                  int64_t limit) const;
  Result<std::vector<SearchResult>> searchTasksBySQLiteText(const std::string& user_id, std::string_view text,
                                                            int64_t limit) const;

  // Replacements of the whole search and of the text search; unset in
  // production.
  SearchWithDiagnosticsFn searchWithDiagnosticsFn;
  TextSearchFn textSearchFn;

 private:
  db::DatabaseFn sqlitedb_;
};

std::shared_ptr<RagManager> NewRagManager(RagOptions options = {});

// The ranking statement; its nine parameters are, in order: exact term,
// pattern, pattern, user id, user id, false, pattern, pattern, limit.
extern const std::string_view kMissionSearchSQL;

// Live missions of the user among the ids (soft-deleted ones, and ones whose
// order item is deleted or another user's, left out), in no set order.
Result<std::vector<models::Mission>> queryActiveMissionsByIDs(const orm::Session& db, const std::string& user_id,
                                                              const std::vector<std::string>& ids);

void normalizeSearchRequest(SearchRequest& req);
SearchMode normalizeSearchMode(std::string_view mode);
// The trimmed query, else the keywords joined by one blank and trimmed.
std::string primaryQueryText(const SearchRequest& req);
// A backslash before every backslash, '%' and '_'.
std::string escapeLikePattern(std::string_view text);
void limitSearchResults(std::vector<SearchResult>& hits, int64_t limit);

}  // namespace taskwren::rag
