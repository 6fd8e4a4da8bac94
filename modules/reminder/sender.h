#pragma once
// How the reminder scheduler reaches a user's devices: the Sender
// interface and NimbrelSender, which lists devices through the platform's
// gateway and notifies a device through its own local API. Every call
// opens its own connections and closes them before it returns.
#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gateway/gateway.h"
#include "libs/base/error.h"
#include "libs/exec/context.h"

namespace taskwren::reminder {

using exec::CallContext;

struct Device {
  std::string APIURL;
  bool IsOnline = false;
};

struct Notification {
  std::string Title;
  std::string Body;
  std::string DeeplinkURL;  // empty: none
};

class Sender {
 public:
  virtual ~Sender() = default;
  // Safe to call from several threads at once.
  virtual Result<std::vector<Device>> ListDevices(const CallContext& ctx, const std::string& user_id) = 0;
  virtual Status Notify(const CallContext& ctx, const std::string& api_url, const Notification& n) = 0;
};

// Makes the connection to a device at host ("host:port") with the
// credentials; it connects on first use.
using DeviceDialer = std::function<Result<std::shared_ptr<grpc::Channel>>(
    const std::string& host, const std::shared_ptr<grpc::ChannelCredentials>& creds)>;

// A connection of its own, through the DNS resolver.
Result<std::shared_ptr<grpc::Channel>> DialDevice(const std::string& host,
                                                  const std::shared_ptr<grpc::ChannelCredentials>& creds);

struct NimbrelSenderOptions {
  gateway::Options gateway;
  DeviceDialer dial_device = &DialDevice;  // null: DialDevice
};

class NimbrelSender final : public Sender {
 public:
  explicit NimbrelSender(NimbrelSenderOptions opts = {});
  Result<std::vector<Device>> ListDevices(const CallContext& ctx, const std::string& user_id) override;
  Status Notify(const CallContext& ctx, const std::string& api_url, const Notification& n) override;

 private:
  NimbrelSenderOptions opts_;
};

// The host part ("host:port", trimmed) of a device API URL; fails with the
// URL's parse error or "invalid device api url: <url>".
Result<std::string> DeviceHost(const std::string& api_url);

// The call context's bound as a gRPC deadline.
gateway::Deadline GrpcDeadline(const CallContext& ctx);

}  // namespace taskwren::reminder
