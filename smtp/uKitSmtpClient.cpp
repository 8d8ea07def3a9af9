#include "smtp/uKitSmtpClient.h"

#include <algorithm>

#include "common/uKitSasl.h"
#include "common/uKitStrings.h"
#include "platform/uKitNet.h"

using tPart = tMessageLines::tPart;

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

// The recipient header of a message file in the envelope form.
constexpr std::string_view kEnvelopeHeader = "X-KITE-ENVELOPE-TO: ";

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

bool tMessageLines::Next(std::string& line) {
  // Before the first line and inside the sender and the recipient headers
  // the message may not end: there ReadLine raises.
  if ((part_ == tPart::kHeader || part_ == tPart::kBody) && message_.Eof()) return false;
  message_.ReadLineInto(line);
  if (part_ == tPart::kBody) return true;
  continues_ = part_ != tPart::kNone && IsContinuation(line);
  if (continues_) return true;
  blind_ = HasHeader(line, "BCC: ");
  if (line.empty()) {
    part_ = tPart::kBody;
  } else if (part_ == tPart::kNone) {
    part_ = HasHeader(line, "FROM: ") ? tPart::kSender : tPart::kHeader;
  } else if (part_ == tPart::kSender) {
    part_ = HasHeader(line, "TO: ")            ? tPart::kRecipients
            : HasHeader(line, kEnvelopeHeader) ? tPart::kEnvelope
                                               : tPart::kHeader;
  } else if (part_ == tPart::kEnvelope) {
    // The message's own header part: its recipient headers name nobody.
    if (!HasHeader(line, kEnvelopeHeader)) part_ = tPart::kHeader;
  } else if (part_ == tPart::kRecipients && !HasHeader(line, "TO: ") && !HasHeader(line, "CC: ") &&
             !blind_) {
    part_ = tPart::kHeader;
  }
  return true;
}

void tSmtpClient::SendText(tSmtpMessage& message, const tEnvelope& envelope) {
  message.Reset();
  tMessageLines lines(message);
  tSocket& socket = Socket();
  std::string line;
  std::string stuffed;
  auto transmit = [&](const std::string& text) {
    if (!text.empty() && text[0] == '.') {
      stuffed.assign(1, '.').append(text);
      socket.QueueLine(stuffed);
    } else {
      socket.QueueLine(text);
    }
  };
  bool added = false;
  while (lines.Next(line)) {
    const tPart part = lines.Part();
    if (part != tPart::kSender && !added) {
      // What the header part lacks comes right after the sender header.
      if (!envelope.hasDate) transmit(DateHeader());
      if (!envelope.hasMessageId) transmit(MessageIdHeader());
      added = true;
    }
    // The sender header becomes the From: header of a message that has none.
    // Blind copy headers are left out, so that no recipient learns who got a
    // blind copy; the envelope headers are the file's, not the message's.
    if (part == tPart::kEnvelope) continue;
    if (part == tPart::kSender ? envelope.hasFrom : lines.Blind()) continue;
    transmit(line);
  }
}

void tSmtpClient::ReadEnvelope(tSmtpMessage& message, tEnvelope& envelope) {
  // Where the server takes 8-bit text, an 8-bit message says so.
  const bool eightBit = HasExtension("8BITMIME") && message.HasEightBitBytes();
  tMessageLines lines(message);
  tPart header = tPart::kNone;  // the header whose value is being read
  std::string line;
  std::string value;
  while (lines.Next(line)) {
    if (lines.Continues()) {
      value.append(1, ' ').append(TrimControl(line));
      continue;
    }
    // The header before this line is complete.
    if (header == tPart::kSender) {
      envelope.commands.push_back("MAIL FROM:" + ExtractAddress(value) +
                                  (eightBit ? " BODY=8BITMIME" : ""));
    }
    while ((header == tPart::kRecipients || header == tPart::kEnvelope) && !value.empty()) {
      std::string element = NextAddress(value);
      if (!element.empty()) envelope.commands.push_back("RCPT TO:" + ExtractAddress(element));
    }
    const tPart part = lines.Part();
    if (header == tPart::kNone && part != tPart::kSender) {
      throw eSendMessage("No sender in message");
    }
    if (header == tPart::kSender && part != tPart::kRecipients && part != tPart::kEnvelope) {
      throw eSendMessage("No recipient in message");
    }
    if (part == tPart::kBody) return;
    header = part;
    if (part == tPart::kHeader) {
      // Which of the headers every message needs the rest of the header part holds.
      envelope.hasFrom = envelope.hasFrom || IsHeaderNamed(line, "From");
      envelope.hasDate = envelope.hasDate || IsHeaderNamed(line, "Date");
      envelope.hasMessageId = envelope.hasMessageId || IsHeaderNamed(line, "Message-ID");
    } else {
      // after "From: ", "To: ", "Cc: ", "Bcc: ", "X-Kite-Envelope-To: "
      value = line.substr(line.find(':') + 2);
    }
  }
}

void tSmtpClient::QueueEnvelope(tEnvelope& envelope) {
  const std::size_t group = Pipelining() ? kPipelineGroup : 1;
  const std::size_t end = std::min(envelope.commands.size(), envelope.sent + group);
  for (; envelope.sent < end; ++envelope.sent)
    QueueCommand(envelope.commands[envelope.sent], false);
}

void tSmtpClient::ExchangeEnvelope(tEnvelope& envelope) {
  // The first refusal, raised once the replies to everything sent are read.
  std::size_t refused = envelope.commands.size();
  std::string refusal;
  for (std::size_t i = 0; i < envelope.commands.size(); ++i) {
    if (i == envelope.sent) {
      if (refused < i) break;  // nothing more is offered after a refusal
      QueueEnvelope(envelope);
      SendQueued();
    }
    Echo("> " + envelope.commands[i]);
    std::string reply = ReadReply(kReplyPollMs);
    if (refused > i && LeftStr(reply, 3) != "250") {
      refused = i;
      refusal = std::move(reply);
    }
  }
  if (refused == envelope.commands.size()) return;
  // A refused sender opens no transaction: there is nothing to cancel.
  if (refused > 0) Cancel();
  RaiseRefusal(refusal);
}

void tSmtpClient::Cancel() {
  if (GetActive()) Command("RSET", "250");
}

void tSmtpClient::SendMessage(tSmtpMessage& message) {
  tEnvelope envelope;
  try {
    ReadEnvelope(message, envelope);
  } catch (...) {
    // Nothing is sent for a message without a sender. A failure after it
    // comes after the commands so far, as it would when they were sent one
    // by one, and the transaction is cancelled (a refusal among their replies
    // is raised in its place).
    if (envelope.commands.empty()) throw;
    ExchangeEnvelope(envelope);
    Cancel();
    throw;
  }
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
    Cancel();
    throw;
  }
}
