#pragma once
// Fakes of the platform for tests: the service gateway (user list and
// end-device list) and an end device's local API (access token and
// notification), both over mutual TLS with the test PKI. The device checks
// the token request's signature against the application certificate it
// carries and the token metadata on every notification, and records each
// notification. Accessors are thread-safe; a fake stops when destroyed.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/error.h"
#include "proto/common.grpc.pb.h"
#include "proto/localdevice.grpc.pb.h"
#include "tests/fakes/platform/test_pki.h"

namespace taskwren::fakes {

// Server credentials with the PKI's server certificate that require a
// client certificate signed by the box CA.
std::shared_ptr<grpc::ServerCredentials> MutualTlsServerCredentials(const TestPKI& pki);

class FakeGateway {
 public:
  // Listens at address ("unix:/path" or "127.0.0.1:0"); credentials null
  // serve plaintext.
  static Result<std::unique_ptr<FakeGateway>> Start(const std::string& address,
                                                    std::shared_ptr<grpc::ServerCredentials> credentials);
  ~FakeGateway();

  int port() const { return port_; }  // TCP only
  void SetUsers(std::vector<std::string> uids);
  void SetUsersFailure(std::optional<grpc::Status> failure);
  void SetDevices(const std::string& uid, std::vector<cloud::nimbrel::apis::common::EndDevice> devices);
  void SetDevicesFailure(const std::string& uid, std::optional<grpc::Status> failure);
  size_t ListUIDsCalls() const;
  std::vector<std::string> ListedUsers() const;  // uid of every ListEndDevices, in order

  class Impl;

 private:
  FakeGateway() = default;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

struct RecordedNotification {
  std::string title;
  std::string body;
  bool has_deeplink = false;
  std::string deeplink;
  std::string token;
  std::string authority;  // the host:port the client dialled
};

class FakeDevice {
 public:
  // Serves on `ports` free loopback ports (one per simulated device),
  // mutual TLS from pki. Token requests must carry the PKI's box and
  // application certificates and a signature of the serial number.
  static Result<std::unique_ptr<FakeDevice>> Start(const TestPKI& pki, int ports = 1);
  ~FakeDevice();

  const std::vector<int>& ports() const { return ports_; }
  // "https://127.0.0.1:PORT/api" of the i-th port.
  std::string URL(size_t i = 0) const;

  // Notify answers this failure (on every port) while set.
  void SetNotifyFailure(std::optional<grpc::Status> failure);
  void SetNotifyDelay(std::chrono::milliseconds delay);

  std::vector<RecordedNotification> Notifications() const;
  size_t TokenRequests() const;
  size_t RejectedTokenRequests() const;
  size_t RejectedNotifications() const;  // missing or unknown token
  // Waits until at least n notifications were recorded.
  bool WaitForNotifications(size_t n, std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  FakeDevice() = default;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<int> ports_;
};

// An online device record as the gateway lists it.
cloud::nimbrel::apis::common::EndDevice OnlineDevice(const std::string& url, bool online = true);

}  // namespace taskwren::fakes
