#pragma once
// PEM blocks, the application's private key and certificates, and the
// signature the devices ask for in a token request.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/error.h"

namespace taskwren::gateway {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct PemBlock {
  std::string type;
  std::vector<std::string> headers;  // "Key: value" lines, kept for the caller's checks
  std::string bytes;                 // decoded body
};

// The first well-formed block in data (junk before it and malformed
// blocks are skipped), and where the rest begins.
std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest = nullptr);

// The first PEM block as a private key: "PRIVATE KEY" (PKCS #8, Ed25519 or
// RSA) or "RSA PRIVATE KEY" (PKCS #1).
Result<PKeyPtr> privateKeyFromPEM(std::string_view pem);

// The first PEM block as an X.509 certificate.
Result<X509Ptr> certFromPEM(std::string_view pem);

// The certificates among the PEM blocks of data (blocks of another type,
// with headers, or that do not parse are skipped), each written back as
// PEM: the trust pool handed to TLS.
std::vector<std::string> CertificatesFromPEM(std::string_view data);

// The text of the subject's serialNumber attribute (2.5.4.5); "" when absent.
std::string SubjectSerialNumber(X509* cert);

// Signs msg itself, without hashing it first: plain Ed25519, or RSA
// PKCS #1 v1.5 over the raw bytes with no digest-algorithm prefix.
Result<std::string> SignRaw(EVP_PKEY* key, std::string_view msg);

// Checks a signature made by SignRaw with the public key of cert.
bool VerifyRaw(X509* cert, std::string_view msg, std::string_view signature);

// OpenSSL's queued error texts, joined; fallback when there is none.
std::string OpenSSLErrors(std::string_view fallback);

}  // namespace taskwren::gateway
