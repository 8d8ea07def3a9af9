/*
 * Connects one owned tSocket to a host, runs a line-based command dialogue over it and ties an
 * opened session to a scope. SetServer and SetSecurity fill the host, service and TLS state that
 * Connect then uses in order: resolve, try each address, switch to non-blocking I/O, start TLS
 * when asked, read the greeting. Login and Logout come from subclasses. Every send and reply read
 * first checks for a connection and drops it on a socket failure. SaslExchange drives AUTH through
 * the virtual hooks SaslChallenge, EndsReply and RaiseRefusal.
 */
#include "common/uKitSockClient.h"

#include <algorithm>
#include <chrono>

#include "common/uKitSasl.h"
#include "common/uKitStrings.h"

namespace {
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
  // The bracketed form is taken only when nothing follows the ] or a colon plus at least one
  // character does; "[::1]:" falls through to the rules below.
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
  // Example: "::1" has two colons and becomes the host, with the service left as it was;
  // "mail:587" has one and splits into host "mail" and service "587".
  if (std::count(server.begin(), server.end(), ':') > 1) {
    hostName_ = ShortText(server);  // an IPv6 address without brackets has no port
    return;
  }
  auto colon = server.rfind(':');
  // A trailing colon with nothing after it, as in "mail:", makes the whole text, colon included,
  // the host.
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
  // Only SetServer sets serviceGiven_, so it must run first for an explicit port to survive; the
  // TLS service replaces the current one only when SetTlsServiceName gave one.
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
  // The lookup is bounded by the socket's timeout: a lookup that times out raises its own message,
  // and an empty result raises "not found".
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
    // A negative timeout means no limit and is handed on as -1; otherwise the milliseconds left,
    // floored at 0, so that 0 marks an expired deadline.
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
    // Each address gets the full timeout anew: with 5000 ms and two addresses, Connect may wait
    // about 10000 ms before the last failure is raised.
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    int failures = 0;
    try {
      // Up to kConnectAttempts failed SockConnect calls on this address, all within its deadline;
      // each attempt gets only the time left, and the socket's own timeout is put back after every
      // attempt, failed or not.
      while (!socket.IsConnected()) {
        try {
          int left = timeLeft();
          // An expired deadline counts as a failure like any other, so the loop still ends once
          // the attempts run out.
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
    // A failure to switch to non-blocking mode is only reported; the connection goes on in
    // blocking mode.
    socket.SockSetBlockingIo(false);
  } catch (const eSocketErr& e) {
    DoStatus(e.Message());
  }
  int left = timeLeft();
  // The TLS handshake and the greeting share what is left of the last address's deadline, raised
  // to at least 1 ms; with no limit the socket keeps its own timeout. Either way the timeout is
  // put back afterwards.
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
  // The wording follows tls_: without a pinned fingerprint only verification applies; with a
  // fingerprint but no CA file the pin alone accepted the certificate; with both, both checks
  // passed.
  const char* check = tls_.Fingerprint.empty() ? " verified"
                      : tls_.CaFile.empty()    ? " accepted: fingerprint as pinned"
                                               : " verified, fingerprint as pinned";
  Echo("TLS: " + socket_->TlsDescription() + ", certificate of " + Bracketed(hostName_) + check);
}

void tSockClient::AwaitGreeting(int pollMs) {
  try {
    socket_->WaitForData(pollMs);
  } catch (const eSocketErr& e) {
    const std::string timedOut = "SockRecv: " + SocketErrorText(kit::platform::kErrTimedOut) +
                                 " (" + IntToStr(kit::platform::kErrTimedOut) + ")";
    // Only a plain connection whose wait ended with exactly the timeout text gets the hint; any
    // other failure, and every failure over TLS, is raised as it came.
    if (socket_->IsTls() || e.Message() != timedOut) throw;
    throw eSocketErr(timedOut +
                     "; no greeting from the server: a port that expects TLS from the start (as "
                     "465 and 995 do) says nothing to a plain connection");
  }
}

void tSockClient::ReadGreeting() {
  tSocket& socket = *socket_;
  tSocket::tReplyScope bounds(socket);  // the greeting is bounded as any reply
  socket.WaitForData(kReplyPollMs);
  std::string line;
  // Lines are read only while DataReady reports data at hand or readable without waiting, so a
  // greeting line that arrives after the first wait is not read here.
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
    // A failed login closes the connection again without raising, leaving the client inactive.
    LoginOrClose(false);
  } else {
    Logout();
    Disconnect();
  }
}

void tSockClient::LoginOrClose(bool raise) {
  try {
    Login();
  } catch (...) {
    Disconnect();
    if (raise) throw;
  }
}

void tSockClient::OpenSession() {
  if (GetActive()) return;
  Connect();
  LoginOrClose(security_ != tSecurity::kNone);
}

void tSockClient::DropConnection() {
  try {
    Disconnect();
  } catch (const std::exception&) {
    // The socket is released either way.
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

void tSockClient::NeedConnection(const char* label) {
  if (!GetActive()) RaiseSocketError(label, kit::platform::kErrNotConnected);
}

void tSockClient::Echo(const std::string& text) {
  if (OnEcho) {
    OnEcho(text);
  } else {
    DoStatus(text);
  }
}

void tSockClient::SendCommand(std::string_view command) {
  NeedConnection("SockSend");
  Echo(std::string("> ").append(command));
  try {
    socket_->SendLine(command);
  } catch (const eSocketErr&) {
    DropConnection();
    throw;
  }
}

void tSockClient::SendCommand(std::string_view command, std::string_view shown) {
  NeedConnection("SockSend");
  Echo(std::string("> ").append(shown));
  try {
    socket_->SendLine(command, shown);
  } catch (const eSocketErr&) {
    DropConnection();
    throw;
  }
}

void tSockClient::QueueCommand(std::string_view command, bool echo) {
  NeedConnection("SockSend");
  if (echo) Echo(std::string("> ").append(command));
  try {
    socket_->QueueLine(command);
  } catch (const eSocketErr&) {
    DropConnection();
    throw;
  }
}

void tSockClient::SendQueued() {
  NeedConnection("SockSend");
  try {
    socket_->Flush();
  } catch (const eSocketErr&) {
    DropConnection();
    throw;
  }
}

std::string tSockClient::ReadReply(int pollMs, std::vector<std::string>* lines, bool asStatus) {
  // A dropped connection has nothing left to read: no reply is made up of
  // what came before it.
  NeedConnection("SockRecv");
  tSocket& socket = *socket_;
  // However many lines a server sends, and however slowly, a reply ends
  // within the bounds of the socket.
  tSocket::tReplyScope bounds(socket);
  std::string line;
  try {
    do {
      socket.WaitForData(pollMs);
      // A line that has arrived only in part is completed first; each
      // receive waits at most the socket's timeout.
      while (!socket.ReceiveLine(line)) {
      }
      if (asStatus) {
        DoStatus("< " + line);
      } else {
        Echo("< " + line);
      }
      if (lines != nullptr) lines->push_back(line);
    } while (!EndsReply(line));
  } catch (const eSocketErr&) {
    // A timeout or an overlong reply leaves the rest of the server's answer
    // on its way: whatever came next would be taken for the next reply.
    DropConnection();
    throw;
  }
  return line;
}

void tSockClient::Expect(const std::string& reply, std::string_view expected) const {
  // Only a prefix is compared: with expected "+OK", the reply "+OK ready" passes and "-ERR" raises
  // through RaiseRefusal.
  if (LeftStr(reply, static_cast<std::int32_t>(expected.size())) != expected) RaiseRefusal(reply);
}

bool tSockClient::EndsReply(const std::string&) const {
  return true;
}

void tSockClient::RaiseRefusal(const std::string& reply) const {
  throw eSockClient(ShortText(reply));
}

std::optional<std::string> tSockClient::SaslChallenge(const std::string&) const {
  return std::nullopt;
}

void tSockClient::SaslExchange(tSaslMechanism& mechanism, std::string_view success,
                               bool initialWithCommand) {
  const std::string name = mechanism.Name();
  // initial holds the mechanism's first response until it is either sent with the command or spent
  // on the first challenge.
  std::optional<tSaslResponse> initial = mechanism.Initial();
  tSecret command("AUTH " + name);
  std::string shown = "AUTH " + name;
  if (initial && initialWithCommand) {
    // An empty initial response is sent as "=", which tells it apart from having no initial
    // response at all.
    const tSecret encoded = initial->data.Empty() ? tSecret("=") : Base64Encode(initial->data);
    command.Append(" ").Append(encoded.View());
    shown.append(" ").append(initial->secret ? std::string_view(kMaskedSecret) : encoded.View());
    initial.reset();
  }
  SendCommand(command.View(), shown);
  std::string reply = ReadReply(kReplyPollMs);
  for (std::optional<std::string> challenge; (challenge = SaslChallenge(reply));) {
    tSaslResponse response;
    if (initial) {
      // Without initialWithCommand, the first challenge's content is not decoded: the initial
      // response is sent in its place.
      response = std::move(*initial);
      initial.reset();
    } else {
      // The challenge is taken whole, however long (a SCRAM nonce has no limit).
      std::optional<std::string> decoded = Base64Decode(*challenge);
      if (!decoded) throw eAuth("AUTH " + name + ": the server's challenge is not base64");
      response = mechanism.Respond(*decoded);
    }
    const tSecret encoded = Base64Encode(response.data);
    // Each response goes through the masked SendCommand and stays in tSecret values, so a secret
    // reaches neither the echo nor the write log, and its copies are wiped.
    SendCommand(encoded.View(), response.secret ? std::string_view(kMaskedSecret) : encoded.View());
    reply = ReadReply(kReplyPollMs);
  }
  Expect(reply, success);
  // The server's success reply is not enough: Complete must also confirm the exchange from the
  // mechanism's side.
  if (!mechanism.Complete()) {
    throw eAuth("AUTH " + name + ": the server did not prove that it knows the password");
  }
}

tSession::~tSession() {
  if (closed_) return;
  try {
    client_.Close();
  } catch (...) {
    // The failure that ended the run is the one reported.
  }
}

void tSession::Close() {
  // closed_ is set before the call, so a Close that throws is not tried again by the destructor.
  closed_ = true;
  client_.Close();
}
