// The loopback side that every test server shares: a listening socket on
// 127.0.0.1 or ::1 with the thread that serves it, and an accepted connection
// that is read by lines and written whole, in clear or through TLS.
//
// Every wait ends when the server stops (its owner goes away) or when the
// connection's deadline passes, so that a test whose client misbehaves or
// never comes still ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/UniqueFd.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kittest {

// A non-blocking socket listening on a free loopback port.
UniqueFd ListenOnLoopback(bool ipv6 = false, int backlog = 16);
// The local port a socket is bound to.
std::uint16_t LocalPort(int socket);
// A loopback port where nothing listens, for "connection refused" tests.
std::uint16_t ClosedPort();

// A test server's listening socket, its stop event and its thread. The
// destructor stops every wait and joins the thread, so the owner declares it
// last: the thread ends before anything it uses goes away.
class LoopbackListener {
 public:
  // Listens on a free port of its own.
  explicit LoopbackListener(bool ipv6 = false);
  // Accepts on a copy of a listening socket that outlives it (not owned),
  // for callers that make many connections one after the other: a new port
  // for each would use up the ports that closed connections still hold.
  static LoopbackListener Sharing(int listener);
  ~LoopbackListener();

  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t Port() const { return port_; }
  // "127.0.0.1" or "::1".
  std::string Host() const;
  // The server argument of both programs: "127.0.0.1:port" or "[::1]:port".
  std::string Target() const;
  // Readable once the server stops.
  int StopFd() const { return stop_.Get(); }

  // Runs serve on the server's thread; call it last in the owner's constructor.
  void Start(std::function<void()> serve);
  // The next connection; none when the server stops first.
  UniqueFd Accept();
  // Stops listening: a further connect is refused (on a port of its own).
  void Close() { socket_.Reset(); }

 private:
  LoopbackListener(UniqueFd socket, bool ipv6);

  UniqueFd socket_;
  UniqueFd stop_;
  std::uint16_t port_ = 0;
  bool ipv6_ = false;
  std::thread thread_;
};

// One accepted connection. Every wait is bounded by the deadline and ended by
// the stop event; after StartTls the same calls speak through TLS.
class LoopbackConnection {
 public:
  using Clock = std::chrono::steady_clock;
  // onReceived sees every byte the client sends, as it arrives.
  LoopbackConnection(UniqueFd socket, int stopFd, Clock::time_point deadline,
                     std::function<void(const char*, std::size_t)> onReceived = {});
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  // The next line, up to and with its LF; false when the client closed first
  // or the wait ended.
  bool ReadLine(std::string& line);
  // Forgets what arrived and was not read yet.
  void DropPending() { pending_.clear(); }
  // Sends all of bytes; false when the connection is gone or the wait ended.
  bool Send(std::string_view bytes);
  // Silence for length; false when the server stops or the deadline passes.
  bool Sleep(std::chrono::milliseconds length);
  // The server's side of a TLS handshake; false when it fails or times out.
  bool StartTls(SSL_CTX* context);
  // An orderly close (close_notify in TLS, then FIN; close could send RST
  // with unread input), then reads until the client closes.
  void Hangup();
  // Closes with a TCP reset: the client gets ECONNRESET.
  void Reset();
  // Reads and forgets until the client closes or the wait ends.
  void Drain();

 private:
  bool ReadMore();
  bool Wait(short events);

  UniqueFd socket_;
  int stopFd_;
  Clock::time_point deadline_;
  std::function<void(const char*, std::size_t)> onReceived_;
  std::string pending_;  // received, not yet read as a line
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_;
};

}  // namespace kittest
