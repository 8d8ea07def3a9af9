/*
 * A loopback test server for one connection that plays a protocol through a Responder and can put
 * a planned fault in place of one step of the dialogue. Serve accepts a single connection, closes
 * the listener, runs Converse, calls the responder's Ended, and then sets the done flag that
 * WaitDone waits on. Converse records every line read or sent as an Event, and an event's index is
 * its step. When that step equals the plan's step and the fault fits the event kind, the fault
 * happens instead. SmtpResponder keeps a message's text and moves it to Accepted only once its
 * queued reply was Delivered whole. Pop3Responder numbers the messages left in a shared Mailbox
 * and removes the marked ones at QUIT.
 */
#include "support/FaultServer.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace kittest {
namespace {

// Returns the text before the first blank, or the whole line when there is no blank, in upper
// case, so "mail FROM:<a>" gives "MAIL".
std::string UpperWord(const std::string& line) {
  std::string word = line.substr(0, line.find(' '));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

// Returns everything after the first blank, so "RETR 2" gives "2" and "RETR" gives an empty
// string.
std::string Argument(const std::string& line) {
  auto blank = line.find(' ');
  return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

}  // namespace

// The explicit length of 20 keeps the embedded zero byte and everything after it, instead of
// ending the string there.
const std::string kGarbageLine("\x16\x03\x01 \xff\xfe\x00 garbage \x1b[0m\x7f", 20);

std::string FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kClose:
      return "close";
    case Fault::kReset:
      return "reset";
    case Fault::kStall:
      return "stall";
    case Fault::kGarbage:
      return "garbage";
    case Fault::kPartial:
      return "partial line";
    case Fault::kOversized:
      return "oversized line";
    case Fault::kWrongCode:
      return "wrong code";
  }
  return "?";
}

// Google Test finds this overload by argument-dependent lookup, so failure messages show a Fault
// by its name rather than as raw bytes.
void PrintTo(Fault fault, std::ostream* out) {
  *out << FaultName(fault);
}

std::string EventText(const Event& event) {
  const char* what = event.kind == Event::Kind::kReceived ? "read"
                     : event.kind == Event::Kind::kReply  ? "reply"
                                                          : "content";
  // Only the first 60 characters of the line are quoted, which keeps long message lines short in
  // the output.
  return std::string(what) + " \"" + event.line.substr(0, 60) + "\"";
}

// Says which event kinds a fault can replace. Close, reset and stall fit any line. Partial and
// oversized fit only lines the server sends, whether replies or content. Garbage and wrong code
// fit only replies.
bool FaultApplies(Fault fault, Event::Kind kind) {
  switch (fault) {
    case Fault::kNone:
      return false;
    case Fault::kClose:
    case Fault::kReset:
    case Fault::kStall:
      return true;
    case Fault::kPartial:
    case Fault::kOversized:
      return kind != Event::Kind::kReceived;
    case Fault::kGarbage:
    case Fault::kWrongCode:
      return kind == Event::Kind::kReply;
  }
  return false;
}

// ---- SMTP ----

ServerLines SmtpResponder::Greeting() {
  return {{"220 fault.test ESMTP"}};
}

ServerLines SmtpResponder::Answer(const std::string& line, bool& end) {
  std::lock_guard lock(mutex_);
  answered_.reset();  // a "250" that did not go out whole accepted nothing
  // While in DATA, each line other than "." is kept as it was read, leading dots included, and
  // gets no answer.
  if (data_) {
    if (line != ".") {
      text_ += line + "\r\n";
      return {};
    }
    data_ = false;
    mail_ = false;
    // The text waits in answered_ until Delivered sees the queued reply go out; until then it
    // counts as not accepted.
    answered_ = std::move(text_);
    text_.clear();
    return {{"250 2.0.0 Ok: queued"}};
  }
  const std::string command = UpperWord(line);
  if (command == "HELO") return {{"250 fault.test"}};
  if (command == "EHLO") return {{"250-fault.test"}, {"250 PIPELINING"}};
  if (command == "MAIL") {
    // Starting a transaction resets the recipient count, so DATA in a new transaction needs a
    // fresh RCPT.
    if (mail_) return {{"503 5.5.1 Error: nested MAIL command"}};
    mail_ = true;
    recipients_ = 0;
    return {{"250 2.1.0 Ok"}};
  }
  if (command == "RCPT") {
    if (!mail_) return {{"503 5.5.1 Error: need MAIL command"}};
    ++recipients_;
    return {{"250 2.1.5 Ok"}};
  }
  if (command == "DATA") {
    if (!mail_) return {{"503 5.5.1 Error: need MAIL command"}};
    // DATA is refused with 554 when no RCPT was accepted since the last MAIL.
    if (recipients_ == 0) return {{"554 5.5.1 Error: no valid recipients"}};
    data_ = true;
    return {{"354 End data with <CR><LF>.<CR><LF>"}};
  }
  if (command == "RSET") {
    // Clears the transaction but keeps any text already accepted.
    mail_ = false;
    recipients_ = 0;
    return {{"250 2.0.0 Ok"}};
  }
  if (command == "NOOP") return {{"250 2.0.0 Ok"}};
  if (command == "QUIT") {
    // Setting `end` makes Converse hang up after this reply has been sent.
    end = true;
    return {{"221 2.0.0 Bye"}};
  }
  return {{"502 5.5.2 Error: command not recognized"}};
}

void SmtpResponder::Delivered(const ServerLine& line) {
  std::lock_guard lock(mutex_);
  // Only a delivered line that starts with the queued reply moves the pending text to accepted_.
  // Any other delivered line, or a garbled reply that is never Delivered, leaves that text out of
  // Accepted.
  if (answered_ && line.text.rfind("250 2.0.0 Ok: queued", 0) == 0) {
    accepted_.push_back(std::move(*answered_));
  }
  answered_.reset();
}

void SmtpResponder::Ended() {
  std::lock_guard lock(mutex_);
  // The connection is over, so an unfinished transaction and its text are dropped, while the texts
  // already accepted remain.
  data_ = mail_ = false;
  text_.clear();
  answered_.reset();
}

std::string SmtpResponder::WrongCode(const std::string& reply) {
  // A reply starting with "250" becomes "354", and any other reply gets "250" in place of its
  // first three characters. So "354 End data…" turns into "250 End data…", and a reply shorter
  // than three characters becomes just "250".
  return (reply.rfind("250", 0) == 0 ? "354" : "250") +
         reply.substr(std::min<size_t>(3, reply.size()));
}

std::vector<std::string> SmtpResponder::Accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// ---- POP3 ----

std::size_t Mailbox::Left() const {
  // Counts the messages whose removed flag is still false.
  return static_cast<std::size_t>(std::count(removed.begin(), removed.end(), false));
}

Pop3Responder::Pop3Responder(Mailbox& mailbox, std::function<void(std::size_t)> onDelete)
    : mailbox_(mailbox), onDelete_(std::move(onDelete)) {
  // session_ maps each message number, which is its position plus one, to the mailbox index of a
  // message not yet removed. Numbers therefore stay fixed for the whole session.
  for (std::size_t i = 0; i < mailbox_.messages.size(); ++i) {
    if (!mailbox_.removed[i]) session_.push_back(i);
  }
}

// This byte count, with no dot doubling, is the size that STAT and RETR report.
std::string Pop3Responder::FileBytes(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\r\n";
  return bytes;
}

ServerLines Pop3Responder::Greeting() {
  return {{"+OK fault.test POP3 ready"}};
}

std::optional<std::size_t> Pop3Responder::Find(const std::string& argument) const {
  // Only 1 to 9 digits are accepted, so stoul cannot fail or overflow. Zero, a number beyond the
  // session, or a marked number gives nothing, while "3" gives session_[2].
  if (argument.empty() || argument.size() > 9 ||
      !std::all_of(argument.begin(), argument.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::size_t number = std::stoul(argument);
  if (number == 0 || number > session_.size()) return std::nullopt;
  if (marked_.count(number) != 0) return std::nullopt;
  return session_[number - 1];
}

ServerLines Pop3Responder::Answer(const std::string& line, bool& end) {
  const std::string command = UpperWord(line);
  const std::string argument = Argument(line);
  // CAPA is answered before login as well as after it.
  if (command == "CAPA") {
    return {{"+OK Capability list follows"},
            {"USER", Event::Kind::kContent},
            {"PIPELINING", Event::Kind::kContent},
            {"UIDL", Event::Kind::kContent},
            {".", Event::Kind::kContent}};
  }
  if (command == "QUIT") {
    // The marked messages go when QUIT arrives, before the reply.
    for (std::size_t number : marked_) mailbox_.removed[session_[number - 1]] = true;
    end = true;
    return {{"+OK Logging out."}};
  }
  if (!loggedIn_) {
    if (command == "USER") {
      user_ = true;
      return {{"+OK"}};
    }
    // Any password is accepted, but only after a USER command.
    if (command == "PASS" && user_) {
      loggedIn_ = true;
      return {{"+OK Logged in."}};
    }
    return {{"-ERR Log in first."}};
  }
  // Marked messages count neither in the number of messages nor in their total size.
  if (command == "STAT") {
    std::size_t size = 0;
    std::size_t count = 0;
    for (std::size_t number = 1; number <= session_.size(); ++number) {
      if (marked_.count(number) != 0) continue;
      ++count;
      size += FileBytes(mailbox_.messages[session_[number - 1]]).size();
    }
    return {{"+OK " + std::to_string(count) + " " + std::to_string(size)}};
  }
  if (command == "UIDL" && argument.empty()) {
    // Each message's id stays the same from session to session.
    ServerLines out = {{"+OK"}};
    for (std::size_t number = 1; number <= session_.size(); ++number) {
      if (marked_.count(number) != 0) continue;
      // The id is built from the mailbox index, not from the session number. After mailbox message
      // 0 is removed, message number 1 in a new session still reports "id-1".
      out.push_back({std::to_string(number) + " id-" + std::to_string(session_[number - 1]),
                     Event::Kind::kContent});
    }
    out.push_back({".", Event::Kind::kContent});
    return out;
  }
  if (command == "RETR") {
    auto index = Find(argument);
    if (!index) return {{"-ERR There's no message " + argument + "."}};
    const auto& lines = mailbox_.messages[*index];
    ServerLines out = {{"+OK " + std::to_string(FileBytes(lines).size()) + " octets"}};
    for (const std::string& text : lines) {
      // A line starting with '.' gets another dot in front, and the final "." ends the listing.
      out.push_back({(!text.empty() && text[0] == '.' ? "." : "") + text, Event::Kind::kContent});
    }
    out.push_back({".", Event::Kind::kContent});
    return out;
  }
  if (command == "DELE") {
    auto index = Find(argument);
    if (!index) return {{"-ERR There's no message " + argument + "."}};
    // The callback gets the mailbox index and runs before the number is marked.
    if (onDelete_) onDelete_(*index);
    // Once a number is marked, Find refuses it, so a second DELE of the same number is an error.
    marked_.insert(std::stoul(argument));
    return {{"+OK Marked to be deleted."}};
  }
  if (command == "RSET") {
    // Unmarks every number, and the mailbox is left untouched.
    marked_.clear();
    return {{"+OK"}};
  }
  if (command == "NOOP") return {{"+OK"}};
  return {{"-ERR Unknown command: " + command}};
}

std::string Pop3Responder::WrongCode(const std::string& reply) {
  // "+OK" and "-ERR" are swapped while the rest of the reply stays as it was, and any other reply
  // gets "-ERR " in front.
  if (reply.rfind("+OK", 0) == 0) return "-ERR" + reply.substr(3);
  if (reply.rfind("-ERR", 0) == 0) return "+OK" + reply.substr(4);
  return "-ERR " + reply;
}

// ---- the server ----

FaultServer::FaultServer(Responder& responder, FaultPlan plan,
                         std::chrono::milliseconds connectionLimit)
    : responder_(responder), plan_(plan), connectionLimit_(connectionLimit), listener_(false) {
  // Start runs Serve, which takes a single connection.
  listener_.Start([this] { Serve(); });
}

FaultServer::FaultServer(Responder& responder, FaultPlan plan,
                         std::chrono::milliseconds connectionLimit, int sharedListener)
    : responder_(responder),
      plan_(plan),
      connectionLimit_(connectionLimit),
      listener_(LoopbackListener::Sharing(sharedListener)) {
  listener_.Start([this] { Serve(); });
}

FaultServer::~FaultServer() = default;

bool FaultServer::WaitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns true only when Serve has finished and had accepted a connection; it returns false on
  // timeout or when the accept failed.
  changed_.wait_for(lock, timeout, [this] { return done_; });
  return done_ && served_;
}

std::vector<Event> FaultServer::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool FaultServer::Injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

std::size_t FaultServer::Record(Event event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  // The returned index is the event's step number, which hit compares with the plan.
  return events_.size() - 1;
}

void FaultServer::Serve() {
  UniqueFd socket = listener_.Accept();
  listener_.Close();  // one connection only
  const bool accepted = socket.Valid();
  if (accepted) {
    // The connection's deadline is connectionLimit_ from the moment of the accept.
    LoopbackConnection connection(std::move(socket), listener_.StopFd(),
                                  LoopbackConnection::Clock::now() + connectionLimit_);
    Converse(connection);
    // Called before done_ is set, so a caller woken by WaitDone finds the responder already reset.
    responder_.Ended();
  }
  {
    std::lock_guard lock(mutex_);
    served_ = accepted;
    done_ = true;
  }
  changed_.notify_all();
}

// The dialogue with the responder, the planned fault in place of its step.
void FaultServer::Converse(LoopbackConnection& connection) {
  // The event index makes each step unique, so the fault is injected at most once, and injected_
  // records that it happened.
  auto hit = [&](std::size_t step, Event::Kind kind) {
    if (plan_.fault == Fault::kNone || step != plan_.step || !FaultApplies(plan_.fault, kind)) {
      return false;
    }
    std::lock_guard lock(mutex_);
    injected_ = true;
    return true;
  };
  // Set once a reply went out with the wrong code: a refusal, so nothing
  // more of that answer follows.
  bool wrongCode = false;
  // Sends one line, or the planned fault in its place; false when the
  // connection is over.
  auto emit = [&](const ServerLine& line) {
    const std::string wire = line.text + "\r\n";
    // The line is recorded before anything is sent, so a replaced line still counts as a step and
    // appears in Events.
    if (!hit(Record({line.kind, line.text}), line.kind)) {
      if (!connection.Send(wire)) return false;
      // Delivered is called only after the whole line was sent.
      responder_.Delivered(line);
      return true;
    }
    switch (plan_.fault) {
      case Fault::kClose:
        connection.Hangup();
        return false;
      case Fault::kReset:
        connection.Reset();
        return false;
      case Fault::kStall:
        // A stall waits for plan_.silence and then sends the real line, which still counts as
        // delivered.
        if (!connection.Sleep(plan_.silence) || !connection.Send(wire)) return false;
        responder_.Delivered(line);
        return true;
      case Fault::kGarbage:
        // The real line is never delivered, so a pending SMTP text is not accepted, and the
        // dialogue goes on.
        return connection.Send(kGarbageLine + "\r\n");
      case Fault::kPartial: {
        // The line is cut at half its length, and at least one byte, so "250 ok\r\n" (8 bytes)
        // goes out as "250 " and then "ok\r\n" after the pause.
        const std::size_t cut = std::max<std::size_t>(1, wire.size() / 2);
        if (!connection.Send(wire.substr(0, cut)) || !connection.Sleep(plan_.silence) ||
            !connection.Send(wire.substr(cut))) {
          return false;
        }
        responder_.Delivered(line);
        return true;
      }
      case Fault::kOversized:
        // Adds kOversizeBytes 'x' characters before the CR LF; the line is not counted as
        // delivered.
        return connection.Send(line.text + std::string(kOversizeBytes, 'x') + "\r\n");
      case Fault::kWrongCode:
        wrongCode = true;
        // Only this line is changed; the flag makes the loop below drop the rest of the answer.
        return connection.Send(responder_.WrongCode(line.text) + "\r\n");
      case Fault::kNone:
        break;
    }
    return false;
  };

  for (const ServerLine& line : responder_.Greeting()) {
    if (!emit(line)) return;
  }
  std::string received;
  while (connection.ReadLine(received)) {
    // Without its CR LF; a bare LF ending stays in the text.
    if (received.ends_with("\r\n")) received.resize(received.size() - 2);
    // For a line the server reads, close and reset end the connection. Since the other faults
    // never fit a read line, only a stall is left, and it delays the answer.
    if (hit(Record({Event::Kind::kReceived, received}), Event::Kind::kReceived)) {
      if (plan_.fault == Fault::kClose) {
        connection.Hangup();
        return;
      }
      if (plan_.fault == Fault::kReset) {
        connection.Reset();
        return;
      }
      if (!connection.Sleep(plan_.silence)) return;
    }
    bool end = false;
    for (const ServerLine& line : responder_.Answer(received, end)) {
      if (!emit(line)) return;
      // After a wrong code, the rest of this answer, such as further multi-line replies or
      // content, is not sent.
      if (wrongCode) break;
    }
    if (end) {
      // Hangs up only after the whole final reply, such as the answer to QUIT, has been sent.
      connection.Hangup();
      return;
    }
  }
}

}  // namespace kittest
