#include "support/ScriptServer.h"

#include <arpa/inet.h>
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
#include <cstring>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kittest {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

enum class Wake { kReady, kTime, kStop };

// Waits until `fd` has `events` (fd < 0: waits for time only), `until` passes
// or the stop event fires. Stop wins over everything else.
Wake WaitFor(int fd, short events, int stopFd, Clock::time_point until) {
  for (;;) {
    int timeout = -1;
    if (until != Clock::time_point::max()) {
      auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, events, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wake::kStop;
    }
    if (fds[0].revents != 0) return Wake::kStop;
    if (fds[1].revents != 0) return Wake::kReady;
    if (timeout == 0) return Wake::kTime;
  }
}

enum class Io { kOk, kClosed, kGiveUp };

// One accepted connection driven by a script.
class Connection {
 public:
  Connection(int socket, int stopFd, Clock::time_point deadline,
             std::function<void(const char*, size_t)> record, SSL_CTX* tls, bool implicitTls)
      : socket_(socket),
        stopFd_(stopFd),
        deadline_(deadline),
        record_(std::move(record)),
        tls_(tls),
        implicitTls_(implicitTls) {}

  void Run(const Script& script) {
    if (implicitTls_ && !StartTls()) return;
    for (const Step& step : script) {
      switch (step.kind) {
        case Step::Kind::kStartTls:
          if (!StartTls()) return;
          break;
        case Step::Kind::kSay:
          for (size_t i = 0; i < step.pieces.size(); ++i) {
            if (i > 0 && !Sleep(step.delay)) return;
            if (SendAll(step.pieces[i]) != Io::kOk) return;
          }
          break;
        case Step::Kind::kHear: {
          std::string line;
          if (ReadLine(line) != Io::kOk) return;
          break;
        }
        case Step::Kind::kHearUntil:
        case Step::Kind::kHearUntilDropRest:
          for (;;) {
            std::string line;
            if (ReadLine(line) != Io::kOk) return;
            if (WithoutLineEnd(line) == step.marker) break;
          }
          if (step.kind == Step::Kind::kHearUntilDropRest) pending_.clear();
          break;
        case Step::Kind::kAnswer: {
          std::string line;
          if (ReadLine(line) != Io::kOk) return;
          if (SendAll(step.answer(WithoutLineEnd(line))) != Io::kOk) return;
          break;
        }
        case Step::Kind::kPause:
          if (!Sleep(step.delay)) return;
          break;
        case Step::Kind::kHangup:
          if (ssl_) SSL_shutdown(ssl_.get());  // close_notify first
          // shutdown sends FIN even with unread input; close could send RST.
          ::shutdown(socket_, SHUT_WR);
          Drain();
          return;
        case Step::Kind::kReset: {
          linger lin{1, 0};
          ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
          return;  // the close that follows sends RST
        }
        case Step::Kind::kStall:
          Drain();
          return;
      }
    }
    Drain();
  }

 private:
  static std::string WithoutLineEnd(std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  // Pauses for `length`; false when the server stops or the connection's time is up.
  bool Sleep(milliseconds length) {
    auto until = std::min(Clock::now() + length, deadline_);
    return WaitFor(-1, 0, stopFd_, until) == Wake::kTime && Clock::now() < deadline_;
  }

  // The server's side of the handshake; false when it fails or times out.
  bool StartTls() {
    if (tls_ == nullptr) return false;
    ssl_.reset(SSL_new(tls_));
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_) != 1) return false;
    for (;;) {
      ERR_clear_error();
      int rc = SSL_accept(ssl_.get());
      if (rc == 1) return true;
      if (!WaitForTls(SSL_get_error(ssl_.get(), rc))) return false;
    }
  }

  // Waits for what the last TLS call asked for; false when it cannot go on.
  bool WaitForTls(int error) {
    short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                   : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                   : 0;
    return events != 0 && WaitFor(socket_, events, stopFd_, deadline_) == Wake::kReady;
  }

  Io ReadMoreTls() {
    if (SSL_pending(ssl_.get()) == 0 &&
        WaitFor(socket_, POLLIN, stopFd_, deadline_) != Wake::kReady) {
      return Io::kGiveUp;
    }
    char buf[4096];
    size_t n = 0;
    ERR_clear_error();
    if (SSL_read_ex(ssl_.get(), buf, sizeof buf, &n) == 1) {
      record_(buf, n);
      pending_.append(buf, n);
      return Io::kOk;
    }
    int error = SSL_get_error(ssl_.get(), 0);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Io::kOk;
    return Io::kClosed;
  }

  Io SendAllTls(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      size_t n = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_.get(), data.data() + done, data.size() - done, &n) == 1) {
        done += n;
        continue;
      }
      int error = SSL_get_error(ssl_.get(), 0);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return Io::kClosed;
      if (!WaitForTls(error)) return Io::kGiveUp;
    }
    return Io::kOk;
  }

  // Receives what is available, recording it.
  Io ReadMore() {
    if (ssl_) return ReadMoreTls();
    if (WaitFor(socket_, POLLIN, stopFd_, deadline_) != Wake::kReady) return Io::kGiveUp;
    char buf[4096];
    ssize_t n = ::recv(socket_, buf, sizeof buf, 0);
    if (n > 0) {
      record_(buf, static_cast<size_t>(n));
      pending_.append(buf, static_cast<size_t>(n));
      return Io::kOk;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Io::kOk;
    return Io::kClosed;
  }

  Io ReadLine(std::string& line) {
    for (;;) {
      size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        return Io::kOk;
      }
      if (Io io = ReadMore(); io != Io::kOk) return io;
    }
  }

  // Records everything until the client closes or the connection gives up.
  void Drain() {
    while (ReadMore() == Io::kOk) pending_.clear();
  }

  Io SendAll(const std::string& data) {
    if (ssl_) return SendAllTls(data);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(socket_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (WaitFor(socket_, POLLOUT, stopFd_, deadline_) != Wake::kReady) return Io::kGiveUp;
      } else if (errno != EINTR) {
        return Io::kClosed;
      }
    }
    return Io::kOk;
  }

  int socket_;
  int stopFd_;
  Clock::time_point deadline_;
  std::function<void(const char*, size_t)> record_;
  std::string pending_;  // received bytes not yet consumed by a Hear step
  SSL_CTX* tls_;
  bool implicitTls_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, &SSL_free};
};

// Lines of `text` split at CR LF.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

Step Say(std::string bytes) {
  return Step{Step::Kind::kSay, {std::move(bytes)}, {}, {}, {}};
}

Step SayInPieces(std::vector<std::string> pieces, milliseconds gap) {
  return Step{Step::Kind::kSay, std::move(pieces), {}, gap, {}};
}

Step Hear() {
  return Step{Step::Kind::kHear, {}, {}, {}, {}};
}

Step HearUntil(std::string marker) {
  return Step{Step::Kind::kHearUntil, {}, std::move(marker), {}, {}};
}

Step Answer(std::function<std::string(const std::string& line)> answer) {
  return Step{Step::Kind::kAnswer, {}, {}, {}, std::move(answer)};
}

Step HearUntilDropRest(std::string marker) {
  return Step{Step::Kind::kHearUntilDropRest, {}, std::move(marker), {}, {}};
}

Step Pause(milliseconds length) {
  return Step{Step::Kind::kPause, {}, {}, length, {}};
}

Step Hangup() {
  return Step{Step::Kind::kHangup, {}, {}, {}, {}};
}

Step Reset() {
  return Step{Step::Kind::kReset, {}, {}, {}, {}};
}

Step Stall() {
  return Step{Step::Kind::kStall, {}, {}, {}, {}};
}

Step StartTls() {
  return Step{Step::Kind::kStartTls, {}, {}, {}, {}};
}

Script Dialogue(const std::vector<Exchange>& exchanges) {
  Script script;
  for (const Exchange& exchange : exchanges) {
    if (!exchange.command.empty()) {
      std::vector<std::string> lines = SplitLines(exchange.command);
      script.push_back(lines.size() == 1 ? Hear() : HearUntil(lines.back()));
    }
    if (!exchange.reply.empty()) script.push_back(Say(exchange.reply + "\r\n"));
  }
  return script;
}

std::string ExpectedTranscript(const std::vector<Exchange>& exchanges) {
  std::string bytes;
  for (const Exchange& exchange : exchanges) {
    if (!exchange.command.empty()) bytes += exchange.command + "\r\n";
  }
  return bytes;
}

ScriptServer::ScriptServer(Script script, ServerOptions options)
    : ScriptServer(std::vector<Script>{std::move(script)}, options) {}

ScriptServer::ScriptServer(std::vector<Script> scripts, ServerOptions options)
    : scripts_(std::move(scripts)), options_(options) {
  int family = options_.ipv6 ? AF_INET6 : AF_INET;
  listener_.Reset(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener_.Valid()) ThrowErrno("socket");

  sockaddr_storage addr{};
  socklen_t len;
  if (options_.ipv6) {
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
  if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) ThrowErrno("bind");
  if (::listen(listener_.Get(), 16) != 0) ThrowErrno("listen");
  if (::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ThrowErrno("getsockname");
  }
  port_ = ntohs(options_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);

  if (!options_.tlsCertFile.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    tlsContext_.reset(ctx, [](void* p) { SSL_CTX_free(static_cast<SSL_CTX*>(p)); });
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx, options_.tlsCertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test server's certificate " + options_.tlsCertFile);
    }
  }

  stopEvent_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopEvent_.Valid()) ThrowErrno("eventfd");

  if (scripts_.empty()) {
    serving_ = false;
  } else {
    thread_ = std::thread([this] { Serve(); });
  }
}

ScriptServer::~ScriptServer() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stopEvent_.Get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

std::string ScriptServer::Host() const {
  return options_.ipv6 ? "::1" : "127.0.0.1";
}

bool ScriptServer::WaitDone(milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return finished_ == scripts_.size() || !serving_; });
  return finished_ == scripts_.size();
}

std::string ScriptServer::Transcript() const {
  std::lock_guard lock(mutex_);
  return transcripts_.empty() ? std::string() : transcripts_.front();
}

std::vector<std::string> ScriptServer::Transcripts() const {
  std::lock_guard lock(mutex_);
  return transcripts_;
}

size_t ScriptServer::ConnectionsAccepted() const {
  std::lock_guard lock(mutex_);
  return transcripts_.size();
}

void ScriptServer::Serve() {
  size_t index = 0;
  while (index < scripts_.size()) {
    if (WaitFor(listener_.Get(), POLLIN, stopEvent_.Get(), Clock::time_point::max()) !=
        Wake::kReady) {
      break;
    }
    UniqueFd socket(::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket.Valid()) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      break;
    }
    {
      std::lock_guard lock(mutex_);
      transcripts_.emplace_back();
    }
    // After the last scripted connection further connects are refused.
    if (index + 1 == scripts_.size()) listener_.Reset();
    ServeOne(index, std::move(socket));
    {
      std::lock_guard lock(mutex_);
      ++finished_;
    }
    changed_.notify_all();
    ++index;
  }
  {
    std::lock_guard lock(mutex_);
    serving_ = false;
  }
  changed_.notify_all();
}

void ScriptServer::ServeOne(size_t index, UniqueFd socket) {
  Connection connection(
      socket.Get(), stopEvent_.Get(), Clock::now() + options_.connectionTimeout,
      [this, index](const char* data, size_t size) { Record(index, data, size); },
      static_cast<SSL_CTX*>(tlsContext_.get()), options_.implicitTls);
  connection.Run(scripts_[index]);
  socket.Reset();  // closed before the connection counts as finished
}

void ScriptServer::Record(size_t index, const char* data, size_t size) {
  std::lock_guard lock(mutex_);
  transcripts_[index].append(data, size);
}

uint16_t ClosedPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) ThrowErrno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) ThrowErrno("bind");
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ThrowErrno("getsockname");
  }
  return ntohs(addr.sin_port);
}

}  // namespace kittest
