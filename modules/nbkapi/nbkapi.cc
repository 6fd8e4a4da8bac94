/*
 * Builds the gateway client on first use and serves the platform's users as a member list. Init
 * turns the options' time limit into a deadline and hands it to the injected factory if there is
 * one, else to the gateway's own constructor. MemberList::Client runs Init at most once and keeps
 * either the client or the error for every later call. The GET handler asks Client for the client,
 * lists the user ids through it and answers them as JSON members.
 */
#include "modules/nbkapi/nbkapi.h"

#include "libs/http/middleware.h"
#include "libs/json/json.h"
#include "modules/models/models.h"

namespace taskwren::nbkapi {

Result<std::unique_ptr<gateway::APIGateway>> Init(const Options& opts) {
  // The deadline is fixed before the factory check, so an injected factory sees the same limit the
  // default constructor would.
  const gateway::Deadline deadline = gateway::DeadlineIn(opts.init_limit);
  if (opts.factory) return opts.factory(deadline);
  return gateway::NewAPIGateway(deadline, opts.gateway);
}

MemberList::MemberList(Options opts) : opts_(std::move(opts)) {}

Result<gateway::APIGateway*> MemberList::Client() {
  // Concurrent callers wait here until the first creation ends. An exception is caught inside the
  // lambda because an escaping one would leave the flag unset and let the next call try again.
  std::call_once(once_, [this] {
    try {
      auto made = Init(opts_);
      if (made) {
        client_ = std::move(*made);
      } else {
        error_ = made.error();
      }
    } catch (const std::exception& e) {
      error_ = Error(std::string("create gateway client: ") + e.what());
    }
  });
  // The error is checked first; when there is none, client_ was set by the successful creation.
  if (error_) return std::unexpected(*error_);
  return client_.get();
}

Status RegisterHttp(http::RouterGroup& root, std::shared_ptr<MemberList> members) {
  if (!members) return Fail("nbkapi: no member list");
  root.GET("/members", [members](http::Context& c) {
    auto client = members->Client();
    if (!client) {
      http::RecordError(c, client.error().message());
      c.AbortWithStatus(500);
      return;
    }
    auto uids = gateway::GetAllMembers(std::nullopt, **client);
    if (!uids) {
      http::RecordError(c, uids.error().message());
      c.AbortWithStatus(500);
      return;
    }
    std::vector<models::Member> list;
    list.reserve(uids->size());
    // The uid fills both uid and nickname, and avatar stays empty.
    for (const std::string& id : *uids) list.push_back(models::Member{id, id, ""});
    c.JSON(200, json::Marshal(list));
  });
  return {};
}

}  // namespace taskwren::nbkapi
