// A scripted loopback TCP server for protocol tests.
//
// A test gives the server a script: what to send, when to read a line from the
// client, when to pause, hang up, reset or stall. The server records every byte
// the client sends (the transcript) so the test can compare it with the exact
// bytes a correct client sends.
//
//   kittest::ScriptServer server({kittest::Say("220 hi\r\n"), kittest::Hear(),
//                                 kittest::Say("221 bye\r\n")});
//   ... run the client against 127.0.0.1:server.Port() ...
//   ASSERT_TRUE(server.WaitDone());
//   EXPECT_EQ(server.Transcript(), "QUIT\r\n");
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/Loopback.h"

namespace kittest {

// One step of a script. Build steps with the factory functions below.
struct Step {
  enum class Kind {
    kSay,
    kHear,
    kHearUntil,
    kHearUntilDropRest,
    kPause,
    kHangup,
    kReset,
    kStall,
    kStartTls,
    kAnswer
  };
  Kind kind = Kind::kSay;
  std::vector<std::string> pieces;     // kSay: bytes to send, one piece after another
  std::string marker;                  // kHearUntil...: the line that ends the read
  std::chrono::milliseconds delay{0};  // kSay: gap between pieces; kPause: length
  // kAnswer: the bytes to send for the line heard (given without its line end).
  std::function<std::string(const std::string&)> answer;
};

using Script = std::vector<Step>;

// Sends the bytes exactly as given (the test writes the CR LF itself).
Step Say(std::string bytes);
// Sends the pieces one by one with a pause between them, so that a line
// reaches the client in several parts.
Step SayInPieces(std::vector<std::string> pieces, std::chrono::milliseconds gap);
// Reads one line from the client. A line ends at LF; the transcript keeps the
// exact bytes, so a missing CR shows there. If the client closes first, the
// script stops.
Step Hear();
// Reads lines until one equals `marker` (compared without its line end), for
// example "." at the end of SMTP data.
Step HearUntil(std::string marker);
// As HearUntil, then drops whatever else the client had sent by then (it
// stays in the transcript but is never read), as a server does that discards
// the commands arriving together with the end of a message.
Step HearUntilDropRest(std::string marker);
// Reads one line from the client and sends what `answer` makes of it (the
// line is given without its line end), for dialogues that depend on what the
// client sent: a challenge computed from the client's nonce.
Step Answer(std::function<std::string(const std::string& line)> answer);
// Waits before the next step.
Step Pause(std::chrono::milliseconds length);
// Closes the connection normally: the client reads end of stream. The server
// still records what the client sends until it closes its side.
Step Hangup();
// Closes the connection with a TCP reset: the client gets ECONNRESET.
Step Reset();
// Stops answering and keeps the connection open until the client closes it,
// the connection time limit passes or the server is destroyed.
Step Stall();
// Runs the server's side of a TLS handshake (with the options' certificate);
// later steps speak through TLS, and the transcript keeps the text in clear.
// If the handshake fails, the script stops.
Step StartTls();

// One command of a reply-per-command dialogue. An empty command means nothing
// is read (the greeting); an empty reply means nothing is sent. A command of
// several lines joined by CR LF (a message body ending in ".") is read up to
// its last line.
struct Exchange {
  std::string command;
  std::string reply;
};

// A script that for each exchange reads the command and then sends the reply
// followed by CR LF.
Script Dialogue(const std::vector<Exchange>& exchanges);
// The bytes a correct client sends in the dialogue: each command and CR LF.
std::string ExpectedTranscript(const std::vector<Exchange>& exchanges);

struct ServerOptions {
  // Bound on each connection's life from its accept, Stall included.
  std::chrono::milliseconds connectionTimeout{60000};
  // Listen on ::1 instead of 127.0.0.1.
  bool ipv6 = false;
  // PEM files of the certificate (chain) and key that StartTls presents.
  std::string tlsCertFile = {};
  std::string tlsKeyFile = {};
  // Every connection begins with StartTls (TLS from the start).
  bool implicitTls = false;
};

class ScriptServer {
 public:
  // Serves one connection with `script`.
  explicit ScriptServer(Script script, ServerOptions options = {});
  // Serves connections in turn, the i-th one with scripts[i]. Once all are
  // accepted the server stops listening, so a further connect is refused.
  explicit ScriptServer(std::vector<Script> scripts, ServerOptions options = {});
  ~ScriptServer();

  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // The listening port, known from construction on.
  uint16_t Port() const { return listener_.Port(); }
  // "127.0.0.1" or "::1".
  std::string Host() const { return listener_.Host(); }
  // "127.0.0.1:port" or "[::1]:port", the server argument of both programs.
  std::string Target() const { return listener_.Target(); }

  // Waits until every scripted connection has finished. False on timeout.
  bool WaitDone(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Every byte received on the first connection so far (empty if none).
  std::string Transcript() const;
  // The transcripts of all accepted connections, in order.
  std::vector<std::string> Transcripts() const;
  // How many connections have been accepted so far.
  size_t ConnectionsAccepted() const;

 private:
  void Serve();
  void ServeOne(size_t index, UniqueFd socket);
  void Record(size_t index, const char* data, size_t size);

  std::vector<Script> scripts_;
  ServerOptions options_;
  std::shared_ptr<SSL_CTX> tlsContext_;  // when TLS is set up

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> transcripts_;
  size_t finished_ = 0;
  bool serving_ = true;

  LoopbackListener listener_;  // last: its thread ends first
};

}  // namespace kittest
