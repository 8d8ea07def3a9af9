#include "smtp/uKitSmtpClient.h"

#include "common/uKitConsole.h"
#include "common/uKitSasl.h"
#include "common/uKitStrings.h"
#include "platform/uKitNet.h"

namespace {
// Reply waits poll at this interval (the wait wakes at once on data).
constexpr int kReplyPollMs = 10;
// Error number for a command on a client whose connection is gone.
constexpr int kErrNotConnected = 10057;

bool IsContinuation(const std::string& line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// Whether line begins with name, letter case not significant.
bool HasHeader(const std::string& line, std::string_view name) {
  return UpperCase(line.substr(0, name.size())) == name;
}
}  // namespace

std::string NextAddress(std::string& list) {
  auto comma = list.find(',');
  if (comma == std::string::npos) {
    std::string element = std::move(list);
    list.clear();
    return element;
  }
  std::string element = TrimControl(std::string_view(list).substr(0, comma));
  list = TrimControl(std::string_view(list).substr(comma + 1));
  return element;
}

std::string HeloName(const std::optional<std::string>& officialName,
                     const kit::platform::Ipv4Address& local) {
  if (officialName && !officialName->empty()) return *officialName;
  return "[" + tSocket::AddressText(local) + "]";
}

tSmtpClient::tSmtpClient() {
  SetServiceName("smtp");
  SetTlsServiceName("smtps");
}

tSmtpClient::tSmtpClient(const std::string& host) : tSmtpClient() {
  SetServer(host);
}

std::string tSmtpClient::ReadReply(const std::function<void(const std::string&)>& echo) {
  tSocket& socket = Socket();
  std::string line;
  for (;;) {
    socket.WaitForData(kReplyPollMs);
    // A line that has arrived only in part is completed first; each receive
    // waits at most the socket's timeout.
    while (!socket.ReceiveLine(line)) {
    }
    echo(line);
    // "250-text" continues the reply; "250 text" (or anything else) ends it.
    if (line.size() < 4 || line[3] != '-') return line;
  }
}

void tSmtpClient::ReadGreeting() {
  if (Socket().IsTls()) WriteLn(TlsStatus());
  AwaitGreeting(kReplyPollMs);
  ReadReply([this](const std::string& line) { DoStatus("< " + line); });
}

void tSmtpClient::DropConnection() {
  try {
    Disconnect();
  } catch (const std::exception&) {
    // The socket is released either way.
  }
}

void tSmtpClient::Command(const std::string& command, const std::string& expected) {
  CommandReply(command, expected);
}

std::vector<std::string> tSmtpClient::CommandReply(const std::string& command,
                                                   const std::string& expected) {
  if (!GetActive()) RaiseSocketError("SockSend", kErrNotConnected);
  WriteLn("> " + command);
  std::vector<std::string> lines;
  try {
    Socket().SendLine(command);
    ReadReply([&lines](const std::string& line) {
      WriteLn("< " + line);
      lines.push_back(line);
    });
  } catch (const eSocketErr&) {
    DropConnection();
    throw;
  }
  if (LeftStr(lines.back(), 3) != expected) throw eSmtp(TailStr(lines.back(), 5));
  return lines;
}

std::string tSmtpClient::LocalName() {
  const NetAddress local = Socket().LocalNetAddress();
  if (local.IsIpv6()) {
    auto name = kit::platform::LookupAddress(local);
    if (name && !name->empty()) return *name;
    return "[IPv6:" + tSocket::NetAddressText(local) + "]";
  }
  return HeloName(kit::platform::LookupAddress(local.Ipv4()), local.Ipv4());
}

void tSmtpClient::SetAuth(const std::string& user, const std::string& secret,
                          const std::string& mechanism) {
  authUser_ = user;
  authSecret_ = secret;
  authMechanism_ = UpperCase(mechanism);
}

void tSmtpClient::SecureLogin() {
  Ehlo();
  if (Security() == tSecurity::kStartTls) {
    if (!HasExtension("STARTTLS")) {
      throw eTls("the server does not offer STARTTLS; nothing else was sent");
    }
    Command("STARTTLS", "220");
    StartTls();
    WriteLn(TlsStatus());
    Ehlo();  // what the server offered before TLS counts for nothing
  }
  if (!authUser_.empty()) Authenticate();
}

std::string tSmtpClient::AuthLine(const std::string& line, const std::string& shown) {
  WriteLn("> " + shown);
  std::string last;
  try {
    Socket().SendLine(line, shown);
    last = ReadReply([](const std::string& reply) { WriteLn("< " + reply); });
  } catch (const eSocketErr&) {
    DropConnection();
    throw;
  }
  return last;
}

void tSmtpClient::Authenticate() {
  // Checked here as well as on the command line: credentials never travel in clear.
  if (!Socket().IsTls()) throw eAuth("credentials are only sent over TLS; nothing was sent");
  std::string offered;
  if (!HasExtension("AUTH", &offered)) {
    throw eAuth("the server offers no authentication (no AUTH in its EHLO reply)");
  }
  const std::string name = ChooseSaslMechanism(offered, authMechanism_);
  if (name.empty()) {
    throw eAuth((authMechanism_.empty() ? std::string("no AUTH mechanism known here")
                                        : "AUTH " + authMechanism_ + " is not") +
                " among those the server offers (" + offered + ")");
  }
  std::unique_ptr<tSaslMechanism> mechanism = MakeSaslMechanism(name, authUser_, authSecret_);
  std::string line = "AUTH " + name;
  std::string shown = line;
  if (auto initial = mechanism->Initial()) {
    const std::string encoded = initial->data.empty() ? "=" : Base64Encode(initial->data);
    line += " " + encoded;
    shown += " " + (initial->secret ? std::string(kMaskedSecret) : encoded);
  }
  std::string reply = AuthLine(line, shown);
  while (LeftStr(reply, 3) == "334") {
    std::optional<std::string> challenge = Base64Decode(TailStr(reply, 5));
    if (!challenge) throw eAuth("AUTH " + name + ": the server's challenge is not base64");
    tSaslResponse response = mechanism->Respond(*challenge);
    const std::string encoded = Base64Encode(response.data);
    reply = AuthLine(encoded, response.secret ? std::string(kMaskedSecret) : encoded);
  }
  if (LeftStr(reply, 3) != "235") throw eSmtp(TailStr(reply, 5));
  if (!mechanism->Complete()) {
    throw eAuth("AUTH " + name + ": the server did not prove that it knows the password");
  }
}

void tSmtpClient::Login() {
  if (Security() != tSecurity::kNone || !authUser_.empty()) {
    SecureLogin();
    return;
  }
  if (extendedHello_) {
    Ehlo();
  } else {
    Command("HELO " + LocalName(), "250");
  }
}

void tSmtpClient::Ehlo() {
  const std::string name = LocalName();
  extensions_.clear();
  std::vector<std::string> lines;
  try {
    lines = CommandReply("EHLO " + name, "250");
  } catch (const eSmtp&) {
    // A server that does not know EHLO still takes HELO, without extensions.
    Command("HELO " + name, "250");
    return;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) extensions_.push_back(TailStr(lines[i], 5));
}

bool tSmtpClient::HasExtension(std::string_view keyword, std::string* params) const {
  return FindKeywordLine(extensions_, keyword, params);
}

void tSmtpClient::Logout() {
  Command("QUIT", "221");
}

std::string tSmtpClient::ExtractAddress(std::string& value) {
  auto open = value.find('<');
  if (open == std::string::npos) throw eSendMessage(ShortText("illegal address: " + value));
  auto close = value.find('>', open);
  if (close == std::string::npos) throw eSendMessage(ShortText("illegal address: " + value));
  std::string address = value.substr(open, close - open + 1);
  value.erase(0, close + 1);
  return address;
}

void tSmtpClient::SendMessage(tSmtpMessage& message) {
  std::string line = message.ReadLine();
  // The header value that starts in line (its name already cut off), joined
  // with its continuation lines; line becomes the first line after it.
  auto readHeaderValue = [&](std::string value) {
    line = message.ReadLine();
    while (IsContinuation(line)) {
      value += ' ';
      value += TrimControl(line);
      line = message.ReadLine();
    }
    return value;
  };

  if (!HasHeader(line, "FROM: ")) throw eSendMessage("No sender in message");
  std::string sender = readHeaderValue(line.substr(6));
  Command("MAIL FROM:" + ExtractAddress(sender), "250");

  bool sendingText = false;
  try {
    if (!HasHeader(line, "TO: ")) throw eSendMessage("No recipient in message");
    std::string recipients = readHeaderValue(line.substr(4));
    for (;;) {
      while (!recipients.empty()) Command("RCPT TO:" + NextAddress(recipients), "250");
      if (HasHeader(line, "TO: ") || HasHeader(line, "CC: ")) {
        recipients = readHeaderValue(line.substr(4));
      } else if (HasHeader(line, "BCC: ")) {
        recipients = readHeaderValue(line.substr(5));
      } else {
        break;
      }
    }
    Command("DATA", "354");

    sendingText = true;
    message.Reset();
    line = message.ReadLine();
    readHeaderValue(std::string());  // the sender header is not transmitted
    tSocket& socket = Socket();
    // Blind copy headers, with their continuation lines, are left out of the
    // header part so that no recipient learns who got a blind copy.
    bool inHeader = true;
    bool inBlindCopy = false;
    std::string stuffed;
    for (;;) {
      bool transmit = true;
      if (inHeader) {
        if (line.empty()) {
          inHeader = false;
          inBlindCopy = false;
        } else if (!(inBlindCopy && IsContinuation(line))) {
          inBlindCopy = HasHeader(line, "BCC: ");
        }
        transmit = !inBlindCopy;
      }
      if (transmit) {
        if (!line.empty() && line[0] == '.') {
          stuffed.assign(1, '.').append(line);
          socket.QueueLine(stuffed);
        } else {
          socket.QueueLine(line);
        }
      }
      if (message.Eof()) break;
      line = message.ReadLine();
    }
    socket.Flush();
    sendingText = false;
    Command(".", "250");
  } catch (...) {
    // Part of the text is on its way: the server would take "RSET" as text,
    // and "." would deliver a truncated message. Only a dropped connection
    // makes it discard the transaction.
    if (sendingText) {
      DropConnection();
      throw;
    }
    if (GetActive()) Command("RSET", "250");
    throw;
  }
}
