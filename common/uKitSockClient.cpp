#include "common/uKitSockClient.h"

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
  auto colon = server.rfind(':');
  if (colon != std::string::npos && colon + 1 < server.size()) {
    hostName_ = ShortText(server.substr(0, colon));
    serviceName_ = ShortText(server.substr(colon + 1));
  } else {
    hostName_ = ShortText(server);
  }
}

void tSockClient::SetTrafficLogs(const std::string& readLog, const std::string& writeLog) {
  socket_->OpenReadLog(readLog);
  socket_->OpenWriteLog(writeLog);
}

void tSockClient::Connect() {
  if (hostName_.empty()) throw eSockClient("no hostname specified");
  SockAddrIn address{};
  Ipv4Address host{};
  if (!tSocket::HostAddress(hostName_, host)) {
    throw eSocketErr(ShortText("Host " + hostName_ + " not found."));
  }
  std::uint16_t port = tSocket::ServicePort(serviceName_, "tcp");
  address.family = kit::platform::kAfInet;
  address.port = port;
  address.addr = host;
  const std::string addressText = tSocket::AddressText(host);
  const int shownPort = tSocket::PortToHost(port);
  DoStatus(Format("trying to connect to host %s:%s (%s:%d)", hostName_, serviceName_, addressText,
                  shownPort));

  // The whole connect sequence shares one deadline.
  tSocket& socket = *socket_;
  const int timeout = socket.Timeout();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  auto timeLeft = [&] {
    if (timeout < 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
  };
  int failures = 0;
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
  DoStatus(
      Format("connected to host %s:%s (%s:%d)", hostName_, serviceName_, addressText, shownPort));
  try {
    DoStatus("Trying to set Socket to nonblocking mode...");
    socket.SockSetBlockingIo(false);
  } catch (const eSocketErr& e) {
    DoStatus(e.Message());
  }
  int left = timeLeft();
  socket.SetTimeout(left < 0 ? timeout : std::max(left, 1));
  try {
    ReadGreeting();
  } catch (...) {
    socket.SetTimeout(timeout);
    throw;
  }
  socket.SetTimeout(timeout);
}

void tSockClient::ReadGreeting() {
  tSocket& socket = *socket_;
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
    Connect();
    try {
      Login();
    } catch (...) {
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
