#include "gateway/gateway.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "gateway/keys.h"
#include "tests/fakes/platform/fake_platform.h"
#include "tests/fakes/platform/test_pki.h"

namespace taskwren::gateway {
namespace {

using fakes::AppKeyKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RunDir {
 public:
  explicit RunDir(const fakes::TestPKI& pki) : dir_(fakes::MakeTempDir("taskwren_gw")) {
    EXPECT_TRUE(fakes::WriteRunDir(pki, dir_));
  }
  ~RunDir() { fakes::RemoveTree(dir_); }
  const std::string& dir() const { return dir_; }
  Options options() const { return OptionsUnder(dir_); }
  void Write(const std::string& name, const std::string& data) const {
    std::ofstream(dir_ + "/certs/" + name, std::ios::binary | std::ios::trunc) << data;
  }

 private:
  std::string dir_;
};

// Token requests through the real TLS connection to the fake device: the
// device accepts them only when the signature verifies.
TEST(RequestAuthTokenKeys, EachKeyFormProducesARequestTheDeviceAcceptsOrFailsWithItsMessage) {
  struct Case {
    const char* name;
    AppKeyKind kind;
    std::string error;  // "" when the device must accept the request
  };
  const std::vector<Case> cases = {
      {"ed25519 pkcs8", AppKeyKind::Ed25519, ""},
      {"rsa pkcs8", AppKeyKind::RsaPkcs8, ""},
      {"rsa pkcs1", AppKeyKind::RsaPkcs1, ""},
      {"ec pkcs8", AppKeyKind::EcPkcs8, "unsupported private key type *ecdsa.PrivateKey"},
      {"ec pem block", AppKeyKind::EcPem, "Not support Private Key type: EC PRIVATE KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pki = fakes::MakeTestPKI(c.kind, "SN-" + std::string(c.name));
    ASSERT_TRUE(pki) << pki.error().message();
    RunDir run(*pki);
    auto device = fakes::FakeDevice::Start(*pki);
    ASSERT_TRUE(device) << device.error().message();

    auto cred = BuildClientCredOption(run.options().box_cert, run.options().app_key, run.options().app_cert);
    ASSERT_TRUE(cred) << cred.error().message();
    auto conn = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string((*device)->ports()[0]), cred->creds,
                                          FreshChannelArguments());
    auto token = RequestAuthToken(DeadlineIn(std::chrono::seconds(10)), conn, run.options());
    if (c.error.empty()) {
      ASSERT_TRUE(token) << token.error().message();
      EXPECT_EQ(token->Token, "tok-1");
      EXPECT_GT(token->Deadline.time_since_epoch().count(), 0);
      EXPECT_EQ((*device)->RejectedTokenRequests(), 0u);
      // The message signed is the subject's serial number, nothing else.
      auto req = genRequestAuthTokenRequest(run.options());
      ASSERT_TRUE(req);
      EXPECT_EQ(req->box_cert(), pki->ca_cert_pem);
      EXPECT_EQ(req->app_cert(), pki->app_cert_pem);
      auto cert = certFromPEM(pki->app_cert_pem);
      ASSERT_TRUE(cert);
      EXPECT_EQ(SubjectSerialNumber(cert->get()), pki->app_serial);
      EXPECT_TRUE(VerifyRaw(cert->get(), pki->app_serial, req->signature()));
      EXPECT_FALSE(VerifyRaw(cert->get(), pki->app_serial + "x", req->signature()));
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().message(), c.error);
      EXPECT_EQ((*device)->TokenRequests(), 0u) << "nothing is sent when the key cannot sign";
    }
  }
}

TEST(PemHelpers, Messages) {
  EXPECT_EQ(privateKeyFromPEM("no pem here").error().message(), "cannot parse private key");
  EXPECT_EQ(certFromPEM("").error().message(), "cannot load pem cert");
  EXPECT_EQ(privateKeyFromPEM("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n")
                .error()
                .message(),
            "Not support Private Key type: OPENSSH PRIVATE KEY");
  // A well-formed block whose body is not a key: the parse error is returned.
  auto bad = privateKeyFromPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("failed to parse private key"));
  EXPECT_FALSE(certFromPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

TEST(PemHelpers, DecodeSkipsJunkAndMalformedBlocks) {
  auto block = DecodePem(
      "junk\n-----BEGIN A-----\n!!notbase64\n-----END A-----\n"
      "-----BEGIN B-----\nProc-Type: 4,ENCRYPTED\n\naGk=\n-----END B-----\ntail");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "B");
  EXPECT_EQ(block->bytes, "hi");
  EXPECT_THAT(block->headers, ElementsAre("Proc-Type: 4,ENCRYPTED"));
  EXPECT_FALSE(DecodePem("-----BEGIN A-----\naGk=\n"));  // no end line
}

TEST(BuildClientCredOption, Failures) {
  auto pki = fakes::MakeTestPKI();
  ASSERT_TRUE(pki);
  auto other = fakes::MakeTestPKI();
  ASSERT_TRUE(other);
  struct Case {
    const char* name;
    std::string file, content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"box file without certificates", "box.crt", "not a certificate\n", "no certificate found in"},
      {"box file with only a key", "box.crt", pki->server_key_pem, "no certificate found in"},
      {"key of another certificate", "app.key", other->app_key_pem, "private key does not match public key"},
      {"no key", "app.key", "", "failed to find any PEM data in key input"},
      {"no certificate", "app.crt", "x", "failed to find any PEM data in certificate input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir run(*pki);
    run.Write(c.file, c.content);
    auto cred = BuildClientCredOption(run.options().box_cert, run.options().app_key, run.options().app_cert);
    ASSERT_FALSE(cred);
    EXPECT_THAT(cred.error().message(), HasSubstr(c.error));
  }
  auto missing = BuildClientCredOption("/nonexistent/box.crt", "/nonexistent/app.key", "/nonexistent/app.crt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/app.crt: no such file or directory");
}

TEST(APIGateway, ListsMembersOverTheUnixSocketWithMutualTls) {
  auto pki = fakes::MakeTestPKI();
  ASSERT_TRUE(pki);
  RunDir run(*pki);
  auto gw = fakes::FakeGateway::Start("unix:" + run.dir() + "/sys/nbk-apis.socket",
                                      fakes::MutualTlsServerCredentials(*pki));
  ASSERT_TRUE(gw) << gw.error().message();
  (*gw)->SetUsers({"u2", "u1", "u3"});

  auto api = NewAPIGateway(DeadlineIn(std::chrono::seconds(10)), run.options());
  ASSERT_TRUE(api) << api.error().message();
  auto members = GetAllMembers(DeadlineIn(std::chrono::seconds(10)), **api);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_THAT(*members, ElementsAre("u2", "u1", "u3"));

  (*gw)->SetUsersFailure(grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  auto failed = GetAllMembers(DeadlineIn(std::chrono::seconds(10)), **api);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rpc error: code = Internal desc = boom");
  EXPECT_TRUE((*api)->Close());
  EXPECT_FALSE(GetAllMembers(DeadlineIn(std::chrono::seconds(1)), **api));
}

TEST(APIGateway, RefusesAGatewayWhoseCertificateTheBoxDidNotSign) {
  auto pki = fakes::MakeTestPKI();
  auto stranger = fakes::MakeTestPKI();
  ASSERT_TRUE(pki && stranger);
  RunDir run(*pki);
  fakes::TestPKI mixed = *pki;
  mixed.server_cert_pem = stranger->server_cert_pem;
  mixed.server_key_pem = stranger->server_key_pem;
  auto gw = fakes::FakeGateway::Start("unix:" + run.dir() + "/sys/nbk-apis.socket",
                                      fakes::MutualTlsServerCredentials(mixed));
  ASSERT_TRUE(gw);
  auto api = NewAPIGateway(DeadlineIn(std::chrono::milliseconds(1500)), run.options());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), "context deadline exceeded");
}

// The gateway behind the Unix socket is checked for the name "localhost".
TEST(APIGateway, GatewayCertificateMustNameLocalhost) {
  struct Case {
    std::string san;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"DNS:localhost", true}, {"IP:127.0.0.1", false}, {"DNS:gateway.box", false}}) {
    SCOPED_TRACE(c.san);
    auto pki = fakes::MakeTestPKI(AppKeyKind::Ed25519, "NBK-APP-0001", c.san);
    ASSERT_TRUE(pki);
    RunDir run(*pki);
    auto gw = fakes::FakeGateway::Start("unix:" + run.dir() + "/sys/nbk-apis.socket",
                                        fakes::MutualTlsServerCredentials(*pki));
    ASSERT_TRUE(gw);
    auto api = NewAPIGateway(DeadlineIn(std::chrono::milliseconds(c.ok ? 10000 : 800)), run.options());
    EXPECT_EQ(api.has_value(), c.ok);
  }
}

TEST(APIGateway, PlaintextAddressIsDialledWithoutTlsButCertificatesStillCount) {
  auto pki = fakes::MakeTestPKI();
  ASSERT_TRUE(pki);
  RunDir run(*pki);
  auto gw = fakes::FakeGateway::Start("127.0.0.1:0", nullptr);
  ASSERT_TRUE(gw);
  (*gw)->SetUsers({"only"});
  Options opts = run.options();
  opts.plaintext_address = "127.0.0.1:" + std::to_string((*gw)->port());
  auto api = NewAPIGateway(DeadlineIn(std::chrono::seconds(10)), opts);
  ASSERT_TRUE(api) << api.error().message();
  auto members = GetAllMembers(DeadlineIn(std::chrono::seconds(10)), **api);
  ASSERT_TRUE(members);
  EXPECT_THAT(*members, ElementsAre("only"));

  // Missing certificate files fail before any dial.
  Options missing = opts;
  missing.app_cert = run.dir() + "/certs/absent.crt";
  auto failed = NewAPIGateway(DeadlineIn(std::chrono::seconds(10)), missing);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("absent.crt: no such file or directory"));
}

TEST(APIGateway, MissingSocketEndsAtTheDeadline) {
  auto pki = fakes::MakeTestPKI();
  ASSERT_TRUE(pki);
  RunDir run(*pki);
  const auto start = std::chrono::steady_clock::now();
  auto api = NewAPIGateway(DeadlineIn(std::chrono::milliseconds(300)), run.options());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Options, UnderARunDirectory) {
  Options d;
  EXPECT_EQ(d.box_cert, "/nbkapp/run/certs/box.crt");
  EXPECT_EQ(d.app_cert, "/nbkapp/run/certs/app.crt");
  EXPECT_EQ(d.app_key, "/nbkapp/run/certs/app.key");
  EXPECT_EQ(d.gateway_target, "unix:///nbkapp/run/sys/nbk-apis.socket");
  Options o = OptionsUnder("/tmp/x/");
  EXPECT_EQ(o.box_cert, "/tmp/x/certs/box.crt");
  EXPECT_EQ(o.gateway_target, "unix:///tmp/x/sys/nbk-apis.socket");
  EXPECT_EQ(OptionsUnder("").gateway_target, d.gateway_target);
}

}  // namespace
}  // namespace taskwren::gateway
