/*
 * Tests the members route against a fake gateway reached over a unix socket with test
 * certificates, and tests MemberList's once-only creation through injected factories. The route
 * tests change the fake's users or failure between requests on one router, so they also show that
 * the client is reused. The factory tests count calls and inspect the deadline passed in.
 */
#include "modules/nbkapi/nbkapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/fakes/platform/fake_platform.h"
#include "tests/fakes/platform/test_pki.h"

namespace taskwren::nbkapi {
namespace {

// Each Platform gets its own temporary run directory holding the test PKI and a running fake
// gateway. The destructor removes the directory.
struct Platform {
  Platform() : dir(fakes::MakeTempDir("taskwren_nbkapi")) {
    auto made = fakes::MakeTestPKI();
    EXPECT_TRUE(made);
    pki = *made;
    EXPECT_TRUE(fakes::WriteRunDir(pki, dir));
    // The fake listens on a unix socket inside dir, with mutual TLS credentials from the same PKI
    // that WriteRunDir placed there.
    auto gw = fakes::FakeGateway::Start("unix:" + dir + "/sys/nbk-apis.socket", fakes::MutualTlsServerCredentials(pki));
    EXPECT_TRUE(gw);
    gateway = std::move(*gw);
  }
  ~Platform() { fakes::RemoveTree(dir); }
  std::string dir;
  fakes::TestPKI pki;
  std::unique_ptr<fakes::FakeGateway> gateway;
};

http::Response GetMembers(http::Router& r) { return r.Serve(http::Request{.method = "GET", .target = "/members"}); }

TEST(Members, AnswersThePlatformsUsersInOrder) {
  struct Case {
    std::vector<std::string> users;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{}, "[]"},
      {{"u2", "u1"},
       R"([{"uid":"u2","nickname":"u2","avatar":""},{"uid":"u1","nickname":"u1","avatar":""}])"},
      {{"<x>"}, R"([{"uid":"\u003cx\u003e","nickname":"\u003cx\u003e","avatar":""}])"},
  };
  Platform p;
  http::Router r;
  ASSERT_TRUE(RegisterHttp(r, std::make_shared<MemberList>(Options{.gateway = gateway::OptionsUnder(p.dir)})));
  for (const Case& c : cases) {
    p.gateway->SetUsers(c.users);
    http::Response resp = GetMembers(r);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, c.body);
  }
  // The client is made once and kept.
  EXPECT_EQ(p.gateway->ListUIDsCalls(), cases.size());

  // A failed list call answers 500 with an empty body. Clearing the failure then gives 200 again,
  // because the kept client still works and no new creation is needed.
  p.gateway->SetUsersFailure(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  http::Response failed = GetMembers(r);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  p.gateway->SetUsersFailure(std::nullopt);
  EXPECT_EQ(GetMembers(r).status, 200);
}

TEST(Members, AFailedFirstCreationIsKeptAndNotRetried) {
  std::atomic<int> calls{0};
  Options opts;
  // The factory always fails and sleeps 100 ms, so the four requests below arrive while the first
  // creation is still running.
  opts.factory = [&](const gateway::Deadline&) -> Result<std::unique_ptr<gateway::APIGateway>> {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Fail("open /nbkapp/run/certs/app.crt: no such file or directory");
  };
  auto members = std::make_shared<MemberList>(opts);
  http::Router r;
  ASSERT_TRUE(RegisterHttp(r, members));
  // Calls arriving while the first creation runs wait for it.
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      http::Response resp = GetMembers(r);
      if (resp.status == 500 && resp.body.empty()) ++errors;
    });
  }
  for (auto& t : threads) t.join();
  // All four concurrent requests got the same stored error.
  EXPECT_EQ(errors.load(), 4);
  EXPECT_EQ(GetMembers(r).status, 500);
  // The later request and the direct Client call both reused the first result, so the factory ran
  // exactly once.
  EXPECT_EQ(calls.load(), 1);
  auto err = members->Client();
  ASSERT_FALSE(err);
  // The factory's message reaches Client unchanged.
  EXPECT_EQ(err.error().message(), "open /nbkapp/run/certs/app.crt: no such file or directory");
}

TEST(Members, MissingCertificatesAnswer500AndTheFirstCreationIsBounded) {
  Platform p;
  // The options point at a subdirectory with no certificates, so creation fails at once and the
  // request answers 500.
  Options opts{.gateway = gateway::OptionsUnder(p.dir + "/elsewhere")};
  http::Router r;
  ASSERT_TRUE(RegisterHttp(r, std::make_shared<MemberList>(opts)));
  EXPECT_EQ(GetMembers(r).status, 500);

  // Certificates present but no socket: the dial gives up at the limit.
  fakes::TestPKI pki = p.pki;
  std::string dir = fakes::MakeTempDir("taskwren_nbkapi_nosock");
  ASSERT_TRUE(fakes::WriteRunDir(pki, dir));
  // The certificates are present but no gateway listens, so only init_limit (300 ms here) ends the
  // dial.
  Options bounded{.gateway = gateway::OptionsUnder(dir), .init_limit = std::chrono::milliseconds(300)};
  http::Router r2;
  ASSERT_TRUE(RegisterHttp(r2, std::make_shared<MemberList>(bounded)));
  const auto start = std::chrono::steady_clock::now();
  http::Response resp = GetMembers(r2);
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, "");
  // Five seconds is well above the 300 ms limit and below the 10 s default, so passing shows the
  // custom limit was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  fakes::RemoveTree(dir);
}

TEST(Members, DefaultInitLimitIsTenSeconds) {
  gateway::Deadline seen;
  Options opts;
  opts.factory = [&](const gateway::Deadline& d) -> Result<std::unique_ptr<gateway::APIGateway>> {
    seen = d;
    return Fail("x");
  };
  const auto before = std::chrono::system_clock::now();
  MemberList m(opts);
  (void)m.Client();
  // The factory ran and stored the deadline it was handed.
  ASSERT_TRUE(seen);
  // The window of 9.9 to 10.5 s around kInitLimit allows for clock granularity and the time spent
  // before the deadline is taken.
  EXPECT_GE(*seen - before, std::chrono::milliseconds(9'900));
  EXPECT_LE(*seen - before, std::chrono::milliseconds(10'500));
}

}  // namespace
}  // namespace taskwren::nbkapi
