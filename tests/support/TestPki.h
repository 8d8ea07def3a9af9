// Certificates for TLS tests, made on the spot: a test CA, a server
// certificate it signed for "localhost" and "::1", an expired one, a CA that
// signed nothing the tests trust, and a self-signed, expired certificate for
// another name. All written as PEM files into a folder.
#pragma once

#include <filesystem>
#include <string>

namespace kittest {

struct TestPki {
  // Writes the files into dir (which must exist).
  explicit TestPki(const std::filesystem::path& dir);

  std::string caFile;       // the CA that signed the server certificates
  std::string otherCaFile;  // an unrelated CA
  std::string serverCert;   // valid now, for DNS localhost and IP ::1
  std::string serverKey;
  std::string expiredCert;  // the same names, expired yesterday
  std::string expiredKey;
  std::string serverFingerprint;  // SHA-256 of serverCert, "AB:CD:..."
  std::string selfSignedCert;     // its own issuer, for DNS self.kite.test, expired yesterday
  std::string selfSignedKey;
  std::string selfSignedFingerprint;
};

}  // namespace kittest
