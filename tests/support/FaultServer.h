// A loopback SMTP or POP3 server that follows its protocol and breaks the
// dialogue on purpose at one step: it closes or resets the connection, stalls
// past the client's timeout, or sends a garbage reply, a partial line, an
// oversized line or a reply with the wrong code.
//
// A step is one line of the dialogue: each line the server reads from the
// client and each line it sends (replies, and the lines of a message it
// serves). A run without a fault gives the list of steps; a test then runs the
// client once for every step and every fault kind that applies to it.
//
//   kittest::SmtpResponder smtp;
//   kittest::FaultServer server(smtp, {kittest::Fault::kReset, 7});
//   ... run sendkite against server.Target() ...
//   server.WaitDone();  smtp.Accepted() ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/Loopback.h"

namespace kittest {

enum class Fault {
  kNone,
  kClose,      // the server closes the connection instead of this step
  kReset,      // the server resets the connection (TCP RST) instead of this step
  kStall,      // the server is silent past the client's timeout, then goes on
  kGarbage,    // a line of binary garbage in place of the reply
  kPartial,    // half the line, silence past the client's timeout, then the rest
  kOversized,  // the line followed by more text than any client takes as one line
  kWrongCode,  // the reply with another code (SMTP 250 <-> 354, POP3 +OK <-> -ERR);
               // the rest of that answer (a message after "+OK") is not sent
};
inline constexpr Fault kAllFaults[] = {Fault::kClose,    Fault::kReset,   Fault::kStall,
                                       Fault::kGarbage,  Fault::kPartial, Fault::kOversized,
                                       Fault::kWrongCode};
std::string FaultName(Fault fault);
void PrintTo(Fault fault, std::ostream* out);

// The garbage line of kGarbage (without its CR LF) and the length kOversized adds.
extern const std::string kGarbageLine;
inline constexpr std::size_t kOversizeBytes = 9 * 1024 * 1024;

// One step of a dialogue as the server saw it.
struct Event {
  enum class Kind {
    kReceived,  // a line from the client
    kReply,     // a reply or status line of the server
    kContent,   // a line of a message the server sends (the end marker included)
  };
  Kind kind = Kind::kReceived;
  std::string line;  // without its CR LF
};
std::string EventText(const Event& event);

// Whether a fault can be injected at a step of this kind: every fault at a
// reply, all but garbage and wrong codes at a content line, and only close,
// reset and stall (after the line was read) at a line from the client.
bool FaultApplies(Fault fault, Event::Kind kind);

struct FaultPlan {
  Fault fault = Fault::kNone;
  std::size_t step = 0;  // index in the run's events
  // How long kStall and kPartial stay silent; longer than the client's timeout.
  std::chrono::milliseconds silence{1000};
};

// A line the server sends.
struct ServerLine {
  std::string text;
  Event::Kind kind = Event::Kind::kReply;
};
using ServerLines = std::vector<ServerLine>;

// The protocol side of a FaultServer. Its calls come from the server's thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual ServerLines Greeting() = 0;
  // The answer to one line from the client; sets end when the server closes
  // the connection after it.
  virtual ServerLines Answer(const std::string& line, bool& end) = 0;
  // The line went out whole and unchanged.
  virtual void Delivered(const ServerLine& line) { (void)line; }
  // The connection is over, however it ended.
  virtual void Ended() {}
  // The reply with another code and the same text otherwise.
  virtual std::string WrongCode(const std::string& reply) = 0;
};

// An SMTP server that takes every message for any recipient and announces
// PIPELINING in its EHLO reply. A message counts
// as accepted once the "250" reply to its end marker has gone out whole; a
// transaction cut short is dropped, as a real server drops it.
class SmtpResponder : public Responder {
 public:
  ServerLines Greeting() override;
  ServerLines Answer(const std::string& line, bool& end) override;
  void Delivered(const ServerLine& line) override;
  void Ended() override;
  std::string WrongCode(const std::string& reply) override;

  // The accepted messages: each text as received between DATA and "." (dot
  // stuffing included), every line followed by CR LF.
  std::vector<std::string> Accepted() const;

 private:
  mutable std::mutex mutex_;
  bool mail_ = false;
  int recipients_ = 0;
  bool data_ = false;
  std::string text_;
  std::optional<std::string> answered_;  // the text whose "250" is on its way
  std::vector<std::string> accepted_;
};

// The messages of a POP3 mailbox, kept across sessions: a message marked with
// DELE is removed when the client sends QUIT.
struct Mailbox {
  std::vector<std::vector<std::string>> messages;  // lines, without line ends
  std::vector<bool> removed;
  explicit Mailbox(std::vector<std::vector<std::string>> all)
      : messages(std::move(all)), removed(messages.size(), false) {}
  std::size_t Left() const;
};

// A POP3 server over a Mailbox: USER, PASS, CAPA (with PIPELINING and UIDL),
// STAT, UIDL (a message's id is "id-" and its index), RETR, DELE, RSET, NOOP,
// QUIT. The messages of a session are those not removed when it starts,
// numbered from 1. onDelete sees the index (in Mailbox::messages) of each
// message the client marks, before the reply.
class Pop3Responder : public Responder {
 public:
  Pop3Responder(Mailbox& mailbox, std::function<void(std::size_t index)> onDelete);
  ServerLines Greeting() override;
  ServerLines Answer(const std::string& line, bool& end) override;
  std::string WrongCode(const std::string& reply) override;

  // The message's bytes as a correct client stores them: each line and CR LF.
  static std::string FileBytes(const std::vector<std::string>& lines);

 private:
  // The mailbox index of message number `argument`, if there is such a message.
  std::optional<std::size_t> Find(const std::string& argument) const;

  Mailbox& mailbox_;
  std::function<void(std::size_t)> onDelete_;
  std::vector<std::size_t> session_;  // mailbox indices of messages 1..n
  std::set<std::size_t> marked_;
  bool user_ = false;
  bool loggedIn_ = false;
};

// Serves one connection with a responder and a fault plan; refuses further ones.
class FaultServer {
 public:
  FaultServer(Responder& responder, FaultPlan plan,
              std::chrono::milliseconds connectionLimit = std::chrono::seconds(30));
  // Accepts its connection on a listening socket that outlives it (not owned),
  // for callers that make many connections one after the other: a new port for
  // each would use up the ports that closed connections still hold.
  FaultServer(Responder& responder, FaultPlan plan, std::chrono::milliseconds connectionLimit,
              int sharedListener);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::uint16_t Port() const { return listener_.Port(); }
  // "127.0.0.1:port", the server argument of both programs.
  std::string Target() const { return listener_.Target(); }
  // Waits until the connection is over. False on timeout or when no client came.
  bool WaitDone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The steps of the dialogue so far.
  std::vector<Event> Events() const;
  // Whether the planned fault happened (the run reached its step).
  bool Injected() const;

 private:
  void Serve();
  void Converse(LoopbackConnection& connection);
  std::size_t Record(Event event);

  Responder& responder_;
  FaultPlan plan_;
  std::chrono::milliseconds connectionLimit_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  bool injected_ = false;
  bool done_ = false;
  bool served_ = false;

  LoopbackListener listener_;  // last: its thread ends first
};

}  // namespace kittest
