/*
 * Implements the Sender over gRPC. ListDevices opens a gateway connection for each call and asks
 * it for the user's devices. Notify turns a device URL into host:port, dials it with client
 * credentials built from the gateway options, fetches an auth token from the device and sends the
 * notification with that token as metadata. Both calls turn the scan's context into a gRPC
 * deadline and hook its cancel token to the call, so cancelling the scan also cancels calls
 * already in progress. Failures come back as errors carrying gRPC status text.
 */
#include "modules/reminder/sender.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

#include "libs/text/trim.h"
#include "proto/common.grpc.pb.h"
#include "proto/localdevice.grpc.pb.h"

namespace taskwren::reminder {
namespace {

namespace common = cloud::nimbrel::apis::common;
namespace localdevice = cloud::nimbrel::apis::localdevice;

// Cancels the call when the scan's token fires.
class CancelLink {
 public:
  // The callback captures call by reference. This holds because each CancelLink is declared after
  // its ClientContext in the same scope, so it is destroyed first. An id_ of 0 means nothing was
  // registered.
  CancelLink(const CallContext& ctx, grpc::ClientContext& call) : token_(ctx.cancel_token()) {
    if (token_) id_ = token_->OnCancel([&call] { call.TryCancel(); });
  }
  // Unregistering here keeps a later Cancel from reaching a ClientContext that no longer exists.
  ~CancelLink() {
    if (token_ && id_ != 0) token_->RemoveOnCancel(id_);
  }
  CancelLink(const CancelLink&) = delete;
  CancelLink& operator=(const CancelLink&) = delete;

 private:
  std::shared_ptr<exec::CancelToken> token_;
  uint64_t id_ = 0;
};

}  // namespace

// CallContext keeps its limit on its own clock, but gRPC takes a system_clock time point, so the
// time left is carried across. For example, 300 ms left becomes system now + 300 ms. A limit
// already passed is clamped to zero left, which gives a deadline of now. No limit gives nullopt.
gateway::Deadline GrpcDeadline(const CallContext& ctx) {
  if (!ctx.deadline()) return std::nullopt;
  const auto left = *ctx.deadline() - CallContext::Clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::max(left, CallContext::Clock::duration{}));
}

Result<std::shared_ptr<grpc::Channel>> DialDevice(const std::string& host,
                                                  const std::shared_ptr<grpc::ChannelCredentials>& creds) {
  auto ch = grpc::CreateCustomChannel("dns:///" + host, creds, gateway::FreshChannelArguments());
  if (!ch) return Fail("dial " + host + ": channel not created");
  return ch;
}

// parse_uri_reference also accepts relative references, so "//h:1" and "/just/a/path" parse. The
// empty-host check then rejects those without an authority, such as "localhost:1", which parses as
// a scheme with the path "1". encoded_host_and_port keeps the port and leaves out userinfo.
Result<std::string> DeviceHost(const std::string& api_url) {
  auto parsed = boost::urls::parse_uri_reference(api_url);
  if (!parsed) return Fail("parse \"" + api_url + "\": " + parsed.error().message());
  std::string host(text::TrimSpace(std::string_view(parsed->encoded_host_and_port())));
  if (host.empty()) return Fail("invalid device api url: " + api_url);
  return host;
}

NimbrelSender::NimbrelSender(NimbrelSenderOptions opts) : opts_(std::move(opts)) {
  if (!opts_.dial_device) opts_.dial_device = &DialDevice;
}

Result<std::vector<Device>> NimbrelSender::ListDevices(const CallContext& ctx, const std::string& user_id) {
  // The context's limit bounds building the gateway connection as well as the call below.
  auto gw = gateway::NewAPIGateway(GrpcDeadline(ctx), opts_.gateway);
  if (!gw) return std::unexpected(gw.error());
  // The gateway connection goes away with gw on every path below.
  grpc::ClientContext call;
  if (auto d = GrpcDeadline(ctx)) call.set_deadline(*d);
  CancelLink link(ctx, call);
  common::ListEndDeviceRequest req;
  req.set_uid(user_id);
  common::ListEndDeviceReply reply;
  grpc::Status st = (*gw)->Devices->ListEndDevices(&call, req, &reply);
  (void)(*gw)->Close();
  if (!st.ok()) return Fail(gateway::StatusText(st));
  std::vector<Device> out;
  out.reserve(static_cast<size_t>(reply.devices_size()));
  // Each entry is copied as it is, blank URLs and offline devices included.
  for (const auto& d : reply.devices()) out.push_back(Device{d.device_api_url(), d.is_online()});
  return out;
}

Status NimbrelSender::Notify(const CallContext& ctx, const std::string& api_url, const Notification& n) {
  auto host = DeviceHost(api_url);
  if (!host) return std::unexpected(host.error());
  auto cred = gateway::BuildClientCredOption(opts_.gateway.box_cert, opts_.gateway.app_key, opts_.gateway.app_cert);
  if (!cred) return std::unexpected(cred.error());
  auto conn = opts_.dial_device(*host, cred->creds);
  if (!conn) return std::unexpected(conn.error());
  // *conn is the only reference: it closes when this function returns.
  auto token = gateway::RequestAuthToken(GrpcDeadline(ctx), *conn, opts_.gateway);
  if (!token) return std::unexpected(token.error());

  // gRPC refuses metadata values outside printable ASCII; say so plainly.
  if (!std::all_of(token->Token.begin(), token->Token.end(), [](char c) { return c >= 0x20 && c <= 0x7e; })) {
    return Fail("invalid auth token from device " + *host);
  }
  grpc::ClientContext call;
  if (auto d = GrpcDeadline(ctx)) call.set_deadline(*d);
  call.AddMetadata(std::string(gateway::kAuthTokenMetadata), token->Token);
  CancelLink link(ctx, call);
  localdevice::NotifyRequest req;
  req.set_title(n.Title);
  req.set_body(n.Body);
  // An empty link leaves the field unset, so the device sees no link at all.
  if (!n.DeeplinkURL.empty()) req.set_deeplink_url(n.DeeplinkURL);
  localdevice::NotifyResponse reply;
  auto stub = localdevice::NotificationService::NewStub(*conn);
  grpc::Status st = stub->Notify(&call, req, &reply);
  if (!st.ok()) return Fail(gateway::StatusText(st));
  return {};
}

}  // namespace taskwren::reminder
