/*
 * Builds the mutual-TLS client credentials from the application's certificate files, dials the
 * platform gateway and makes its calls, returning every failure as a Result error text.
 * BuildClientCredOption reads the key pair, checks that its halves match and takes the box
 * certificates as the only roots. dialConn turns those credentials, or a plaintext address, into a
 * channel that shares no transport and waits until it is ready. NewAPIGateway chains both and puts
 * the user and device clients on that one channel. RequestAuthToken rereads the files, signs a
 * request and sends it to the device's permission service. Both the credential builder and the
 * dialler first route the RPC library's log lines into the process log, once per process.
 */
#include "gateway/gateway.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <grpc/support/log.h>
#include <openssl/pem.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "gateway/keys.h"
#include "libs/log/log.h"

namespace taskwren::gateway {
namespace {

namespace common = cloud::nimbrel::apis::common;
namespace localdevice = cloud::nimbrel::apis::localdevice;

// Certificate and key files are small; anything bigger is not one.
constexpr std::streamoff kMaxFileBytes = 1 << 20;

// The size comes from seeking to the end; a negative tellg or more than 1 MiB is refused, and a
// read shorter than that size fails rather than returning partial data.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string why = std::strerror(errno);
    // Lowercases the first letter of the system's message, so the error reads like "open /x: no
    // such file or directory".
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Fail("open " + path + ": " + why);
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxFileBytes) return Fail("read " + path + ": file too large");
  in.seekg(0);
  std::string data(static_cast<size_t>(size), '\0');
  if (!in.read(data.data(), size)) return Fail("read " + path + ": short read");
  return data;
}

// Names each listed status code; any other value prints as its number, e.g. 42 gives "Code(42)".
std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK: return "OK";
    case grpc::CANCELLED: return "Canceled";
    case grpc::UNKNOWN: return "Unknown";
    case grpc::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::NOT_FOUND: return "NotFound";
    case grpc::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::ABORTED: return "Aborted";
    case grpc::OUT_OF_RANGE: return "OutOfRange";
    case grpc::UNIMPLEMENTED: return "Unimplemented";
    case grpc::INTERNAL: return "Internal";
    case grpc::UNAVAILABLE: return "Unavailable";
    case grpc::DATA_LOSS: return "DataLoss";
    case grpc::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Code(" + std::to_string(static_cast<int>(code)) + ")";
  }
}

// The RPC library's own lines (handshake failures and the like) go to the
// process's standard log in its line format.
void RpcLogLine(gpr_log_func_args* args) {
  // A call with no arguments or no message writes nothing.
  if (args && args->message) log::Println("grpc:", args->message);
}

void RouteRpcLogs() {
  // call_once installs the hook only once, even when several threads dial at the same time.
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&RpcLogLine); });
}

void ApplyDeadline(grpc::ClientContext& ctx, const Deadline& deadline) {
  // A nullopt deadline leaves the context without any deadline.
  if (deadline) ctx.set_deadline(*deadline);
}

// Both halves of the client key pair, and whether they belong together.
Status CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  // The OpenSSL error queue is cleared before parsing and after each failure, so stale entries do
  // not reach later calls on this thread.
  ERR_clear_error();
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  // Only the first PEM certificate is read; a buffer that could not be made gives the same "no PEM
  // data" error as input that does not parse.
  X509Ptr cert(cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(cb);
  if (!cert) {
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in certificate input");
  }
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  PKeyPtr key(kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(kb);
  if (!key) {
    ERR_clear_error();
    return Fail("tls: failed to find any PEM data in key input");
  }
  // X509_check_private_key returns 1 only when the key matches the certificate's public key.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return {};
}

}  // namespace

Options OptionsUnder(std::string_view run_dir) {
  Options o;
  // An empty run directory returns the default paths unchanged.
  if (run_dir.empty()) return o;
  std::string base(run_dir);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  o.box_cert = base + "/certs/box.crt";
  o.app_cert = base + "/certs/app.crt";
  o.app_key = base + "/certs/app.key";
  o.gateway_target = "unix://" + base + "/sys/nbk-apis.socket";
  return o;
}

Deadline DeadlineIn(std::chrono::milliseconds limit) { return std::chrono::system_clock::now() + limit; }

std::string StatusText(const grpc::Status& st) {
  // For example, UNAVAILABLE with "connection refused" gives "rpc error: code = Unavailable desc =
  // connection refused".
  return "rpc error: code = " + CodeName(st.error_code()) + " desc = " + st.error_message();
}

Result<CredOption> BuildClientCredOption(const std::string& box_cert_path, const std::string& key_path,
                                         const std::string& cert_path) {
  RouteRpcLogs();
  auto cert = ReadFile(cert_path);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadFile(key_path);
  if (!key) return std::unexpected(key.error());
  // The key pair is checked before the box file is read, so a mismatched pair is reported ahead of
  // any box problem.
  if (auto st = CheckKeyPair(*cert, *key); !st) return std::unexpected(st.error());

  auto box = ReadFile(box_cert_path);
  if (!box) return std::unexpected(box.error());
  std::vector<std::string> roots = CertificatesFromPEM(*box);
  if (roots.empty()) return Fail("no certificate found in " + box_cert_path);

  grpc::SslCredentialsOptions ssl;
  // Every certificate found in the box file joins a single root bundle.
  for (const std::string& r : roots) ssl.pem_root_certs += r;
  ssl.pem_private_key = std::move(*key);
  ssl.pem_cert_chain = std::move(*cert);
  CredOption out;
  out.creds = grpc::SslCredentials(ssl);
  if (!out.creds) return Fail("build TLS client credentials");
  return out;
}

grpc::ChannelArguments FreshChannelArguments() {
  grpc::ChannelArguments args;
  // A local subchannel pool keeps this channel from reusing connections held by other channels.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

Result<std::shared_ptr<grpc::Channel>> dialConn(const Deadline& deadline, const CredOption& option,
                                                const Options& opts) {
  RouteRpcLogs();
  std::shared_ptr<grpc::Channel> ch;
  // A plaintext address takes precedence over the target, and no credentials are needed in that
  // case.
  if (!opts.plaintext_address.empty()) {
    ch = grpc::CreateCustomChannel(opts.plaintext_address, grpc::InsecureChannelCredentials(),
                                   FreshChannelArguments());
  } else {
    if (!option.creds) return Fail("dial " + opts.gateway_target + ": no transport credentials");
    ch = grpc::CreateCustomChannel(opts.gateway_target, option.creds, FreshChannelArguments());
  }
  if (!ch) return Fail("dial gateway: channel not created");
  // With no deadline the wait is bounded by the largest time point, which means it waits
  // indefinitely.
  const auto until = deadline ? *deadline : std::chrono::system_clock::time_point::max();
  // WaitForConnected is false when the deadline passes before the channel is ready, so the message
  // mirrors a context deadline.
  if (!ch->WaitForConnected(until)) return Fail("context deadline exceeded");
  return ch;
}

Status APIGateway::Close() {
  // The clients are released before the connection they were made on.
  Users.reset();
  Devices.reset();
  conn.reset();
  return {};
}

Result<std::unique_ptr<APIGateway>> NewAPIGateway(const Deadline& deadline, const Options& opts) {
  auto cred = BuildClientCredOption(opts.box_cert, opts.app_key, opts.app_cert);
  if (!cred) return std::unexpected(cred.error());
  auto conn = dialConn(deadline, *cred, opts);
  if (!conn) return std::unexpected(conn.error());
  auto gw = std::make_unique<APIGateway>();
  gw->conn = std::move(*conn);
  gw->cred = std::move(*cred);
  // Both clients share gw->conn, which also keeps the channel alive.
  gw->Users = common::UserManager::NewStub(gw->conn);
  gw->Devices = common::EndDeviceService::NewStub(gw->conn);
  return gw;
}

Result<localdevice::RequestAuthTokenRequest> genRequestAuthTokenRequest(const Options& opts) {
  auto box = ReadFile(opts.box_cert);
  if (!box) return std::unexpected(box.error());
  auto app = ReadFile(opts.app_cert);
  if (!app) return std::unexpected(app.error());
  auto key_pem = ReadFile(opts.app_key);
  if (!key_pem) return std::unexpected(key_pem.error());

  // The files are read on every call, so replaced certificate or key files take effect on the next
  // request.
  auto cert = certFromPEM(*app);
  if (!cert) return std::unexpected(cert.error());
  auto key = privateKeyFromPEM(*key_pem);
  if (!key) return std::unexpected(key.error());

  // The signed message is the subject serial number of the application certificate.
  const std::string message = SubjectSerialNumber(cert->get());
  auto sig = SignRaw(key->get(), message);
  if (!sig) return std::unexpected(sig.error());

  localdevice::RequestAuthTokenRequest req;
  req.set_box_cert(std::move(*box));
  req.set_app_cert(std::move(*app));
  req.set_signature(std::move(*sig));
  return req;
}

Result<AuthToken> RequestAuthToken(const Deadline& deadline, const std::shared_ptr<grpc::Channel>& conn,
                                   const Options& opts) {
  auto req = genRequestAuthTokenRequest(opts);
  if (!req) return std::unexpected(req.error());
  // A new client is made for each call on the caller's channel; the channel stays owned by the
  // caller.
  auto stub = localdevice::PermissionManager::NewStub(conn);
  grpc::ClientContext ctx;
  ApplyDeadline(ctx, deadline);
  localdevice::RequestAuthTokenResponse reply;
  grpc::Status st = stub->RequestAuthToken(&ctx, *req, &reply);
  if (!st.ok()) return Fail(StatusText(st));
  AuthToken out;
  out.Token = reply.token();
  // Without a deadline in the reply, Deadline keeps its default epoch value. With seconds 10 and
  // nanos 5 it becomes 10 s plus 5 ns after the epoch, cast to the clock's own duration.
  if (reply.has_deadline()) {
    out.Deadline = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(reply.deadline().seconds()) + std::chrono::nanoseconds(reply.deadline().nanos())));
  }
  return out;
}

Result<std::vector<std::string>> GetAllMembers(const Deadline& deadline, APIGateway& gw) {
  // After Close the user client is null, so the call fails before any RPC is made.
  if (!gw.Users) return Fail("gateway is closed");
  grpc::ClientContext ctx;
  ApplyDeadline(ctx, deadline);
  common::ListUIDsRequest req;
  common::ListUIDsReply reply;
  grpc::Status st = gw.Users->ListUIDs(&ctx, req, &reply);
  if (!st.ok()) return Fail(StatusText(st));
  // The ids are copied in the order the reply lists them.
  return std::vector<std::string>(reply.uids().begin(), reply.uids().end());
}

}  // namespace taskwren::gateway
