#include "common/uKitSockClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "common/uKitStrings.h"

namespace {
// The greeting wait polls at this interval (the wait wakes at once on data).
constexpr int kGreetingPollMs = 10;
constexpr int kConnectAttempts = 5;

std::string Format(const char* format, const std::string& host, const std::string& service,
                   const std::string& address, int port) {
  // format holds three %s and one %d, in this order.
  std::string out;
  const std::string* texts[] = {&host, &service, &address};
  int next = 0;
  for (const char* p = format; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += *texts[next++];
      ++p;
    } else if (p[0] == '%' && p[1] == 'd') {
      out += IntToStr(port);
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}
}  // namespace

tSockClient::tSockClient()
    : socket_(std::make_unique<tSocket>(kit::platform::kAfInet, kit::platform::kSockStream,
                                        kit::platform::kIpProtoTcp)) {}

tSockClient::~tSockClient() = default;

void tSockClient::SetServiceName(const std::string& service) {
  serviceName_ = ShortText(service);
}

void tSockClient::SetServer(const std::string& server) {
  if (!server.empty() && server[0] == '[') {
    // "[address]" or "[address]:service": an IPv6 literal holds colons itself.
    auto close = server.find(']');
    if (close != std::string::npos) {
      std::string rest = server.substr(close + 1);
      if (rest.empty() || (rest.size() > 1 && rest[0] == ':')) {
        hostName_ = ShortText(server.substr(1, close - 1));
        if (!rest.empty()) {
          serviceName_ = ShortText(rest.substr(1));
          serviceGiven_ = true;
        }
        return;
      }
    }
  }
  if (std::count(server.begin(), server.end(), ':') > 1) {
    hostName_ = ShortText(server);  // an IPv6 address without brackets has no port
    return;
  }
  auto colon = server.rfind(':');
  if (colon != std::string::npos && colon + 1 < server.size()) {
    hostName_ = ShortText(server.substr(0, colon));
    serviceName_ = ShortText(server.substr(colon + 1));
    serviceGiven_ = true;
  } else {
    hostName_ = ShortText(server);
  }
}

void tSockClient::SetSecurity(tSecurity security, const tTlsSettings& tls) {
  security_ = security;
  tls_ = tls;
  if (security == tSecurity::kTls && !serviceGiven_ && !tlsServiceName_.empty()) {
    serviceName_ = ShortText(tlsServiceName_);
  }
}

void tSockClient::SetTrafficLogs(const std::string& readLog, const std::string& writeLog) {
  socket_->OpenReadLog(readLog);
  socket_->OpenWriteLog(writeLog);
}

namespace {
// A name, or an IPv6 address as it is written in front of a port: "[::1]".
std::string Bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}
}  // namespace

void tSockClient::Connect() {
  if (hostName_.empty()) throw eSockClient("no hostname specified");
  const std::vector<NetAddress> hosts = tSocket::HostAddresses(hostName_, socket_->Timeout());
  if (hosts.empty()) throw eSocketErr(ShortText("Host " + hostName_ + " not found."));
  const std::uint16_t port = tSocket::ServicePort(serviceName_, "tcp");
  const std::string shownHost = Bracketed(hostName_);
  const int shownPort = tSocket::PortToHost(port);

  // Each address in turn; the connect sequence of one address shares one deadline.
  tSocket& socket = *socket_;
  const int timeout = socket.Timeout();
  auto deadline = std::chrono::steady_clock::now();
  auto timeLeft = [&] {
    if (timeout < 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
  };
  std::string addressText;
  for (std::size_t k = 0; k < hosts.size(); ++k) {
    SockAddress address;
    address.host = hosts[k];
    address.port = port;
    addressText = tSocket::NetAddressText(hosts[k]);
    if (hosts[k].IsIpv6()) addressText = std::string("[").append(addressText).append("]");
    DoStatus(Format("trying to connect to host %s:%s (%s:%d)", shownHost, serviceName_, addressText,
                    shownPort));
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    int failures = 0;
    try {
      while (!socket.IsConnected()) {
        try {
          int left = timeLeft();
          if (left == 0) RaiseSocketError("SockConnect", kit::platform::kErrTimedOut);
          socket.SetTimeout(left);
          socket.SockConnect(address);
          socket.SetTimeout(timeout);
        } catch (const eSocketErr&) {
          socket.SetTimeout(timeout);
          if (++failures >= kConnectAttempts) throw;
        }
      }
      break;
    } catch (const eSocketErr&) {
      if (k + 1 == hosts.size()) throw;  // the last address's failure is the one reported
    }
  }
  DoStatus(
      Format("connected to host %s:%s (%s:%d)", shownHost, serviceName_, addressText, shownPort));
  try {
    DoStatus("Trying to set Socket to nonblocking mode...");
    socket.SockSetBlockingIo(false);
  } catch (const eSocketErr& e) {
    DoStatus(e.Message());
  }
  int left = timeLeft();
  socket.SetTimeout(left < 0 ? timeout : std::max(left, 1));
  try {
    if (security_ == tSecurity::kTls) StartTls();
    ReadGreeting();
  } catch (...) {
    socket.SetTimeout(timeout);
    throw;
  }
  socket.SetTimeout(timeout);
}

void tSockClient::StartTls() {
  socket_->StartTls(hostName_, tls_);
  const char* check = tls_.Fingerprint.empty() ? " verified"
                      : tls_.CaFile.empty()    ? " accepted: fingerprint as pinned"
                                               : " verified, fingerprint as pinned";
  tlsStatus_ =
      "TLS: " + socket_->TlsDescription() + ", certificate of " + Bracketed(hostName_) + check;
  DoStatus(tlsStatus_);
}

void tSockClient::AwaitGreeting(int pollMs) {
  try {
    socket_->WaitForData(pollMs);
  } catch (const eSocketErr& e) {
    const std::string timedOut = "SockRecv: " + SocketErrorText(kit::platform::kErrTimedOut) +
                                 " (" + IntToStr(kit::platform::kErrTimedOut) + ")";
    if (socket_->IsTls() || e.Message() != timedOut) throw;
    throw eSocketErr(timedOut +
                     "; no greeting from the server: a port that expects TLS from the start (as "
                     "465 and 995 do) says nothing to a plain connection");
  }
}

void tSockClient::ReadGreeting() {
  tSocket& socket = *socket_;
  tSocket::tReplyScope bounds(socket);  // the greeting is bounded as any reply
  socket.WaitForData(kGreetingPollMs);
  std::string line;
  while (socket.DataReady()) {
    socket.ReceiveLine(line);
    DoStatus("< " + line);
  }
}

void tSockClient::Disconnect() {
  socket_->SockClose();
}

bool tSockClient::GetActive() {
  return socket_->IsConnected();
}

void tSockClient::SetActive(bool value) {
  if (GetActive() == value) return;
  if (value) {
    loginFailure_ = nullptr;
    Connect();
    try {
      Login();
    } catch (...) {
      loginFailure_ = std::current_exception();
      Disconnect();
    }
  } else {
    Logout();
    Disconnect();
  }
}

void tSockClient::DoStatus(const std::string& text) {
  if (OnStatus) OnStatus(ShortText(text));
}

void tSockClient::Open() {
  SetActive(true);
}

void tSockClient::Close() {
  SetActive(false);
}
