/*
 * Implements the gateway and device fakes as gRPC servers whose Impl classes keep all scripted
 * state behind one mutex, because test threads call setters and accessors while server threads run
 * the handlers. FakeGateway answers user and device listings from stored values and counts the
 * calls. FakeDevice issues tokens only to requests whose certificates and signature check out, and
 * it accepts a notification only when it carries one of those tokens. Each accepted notification
 * is recorded and wakes any waiters. Objects come only from Start, which builds impl_ before the
 * server runs.
 */
#include "tests/fakes/platform/fake_platform.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <thread>

#include "gateway/keys.h"

namespace taskwren::fakes {
namespace {

namespace common = cloud::nimbrel::apis::common;
namespace localdevice = cloud::nimbrel::apis::localdevice;

// Returns null when the memory BIO cannot be made or the text holds no PEM certificate; the BIO is
// freed either way.
gateway::X509Ptr ParseCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  gateway::X509Ptr c(bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(bio);
  return c;
}

// Whether cert is signed by ca.
bool SignedBy(X509* cert, X509* ca) {
  // Checks only the signature on cert against ca's public key, not dates or chain. X509_verify
  // returns 1 only on a match, so errors count as not signed.
  EVP_PKEY* ca_key = X509_get0_pubkey(ca);
  return ca_key && X509_verify(cert, ca_key) == 1;
}

}  // namespace

std::shared_ptr<grpc::ServerCredentials> MutualTlsServerCredentials(const TestPKI& pki) {
  // Client certificates are both required and verified against pem_root_certs, so a client without
  // a CA-signed certificate fails the handshake.
  grpc::SslServerCredentialsOptions opts(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = pki.ca_cert_pem;
  opts.pem_key_cert_pairs.push_back({pki.server_key_pem, pki.server_cert_pem});
  return grpc::SslServerCredentials(opts);
}

// ---- gateway ---------------------------------------------------------------

class FakeGateway::Impl final : public common::UserManager::Service, public common::EndDeviceService::Service {
 public:
  grpc::Status ListUIDs(grpc::ServerContext*, const common::ListUIDsRequest*, common::ListUIDsReply* reply) override {
    std::lock_guard lk(mu);
    ++list_uids_calls;
    // The call is counted even when a scripted failure is returned.
    if (users_failure) return *users_failure;
    for (const auto& u : users) reply->add_uids(u);
    return grpc::Status::OK;
  }
  grpc::Status ListEndDevices(grpc::ServerContext*, const common::ListEndDeviceRequest* req,
                              common::ListEndDeviceReply* reply) override {
    std::lock_guard lk(mu);
    // The uid is logged before the failure check, so ListedUsers also shows failed calls. A
    // failure entry wins over a device list, and a uid with nothing set gets OK with no devices.
    listed.push_back(req->uid());
    if (auto it = devices_failure.find(req->uid()); it != devices_failure.end()) return it->second;
    if (auto it = devices.find(req->uid()); it != devices.end()) {
      for (const auto& d : it->second) *reply->add_devices() = d;
    }
    return grpc::Status::OK;
  }

  mutable std::mutex mu;
  std::vector<std::string> users;
  std::optional<grpc::Status> users_failure;
  std::map<std::string, std::vector<common::EndDevice>> devices;
  std::map<std::string, grpc::Status> devices_failure;
  size_t list_uids_calls = 0;
  std::vector<std::string> listed;
};

Result<std::unique_ptr<FakeGateway>> FakeGateway::Start(const std::string& address,
                                                        std::shared_ptr<grpc::ServerCredentials> credentials) {
  std::unique_ptr<FakeGateway> gw(new FakeGateway());
  gw->impl_ = std::make_unique<Impl>();
  grpc::ServerBuilder b;
  // Null credentials serve plaintext; port_ is filled in by BuildAndStart.
  b.AddListeningPort(address, credentials ? credentials : grpc::InsecureServerCredentials(), &gw->port_);
  // Impl derives from both service bases, so each registration casts to pick one of them.
  b.RegisterService(static_cast<common::UserManager::Service*>(gw->impl_.get()));
  b.RegisterService(static_cast<common::EndDeviceService::Service*>(gw->impl_.get()));
  gw->server_ = b.BuildAndStart();
  // On failure gw is freed here; server_ is null, so the destructor skips Shutdown.
  if (!gw->server_) return Fail("fake gateway: cannot listen at " + address);
  return gw;
}

FakeGateway::~FakeGateway() {
  // Shutdown waits up to two seconds for in-flight calls and then cancels whatever is still
  // running.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

void FakeGateway::SetUsers(std::vector<std::string> uids) {
  std::lock_guard lk(impl_->mu);
  impl_->users = std::move(uids);
}
void FakeGateway::SetUsersFailure(std::optional<grpc::Status> failure) {
  std::lock_guard lk(impl_->mu);
  impl_->users_failure = std::move(failure);
}
void FakeGateway::SetDevices(const std::string& uid, std::vector<common::EndDevice> devices) {
  std::lock_guard lk(impl_->mu);
  impl_->devices[uid] = std::move(devices);
}
void FakeGateway::SetDevicesFailure(const std::string& uid, std::optional<grpc::Status> failure) {
  std::lock_guard lk(impl_->mu);
  if (failure) {
    // A failure for a uid overrides its device list; nullopt erases the failure, so the stored
    // list is served again.
    impl_->devices_failure[uid] = *failure;
  } else {
    impl_->devices_failure.erase(uid);
  }
}
size_t FakeGateway::ListUIDsCalls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->list_uids_calls;
}
std::vector<std::string> FakeGateway::ListedUsers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->listed;
}

// ---- device ----------------------------------------------------------------

class FakeDevice::Impl final : public localdevice::PermissionManager::Service,
                               public localdevice::NotificationService::Service {
 public:
  grpc::Status RequestAuthToken(grpc::ServerContext*, const localdevice::RequestAuthTokenRequest* req,
                                localdevice::RequestAuthTokenResponse* reply) override {
    std::string why;
    // Checks run in order and the first failure names the reason. The box certificate must match
    // the PKI's CA PEM as exact text. The application certificate must then parse and be signed by
    // the CA. Finally, the request's signature over the subject serial number must verify with
    // gateway::VerifyRaw against the application certificate.
    if (req->box_cert() != pki.ca_cert_pem) {
      why = "box certificate differs";
    } else {
      gateway::X509Ptr app = ParseCert(req->app_cert());
      if (!app) {
        why = "application certificate does not parse";
      } else if (!SignedBy(app.get(), ca.get())) {
        why = "application certificate not signed by the box";
      } else if (!gateway::VerifyRaw(app.get(), gateway::SubjectSerialNumber(app.get()), req->signature())) {
        why = "bad signature";
      }
    }
    // The checks run without the lock; the lock is taken only for counting, so every request,
    // accepted or not, raises token_requests.
    std::lock_guard lk(mu);
    ++token_requests;
    if (!why.empty()) {
      ++rejected_tokens;
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, why);
    }
    // Tokens are numbered by the request count with rejected requests included: if the first
    // request is rejected, the first token issued is tok-2. The deadline an hour ahead is only
    // reported, since tokens here never expire.
    std::string token = "tok-" + std::to_string(token_requests);
    tokens.push_back(token);
    reply->set_token(token);
    reply->mutable_deadline()->set_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        3600);
    return grpc::Status::OK;
  }

  grpc::Status Notify(grpc::ServerContext* ctx, const localdevice::NotifyRequest* req,
                      localdevice::NotifyResponse*) override {
    // The delay is read under the lock but slept outside it, so a slow Notify does not block
    // setters or other handlers.
    std::chrono::milliseconds d;
    {
      std::lock_guard lk(mu);
      d = delay;
    }
    if (d.count() > 0) std::this_thread::sleep_for(d);
    std::string token;
    auto md = ctx->client_metadata().equal_range("nbk_dapi_auth_token");
    // Only the first value of the metadata key is used.
    if (md.first != md.second) token.assign(md.first->second.data(), md.first->second.size());
    std::lock_guard lk(mu);
    // The token check comes before notify_failure, so a scripted failure reaches only
    // authenticated calls, and unauthenticated ones are still counted as rejected.
    if (token.empty() || std::find(tokens.begin(), tokens.end(), token) == tokens.end()) {
      ++rejected_notifications;
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or unknown token");
    }
    if (notify_failure) return *notify_failure;
    RecordedNotification n;
    n.title = req->title();
    n.body = req->body();
    n.has_deeplink = req->has_deeplink_url();
    n.deeplink = req->deeplink_url();
    n.token = token;
    // The authority records the host:port the client dialled, which lets a test tell which of
    // several ports was used.
    auto authority = ctx->ExperimentalGetAuthority();
    n.authority.assign(authority.data(), authority.size());
    notifications.push_back(std::move(n));
    // Wakes WaitForNotifications while mu is still held; the waiter rechecks the count once it
    // gets the lock.
    cv.notify_all();
    return grpc::Status::OK;
  }

  TestPKI pki;
  gateway::X509Ptr ca;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> tokens;
  std::vector<RecordedNotification> notifications;
  std::optional<grpc::Status> notify_failure;
  std::chrono::milliseconds delay{0};
  size_t token_requests = 0, rejected_tokens = 0, rejected_notifications = 0;
};

Result<std::unique_ptr<FakeDevice>> FakeDevice::Start(const TestPKI& pki, int ports) {
  std::unique_ptr<FakeDevice> dev(new FakeDevice());
  dev->impl_ = std::make_unique<Impl>();
  // The PKI is copied so Impl keeps the expected box certificate for as long as the server runs.
  dev->impl_->pki = pki;
  dev->impl_->ca = ParseCert(pki.ca_cert_pem);
  if (!dev->impl_->ca) return Fail("fake device: box certificate does not parse");
  grpc::ServerBuilder b;
  auto creds = MutualTlsServerCredentials(pki);
  // One mutual-TLS listening port per simulated device, all sharing the same services and state.
  // BuildAndStart fills each int with its bound port.
  dev->ports_.assign(static_cast<size_t>(ports), 0);
  for (int& p : dev->ports_) b.AddListeningPort("127.0.0.1:0", creds, &p);
  b.RegisterService(static_cast<localdevice::PermissionManager::Service*>(dev->impl_.get()));
  b.RegisterService(static_cast<localdevice::NotificationService::Service*>(dev->impl_.get()));
  dev->server_ = b.BuildAndStart();
  if (!dev->server_) return Fail("fake device: cannot listen");
  return dev;
}

FakeDevice::~FakeDevice() {
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

// at throws std::out_of_range for an index past the last port.
std::string FakeDevice::URL(size_t i) const { return "https://127.0.0.1:" + std::to_string(ports_.at(i)) + "/api"; }

void FakeDevice::SetNotifyFailure(std::optional<grpc::Status> failure) {
  std::lock_guard lk(impl_->mu);
  impl_->notify_failure = std::move(failure);
}
void FakeDevice::SetNotifyDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(impl_->mu);
  impl_->delay = delay;
}
std::vector<RecordedNotification> FakeDevice::Notifications() const {
  std::lock_guard lk(impl_->mu);
  return impl_->notifications;
}
size_t FakeDevice::TokenRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->token_requests;
}
size_t FakeDevice::RejectedTokenRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->rejected_tokens;
}
size_t FakeDevice::RejectedNotifications() const {
  std::lock_guard lk(impl_->mu);
  return impl_->rejected_notifications;
}
bool FakeDevice::WaitForNotifications(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // Returns false if the timeout passes first. The predicate also counts notifications recorded
  // before the wait began.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->notifications.size() >= n; });
}

// The name is fixed; passing online as false gives an offline record.
common::EndDevice OnlineDevice(const std::string& url, bool online) {
  common::EndDevice d;
  d.set_device_api_url(url);
  d.set_is_online(online);
  d.set_name("test device");
  return d;
}

}  // namespace taskwren::fakes
