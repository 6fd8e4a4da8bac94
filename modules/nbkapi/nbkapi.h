#pragma once
// The member list: GET "/members" on the root group, served from the
// platform's user list through one gateway client made on first use.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "gateway/gateway.h"
#include "libs/base/error.h"
#include "libs/http/router.h"

namespace taskwren::nbkapi {

// The first creation of the client gives up after this long, so a missing
// gateway socket does not hold the first request (and those queued behind
// it) for good.
inline constexpr std::chrono::milliseconds kInitLimit{10'000};

using GatewayFactory =
    std::function<Result<std::unique_ptr<gateway::APIGateway>>(const gateway::Deadline& deadline)>;

struct Options {
  gateway::Options gateway;
  std::chrono::milliseconds init_limit = kInitLimit;
  // null: gateway::NewAPIGateway with `gateway`.
  GatewayFactory factory;
};

// Init: the gateway client, made with a deadline of init_limit from now.
Result<std::unique_ptr<gateway::APIGateway>> Init(const Options& opts);

// The once-guarded holder. The first call creates the client; later calls
// get what it left, the client or the creation error, without a new try.
class MemberList {
 public:
  explicit MemberList(Options opts = {});
  MemberList(const MemberList&) = delete;
  MemberList& operator=(const MemberList&) = delete;

  Result<gateway::APIGateway*> Client();

 private:
  Options opts_;
  std::once_flag once_;
  std::unique_ptr<gateway::APIGateway> client_;
  std::optional<Error> error_;
};

// GET "/members": [{"uid", "nickname", "avatar"}] in the platform's order;
// status 500 with an empty body on failure (the error is recorded for the
// access log).
Status RegisterHttp(http::RouterGroup& root, std::shared_ptr<MemberList> members);

}  // namespace taskwren::nbkapi
