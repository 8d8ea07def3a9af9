/*
 * Makes the TLS test PKI with OpenSSL: P-256 keys, X.509 v3 certificates built and signed by
 * MakeCert, PEM files, and SHA-256 fingerprints. The constructor makes all keys and certificates
 * first, then fixes the file paths in the struct's fields, writes the files, and finally stores
 * the fingerprints. Any OpenSSL failure turns into a runtime_error through Check.
 */
#include "support/TestPki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kittest {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Each failure message is prefixed with "TestPki: " so a broken setup is easy to tell apart from a
// failing test.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TestPki: ") + what);
}

KeyPtr NewKey() {
  // Generates an elliptic-curve key pair on the P-256 curve.
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Check(key != nullptr, "key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // No configuration database, so extension values must be literal. The issuer and subject are
  // needed for extensions that refer to either certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // X509_add_ext keeps its own copy, so the built extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for name with key, valid from notBefore to notAfter seconds
// from now, signed by issuer (itself when issuer is null). A server
// certificate holds altNames.
CertPtr MakeCert(const char* name, EVP_PKEY* key, long notBefore, long notAfter, X509* issuer,
                 EVP_PKEY* issuerKey, bool isCa, long serial,
                 const char* altNames = "DNS:localhost,IP:::1") {
  CertPtr cert(X509_new(), &X509_free);
  // The version field is zero-based, so 2 means X.509 v3, which the extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Each time is now plus the offset in seconds; a negative notBefore makes the certificate valid
  // already.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Length -1 means the name is NUL-terminated; loc -1 appends the entry.
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // Without an issuer the certificate names its own subject as issuer, which makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  if (isCa) {
    // CA certificates get critical basic constraints and key usage for signing certificates and
    // CRLs. Leaf certificates get CA:FALSE and the subject alternative names, by default localhost
    // and the IPv6 address ::1.
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), signer, NID_subject_alt_name, altNames);
  }
  // Signed by the issuer's key, or by the certificate's own key when self-signed; X509_sign
  // returns a positive size on success.
  Check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

// "AB:CD:..." of the certificate's SHA-256 digest.
std::string Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    char hex[4];
    // Only the first byte is written without a colon; hex[4] fits ":XX" and the NUL. A 32-byte
    // SHA-256 digest gives 95 characters.
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
    text += hex;
  }
  return text;
}

void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "writing a file");
  // A non-null cert writes the certificate; otherwise the key is written as an unencrypted private
  // key, since no cipher is given.
  bool ok = cert ? PEM_write_X509(file, cert) == 1
                 : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closed before Check, so a write failure that throws does not leave the file open.
  std::fclose(file);
  Check(ok, "writing PEM");
}

}  // namespace

TestPki::TestPki(const std::filesystem::path& dir) {
  // Offsets are in seconds: the CAs and the server certificate run from a day ago to 30 days
  // ahead; expired and self run from three days ago until a day ago.
  constexpr long kDay = 24 * 60 * 60;
  KeyPtr caKey = NewKey();
  // Serial numbers 1 to 5 keep the five certificates distinct.
  CertPtr ca = MakeCert("Kite Test CA", caKey.get(), -kDay, 30 * kDay, nullptr, nullptr, true, 1);
  KeyPtr otherKey = NewKey();
  CertPtr other =
      MakeCert("Other Test CA", otherKey.get(), -kDay, 30 * kDay, nullptr, nullptr, true, 2);
  KeyPtr serverKeyPair = NewKey();
  CertPtr server =
      MakeCert("localhost", serverKeyPair.get(), -kDay, 30 * kDay, ca.get(), caKey.get(), false, 3);
  CertPtr expired =
      MakeCert("localhost", serverKeyPair.get(), -3 * kDay, -kDay, ca.get(), caKey.get(), false, 4);
  KeyPtr selfKey = NewKey();
  // Self-signed, not a CA, already expired, and named only for self.kite.test.
  CertPtr self = MakeCert("self.kite.test", selfKey.get(), -3 * kDay, -kDay, nullptr, nullptr,
                          false, 5, "DNS:self.kite.test");

  caFile = (dir / "ca.pem").string();
  otherCaFile = (dir / "other-ca.pem").string();
  serverCert = (dir / "server.pem").string();
  serverKey = (dir / "server.key").string();
  expiredCert = (dir / "expired.pem").string();
  expiredKey = serverKey;
  selfSignedCert = (dir / "self.pem").string();
  selfSignedKey = (dir / "self.key").string();
  // fopen fails when dir does not exist, and Check then throws.
  WritePem(caFile, ca.get(), nullptr);
  WritePem(otherCaFile, other.get(), nullptr);
  WritePem(serverCert, server.get(), nullptr);
  WritePem(expiredCert, expired.get(), nullptr);
  WritePem(serverKey, nullptr, serverKeyPair.get());
  WritePem(selfSignedCert, self.get(), nullptr);
  WritePem(selfSignedKey, nullptr, selfKey.get());
  serverFingerprint = Fingerprint(server.get());
  selfSignedFingerprint = Fingerprint(self.get());
}

}  // namespace kittest
