/*
 * Implements the loopback listener and connection: sockets bound to a free loopback port, an
 * eventfd used as the stop signal, and a connection that buffers received bytes in pending_ and
 * hands them out line by line. Every blocking step (accept, read, send, sleep, TLS handshake) goes
 * through WaitFor, which polls the socket together with the stop eventfd and the connection's
 * deadline. As a result, one write to the eventfd, or a passed deadline, ends all of them. Start
 * runs the owner's serve function on the listener's thread. The destructor writes the eventfd,
 * waking every wait that shares it, and then joins that thread.
 */
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

namespace kittest {
namespace {

using Clock = LoopbackConnection::Clock;
using std::chrono::milliseconds;

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// kReady when fd has the asked events, kTime when the time is up, kStop on the stop event or on a
// poll failure other than EINTR.
enum class Wake { kReady, kTime, kStop };

// Waits until fd has events (fd < 0: waits for time only), until passes or
// the stop event fires. Stop wins over everything else.
Wake WaitFor(int fd, short events, int stopFd, Clock::time_point until) {
  for (;;) {
    int timeout = -1;
    if (until != Clock::time_point::max()) {
      // Recomputed each round, so an EINTR retry or an early return does not stretch the wait.
      // Rounding up keeps 2.4 ms left as a 3 ms timeout rather than 2, so poll does not wake just
      // before the deadline and spin. The clamp turns a past deadline into 0 and keeps a far one
      // within int.
      auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    // With fd < 0 poll ignores the second entry, so only the stop event or the time can end the
    // wait.
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wake::kStop;
    }
    // Checked first, so stop wins even when the socket is ready too; any revents on fd, POLLERR
    // and POLLHUP included, count as ready, so the caller's read or write meets the error itself.
    if (fds[0].revents != 0) return Wake::kStop;
    if (fds[1].revents != 0) return Wake::kReady;
    // A zero return with a positive timeout goes round again and recomputes; kTime comes only once
    // the time left rounds to zero.
    if (timeout == 0) return Wake::kTime;
  }
}

// A TCP socket bound to a free loopback port.
UniqueFd BindLoopback(bool ipv6, int flags) {
  // SOCK_CLOEXEC keeps the socket out of programs the tests start.
  UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
  if (!fd.Valid()) ThrowErrno("socket");
  sockaddr_storage addr{};
  socklen_t len;
  if (ipv6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_loopback;
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a4;
  }
  // The zeroed storage leaves the port at 0, so the kernel picks a free one; LocalPort reads it
  // back.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) ThrowErrno("bind");
  return fd;
}

}  // namespace

UniqueFd ListenOnLoopback(bool ipv6, int backlog) {
  // Non-blocking, so accept4 in Accept returns EAGAIN instead of blocking when another acceptor
  // took the connection first.
  UniqueFd fd = BindLoopback(ipv6, SOCK_NONBLOCK);
  if (::listen(fd.Get(), backlog) != 0) ThrowErrno("listen");
  return fd;
}

std::uint16_t LocalPort(int socket) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ThrowErrno("getsockname");
  }
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

std::uint16_t ClosedPort() {
  // The socket is bound but never listens and closes on return, so a connect to its port is
  // refused.
  return LocalPort(BindLoopback(false, 0).Get());
}

// ---- the listener ----

LoopbackListener::LoopbackListener(bool ipv6) : LoopbackListener(ListenOnLoopback(ipv6), ipv6) {}

LoopbackListener LoopbackListener::Sharing(int listener) {
  // The copy is what this listener owns and closes; the caller's socket stays open. ipv6 is false,
  // so Host and Target give the IPv4 forms.
  UniqueFd copy(::fcntl(listener, F_DUPFD_CLOEXEC, 0));
  if (!copy.Valid()) ThrowErrno("dup");
  return LoopbackListener(std::move(copy), false);
}

LoopbackListener::LoopbackListener(UniqueFd socket, bool ipv6)
    : socket_(std::move(socket)), ipv6_(ipv6) {
  port_ = LocalPort(socket_.Get());
  // Nothing reads the eventfd, so once written it stays readable and every later wait on it
  // returns kStop.
  stop_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_.Valid()) ThrowErrno("eventfd");
}

LoopbackListener::~LoopbackListener() {
  std::uint64_t one = 1;
  // This makes the server thread's waits return kStop, which is what lets the join below finish.
  [[maybe_unused]] ssize_t n = ::write(stop_.Get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackListener::Host() const {
  return ipv6_ ? "::1" : "127.0.0.1";
}

std::string LoopbackListener::Target() const {
  return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

void LoopbackListener::Start(std::function<void()> serve) {
  thread_ = std::thread(std::move(serve));
}

UniqueFd LoopbackListener::Accept() {
  // A transient accept failure goes back to waiting; a stop or any other error returns an invalid
  // fd.
  while (WaitFor(socket_.Get(), POLLIN, stop_.Get(), Clock::time_point::max()) == Wake::kReady) {
    UniqueFd socket(::accept4(socket_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (socket.Valid()) return socket;
    // Another server on a shared socket may have taken the connection.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) break;
  }
  return UniqueFd();
}

// ---- the connection ----

LoopbackConnection::LoopbackConnection(UniqueFd socket, int stopFd, Clock::time_point deadline,
                                       std::function<void(const char*, std::size_t)> onReceived)
    : socket_(std::move(socket)),
      stopFd_(stopFd),
      deadline_(deadline),
      onReceived_(std::move(onReceived)),
      ssl_(nullptr, &SSL_free) {}

LoopbackConnection::~LoopbackConnection() = default;

// After Reset the socket is invalid, so every wait fails at once.
bool LoopbackConnection::Wait(short events) {
  return socket_.Valid() && WaitFor(socket_.Get(), events, stopFd_, deadline_) == Wake::kReady;
}

bool LoopbackConnection::Sleep(milliseconds length) {
  auto until = std::min(Clock::now() + length, deadline_);
  // True only when the whole length passed without a stop and before the deadline; a sleep cut
  // short by the deadline returns false.
  return WaitFor(-1, 0, stopFd_, until) == Wake::kTime && Clock::now() < deadline_;
}

bool LoopbackConnection::StartTls(SSL_CTX* context) {
  if (context == nullptr) return false;
  ssl_.reset(SSL_new(context));
  if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.Get()) != 1) return false;
  for (;;) {
    // Cleared before each call so SSL_get_error judges only this call's errors.
    ERR_clear_error();
    int rc = SSL_accept(ssl_.get());
    if (rc == 1) return true;
    int error = SSL_get_error(ssl_.get(), rc);
    // On the non-blocking socket the handshake asks for a direction; it waits for that and
    // retries, and any other error or a failed wait ends it.
    if (error == SSL_ERROR_WANT_READ) {
      if (!Wait(POLLIN)) return false;
    } else if (error != SSL_ERROR_WANT_WRITE || !Wait(POLLOUT)) {
      return false;
    }
  }
}

// Receives what is there (or waits for it); false when the client closed or
// the wait ended. A wake-up without data counts as received.
bool LoopbackConnection::ReadMore() {
  char buffer[16384];
  std::size_t got = 0;
  if (ssl_) {
    // OpenSSL may already hold decrypted bytes, which poll on the socket would not show, so it
    // only waits when none are pending.
    if (SSL_pending(ssl_.get()) == 0 && !Wait(POLLIN)) return false;
    ERR_clear_error();
    if (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &got) != 1) {
      int error = SSL_get_error(ssl_.get(), 0);
      // A TLS record not yet complete counts as a wake without data; close_notify or an error
      // returns false.
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
  } else {
    if (!Wait(POLLIN)) return false;
    ssize_t n = ::recv(socket_.Get(), buffer, sizeof buffer, 0);
    // n == 0 is the client's close; EAGAIN after a wake counts as received nothing.
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    got = static_cast<std::size_t>(n);
  }
  // onReceived sees the raw bytes before they are split into lines.
  if (onReceived_) onReceived_(buffer, got);
  pending_.append(buffer, got);
  return true;
}

bool LoopbackConnection::ReadLine(std::string& line) {
  for (;;) {
    std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      // The line keeps its LF (and a CR before it). With pending "EHLO a\r\nQUIT" it returns "EHLO
      // a\r\n" and keeps "QUIT"; a last line without LF is never returned.
      line = pending_.substr(0, end + 1);
      pending_.erase(0, end + 1);
      return true;
    }
    if (!ReadMore()) return false;
  }
}

bool LoopbackConnection::Send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (ssl_) {
      std::size_t n = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_.get(), bytes.data() + done, bytes.size() - done, &n) == 1) {
        done += n;
        continue;
      }
      int error = SSL_get_error(ssl_.get(), 0);
      if (error == SSL_ERROR_WANT_READ) {
        if (!Wait(POLLIN)) return false;
      } else if (error != SSL_ERROR_WANT_WRITE || !Wait(POLLOUT)) {
        return false;
      }
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would end
    // the test process.
    ssize_t n = ::send(socket_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!Wait(POLLOUT)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

void LoopbackConnection::Hangup() {
  // One SSL_shutdown sends close_notify without waiting for the client's.
  if (ssl_) SSL_shutdown(ssl_.get());
  ::shutdown(socket_.Get(), SHUT_WR);
  // SHUT_WR sends FIN but leaves the read side open; reading until the client closes keeps unread
  // input from turning the later close into a reset.
  Drain();
}

void LoopbackConnection::Reset() {
  // Linger on with a zero time makes the close send RST and drop unsent data.
  linger lin{1, 0};
  ::setsockopt(socket_.Get(), SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
  socket_.Reset();
}

void LoopbackConnection::Drain() {
  while (ReadMore()) pending_.clear();
}

}  // namespace kittest
