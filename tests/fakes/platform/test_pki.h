#pragma once
// Certificates made at test time: a box CA, the application's certificate
// (its subject carries a serialNumber) with a key of the chosen kind and
// form, and a server certificate for the fake gateway and devices (names
// "localhost" and 127.0.0.1), all signed by the CA.
#include <string>

#include "libs/base/error.h"

namespace taskwren::fakes {

enum class AppKeyKind {
  Ed25519,   // "PRIVATE KEY" (PKCS #8)
  RsaPkcs8,  // "PRIVATE KEY" holding RSA
  RsaPkcs1,  // "RSA PRIVATE KEY"
  EcPkcs8,   // "PRIVATE KEY" holding P-256
  EcPem,     // "EC PRIVATE KEY"
};

struct TestPKI {
  std::string ca_cert_pem;
  std::string app_cert_pem;
  std::string app_key_pem;
  std::string app_serial;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// server_san: the server certificate's subject alternative names.
Result<TestPKI> MakeTestPKI(AppKeyKind kind = AppKeyKind::Ed25519, std::string app_serial = "NBK-APP-0001",
                            std::string server_san = "DNS:localhost,IP:127.0.0.1");

// Writes run_dir/certs/{box.crt,app.crt,app.key} and makes run_dir/sys.
Status WriteRunDir(const TestPKI& pki, const std::string& run_dir);

// A fresh directory under the system's temporary directory.
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& dir);

}  // namespace taskwren::fakes
