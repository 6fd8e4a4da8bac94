#pragma once
// Repairs of the rows in the shared database: rows that lost their user id,
// listed in pairs and claimed, and order items without a mission row.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/json/json.h"
#include "libs/orm/orm.h"
#include "modules/manage/manager.h"
#include "modules/models/models.h"

namespace taskwren::manage {

// A mission and an order item with the same id, either may be missing.
struct MatchedData {
  std::optional<models::Mission> Mission;
  std::optional<models::OrderItem> Order;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("mission", Mission).Field("order", Order).EndObject();
  }
};

struct EmptyUserIdData {
  std::vector<MatchedData> pairs;
  int64_t mismatched = 0;  // order items without a mission row
};

class Repairs {
 public:
  explicit Repairs(Options options = {}) : opts_(std::move(options)) {}

  // The live missions and order items whose user id is empty, paired by id
  // with the rows of any user that share it.
  Outcome<EmptyUserIdData> ListEmptyUserIdData() const;
  // Gives the listed rows whose user id is empty to `user`, in one
  // transaction.
  Outcome<void> ClaimEmptyUserIdData(const std::string& user, const std::vector<std::string>& mission_ids,
                                     const std::vector<std::string>& order_ids) const;
  // Soft-deletes every live order item that has no mission row; how many.
  Outcome<size_t> ClearMismatchedData() const;

 private:
  Result<std::vector<models::OrderItem>> findAllMismatchedData(const orm::Session& db) const;

  Options opts_;
};

}  // namespace taskwren::manage
