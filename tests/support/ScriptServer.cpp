/*
 * Builds scripts from the step factories and plays each one on one accepted loopback connection
 * while recording every byte the client sends. The constructor loads the TLS context first when a
 * certificate is given, then starts the listener thread running Serve. Serve accepts connections
 * in order, adds an empty transcript before each one is played, closes the listener once the last
 * scripted connection is accepted, and counts finished connections under mutex_. changed_ is
 * notified after each finish and once serving stops, which is what WaitDone waits on. Record is
 * the connection's receive callback and appends to the transcript of its own index.
 */
#include "support/ScriptServer.h"

#include <openssl/ssl.h>

#include <stdexcept>
#include <utility>

namespace kittest {
namespace {

using std::chrono::milliseconds;

// Removes one trailing LF and then one trailing CR, so "QUIT\r\n" and a bare "QUIT\n" both become
// "QUIT", and "x\r" becomes "x".
std::string WithoutLineEnd(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Plays a script on one accepted connection; stops where the client goes
// away or a wait ends.
void Play(const Script& script, LoopbackConnection& connection, SSL_CTX* tls, bool implicitTls) {
  // Reused across steps; its content matters only for the marker comparison of the HearUntil kinds
  // and for kAnswer.
  std::string line;
  // With implicit TLS the handshake comes before the first step, and a failed handshake ends the
  // connection before anything is played.
  if (implicitTls && !connection.StartTls(tls)) return;
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::kStartTls:
        if (!connection.StartTls(tls)) return;
        break;
      case Step::Kind::kSay:
        for (size_t i = 0; i < step.pieces.size(); ++i) {
          // The sleep comes before every piece but the first: {"25", "0 ok\r\n"} with a 500 ms gap
          // sends "25", waits 500 ms, then sends the rest. A false Sleep ends the script.
          if (i > 0 && !connection.Sleep(step.delay)) return;
          if (!connection.Send(step.pieces[i])) return;
        }
        break;
      case Step::Kind::kHear:
        if (!connection.ReadLine(line)) return;
        break;
      case Step::Kind::kHearUntil:
      case Step::Kind::kHearUntilDropRest:
        // Reads at least one line, and each is compared without its line end, so ".." or ". "
        // never match the marker ".". If the client closes first, the script stops.
        do {
          if (!connection.ReadLine(line)) return;
        } while (WithoutLineEnd(line) != step.marker);
        // The dropped bytes were already recorded when they arrived, so they stay in the
        // transcript, but the next read step waits for new input.
        if (step.kind == Step::Kind::kHearUntilDropRest) connection.DropPending();
        break;
      case Step::Kind::kAnswer:
        if (!connection.ReadLine(line)) return;
        // The callback gets the line without its line end, and its result is sent unchanged, so it
        // must add its own CR LF.
        if (!connection.Send(step.answer(WithoutLineEnd(line)))) return;
        break;
      case Step::Kind::kPause:
        if (!connection.Sleep(step.delay)) return;
        break;
      // This kind, kReset and kStall end the script; any later steps are never played.
      case Step::Kind::kHangup:
        connection.Hangup();
        return;
      case Step::Kind::kReset:
        connection.Reset();
        return;
      case Step::Kind::kStall:
        connection.Drain();
        return;
    }
  }
  // Reached only when every step ran; Drain keeps the connection open and recording, which is why
  // bytes sent after the last reply still reach the transcript.
  connection.Drain();
}

// Lines of `text` split at CR LF.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Each CR LF closes a piece, and the remainder is always pushed: "a" gives {"a"}, "body\r\n."
  // gives {"body", "."}, and "" gives {""}.
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

Step Say(std::string bytes) {
  // Positional fields in declaration order: kind, pieces, marker, delay, answer. A single piece
  // needs no gap, so delay stays zero.
  return Step{Step::Kind::kSay, {std::move(bytes)}, {}, {}, {}};
}

Step SayInPieces(std::vector<std::string> pieces, milliseconds gap) {
  return Step{Step::Kind::kSay, std::move(pieces), {}, gap, {}};
}

Step Hear() {
  return Step{Step::Kind::kHear, {}, {}, {}, {}};
}

Step HearUntil(std::string marker) {
  return Step{Step::Kind::kHearUntil, {}, std::move(marker), {}, {}};
}

Step Answer(std::function<std::string(const std::string& line)> answer) {
  return Step{Step::Kind::kAnswer, {}, {}, {}, std::move(answer)};
}

Step HearUntilDropRest(std::string marker) {
  return Step{Step::Kind::kHearUntilDropRest, {}, std::move(marker), {}, {}};
}

Step Pause(milliseconds length) {
  return Step{Step::Kind::kPause, {}, {}, length, {}};
}

Step Hangup() {
  return Step{Step::Kind::kHangup, {}, {}, {}, {}};
}

Step Reset() {
  return Step{Step::Kind::kReset, {}, {}, {}, {}};
}

Step Stall() {
  return Step{Step::Kind::kStall, {}, {}, {}, {}};
}

Step StartTls() {
  return Step{Step::Kind::kStartTls, {}, {}, {}, {}};
}

Script Dialogue(const std::vector<Exchange>& exchanges) {
  Script script;
  for (const Exchange& exchange : exchanges) {
    if (!exchange.command.empty()) {
      std::vector<std::string> lines = SplitLines(exchange.command);
      // A one-line command becomes Hear; a command of several lines waits for its last line, so
      // "body\r\n." becomes HearUntil(".").
      script.push_back(lines.size() == 1 ? Hear() : HearUntil(lines.back()));
    }
    // The reply gets CR LF appended here, so exchanges hold replies without line ends.
    if (!exchange.reply.empty()) script.push_back(Say(exchange.reply + "\r\n"));
  }
  return script;
}

std::string ExpectedTranscript(const std::vector<Exchange>& exchanges) {
  std::string bytes;
  for (const Exchange& exchange : exchanges) {
    // Only commands count, each with CR LF; {"", "220 hi"}, {"HELO a", "250 ok"} give "HELO
    // a\r\n".
    if (!exchange.command.empty()) bytes += exchange.command + "\r\n";
  }
  return bytes;
}

ScriptServer::ScriptServer(Script script, ServerOptions options)
    : ScriptServer(std::vector<Script>{std::move(script)}, options) {}

ScriptServer::ScriptServer(std::vector<Script> scripts, ServerOptions options)
    : scripts_(std::move(scripts)), options_(options), listener_(options_.ipv6) {
  if (!options_.tlsCertFile.empty()) {
    // Any failure among the context, the chain file and the PEM key throws before the listener
    // thread exists. Without a certificate tlsContext_ stays null.
    tlsContext_.reset(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
    SSL_CTX* ctx = tlsContext_.get();
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(ctx, options_.tlsCertFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, options_.tlsKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test server's certificate " + options_.tlsCertFile);
    }
  }
  // With no scripts no thread runs, and WaitDone returns true at once because finished_ (0) equals
  // the script count (0).
  if (scripts_.empty()) {
    serving_ = false;
  } else {
    listener_.Start([this] { Serve(); });
  }
}

ScriptServer::~ScriptServer() = default;

bool ScriptServer::WaitDone(milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate also wakes when Serve stops early, so a failed accept does not make the caller
  // wait out the timeout. The result is checked again afterwards, so a stop before all finished
  // still gives false.
  changed_.wait_for(lock, timeout, [this] { return finished_ == scripts_.size() || !serving_; });
  return finished_ == scripts_.size();
}

std::string ScriptServer::Transcript() const {
  std::lock_guard lock(mutex_);
  // Only the first connection's bytes; later connections need Transcripts.
  return transcripts_.empty() ? std::string() : transcripts_.front();
}

std::vector<std::string> ScriptServer::Transcripts() const {
  std::lock_guard lock(mutex_);
  return transcripts_;
}

size_t ScriptServer::ConnectionsAccepted() const {
  std::lock_guard lock(mutex_);
  // A transcript is added at each accept, before the script plays, so this counts connections that
  // are accepted but still running.
  return transcripts_.size();
}

void ScriptServer::Serve() {
  for (size_t index = 0; index < scripts_.size(); ++index) {
    // An invalid socket ends serving with finished_ below the script count, so WaitDone then
    // returns false.
    UniqueFd socket = listener_.Accept();
    if (!socket.Valid()) break;
    {
      std::lock_guard lock(mutex_);
      // Added before ServeOne starts so that Record's index always exists.
      transcripts_.emplace_back();
    }
    // After the last scripted connection further connects are refused.
    if (index + 1 == scripts_.size()) listener_.Close();
    ServeOne(index, std::move(socket));
    {
      std::lock_guard lock(mutex_);
      ++finished_;
    }
    changed_.notify_all();
  }
  {
    std::lock_guard lock(mutex_);
    // Set on the normal end and after a break alike, so every WaitDone waiter wakes.
    serving_ = false;
  }
  changed_.notify_all();
}

void ScriptServer::ServeOne(size_t index, UniqueFd socket) {
  // The connection is closed before it counts as finished.
  LoopbackConnection connection(
      std::move(socket), listener_.StopFd(),
      LoopbackConnection::Clock::now() + options_.connectionTimeout,
      [this, index](const char* data, size_t size) { Record(index, data, size); });
  // The connection gets the listener's stop fd, a deadline of accept time plus connectionTimeout,
  // and Record as its receive callback.
  Play(scripts_[index], connection, tlsContext_.get(), options_.implicitTls);
}

void ScriptServer::Record(size_t index, const char* data, size_t size) {
  std::lock_guard lock(mutex_);
  // Runs on the serving thread; the lock keeps Transcript and Transcripts from reading a string
  // while it is being appended to.
  transcripts_[index].append(data, size);
}

}  // namespace kittest
