/*
 * Runs a client TLS session over an already connected socket with OpenSSL. Records pass through a
 * custom BIO whose read and write call the platform socket functions, so socket error numbers
 * survive into the raised errors. The constructor builds the context and the session, sets up
 * trust (a CA file, the system store, or only a pinned SHA-256 fingerprint), binds the expected
 * host name or address, and drives the handshake to a deadline, waiting on the socket whenever
 * OpenSSL asks to read or write. Read and Write loop in the same way, and Shutdown sends
 * close_notify. During the handshake the first received bytes are kept, so that a server answering
 * in plain text can be quoted in the error.
 */
#include "common/uKitTls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <climits>

#include "platform/uKitNet.h"

namespace net = kit::platform;

namespace {

using Clock = std::chrono::steady_clock;

// How many of the first received bytes are kept to tell a plain-text answer.
constexpr std::size_t kFirstBytesKept = 80;

// Lets a unique_ptr release an OpenSSL object with the matching free function, given as a template
// argument, so that every part built so far is released when the constructor throws.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;
using MethodPtr = std::unique_ptr<BIO_METHOD, Deleter<BIO_meth_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

// The transport under the session: the socket through the platform layer, so
// that failures keep their socket error numbers.
struct Transport {
  int handle = -1;
  // Checked before OpenSSL's own error queue so that a raised error carries the socket's number;
  // RaiseIoFailure resets it to 0.
  int error = 0;            // socket error number of the last failed call
  // Cleared once the handshake succeeds, so that later reads stop copying bytes.
  bool recordFirst = true;  // keep the first bytes (during the handshake)
  std::string firstBytes;
};

// A transfer through the platform as the session wants it back: the count,
// or -1 with the retry flag (retry: BIO_FLAGS_READ or BIO_FLAGS_WRITE) when
// the socket would block, else with the error kept for the session.
int Transferred(BIO* bio, const net::CallResult& result, int retry) {
  // A would-block result is not a failure: the retry flags make OpenSSL report WANT_READ or
  // WANT_WRITE, so the caller waits and calls again. Any other error is stored in the Transport
  // for the session's failure handling.
  if (!result.Failed()) return static_cast<int>(result.value);
  if (result.error == net::kErrWouldBlock) {
    BIO_set_flags(bio, retry | BIO_FLAGS_SHOULD_RETRY);
  } else {
    static_cast<Transport*>(BIO_get_data(bio))->error = result.error;
  }
  return -1;
}

int TransportWrite(BIO* bio, const char* data, int length) {
  auto* t = static_cast<Transport*>(BIO_get_data(bio));
  // Retry flags left by an earlier call are cleared first; otherwise a real failure could be read
  // as a would-block.
  BIO_clear_retry_flags(bio);
  return Transferred(bio, net::SocketSendNow(t->handle, data, static_cast<std::size_t>(length)),
                     BIO_FLAGS_WRITE);
}

int TransportRead(BIO* bio, char* data, int length) {
  auto* t = static_cast<Transport*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const int count = Transferred(
      bio, net::SocketRecvNow(t->handle, data, static_cast<std::size_t>(length)), BIO_FLAGS_READ);
  // At most kFirstBytesKept bytes are kept in all: with 70 already kept and 30 just received, 10
  // more are appended.
  if (count > 0 && t->recordFirst && t->firstBytes.size() < kFirstBytesKept) {
    t->firstBytes.append(data, std::min<std::size_t>(static_cast<std::size_t>(count),
                                                     kFirstBytesKept - t->firstBytes.size()));
  }
  return count;
}

long TransportCtrl(BIO*, int command, long, void*) {
  // Writes go straight to the socket, so a flush has nothing to do and is reported as done. Every
  // other control request returns 0.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int TransportCreate(BIO* bio) {
  // Marks the BIO as ready to use. Its data pointer is set to the session's Transport after
  // creation.
  BIO_set_init(bio, 1);
  return 1;
}

// The reason of the oldest OpenSSL error in the queue, or fallback.
std::string OpenSslReason(const std::string& fallback) {
  // ERR_peek_error leaves the code in the queue, so each caller clears the queue itself where that
  // is needed.
  unsigned long code = ERR_peek_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The short name of a verification failure users look for.
const char* VerifyReason(long code) {
  // Returns null for any other code, and the caller then shows only OpenSSL's own text.
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "not yet valid";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "unknown issuer";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "host name mismatch";
    case X509_V_ERR_CERT_REVOKED:
      return "revoked";
    default:
      return nullptr;
  }
}

// An excerpt of text received where TLS was expected: its first line, with
// anything unprintable shown as "?".
std::string PlainExcerpt(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\r' || c == '\n') break;
    out += (static_cast<unsigned char>(c) >= 32 && static_cast<unsigned char>(c) < 127) ? c : '?';
  }
  return out;
}

// Whether bytes begin like a TLS record (handshake or alert, version 3.x).
bool LooksLikeTls(const std::string& bytes) {
  // An empty buffer counts as TLS-like, so a connection that closed without sending anything is
  // not reported as plain text. 0x16 and 0x15 are the handshake and alert record types, and a
  // second byte, when present, must be major version 3.
  if (bytes.empty()) return true;
  auto type = static_cast<unsigned char>(bytes[0]);
  if (type != 0x16 && type != 0x15) return false;
  return bytes.size() < 2 || static_cast<unsigned char>(bytes[1]) == 0x03;
}

// The host without an IPv6 zone ("fe80::1%eth0" gives "fe80::1").
std::string WithoutZone(const std::string& host) {
  auto percent = host.find('%');
  return percent == std::string::npos ? host : host.substr(0, percent);
}

bool IsAddressLiteral(const std::string& host) {
  // a2i_IPADDRESS parses IPv4 and IPv6 literals. The zone is removed first because it would not
  // parse, and the parsed value is only tested and then freed.
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(WithoutZone(host).c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string NormalizeFingerprint(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c == ':') continue;
    int value = HexValue(c);
    if (value < 0) return std::string();
    // Colons are skipped and digits are lower-cased, so "AB:CD…" and "abcd…" give the same text.
    // Any other character, or any count other than 64 hex digits (the 32 bytes of SHA-256), gives
    // the empty text.
    hex += "0123456789abcdef"[value];
  }
  return hex.size() == 64 ? hex : std::string();
}

std::string FingerprintText(std::string_view sha256) {
  std::string out;
  for (char c : sha256) {
    const auto byte = static_cast<unsigned char>(c);
    if (!out.empty()) out += ':';
    // Each byte becomes two upper-case hex digits, with colons between bytes: bytes 0xAB and 0x01
    // give "AB:01".
    out += "0123456789ABCDEF"[byte >> 4];
    out += "0123456789ABCDEF"[byte & 15];
  }
  return out;
}

struct tTlsSession::State {
  Transport transport;
  MethodPtr method;
  CtxPtr ctx;
  SslPtr ssl;
  std::string host;

  // Waits for what the last call asked for; false when the time ran out.
  bool WaitFor(int sslError, const Clock::time_point* deadline) {
    // A wait of -1 has no limit. With a deadline, the remaining milliseconds are capped at
    // INT_MAX, and a deadline already reached returns false without waiting.
    int wait = -1;
    if (deadline != nullptr) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    }
    net::CallResult r = sslError == SSL_ERROR_WANT_WRITE
                            ? net::SocketWaitWritable(transport.handle, wait)
                            : net::SocketWaitReadable(transport.handle, wait);
    // The stored error matters because the callers' loops wait only while the transport error is
    // 0, so they take their failure path on the next round.
    if (r.Failed()) {
      transport.error = r.error;
      return true;  // the next call fails with the error
    }
    return true;
  }

  // Raises the failure of an I/O call (after SSL_get_error gave sslError).
  [[noreturn]] void RaiseIoFailure(const char* label, int sslError) {
    // The order is: a stored socket error first; then a SYSCALL error with no socket error, which
    // is reported as a connection reset; and only then OpenSSL's reason, with the queue cleared.
    if (transport.error != 0) {
      int number = transport.error;
      transport.error = 0;
      RaiseSocketError(label, number);
    }
    if (sslError == SSL_ERROR_SYSCALL) RaiseSocketError(label, net::kErrConnReset);
    std::string reason = OpenSslReason("TLS failure");
    ERR_clear_error();
    throw eTls(std::string(label) + ": TLS: " + reason);
  }
};

tTlsSession::tTlsSession(int handle, const std::string& host, const tTlsSettings& settings,
                         int timeoutMs)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.transport.handle = handle;
  s.host = host;
  // Hosts containing ':' (IPv6 literals) are shown in brackets in messages, as in "[2001:db8::1]".
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // A closed socket is reported before any OpenSSL object is created.
  if (handle == -1) RaiseSocketError("SockTls", net::kErrBadFile);
  ERR_clear_error();

  s.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!s.ctx) throw eTls("TLS: " + OpenSslReason("cannot set up TLS"));
  // Requires TLS 1.2 or later. A peer that closes without close_notify is treated as a normal end,
  // and a retried write may pass a buffer at a different address from the attempt that asked for
  // the retry.
  SSL_CTX_set_min_proto_version(s.ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(s.ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(s.ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A pin alone trusts the one certificate with that fingerprint, whoever
  // issued it and whatever names it holds: it is checked after the handshake,
  // before anything is sent.
  const bool pinOnly = !settings.Fingerprint.empty() && settings.CaFile.empty();
  // With only a pin, chain and name checks are off, so the handshake completes for any
  // certificate, and the fingerprint check below is the only test.
  SSL_CTX_set_verify(s.ctx.get(), pinOnly ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  if (pinOnly) {
    // No store to load.
  } else if (!settings.CaFile.empty()) {
    if (SSL_CTX_load_verify_locations(s.ctx.get(), settings.CaFile.c_str(), nullptr) != 1) {
      std::string reason = OpenSslReason("no certificates in it");
      ERR_clear_error();
      throw eTls("cannot use the CA file " + settings.CaFile + ": " + reason);
    }
  } else if (SSL_CTX_set_default_verify_paths(s.ctx.get()) != 1) {
    throw eTls("TLS: the system's trusted certificates cannot be loaded");
  }

  // A source/sink BIO type with a fresh index, whose read, write, ctrl and create are the
  // Transport functions above.
  s.method.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kite socket"));
  if (!s.method) throw eTls("TLS: " + OpenSslReason("cannot set up TLS"));
  BIO_meth_set_write(s.method.get(), TransportWrite);
  BIO_meth_set_read(s.method.get(), TransportRead);
  BIO_meth_set_ctrl(s.method.get(), TransportCtrl);
  BIO_meth_set_create(s.method.get(), TransportCreate);
  s.ssl.reset(SSL_new(s.ctx.get()));
  BIO* bio = s.ssl ? BIO_new(s.method.get()) : nullptr;
  if (bio == nullptr) throw eTls("TLS: " + OpenSslReason("cannot set up TLS"));
  // The pointer targets the Transport inside State, which lives as long as the session does.
  BIO_set_data(bio, &s.transport);
  SSL_set_bio(s.ssl.get(), bio, bio);  // the session owns the BIO from here

  // The certificate must name the host as the user wrote it.
  const std::string bare = WithoutZone(host);
  // An address literal is matched against the certificate's IP entries. A name is sent as SNI and
  // matched against DNS names, with partial wildcards such as "w*.example.com" refused.
  if (IsAddressLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl.get()), bare.c_str());
  } else {
    SSL_set_tlsext_host_name(s.ssl.get(), bare.c_str());
    SSL_set_hostflags(s.ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(s.ssl.get(), bare.c_str());
  }

  // With a negative timeout this deadline is never passed on. A timeout of 0 times the handshake
  // out at its first wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(s.ssl.get());
    if (rc == 1) break;
    int error = SSL_get_error(s.ssl.get(), rc);
    // A want-read or want-write is waited on only while no socket error is stored; otherwise one
    // of the failure paths below runs.
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && s.transport.error == 0) {
      if (!s.WaitFor(error, timeoutMs < 0 ? nullptr : &deadline)) {
        throw eTls("TLS handshake with " + shown + ": " + SocketErrorText(net::kErrTimedOut) +
                   " (" + std::to_string(net::kErrTimedOut) + ")");
      }
      continue;
    }
    // The causes are checked in this order: certificate verification, then a plain-text answer,
    // then a socket error, then a close that left no OpenSSL error, and finally OpenSSL's reason.
    long verified = SSL_get_verify_result(s.ssl.get());
    if (!pinOnly && verified != X509_V_OK) {
      const char* reason = VerifyReason(verified);
      std::string detail = X509_verify_cert_error_string(verified);
      throw eTls("certificate of " + shown +
                 " not accepted: " + (reason ? std::string(reason) + " (" + detail + ")" : detail));
    }
    if (!LooksLikeTls(s.transport.firstBytes)) {
      // The handshake stopped at the first few bytes; the rest of the line
      // is most likely there already, and shows who answered.
      char more[kFirstBytesKept];
      // Waits at most 200 ms for the rest of the answer, which is used only for the message.
      if (net::SocketWaitReadable(handle, 200).value == 1) {
        net::CallResult got = net::SocketRecvNow(handle, more, sizeof more);
        if (got.value > 0) s.transport.firstBytes.append(more, static_cast<std::size_t>(got.value));
      }
      throw eTls("no TLS from " + shown + ": it answered in plain text (\"" +
                 PlainExcerpt(s.transport.firstBytes) +
                 "\"); this port is for plain connections (with STARTTLS or STLS), not for "
                 "TLS from the start");
    }
    if (s.transport.error != 0) {
      throw eTls("TLS handshake with " + shown + ": " + SocketErrorText(s.transport.error) + " (" +
                 std::to_string(s.transport.error) + ")");
    }
    if (ERR_peek_error() == 0) {
      throw eTls("TLS handshake with " + shown + ": the server closed the connection");
    }
    throw eTls("TLS handshake with " + shown + " failed: " + OpenSslReason("TLS failure"));
  }
  s.transport.recordFirst = false;
  s.transport.firstBytes.clear();

  X509Ptr certificate(SSL_get1_peer_certificate(s.ssl.get()));
  // Even after a successful handshake, nothing is sent without a peer certificate, or when
  // verification failed and no pin alone is in use.
  if (!certificate || (!pinOnly && SSL_get_verify_result(s.ssl.get()) != X509_V_OK)) {
    throw eTls("certificate of " + shown + " not accepted: none was verified");
  }
  if (!settings.Fingerprint.empty()) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate.get(), EVP_sha256(), digest, &length);
    std::string actual(reinterpret_cast<const char*>(digest), length);
    // The digest goes through the same formatting and normalization as a user's fingerprint, so
    // the comparison succeeds only when settings.Fingerprint holds 64 lower-case hex digits
    // without colons.
    if (NormalizeFingerprint(FingerprintText(actual)) != settings.Fingerprint) {
      throw eTls("certificate of " + shown +
                 " not accepted: it does not match the pinned fingerprint (its SHA-256 "
                 "fingerprint is " +
                 FingerprintText(actual) + ")");
    }
  }
}

tTlsSession::~tTlsSession() = default;

std::optional<std::size_t> tTlsSession::Read(char* buffer, std::size_t max, int timeoutMs) {
  State& s = *state_;
  // A negative timeout waits without limit. A timeout of 0 makes one attempt and returns nullopt
  // when no decrypted data is ready; otherwise nullopt means the deadline passed, and 0 means the
  // end of the stream.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    ERR_clear_error();
    std::size_t count = 0;
    if (SSL_read_ex(s.ssl.get(), buffer, max, &count) == 1) return count;
    int error = SSL_get_error(s.ssl.get(), 0);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && s.transport.error == 0) {
      if (timeoutMs == 0) return std::nullopt;
      if (!s.WaitFor(error, timeoutMs < 0 ? nullptr : &deadline)) return std::nullopt;
      continue;
    }
    // A SYSCALL error with neither a socket error nor an OpenSSL error means the peer dropped the
    // connection, which is reported as the end of the stream, like a close_notify.
    if (error == SSL_ERROR_SYSCALL && s.transport.error == 0 && ERR_peek_error() == 0) return 0;
    s.RaiseIoFailure("SockRecv", error);
  }
}

void tTlsSession::Write(const char* bytes, std::size_t count, int timeoutMs) {
  State& s = *state_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  // Loops until every byte is written. A wait that runs past the deadline raises SockSend with the
  // timed-out error number.
  while (count > 0) {
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(s.ssl.get(), bytes, count, &written) == 1) {
      bytes += written;
      count -= written;
      continue;
    }
    int error = SSL_get_error(s.ssl.get(), 0);
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && s.transport.error == 0) {
      if (!s.WaitFor(error, timeoutMs < 0 ? nullptr : &deadline)) {
        RaiseSocketError("SockSend", net::kErrTimedOut);
      }
      continue;
    }
    s.RaiseIoFailure("SockSend", error);
  }
}

bool tTlsSession::Pending() const {
  // Counts decrypted bytes buffered inside OpenSSL, which a readiness test on the socket cannot
  // see.
  return SSL_pending(state_->ssl.get()) > 0;
}

void tTlsSession::Shutdown() {
  // The queue is cleared on both sides so that an error from the shutdown is not taken as
  // belonging to a later call.
  ERR_clear_error();
  SSL_shutdown(state_->ssl.get());  // sends close_notify; the answer is not awaited
  ERR_clear_error();
}

std::string tTlsSession::Description() const {
  // The protocol version and cipher names of the negotiated session, as OpenSSL reports them.
  return std::string(SSL_get_version(state_->ssl.get())) + ", " +
         SSL_get_cipher_name(state_->ssl.get());
}
