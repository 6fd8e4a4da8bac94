#pragma once
// The client of the platform: mutual-TLS credentials from the application's
// certificate files, the service gateway connection with its clients, and
// the signed access-token request to a device's local API.
//
// Certificates are checked against the box certificate only (it is the one
// trust root), and the name checked is the one the connection was dialled
// with: "localhost" for the gateway's Unix socket, the host of the device
// URL (DNS name or IP address) for a device.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "proto/common.grpc.pb.h"
#include "proto/localdevice.grpc.pb.h"

namespace taskwren::gateway {

inline constexpr std::string_view kRunDir = "/nbkapp/run";
inline constexpr std::string_view kBoxCertPath = "/nbkapp/run/certs/box.crt";
inline constexpr std::string_view kAppCertPath = "/nbkapp/run/certs/app.crt";
inline constexpr std::string_view kAppKeyPath = "/nbkapp/run/certs/app.key";
inline constexpr std::string_view kGatewayTarget = "unix:///nbkapp/run/sys/nbk-apis.socket";
// Environment: a plaintext gateway address used instead of the socket.
inline constexpr std::string_view kGatewayAddressEnv = "NBKAPP_API_GATEWAY_ADDRESS";
// Metadata key of the device's access token on a notification.
inline constexpr std::string_view kAuthTokenMetadata = "nbk_dapi_auth_token";

// Where the certificate files and the gateway are.
struct Options {
  std::string box_cert = std::string(kBoxCertPath);
  std::string app_cert = std::string(kAppCertPath);
  std::string app_key = std::string(kAppKeyPath);
  std::string gateway_target = std::string(kGatewayTarget);
  // Not empty: the gateway is dialled here without TLS.
  std::string plaintext_address;
};

// The same layout below another run directory ("" keeps the defaults):
// run_dir/certs/{box.crt,app.crt,app.key} and run_dir/sys/nbk-apis.socket.
Options OptionsUnder(std::string_view run_dir);

// The bound of one platform call; nullopt waits without limit.
using Deadline = std::optional<std::chrono::system_clock::time_point>;
Deadline DeadlineIn(std::chrono::milliseconds limit);

// The text of a failed call: "rpc error: code = Unavailable desc = ...".
std::string StatusText(const grpc::Status& st);

// The TLS transport option: the application's key pair as client
// certificate, the box certificates as the only roots.
struct CredOption {
  std::shared_ptr<grpc::ChannelCredentials> creds;
};

Result<CredOption> BuildClientCredOption(const std::string& box_cert_path, const std::string& key_path,
                                         const std::string& cert_path);

// Arguments of a connection of its own: it shares no transport with other
// channels, so releasing the channel closes it.
grpc::ChannelArguments FreshChannelArguments();

// Dials the gateway (plaintext_address when set, else gateway_target with
// the option) and waits until the connection is ready or the deadline.
Result<std::shared_ptr<grpc::Channel>> dialConn(const Deadline& deadline, const CredOption& option,
                                                const Options& opts);

// The gateway connection and its clients. The platform's other services
// have no calls here.
struct APIGateway {
  std::shared_ptr<grpc::Channel> conn;
  CredOption cred;
  std::unique_ptr<cloud::nimbrel::apis::common::UserManager::Stub> Users;
  std::unique_ptr<cloud::nimbrel::apis::common::EndDeviceService::Stub> Devices;

  // Releases the clients and the connection.
  Status Close();
};

Result<std::unique_ptr<APIGateway>> NewAPIGateway(const Deadline& deadline, const Options& opts = {});

struct AuthToken {
  std::string Token;
  std::chrono::system_clock::time_point Deadline{};  // carried, never used
};

// The signed request: the files read anew (box, application certificate,
// key), the subject's serial number signed with the key.
Result<cloud::nimbrel::apis::localdevice::RequestAuthTokenRequest> genRequestAuthTokenRequest(
    const Options& opts = {});

// Asks the device behind conn for an access token.
Result<AuthToken> RequestAuthToken(const Deadline& deadline, const std::shared_ptr<grpc::Channel>& conn,
                                   const Options& opts = {});

// The platform's user ids, in its order. A missing reply gives none.
Result<std::vector<std::string>> GetAllMembers(const Deadline& deadline, APIGateway& gw);

}  // namespace taskwren::gateway
