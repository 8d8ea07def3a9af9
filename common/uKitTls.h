// TLS for a connected socket, with OpenSSL: the client handshake with the
// verification of the server's certificate, and the encrypted data path that
// tSocket uses in place of the plain one. Every wait is bounded by the caller's
// timeout.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/uKitSockDef.h"

// A TLS handshake that fails or a certificate that is not accepted; also a
// broken TLS record stream.
KIT_DECLARE_EXCEPTION(eTls, eSocketErr);

struct tTlsSettings {
  // PEM file of the certificates to trust instead of the system's store.
  std::string CaFile;
  // SHA-256 fingerprint of the one server certificate to accept, as
  // NormalizeFingerprint gives it; empty for none. Alone it is the whole
  // check (issuer, names and dates are not looked at); with CaFile the
  // certificate must also pass the verification against that file.
  std::string Fingerprint;
};

// A SHA-256 fingerprint as 64 lower-case hex digits, from hex digits with or
// without ":" between the bytes, any letter case; empty when text is none.
std::string NormalizeFingerprint(std::string_view text);
// 32 bytes as "AB:CD:..." (the form "openssl x509 -fingerprint" prints).
std::string FingerprintText(std::string_view sha256);

class tTlsSession {
 public:
  // Runs the client handshake over the connected socket handle within
  // timeoutMs (negative: no limit) and verifies the server certificate for
  // host (a name, or an IPv4/IPv6 address literal): trusted chain, host name,
  // validity, and the pinned fingerprint (the pin alone when there is no CA
  // file). Raises eTls naming the reason.
  tTlsSession(int handle, const std::string& host, const tTlsSettings& settings, int timeoutMs);
  ~tTlsSession();
  tTlsSession(const tTlsSession&) = delete;
  tTlsSession& operator=(const tTlsSession&) = delete;

  // Receives up to max bytes of data, waiting up to timeoutMs (0: not at all,
  // negative: no limit): the count, 0 when the peer has closed, nothing when
  // the time ran out. Raises eSocketErr / eTls with the label "SockRecv".
  std::optional<std::size_t> Read(char* buffer, std::size_t max, int timeoutMs);
  // Sends all bytes, waiting up to timeoutMs. Raises with the label "SockSend".
  void Write(const char* bytes, std::size_t count, int timeoutMs);
  // Whether decrypted data is waiting inside the session.
  bool Pending() const;
  // Announces the end of the session (close_notify) without waiting.
  void Shutdown();
  // "TLSv1.3, TLS_AES_256_GCM_SHA384".
  std::string Description() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
