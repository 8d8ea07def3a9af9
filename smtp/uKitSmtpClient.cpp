#include "smtp/uKitSmtpClient.h"

#include <algorithm>

#include "common/uKitSasl.h"
#include "common/uKitStrings.h"
#include "platform/uKitNet.h"

namespace {
// Pipelined commands leave in groups of at most this many, so that the
// replies to one group always fit into the socket buffers while it is sent.
constexpr std::size_t kPipelineGroup = 100;

// A reply line from its fifth character on: what follows the code and its
// separator, whole (protocol data never goes through the short-text helpers).
std::string ReplyText(const std::string& line) {
  return line.size() > 4 ? line.substr(4) : std::string();
}

bool IsContinuation(const std::string& line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// Whether line begins with name, letter case not significant.
bool HasHeader(const std::string& line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != name[i]) return false;
  }
  return true;
}

// The header value that starts in line (its name already cut off), joined
// with its continuation lines; line becomes the first line after it.
std::string ReadHeaderValue(tSmtpMessage& message, std::string& line, std::string value) {
  line = message.ReadLine();
  while (IsContinuation(line)) {
    value += ' ';
    value += TrimControl(line);
    line = message.ReadLine();
  }
  return value;
}
}  // namespace

bool tSmtpMessage::HasEightBitBytes() {
  Reset();
  bool found = false;
  std::string line;
  while (!found && !Eof()) {
    ReadLineInto(line);
    found = std::any_of(line.begin(), line.end(),
                        [](char c) { return static_cast<unsigned char>(c) > 127; });
  }
  Reset();
  return found;
}

std::string HeloName(const std::optional<std::string>& officialName,
                     const kit::platform::Ipv4Address& local) {
  if (officialName && !officialName->empty()) return *officialName;
  // Appended rather than "[" + text: GCC 12 warns wrongly (-Wrestrict) on that at -O3.
  return std::string("[").append(tSocket::AddressText(local)).append("]");
}

tSmtpClient::tSmtpClient() {
  SetServiceName("smtp");
  SetTlsServiceName("smtps");
}

tSmtpClient::tSmtpClient(const std::string& host) : tSmtpClient() {
  SetServer(host);
}

void tSmtpClient::ReadGreeting() {
  tSocket::tReplyScope bounds(Socket());  // from the wait for its first byte on
  AwaitGreeting(kReplyPollMs);
  const std::string last = ReadReply(kReplyPollMs, nullptr, /*asStatus=*/true);
  if (!last.empty() && last[0] == '2') return;
  // A server that refuses the session still takes QUIT; nothing else is sent.
  try {
    Command("QUIT", "221");
  } catch (const std::exception&) {
    // The refusal is what is reported.
  }
  DropConnection();
  throw eSmtp(TailStr(last, 5));
}

bool tSmtpClient::EndsReply(const std::string& line) const {
  // "250-text" continues the reply; "250 text" (or anything else) ends it.
  return line.size() < 4 || line[3] != '-';
}

void tSmtpClient::RaiseRefusal(const std::string& reply) const {
  throw eSmtp(TailStr(reply, 5));
}

std::optional<std::string> tSmtpClient::SaslChallenge(const std::string& reply) const {
  if (LeftStr(reply, 3) != "334") return std::nullopt;
  return ReplyText(reply);
}

void tSmtpClient::Command(const std::string& command, const std::string& expected) {
  CommandReply(command, expected);
}

std::vector<std::string> tSmtpClient::CommandReply(const std::string& command,
                                                   const std::string& expected) {
  SendCommand(command);
  std::vector<std::string> lines;
  Expect(ReadReply(kReplyPollMs, &lines), expected);
  return lines;
}

void tSmtpClient::ReplyTo(const std::string& command, const std::string& expected) {
  Echo("> " + command);
  Expect(ReadReply(kReplyPollMs), expected);
}

std::string tSmtpClient::LocalName() {
  const NetAddress local = Socket().LocalNetAddress();
  // A name service that does not answer in time gives no name: the address
  // stands in.
  auto name = kit::platform::LookupAddress(local, Socket().Timeout());
  if (local.IsIpv6()) {
    if (name && !name->empty()) return *name;
    return "[IPv6:" + tSocket::NetAddressText(local) + "]";
  }
  return HeloName(name, local.Ipv4());
}

void tSmtpClient::SetAuth(const std::string& user, std::string_view secret,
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
    Ehlo();  // what the server offered before TLS counts for nothing
  }
  if (!authUser_.empty()) Authenticate();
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
  std::unique_ptr<tSaslMechanism> mechanism =
      MakeSaslMechanism(name, authUser_, authSecret_.View());
  authSecret_.Wipe();  // the mechanism holds its own copy
  SaslExchange(*mechanism, "235", /*initialWithCommand=*/true);
}

void tSmtpClient::Login() {
  const tWipeOnExit wipe(authSecret_);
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
  for (std::size_t i = 1; i < lines.size(); ++i) extensions_.push_back(ReplyText(lines[i]));
}

bool tSmtpClient::HasExtension(std::string_view keyword, std::string* params) const {
  return FindKeywordLine(extensions_, keyword, params);
}

void tSmtpClient::Logout() {
  Command("QUIT", "221");
}

void tSmtpClient::SetPipelining(bool pipelining) {
  pipelining_ = pipelining;
  if (pipelining) extendedHello_ = true;
}

bool tSmtpClient::Pipelining() const {
  return pipelining_ && HasExtension("PIPELINING");
}

std::string tSmtpClient::ExtractAddress(std::string& value) {
  std::size_t end = 0;
  std::optional<std::string> address = AddressIn(value, end);
  if (!address) throw eSendMessage(ShortText("illegal address: " + value));
  value.erase(0, end);
  return *address;
}

void tSmtpClient::SendText(tSmtpMessage& message, const tEnvelope& envelope) {
  message.Reset();
  tSocket& socket = Socket();
  std::string stuffed;
  auto transmit = [&](const std::string& line) {
    if (!line.empty() && line[0] == '.') {
      stuffed.assign(1, '.').append(line);
      socket.QueueLine(stuffed);
    } else {
      socket.QueueLine(line);
    }
  };
  // The sender header, with its continuation lines, becomes the From: header
  // of a message that has none; otherwise it is not transmitted.
  std::string line = message.ReadLine();
  do {
    if (!envelope.hasFrom) transmit(line);
    line = message.ReadLine();
  } while (IsContinuation(line));
  if (!envelope.hasDate) transmit(DateHeader());
  if (!envelope.hasMessageId) transmit(MessageIdHeader());
  // Blind copy headers, with their continuation lines, are left out of the
  // header part so that no recipient learns who got a blind copy.
  bool inHeader = true;
  bool inBlindCopy = false;
  for (;;) {
    bool send = true;
    if (inHeader) {
      if (line.empty()) {
        inHeader = false;
        inBlindCopy = false;
      } else if (!(inBlindCopy && IsContinuation(line))) {
        inBlindCopy = HasHeader(line, "BCC: ");
      }
      send = !inBlindCopy;
    }
    if (send) transmit(line);
    if (message.Eof()) break;
    message.ReadLineInto(line);
  }
}

tSmtpClient::tEnvelope tSmtpClient::ReadEnvelope(tSmtpMessage& message) {
  tEnvelope envelope;
  std::string line;
  try {
    // Where the server takes 8-bit text, an 8-bit message says so.
    const bool eightBit = HasExtension("8BITMIME") && message.HasEightBitBytes();
    line = message.ReadLine();
    if (!HasHeader(line, "FROM: ")) throw eSendMessage("No sender in message");
    std::string sender = ReadHeaderValue(message, line, line.substr(6));
    envelope.commands.push_back("MAIL FROM:" + ExtractAddress(sender) +
                                (eightBit ? " BODY=8BITMIME" : ""));
  } catch (...) {
    envelope.beforeMail = std::current_exception();
    return envelope;
  }
  // A failure from here on comes after the commands so far, as it would when
  // they were sent one by one.
  try {
    if (!HasHeader(line, "TO: ")) throw eSendMessage("No recipient in message");
    std::string recipients = ReadHeaderValue(message, line, line.substr(4));
    for (;;) {
      while (!recipients.empty()) {
        std::string element = NextAddress(recipients);
        if (!element.empty()) envelope.commands.push_back("RCPT TO:" + ExtractAddress(element));
      }
      if (HasHeader(line, "TO: ") || HasHeader(line, "CC: ")) {
        recipients = ReadHeaderValue(message, line, line.substr(4));
      } else if (HasHeader(line, "BCC: ")) {
        recipients = ReadHeaderValue(message, line, line.substr(5));
      } else {
        break;
      }
    }
    // The rest of the header part, up to the empty line: which of the headers
    // every message needs it holds.
    while (!line.empty()) {
      if (!IsContinuation(line)) {
        envelope.hasFrom = envelope.hasFrom || IsHeaderNamed(line, "From");
        envelope.hasDate = envelope.hasDate || IsHeaderNamed(line, "Date");
        envelope.hasMessageId = envelope.hasMessageId || IsHeaderNamed(line, "Message-ID");
      }
      if (message.Eof()) break;
      message.ReadLineInto(line);
    }
  } catch (...) {
    envelope.afterCommands = std::current_exception();
  }
  return envelope;
}

void tSmtpClient::QueueEnvelope(tEnvelope& envelope) {
  const std::size_t group = Pipelining() ? kPipelineGroup : 1;
  const std::size_t end = std::min(envelope.commands.size(), envelope.sent + group);
  for (; envelope.sent < end; ++envelope.sent)
    QueueCommand(envelope.commands[envelope.sent], false);
}

void tSmtpClient::ExchangeEnvelope(tEnvelope& envelope) {
  std::exception_ptr mailRefused;
  std::exception_ptr refused;
  for (std::size_t i = 0; i < envelope.commands.size(); ++i) {
    if (i == envelope.sent) {
      if (mailRefused || refused) break;  // nothing more is offered after a refusal
      QueueEnvelope(envelope);
      SendQueued();
    }
    try {
      ReplyTo(envelope.commands[i], "250");
    } catch (const eSmtp&) {
      if (i == 0) {
        mailRefused = std::current_exception();
      } else if (!refused) {
        refused = std::current_exception();
      }
    }
  }
  // A refused sender opens no transaction: there is nothing to cancel.
  if (mailRefused) std::rethrow_exception(mailRefused);
  std::exception_ptr failure = refused ? refused : envelope.afterCommands;
  if (failure) {
    if (GetActive()) Command("RSET", "250");
    std::rethrow_exception(failure);
  }
}

void tSmtpClient::SendMessage(tSmtpMessage& message) {
  tEnvelope envelope = ReadEnvelope(message);
  if (envelope.beforeMail) std::rethrow_exception(envelope.beforeMail);
  ExchangeEnvelope(envelope);

  bool sendingText = false;
  try {
    Command("DATA", "354");
    sendingText = true;
    SendText(message, envelope);
    sendingText = false;
    // The next message's envelope waits for this reply: a server may drop
    // whatever arrives together with the end marker.
    QueueCommand(".", false);
    SendQueued();
    ReplyTo(".", "250");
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
