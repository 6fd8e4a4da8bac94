#include "modules/collapse/collapse.h"

#include "libs/json/json.h"
#include "libs/log/log.h"
#include "libs/orm/orm.h"
#include "modules/app/app.h"
#include "modules/db/db.h"

namespace taskwren::collapse {
namespace {

using models::CollapseInfo;

class collapseService final : public CollapseService {
 public:
  explicit collapseService(db::DatabaseFn database) : database_(std::move(database)) {}

  Result<CollapseInfo> GetCollpase(const models::DeviceKey& key) override {
    auto lease = database_();
    if (!lease) return std::unexpected(lease.error());
    auto row = (*lease)
                   ->Model<CollapseInfo>()
                   .Where("user_id = ?", key.UserId)
                   .Where("device_id = ?", key.DeviceId)
                   .First();
    if (row) return *row;
    if (orm::IsNotFound(row.error())) return CollapseInfo{};
    return std::unexpected(row.error());
  }

  Status SaveCollapse(const models::DeviceKey& key, CollapseInfo sent) override {
    // Only the collapse text is the client's; the row id and row times are
    // the server's (a client-chosen id could exhaust the id sequence).
    CollapseInfo info;
    info.UserId = key.UserId;
    info.DeviceId = key.DeviceId;
    info.CollapseStatus = std::move(sent.CollapseStatus);
    auto lease = database_();
    if (!lease) return std::unexpected(lease.error());
    const orm::DB& db = lease->get();
    auto existing =
        db.Model<CollapseInfo>().Where("user_id = ?", key.UserId).Where("device_id = ?", key.DeviceId).First();
    if (!existing && !orm::IsNotFound(existing.error())) {
      log::Printf("SaveCollapse - Error: {}, {}, {}", key.UserId, key.DeviceId, existing.error().message());
      return std::unexpected(existing.error());
    }
    if (existing) {
      auto n = db.Model<CollapseInfo>()
                   .Where("user_id = ?", key.UserId)
                   .Where("device_id = ?", key.DeviceId)
                   .UpdateNonZero(info);
      if (!n) return std::unexpected(n.error());
      return {};
    }
    return db.Create(info);
  }

 private:
  const db::DatabaseFn database_;
};

class collapseHttp {
 public:
  explicit collapseHttp(std::shared_ptr<CollapseService> service) : service(std::move(service)) {}

  void getCollpase(http::Context& c) const {
    auto info = service->GetCollpase(app::GetDeviceKey(c));
    if (!info) return app::ErrResp(c, info.error());
    c.JSON(200, json::Marshal(*info));
  }

  void saveCollpase(http::Context& c) const {
    CollapseInfo info;
    if (auto bound = json::Unmarshal(c.Body(), info); !bound) {
      c.JSON(400, app::ErrorBody(bound.error()));
      c.Abort();
      return;
    }
    if (auto st = service->SaveCollapse(app::GetDeviceKey(c), std::move(info)); !st) {
      return app::ErrResp(c, st.error());
    }
    c.JSON(200, R"({"msg":"ok"})");
  }

 private:
  std::shared_ptr<CollapseService> service;
};

}  // namespace

std::shared_ptr<CollapseService> NewCollapseService(db::DatabaseFn database) {
  return std::make_shared<collapseService>(std::move(database));
}

void RegisterHttp(http::RouterGroup& group, std::shared_ptr<CollapseService> service) {
  auto h = std::make_shared<collapseHttp>(std::move(service));
  group.GET("", [h](http::Context& c) { h->getCollpase(c); });
  group.POST("", [h](http::Context& c) { h->saveCollpase(c); });
}

}  // namespace taskwren::collapse
