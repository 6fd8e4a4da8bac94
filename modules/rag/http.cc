// The two search routes: thin bind, search, render.
#include "libs/json/json.h"
#include "modules/app/app.h"
#include "modules/rag/rag.h"

namespace taskwren::rag {
namespace {

// A failed bind (not JSON, or no query) is answered 500 like any failure.
bool bindSearchRequest(http::Context& c, SearchRequest& req) {
  if (auto st = json::Unmarshal(c.Body(), req); !st) {
    app::ErrResp(c, st.error());
    return false;
  }
  return true;
}

}  // namespace

void RagManager::Register(http::RouterGroup& group) const {
  // The routes keep their own copy: cheap, and independent of this object's life.
  auto self = std::make_shared<const RagManager>(*this);
  group.POST("/search", [self](http::Context& c) {
    const models::DeviceKey key = app::GetDeviceKey(c);
    SearchRequest req;
    if (!bindSearchRequest(c, req)) return;
    auto hits = self->Search(key.UserId, &req);
    if (!hits) return app::ErrResp(c, hits.error());
    json::Writer w(1024);
    w.Value(*hits);
    c.JSON(200, w.Take());
  });
}

void RagManager::RegisterTaskSearch(http::RouterGroup& group) const {
  auto self = std::make_shared<const RagManager>(*this);
  group.POST("", [self](http::Context& c) {
    const models::DeviceKey key = app::GetDeviceKey(c);
    SearchRequest req;
    if (!bindSearchRequest(c, req)) return;
    auto resp = self->SearchTasks(key.UserId, &req);
    if (!resp) return app::ErrResp(c, resp.error());
    json::Writer w(1024);
    w.Value(*resp);
    c.JSON(200, w.Take());
  });
}

}  // namespace taskwren::rag
