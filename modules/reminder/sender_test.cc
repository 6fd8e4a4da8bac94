/*
 * Runs NimbrelSender against a fake gateway on a Unix socket and a fake device. Both use test
 * certificates written under a temporary run directory. Make wraps the real dialer to count dials
 * and record the host it was given. The tests cover device listing and its errors, the token and
 * optional link on each notification, how device URLs map to hosts, failure text and deadlines,
 * and the certificate checks made on the device.
 */
#include "modules/reminder/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "tests/fakes/platform/fake_platform.h"
#include "tests/fakes/platform/test_pki.h"

namespace taskwren::reminder {
namespace {

using ::testing::HasSubstr;

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the PKI files are written into dir before the gateway starts on its
    // socket under dir, and OptionsUnder(dir) later reads the same files.
    dir = fakes::MakeTempDir("taskwren_sender");
    auto made = fakes::MakeTestPKI();
    ASSERT_TRUE(made);
    pki = *made;
    ASSERT_TRUE(fakes::WriteRunDir(pki, dir));
    auto gw = fakes::FakeGateway::Start("unix:" + dir + "/sys/nbk-apis.socket", fakes::MutualTlsServerCredentials(pki));
    ASSERT_TRUE(gw);
    gateway = std::move(*gw);
    auto dev = fakes::FakeDevice::Start(pki);
    ASSERT_TRUE(dev);
    device = std::move(*dev);
  }
  void TearDown() override { fakes::RemoveTree(dir); }

  NimbrelSender Make() {
    NimbrelSenderOptions o;
    o.gateway = gateway::OptionsUnder(dir);
    // Forwards to DialDevice after counting, so a real connection is still made.
    o.dial_device = [this](const std::string& host, const std::shared_ptr<grpc::ChannelCredentials>& creds) {
      ++dials;
      dialled_host = host;
      return DialDevice(host, creds);
    };
    return NimbrelSender(o);
  }
  static CallContext Limit() { return CallContext::WithTimeout(std::chrono::seconds(10)); }

  std::string dir;
  fakes::TestPKI pki;
  std::unique_ptr<fakes::FakeGateway> gateway;
  std::unique_ptr<fakes::FakeDevice> device;
  std::atomic<int> dials{0};
  std::string dialled_host;
};

TEST_F(SenderTest, ListDevicesMapsEveryEntryInOrder) {
  cloud::nimbrel::apis::common::EndDevice empty;
  // The empty EndDevice must come back as a blank, offline entry, and the padded URL as written.
  gateway->SetDevices("u1", {fakes::OnlineDevice("https://a:1"), fakes::OnlineDevice(" https://b:2 ", false), empty});
  auto s = Make();
  auto got = s.ListDevices(Limit(), "u1");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].APIURL, "https://a:1");
  EXPECT_TRUE((*got)[0].IsOnline);
  EXPECT_EQ((*got)[1].APIURL, " https://b:2 ");  // unchanged: filtering is the scheduler's
  EXPECT_FALSE((*got)[1].IsOnline);
  EXPECT_EQ((*got)[2].APIURL, "");
  EXPECT_FALSE((*got)[2].IsOnline);

  auto none = s.ListDevices(Limit(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  gateway->SetDevicesFailure("u1", grpc::Status(grpc::StatusCode::NOT_FOUND, "no such user"));
  auto failed = s.ListDevices(Limit(), "u1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rpc error: code = NotFound desc = no such user");
  // Three listings reached the gateway, the failing one included.
  EXPECT_EQ(gateway->ListedUsers().size(), 3u);
}

TEST_F(SenderTest, ListDevicesWithoutCertificatesFailsBeforeDialling) {
  NimbrelSenderOptions o;
  o.gateway = gateway::OptionsUnder(dir + "/missing");
  auto got = NimbrelSender(o).ListDevices(Limit(), "u1");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("no such file or directory"));
  // Certificate files are missing, so the call fails before the gateway is ever contacted.
  EXPECT_TRUE(gateway->ListedUsers().empty());
}

TEST_F(SenderTest, NotifyCarriesTheTokenAndTheOptionalLink) {
  auto s = Make();
  ASSERT_TRUE(s.Notify(Limit(), device->URL(), Notification{"雾狸清单", "写周报", "nbk://client/app/open?x=1"}));
  ASSERT_TRUE(s.Notify(Limit(), device->URL(), Notification{"雾狸清单", "无链接", ""}));
  auto got = device->Notifications();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].title, "雾狸清单");
  EXPECT_EQ(got[0].body, "写周报");
  EXPECT_TRUE(got[0].has_deeplink);
  EXPECT_EQ(got[0].deeplink, "nbk://client/app/open?x=1");
  // The fake device issues a new token per request, tok-1 then tok-2, so each Notify fetched its
  // own.
  EXPECT_EQ(got[0].token, "tok-1");
  EXPECT_FALSE(got[1].has_deeplink);
  EXPECT_EQ(got[1].token, "tok-2");
  EXPECT_EQ(device->RejectedTokenRequests(), 0u);
  EXPECT_EQ(device->RejectedNotifications(), 0u);
  // Scheme and path are not used; host and port are.
  EXPECT_EQ(dialled_host, "127.0.0.1:" + std::to_string(device->ports()[0]));
  EXPECT_EQ(got[0].authority, dialled_host);
}

TEST_F(SenderTest, DeviceUrls) {
  struct Case {
    std::string url;
    // An empty error means the URL must map to the host "h:1".
    std::string error;  // "" when the host is "h:1"
  };
  const std::vector<Case> cases = {
      {"https://h:1/api/v1?x=y", ""},
      {"grpc://h:1", ""},
      {"//h:1", ""},
      {"https://user@h:1/", ""},
      {"/just/a/path", "invalid device api url: /just/a/path"},
      {"", "invalid device api url: "},
      {"localhost:1", "invalid device api url: localhost:1"},
      {"http://[::1", "parse \"http://[::1\""},
  };
  for (const Case& c : cases) {
    auto host = DeviceHost(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(host) << c.url << ": " << host.error().message();
      EXPECT_EQ(*host, "h:1") << c.url;
    } else {
      ASSERT_FALSE(host) << c.url;
      EXPECT_THAT(host.error().message(), HasSubstr(c.error)) << c.url;
    }
  }
  // A URL without a host fails before any connection is made.
  auto s = Make();
  auto st = s.Notify(Limit(), "/just/a/path", Notification{"t", "b", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid device api url: /just/a/path");
  EXPECT_EQ(dials.load(), 0);
}

TEST_F(SenderTest, NotifyFailures) {
  auto s = Make();
  device->SetNotifyFailure(grpc::Status(grpc::StatusCode::INTERNAL, "screen off"));
  auto st = s.Notify(Limit(), device->URL(), Notification{"t", "b", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "rpc error: code = Internal desc = screen off");
  device->SetNotifyFailure(std::nullopt);

  // The limit covers the token request and the notification together.
  device->SetNotifyDelay(std::chrono::milliseconds(1500));
  auto slow = s.Notify(CallContext::WithTimeout(std::chrono::milliseconds(300)), device->URL(),
                       Notification{"t", "b", ""});
  ASSERT_FALSE(slow);
  EXPECT_THAT(slow.error().message(), HasSubstr("DeadlineExceeded"));
}

TEST_F(SenderTest, DeviceCertificateMustBeSignedByTheBoxAndNamedForTheHost) {
  // Signed by the box, but for another name.
  auto renamed = fakes::MakeTestPKI(fakes::AppKeyKind::Ed25519, "NBK-APP-0001", "DNS:other.example");
  ASSERT_TRUE(renamed);
  // The renamed PKI has its own box: point the sender at its files.
  std::string other_dir = fakes::MakeTempDir("taskwren_sender_name");
  ASSERT_TRUE(fakes::WriteRunDir(*renamed, other_dir));
  auto named_dev = fakes::FakeDevice::Start(*renamed);
  ASSERT_TRUE(named_dev);
  NimbrelSenderOptions o;
  o.gateway = gateway::OptionsUnder(other_dir);
  auto st = NimbrelSender(o).Notify(Limit(), (*named_dev)->URL(), Notification{"t", "b", ""});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("Unavailable"));
  EXPECT_EQ((*named_dev)->TokenRequests(), 0u);

  // A device whose certificate another CA signed.
  auto stranger = fakes::MakeTestPKI();
  ASSERT_TRUE(stranger);
  auto strange_dev = fakes::FakeDevice::Start(*stranger);
  ASSERT_TRUE(strange_dev);
  auto st2 = Make().Notify(Limit(), (*strange_dev)->URL(), Notification{"t", "b", ""});
  ASSERT_FALSE(st2);
  EXPECT_EQ((*strange_dev)->TokenRequests(), 0u);
  fakes::RemoveTree(other_dir);
}

}  // namespace
}  // namespace taskwren::reminder
