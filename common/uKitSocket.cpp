#include "common/uKitSocket.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/uKitConsole.h"
#include "common/uKitSecret.h"
#include "common/uKitStrings.h"

namespace net = kit::platform;

namespace {
// Receives take large chunks: a line of any length needs few calls.
constexpr std::size_t kReceiveChunk = 64 * 1024;
// Queued lines leave in sends of about this size.
constexpr std::size_t kSendChunk = 64 * 1024;
}  // namespace

tSocket::tSocket(std::uint16_t family, std::uint16_t type, std::uint16_t protocol)
    : family_(family), type_(type), protocol_(protocol) {
  net::CallResult created = net::SocketCreate(family, type, protocol);
  if (created.Failed()) RaiseLastSocketError("SockSocket", created);
  handle_ = static_cast<int>(created.value);
}

tSocket::~tSocket() {
  readLog_.Close();
  writeLog_.Close();
  if (tls_) tls_->Shutdown();
  tls_.reset();
  if (handle_ != -1) net::SocketClose(handle_);
}

void tSocket::SockConnect(const SockAddrIn& address) {
  SockConnect(SockAddress::FromIpv4(address));
}

void tSocket::SockConnect(const SockAddress& address) {
  FlushConsole();  // what was printed shows while the connect waits
  if (handle_ != -1 && address.host.family != family_ && !IsConnected()) {
    // A socket speaks one address family: the other needs a socket of its own.
    net::CallResult created = net::SocketCreate(address.host.family, type_, protocol_);
    if (created.Failed()) RaiseLastSocketError("SockConnect", created);
    net::SocketClose(handle_);
    handle_ = static_cast<int>(created.value);
    family_ = address.host.family;
    if (!blocking_) net::SocketSetNonBlocking(handle_, true);
  }
  net::CallResult result = net::SocketConnect(handle_, address, timeoutMs_);
  if (result.Failed()) RaiseLastSocketError("SockConnect", result);
  peer_ = address;
}

void tSocket::SockClose() {
  if (tls_) {
    tls_->Shutdown();
    tls_.reset();
  }
  peerClosed_ = false;
  DropPending();
  outgoing_.clear();
  if (handle_ != -1) {
    net::CallResult result = net::SocketClose(handle_);
    if (result.Failed()) RaiseLastSocketError("SockClose", result);
  }
  handle_ = -1;
  peer_ = SockAddress{};
}

bool tSocket::IsConnected() const {
  return peer_.host.family != 0 && !peer_.host.IsZero();
}

void tSocket::SockSetBlockingIo(bool blocking) {
  if (blocking == blocking_) return;
  net::CallResult result = net::SocketSetNonBlocking(handle_, !blocking);
  if (result.Failed()) RaiseLastSocketError("SockSetBlockingIo", result);
  blocking_ = blocking;
}

NetAddress tSocket::LocalNetAddress() {
  SockAddress local{};
  net::CallResult result = handle_ == -1 ? net::CallResult{-1, net::kErrBadFile}
                                         : net::SocketLocalAddress(handle_, local);
  if (result.Failed()) RaiseLastSocketError("SockGetSockName", result);
  return local.host;
}

std::string tSocket::LocalHostName() {
  auto name = net::LookupAddress(LocalNetAddress(), timeoutMs_);
  return name ? ShortText(*name) : std::string("hostname not found");
}

bool tSocket::HostAddress(const std::string& host, Ipv4Address& address) {
  auto found = net::LookupHost(host);
  if (!found) return false;
  address = *found;
  return true;
}

std::uint16_t tSocket::ServicePort(const std::string& service, const std::string& protocol) {
  return net::LookupService(service, protocol).value_or(0xFFFF);
}

std::string tSocket::AddressText(const Ipv4Address& address) {
  return IntToStr(address[0]) + "." + IntToStr(address[1]) + "." + IntToStr(address[2]) + "." +
         IntToStr(address[3]);
}

std::int16_t tSocket::PortToHost(std::uint16_t port) {
  return static_cast<std::int16_t>(net::ByteSwap16(port));
}

std::string tSocket::HostNameOf(const Ipv4Address& address) {
  auto name = net::LookupAddress(address);
  return name ? ShortText(*name) : std::string("hostname not found");
}

std::vector<NetAddress> tSocket::HostAddresses(const std::string& host) {
  return net::LookupHostAll(host);
}

std::vector<NetAddress> tSocket::HostAddresses(const std::string& host, int timeoutMs) {
  bool timedOut = false;
  std::vector<NetAddress> found = net::LookupHostAll(host, timeoutMs, timedOut);
  if (timedOut) {
    throw eSocketErr(ShortText("Host " + host +
                               " not found: " + SocketErrorText(net::kErrTimedOut) + " (" +
                               IntToStr(net::kErrTimedOut) + ")"));
  }
  return found;
}

std::string tSocket::NetAddressText(const NetAddress& address) {
  return address.IsIpv6() ? net::AddressText(address) : AddressText(address.Ipv4());
}

void tSocket::NeedHandle(const char* label) const {
  if (handle_ == -1) RaiseSocketError(label, net::kErrNotConnected);
}

void tSocket::SendLine(std::string_view text) {
  NeedHandle("SockSend");
  outgoing_.append(text).append("\r\n");
  Flush();
}

void tSocket::SendLine(std::string_view text, std::string_view logText) {
  NeedHandle("SockSend");
  Flush();
  // The text may carry a secret (it is logged masked): its copy is wiped.
  tSecret line;
  line.Append(text).Append("\r\n");
  std::string logged(logText);
  logged += "\r\n";
  Log(writeLog_, logged.data(), logged.size());
  Transmit(line.Data(), line.Size());
}

void tSocket::QueueLine(std::string_view text) {
  NeedHandle("SockSend");
  outgoing_.append(text).append("\r\n");
  if (outgoing_.size() >= kSendChunk) Flush();
}

void tSocket::Flush() {
  if (outgoing_.empty()) return;
  NeedHandle("SockSend");
  std::string bytes;
  bytes.swap(outgoing_);  // the queue is empty afterwards, sent or not
  SockSend(bytes.data(), bytes.size());
  bytes.clear();
  outgoing_.swap(bytes);  // keep the buffer for the next lines
}

void tSocket::SockSend(const char* bytes, std::size_t count) {
  Log(writeLog_, bytes, count);
  Transmit(bytes, count);
}

void tSocket::Transmit(const char* bytes, std::size_t count) {
  if (tls_) {
    tls_->Write(bytes, count, timeoutMs_);
    return;
  }
  net::CallResult result = net::SocketSend(handle_, bytes, count, timeoutMs_);
  if (result.Failed()) RaiseLastSocketError("SockSend", result);
}

void tSocket::SockRecv(char* buffer, std::size_t max, std::size_t& count) {
  FlushConsole();  // a receive may wait
  if (tls_) {
    count = TlsReceive(buffer, max);
    return;
  }
  net::CallResult result = net::SocketRecv(handle_, buffer, max, WaitLimitMs());
  if (result.value > 0) Log(readLog_, buffer, static_cast<std::size_t>(result.value));
  if (result.Failed()) RaiseLastSocketError("SockRecv", result);
  count = static_cast<std::size_t>(result.value);
}

std::size_t tSocket::FindLineEnd() {
  std::size_t from = scan_ > start_ ? scan_ - 1 : start_;
  std::size_t found = pending_.find("\r\n", from);
  scan_ = found == std::string::npos ? pending_.size() : found;
  return found;
}

void tSocket::DropPending() {
  pending_.clear();
  start_ = scan_ = 0;
}

void tSocket::ReceiveMore() {
  NeedHandle("SockRecv");
  if (start_ > 0) {  // keep the unread text at the front
    pending_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  std::size_t had = pending_.size();
  pending_.resize(had + kReceiveChunk);
  std::size_t count = 0;
  try {
    SockRecv(pending_.data() + had, kReceiveChunk, count);
  } catch (...) {
    DropPending();
    throw;
  }
  pending_.resize(had + count);
  if (count == 0) {
    DropPending();
    throw eSocketErr("SockRecv: Connection closed by peer");
  }
}

bool tSocket::ReceiveLine(std::string& line) {
  std::size_t end = FindLineEnd();
  if (end == std::string::npos) {
    if (pending_.size() - start_ >= kMaxLineLength) {
      DropPending();
      RaiseSocketError("SockRecv", net::kErrMsgSize);
    }
    ReceiveMore();
    end = FindLineEnd();
  }
  if (end == std::string::npos) {
    if (reply_.open) CountReplyLine(pending_.size() - start_, false);
    line.assign(pending_, start_, std::string::npos);
    return false;
  }
  if (reply_.open) CountReplyLine(end - start_ + 2, true);
  line.assign(pending_, start_, end - start_);
  start_ = scan_ = end + 2;
  if (start_ == pending_.size()) DropPending();
  return true;
}

tSocket::tLinePart tSocket::ReceiveLinePart(std::string& part) {
  std::size_t end = FindLineEnd();
  if (end == std::string::npos && pending_.size() - start_ < kLinePiece) {
    ReceiveMore();
    end = FindLineEnd();
  }
  if (end != std::string::npos && end - start_ <= kLinePiece) {
    part.assign(pending_, start_, end - start_);
    start_ = scan_ = end + 2;
    if (start_ == pending_.size()) DropPending();
    return tLinePart::kEnd;
  }
  if (pending_.size() - start_ < kLinePiece) return tLinePart::kNone;
  // A CR at the end of the piece may be the first half of the line end.
  std::size_t take = kLinePiece;
  if (pending_[start_ + take - 1] == '\r') --take;
  part.assign(pending_, start_, take);
  start_ += take;
  if (scan_ < start_) scan_ = start_;
  return tLinePart::kPiece;
}

bool tSocket::DataReady() {
  if (start_ < pending_.size()) return true;
  if (handle_ == -1) return false;
  if (tls_) return TlsDataReady();
  return net::SocketWaitReadable(handle_, 0).value == 1;
}

std::size_t tSocket::TlsReceive(char* buffer, std::size_t max) {
  if (peerClosed_) return 0;
  std::optional<std::size_t> count = tls_->Read(buffer, max, WaitLimitMs());
  if (!count) RaiseSocketError("SockRecv", net::kErrTimedOut);
  if (*count > 0) Log(readLog_, buffer, *count);
  return *count;
}

// Over TLS a readable socket may bring no data (a partial record, a session
// ticket), and data may wait inside the session with nothing on the socket:
// so readiness is taken from a receive that does not wait. A failure that
// receive meets is raised at once.
bool tSocket::TlsDataReady() {
  if (peerClosed_) return true;
  if (!tls_->Pending() && net::SocketWaitReadable(handle_, 0).value != 1) return false;
  DropPending();
  pending_.resize(kReceiveChunk);
  std::optional<std::size_t> count;
  try {
    count = tls_->Read(pending_.data(), kReceiveChunk, 0);
  } catch (...) {
    DropPending();
    throw;
  }
  pending_.resize(count.value_or(0));
  if (!count) return false;
  if (*count == 0) {
    peerClosed_ = true;
    return true;
  }
  Log(readLog_, pending_.data(), *count);
  return true;
}

void tSocket::StartTls(const std::string& host, const tTlsSettings& settings) {
  if (tls_) throw eTls("TLS is already on");
  Flush();
  // Text that came with or after the reply to STARTTLS was not protected: a
  // man in the middle could have put it there to be taken as the server's.
  if (start_ < pending_.size()) {
    throw eTls("the server sent text ahead of the TLS handshake; the connection is not trusted");
  }
  try {
    tls_ = std::make_unique<tTlsSession>(handle_, host, settings, timeoutMs_);
  } catch (...) {
    // Whatever the handshake left on the connection is not to be trusted.
    try {
      SockClose();
    } catch (const eSocketErr&) {
    }
    throw;
  }
}

std::string tSocket::TlsDescription() const {
  return tls_ ? tls_->Description() : std::string();
}

void tSocket::WaitForData(int pollMs) {
  if (start_ < pending_.size()) return;
  FlushConsole();  // what was printed shows while the wait goes on
  using Clock = std::chrono::steady_clock;
  const int limit = WaitLimitMs();
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
  // A plain socket is ready as soon as it is readable: one wait, which wakes
  // when data arrives. Over TLS readiness is DataReady's (a readable socket
  // may bring no data).
  bool ready = tls_ ? DataReady() : false;
  while (!ready) {
    int wait = pollMs;
    if (limit >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) RaiseSocketError("SockRecv", net::kErrTimedOut);
      if (left.count() < wait) wait = static_cast<int>(left.count());
    }
    NeedHandle("SockRecv");
    net::CallResult result = net::SocketWaitReadable(handle_, wait);
    if (result.Failed()) RaiseLastSocketError("SockRecv", result);
    ready = tls_ ? DataReady() : result.value == 1;
  }
}

tSocket::tReplyScope::tReplyScope(tSocket& socket) : socket_(&socket) {
  tReply& reply = socket.reply_;
  if (reply.open) {
    socket_ = nullptr;
    return;
  }
  reply = tReply{};
  reply.open = true;
  reply.timed = socket.timeoutMs_ >= 0;
  reply.deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(socket.timeoutMs_, 0));
}

tSocket::tReplyScope::tReplyScope(tSocket& socket, std::size_t maxLines, std::size_t maxBytes)
    : tReplyScope(socket) {
  if (socket_ == nullptr) return;
  socket.reply_.maxLines = maxLines;
  socket.reply_.maxBytes = maxBytes;
}

tSocket::tReplyScope::~tReplyScope() {
  if (socket_ != nullptr) socket_->reply_.open = false;
}

int tSocket::WaitLimitMs() {
  if (!reply_.open || !reply_.timed) return timeoutMs_;
  // What is left of the reply's time: a server that sends a byte now and then
  // cannot keep a reply going beyond it.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      reply_.deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) RaiseSocketError("SockRecv", net::kErrTimedOut);
  return static_cast<int>(left.count());
}

void tSocket::CountReplyLine(std::size_t bytes, bool complete) {
  if (++reply_.lines > reply_.maxLines) {
    RaiseReplyTooLong("more than " + std::to_string(reply_.maxLines) + " lines");
  }
  // A piece of a line counts for its bytes once the line is complete.
  if (reply_.bytes + bytes > reply_.maxBytes) {
    RaiseReplyTooLong("more than " + std::to_string(reply_.maxBytes) + " bytes");
  }
  if (complete) reply_.bytes += bytes;
}

void tSocket::RaiseReplyTooLong(const std::string& what) {
  // The rest of the reply is not read: the connection is of no more use.
  pending_.clear();
  start_ = scan_ = 0;
  throw eSocketErr("SockRecv: " + SocketErrorText(net::kErrMsgSize) + " (" +
                   IntToStr(net::kErrMsgSize) + "): the server's reply has " + what);
}

void tSocket::Log(kit::platform::File& log, const char* bytes, std::size_t count) {
  if (log.IsOpen() && count > 0) log.Write(bytes, count);  // a failed log write is ignored
}

namespace {
void OpenLog(const std::string& name, std::string& slotName, kit::platform::File& slot) {
  slotName = ShortText(name);
  slot.Close();
  if (name.empty()) return;
  bool othersMayRead = false;
  bool foreignOwner = false;
  kit::platform::FileStatus status =
      kit::platform::File::OpenLog(name, slot, othersMayRead, foreignOwner);
  if (!status.Ok()) throw Exception("cannot open log file " + name + ": " + status.text);
  // A log holds the mail in clear (and the send log the user name).
  if (foreignOwner) {
    WriteLn("Warning: the log file " + name + " belongs to another user, who may read it");
  } else if (othersMayRead) {
    WriteLn("Warning: other users may read the log file " + name + " (make it private: chmod 600 " +
            name + ")");
  }
}
}  // namespace

void tSocket::OpenReadLog(const std::string& name) {
  OpenLog(name, readLogName_, readLog_);
}
void tSocket::OpenWriteLog(const std::string& name) {
  OpenLog(name, writeLogName_, writeLog_);
}
