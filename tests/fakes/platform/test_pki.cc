/*
 * Generates a throwaway PKI with OpenSSL at run time. It makes a self-signed EC CA and an
 * application certificate whose key type and PEM form follow AppKeyKind. It also makes an EC
 * server certificate with the given subject alternative names. The CA signs both the application
 * and server certificates. Keys and certificates live in unique_ptrs with OpenSSL deleters and
 * leave only as PEM text in TestPKI. WriteRunDir lays the CA, the application certificate and its
 * key out on disk, and MakeTempDir and RemoveTree make and clear scratch directories.
 */
#include "tests/fakes/platform/test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace taskwren::fakes {
namespace {

// The deleters let unique_ptr free OpenSSL objects on every return path, including the early Fail
// returns in MakeTestPKI.
struct PKeyDel {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Del {
  void operator()(X509* x) const { X509_free(x); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDel>;
using Cert = std::unique_ptr<X509, X509Del>;

// A positive rsa_bits picks RSA whatever alg says, "EC" means the P-256 curve, and any other alg
// is passed through as a key type name. A null result means generation failed.
PKey GenKey(const char* alg, int rsa_bits = 0) {
  if (rsa_bits > 0) return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsa_bits)));
  if (std::string_view(alg) == "EC") return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, alg));
}

std::string BioText(BIO* bio) {
  char* mem = nullptr;
  // BioText takes ownership of the BIO and frees it after copying the bytes out.
  long n = BIO_get_mem_data(bio, &mem);
  std::string out(mem, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertPem(X509* c) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, c);
  return BioText(bio);
}

std::string Pkcs8Pem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no password are given, so the key is written unencrypted.
  PEM_write_bio_PKCS8PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

std::string TraditionalPem(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The traditional form gives the algorithm-specific headers listed in AppKeyKind instead of the
  // generic PKCS #8 header.
  PEM_write_bio_PrivateKey_traditional(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context links issuer and subject, which issuer-related extensions need; with no config
  // database, values cannot name config sections.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // An extension that fails to build is left out without any error.
  if (ext) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

Cert MakeCert(EVP_PKEY* key, X509_NAME* subject, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca,
              const char* san) {
  Cert c(X509_new());
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // The certificate is valid from an hour ago to a day ahead, so small clock differences do not
  // reject it.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24L * 3600);
  X509_set_pubkey(c.get(), key);
  X509_set_subject_name(c.get(), subject);
  // With no issuer the certificate is self-signed: the issuer name equals the subject, and
  // extensions use the certificate itself as issuer.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509* iss = issuer ? issuer : c.get();
  if (ca) {
    AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c.get(), iss, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (san) AddExt(c.get(), iss, NID_subject_alt_name, san);
  // Ed25519 signs without a separate digest.
  const EVP_MD* md = EVP_PKEY_get_id(issuer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  X509_sign(c.get(), issuer_key, md);
  return c;
}

// The caller owns the returned name and frees it; MakeTestPKI does so right after MakeCert, since
// setting the subject copies it.
X509_NAME* Name(const char* cn, const char* serial = nullptr) {
  X509_NAME* n = X509_NAME_new();
  X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Nimbrel Test"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // serialNumber is added only for the application certificate, because its value is what the
  // device checks the token signature against.
  if (serial) {
    X509_NAME_add_entry_by_NID(n, NID_serialNumber, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(serial),
                               -1, -1, 0);
  }
  return n;
}

Status WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // The stream state after writing reports both open and write failures.
  if (!out) return Fail("write " + path);
  return {};
}

}  // namespace

Result<TestPKI> MakeTestPKI(AppKeyKind kind, std::string app_serial, std::string server_san) {
  TestPKI pki;
  pki.app_serial = app_serial;
  PKey ca_key = GenKey("EC");
  PKey server_key = GenKey("EC");
  PKey app_key;
  switch (kind) {
    case AppKeyKind::Ed25519: app_key = GenKey("ED25519"); break;
    case AppKeyKind::RsaPkcs8:
    case AppKeyKind::RsaPkcs1: app_key = GenKey("RSA", 2048); break;
    case AppKeyKind::EcPkcs8:
    case AppKeyKind::EcPem: app_key = GenKey("EC"); break;
  }
  // Checked before any certificate is built, because MakeCert would otherwise sign with a null
  // key.
  if (!ca_key || !server_key || !app_key) return Fail("test pki: key generation failed");

  X509_NAME* ca_name = Name("Nimbrel Test Box CA");
  // Serial numbers 1, 2 and 3 keep the CA, application and server certificates distinct.
  Cert ca = MakeCert(ca_key.get(), ca_name, nullptr, ca_key.get(), 1, true, nullptr);
  X509_NAME_free(ca_name);

  X509_NAME* app_name = Name("cloud.nimbrel.app.taskwren", app_serial.c_str());
  Cert app = MakeCert(app_key.get(), app_name, ca.get(), ca_key.get(), 2, false, nullptr);
  X509_NAME_free(app_name);

  X509_NAME* server_name = Name("localhost");
  Cert server = MakeCert(server_key.get(), server_name, ca.get(), ca_key.get(), 3, false,
                         server_san.c_str());
  X509_NAME_free(server_name);
  if (!ca || !app || !server) return Fail("test pki: certificate creation failed");

  pki.ca_cert_pem = CertPem(ca.get());
  pki.app_cert_pem = CertPem(app.get());
  pki.server_cert_pem = CertPem(server.get());
  pki.server_key_pem = Pkcs8Pem(server_key.get());
  // The key form follows kind: PKCS #8 for Ed25519 and the Pkcs8 kinds, and the traditional form
  // for RsaPkcs1 and EcPem.
  switch (kind) {
    case AppKeyKind::Ed25519:
    case AppKeyKind::RsaPkcs8:
    case AppKeyKind::EcPkcs8: pki.app_key_pem = Pkcs8Pem(app_key.get()); break;
    case AppKeyKind::RsaPkcs1:
    case AppKeyKind::EcPem: pki.app_key_pem = TraditionalPem(app_key.get()); break;
  }
  return pki;
}

Status WriteRunDir(const TestPKI& pki, const std::string& run_dir) {
  std::error_code ec;
  std::filesystem::create_directories(run_dir + "/certs", ec);
  std::filesystem::create_directories(run_dir + "/sys", ec);
  if (ec) return Fail("mkdir " + run_dir + ": " + ec.message());
  if (auto st = WriteFile(run_dir + "/certs/box.crt", pki.ca_cert_pem); !st) return st;
  if (auto st = WriteFile(run_dir + "/certs/app.crt", pki.app_cert_pem); !st) return st;
  return WriteFile(run_dir + "/certs/app.key", pki.app_key_pem);
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory; on failure the result
  // is an empty string, which RemoveTree ignores.
  char* p = mkdtemp(tmpl.data());
  return p ? std::string(p) : std::string();
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  // Errors are ignored, and an empty path is skipped, so a failed MakeTempDir never removes
  // anything.
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

}  // namespace taskwren::fakes
