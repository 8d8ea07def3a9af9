#include "pop3/uKitPop3Client.h"

#include <exception>
#include <limits>

#include "common/uKitSasl.h"
#include "common/uKitStrings.h"

namespace {
// The first reply to RETR is awaited more eagerly than the others.
constexpr int kRetrievePollMs = 5;
// The longest unique id (RFC 1939), and the bytes a UIDL line may take on
// average: a message number, a blank, an id, CR LF, with room to spare.
constexpr std::size_t kMaxUidLength = 70;
constexpr std::size_t kUidLineBytes = 128;

bool IsPositive(const std::string& reply) {
  return reply.size() >= 3 && reply.compare(0, 3, "+OK") == 0;
}

bool IsRefusal(const std::string& reply) {
  return reply.size() >= 4 && reply.compare(0, 4, "-ERR") == 0;
}

bool HoldsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// A word of the STAT reply as a number of at most `most`: a decimal number
// whatever its size, anything else as StrToInt takes it (0 for no number). A
// negative number, or one beyond `most`, raises ePop3.
std::int64_t StatNumber(const std::string& word, std::int64_t most, const char* what) {
  auto impossible = [&] {
    throw ePop3(ShortText(std::string("the server's STAT reply gives an impossible ") + what +
                          ": " + word));
  };
  std::size_t i = !word.empty() && (word[0] == '+' || word[0] == '-') ? 1 : 0;
  if (i == word.size() || word.find_first_not_of("0123456789", i) != std::string::npos) {
    const std::int32_t value = StrToInt(word);
    if (value < 0) impossible();
    return value;
  }
  std::int64_t value = 0;
  for (; i < word.size(); ++i) {
    const int digit = word[i] - '0';
    if (value > (most - digit) / 10) impossible();
    value = value * 10 + digit;
  }
  if (word[0] == '-' && value != 0) impossible();
  return value;
}
// Takes one line "n id" of a UIDL listing into ids; the reason when it cannot.
std::string TakeUid(const std::string& line, std::vector<std::string>& ids) {
  const std::size_t blank = line.find(' ');
  const std::string number = line.substr(0, blank);
  if (blank == std::string::npos || number.empty() || number.size() > 10 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return "a line without a message number: " + ShortText(line);
  }
  const std::int64_t n = std::stoll(number);
  if (n < 1 || n > static_cast<std::int64_t>(ids.size())) {
    return "message " + number + " is not in the mailbox";
  }
  const std::string id = line.substr(blank + 1);
  if (id.empty() || id.size() > kMaxUidLength) return "message " + number + " has no valid id";
  for (const char c : id) {
    if (c < 0x21 || c > 0x7E) return "message " + number + " has no valid id";
  }
  std::string& slot = ids[static_cast<std::size_t>(n - 1)];
  if (!slot.empty()) return "message " + number + " is listed twice";
  slot = id;
  return {};
}
}  // namespace

void tPop3Message::WritePiece(std::string_view piece, bool ends) {
  line_.append(piece);
  if (!ends) return;
  try {
    WriteLine(line_);
  } catch (...) {
    line_.clear();
    throw;
  }
  line_.clear();
}

tPop3Client::tPop3Client() {
  SetServiceName("pop3");
  SetTlsServiceName("pop3s");
}

void tPop3Client::ReadGreeting() {
  tSocket::tReplyScope bounds(Socket());  // from the wait for its first byte on
  AwaitGreeting(kReplyPollMs);
  tSockClient::ReadGreeting();
}

tPop3Client::tPop3Client(const std::string& host, const std::string& user,
                         std::string_view password)
    : tPop3Client() {
  SetServer(host);
  user_ = user;
  password_ = password;
}

void tPop3Client::RaiseRefusal(const std::string& reply) const {
  throw ePop3(TailStr(reply, 6));
}

std::optional<std::string> tPop3Client::SaslChallenge(const std::string& reply) const {
  if (reply == "+") return std::string();
  if (reply.rfind("+ ", 0) == 0) return reply.substr(2);
  return std::nullopt;
}

tSocket::tLinePart tPop3Client::ReadLinePart(std::string& part) {
  try {
    tSocket::tLinePart got;
    while ((got = Socket().ReceiveLinePart(part)) == tSocket::tLinePart::kNone) {
    }
    return got;
  } catch (const eSocketErr&) {
    DropConnection();
    throw;
  }
}

std::string tPop3Client::Exchange(std::string_view command, int pollMs) {
  SendCommand(command);
  std::string reply = ReadReply(pollMs);
  Expect(reply, "+OK");
  return reply;
}

void tPop3Client::ReceiveMessage(tPop3Message& message) {
  const std::string reply = ReadReply(kRetrievePollMs);
  if (!IsPositive(reply)) {
    // A reply that is no refusal either may be followed by the message, whose
    // lines would pass for the replies to the next commands.
    if (!IsRefusal(reply)) DropConnection();
    RaiseRefusal(reply);
  }
  ReceiveMessageLines(message);
}

void tPop3Client::Login() {
  const tWipeOnExit wipe(password_);
  if (user_.empty()) throw ePop3("no username specified");
  if (password_.Empty()) throw ePop3("no password specified");
  // A line break would end the command early and let the rest pass as a
  // command of its own.
  if (HoldsLineBreak(user_)) throw ePop3("the username holds a line break");
  if (HoldsLineBreak(password_.View())) throw ePop3("the password holds a line break");
  if (Security() == tSecurity::kStartTls) {
    Capa();
    if (!HasCapability("STLS")) throw eTls("the server does not offer STLS; nothing else was sent");
    Exchange("STLS", kReplyPollMs);
    StartTls();
  }
  if (!mechanism_.empty()) {
    Authenticate();
    return;
  }
  Exchange("USER " + user_, kReplyPollMs);
  tSecret pass("PASS ");
  pass.Append(password_.View());
  SendCommand(pass.View(), kMaskedPass);
  Expect(ReadReply(kReplyPollMs), "+OK");
}

void tPop3Client::Authenticate() {
  // Credentials never travel in clear, whatever the command line says.
  if (!Socket().IsTls()) throw eAuth("credentials are only sent over TLS; nothing was sent");
  std::unique_ptr<tSaslMechanism> mechanism =
      MakeSaslMechanism(mechanism_, user_, password_.View());
  if (!mechanism) throw eAuth("AUTH " + mechanism_ + " is not known here");
  // The first response goes after the server's first, empty challenge, not
  // with the command: large providers want it so.
  SaslExchange(*mechanism, "+OK", /*initialWithCommand=*/false);
}

void tPop3Client::Logout() {
  SendCommand("QUIT");
  const std::string reply = ReadReply(kReplyPollMs);
  // Only a server that confirms QUIT removes the messages marked for deletion.
  if (!IsPositive(reply)) {
    DropConnection();
    throw ePop3(
        "the server refused QUIT: the messages stay on the server and will be fetched again");
  }
}

bool tPop3Client::Stat(std::int32_t& count, std::int64_t& size) {
  if (!GetActive()) throw ePop3("not in transaction state");
  std::string reply = Exchange("STAT", kReplyPollMs);
  const std::int64_t messages =
      StatNumber(nthWord(reply, 2, " "), std::numeric_limits<std::int32_t>::max(), "message count");
  size = StatNumber(nthWord(reply, 3, " "), std::numeric_limits<std::int64_t>::max(), "size");
  count = static_cast<std::int32_t>(messages);
  return count != 0;
}

std::int32_t tPop3Client::GetMessageCount() {
  std::int32_t count = 0;
  std::int64_t size = 0;
  Stat(count, size);
  return count;
}

void tPop3Client::RetrieveMessage(std::int32_t number, tPop3Message& message) {
  SendCommand("RETR " + IntToStr(number));
  ReceiveMessage(message);
}

void tPop3Client::QueueRetrieve(std::int32_t number) {
  QueueCommand("RETR " + IntToStr(number), /*echo=*/true);
}

void tPop3Client::QueueDelete(std::int32_t number) {
  QueueCommand("DELE " + IntToStr(number), /*echo=*/true);
}

void tPop3Client::AwaitRetrieve(tPop3Message& message) {
  ReceiveMessage(message);
}

void tPop3Client::AwaitDelete() {
  Expect(ReadReply(kReplyPollMs), "+OK");
}

void tPop3Client::ReceiveMessageLines(tPop3Message& message) {
  // The sink's first failure, held back until the terminating line is read.
  std::exception_ptr pending;
  // One buffer for every piece: no allocation per line.
  std::string part;
  // Whether part begins a line: only there is a dot taken away, and only a
  // whole line "." ends the message.
  bool lineStart = true;
  try {
    for (;;) {
      const bool ends = ReadLinePart(part) == tSocket::tLinePart::kEnd;
      if (lineStart && ends && part == ".") {
        Echo("< .");
        break;
      }
      if (!pending) {
        std::string_view text = part;
        if (lineStart && !text.empty() && text[0] == '.') text.remove_prefix(1);
        try {
          message.WritePiece(text, ends);
        } catch (...) {
          pending = std::current_exception();
        }
      }
      lineStart = ends;
    }
  } catch (...) {
    if (pending) std::rethrow_exception(pending);
    throw;
  }
  if (pending) std::rethrow_exception(pending);
}

void tPop3Client::DeleteMessage(std::int32_t number) {
  Exchange("DELE " + IntToStr(number), kReplyPollMs);
}

std::string tPop3Client::ReadQuietLine() {
  try {
    Socket().WaitForData(kReplyPollMs);
    std::string line;
    while (!Socket().ReceiveLine(line)) {
    }
    return line;
  } catch (const eSocketErr&) {
    DropConnection();
    throw;
  }
}

std::optional<std::vector<std::string>> tPop3Client::UniqueIds(std::int32_t count) {
  const std::size_t most = static_cast<std::size_t>(count > 0 ? count : 0) + 2;
  QueueCommand("UIDL", /*echo=*/false);
  SendQueued();
  // One reply: the first line, an id per message and the closing ".".
  tSocket::tReplyScope bounds(Socket(), most, most * kUidLineBytes);
  const std::string reply = ReadQuietLine();
  if (IsRefusal(reply)) return std::nullopt;
  Echo("> UIDL");
  Echo("< " + reply);
  if (!IsPositive(reply)) {
    DropConnection();  // a listing may follow that would pass for replies
    RaiseRefusal(reply);
  }
  std::vector<std::string> ids(static_cast<std::size_t>(count > 0 ? count : 0));
  std::string problem;
  for (std::string line = ReadQuietLine(); line != "."; line = ReadQuietLine()) {
    if (problem.empty()) problem = TakeUid(line, ids);
  }
  Echo("< .");
  for (std::size_t i = 0; problem.empty() && i < ids.size(); ++i) {
    if (ids[i].empty()) problem = "message " + std::to_string(i + 1) + " is not listed";
  }
  if (!problem.empty()) throw eUidl("the server's UIDL listing cannot be used: " + problem);
  return ids;
}

void tPop3Client::Capa() {
  capabilities_.clear();
  tSocket::tReplyScope bounds(Socket());  // the whole list is one reply
  try {
    Exchange("CAPA", kReplyPollMs);
  } catch (const ePop3&) {
    return;  // a server without CAPA lists nothing
  }
  for (std::string line = ReadReply(kReplyPollMs); line != "."; line = ReadReply(kReplyPollMs)) {
    capabilities_.push_back(line);
  }
}

bool tPop3Client::HasCapability(std::string_view keyword, std::string* params) const {
  return FindKeywordLine(capabilities_, keyword, params);
}
