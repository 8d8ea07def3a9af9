// What the fuzz targets share: a file in memory made of the input, a loopback
// peer that sends given bytes, a loopback server that answers commands, and
// the way a broken expectation becomes a crash the fuzzer reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/FaultServer.h"
#include "support/Loopback.h"

namespace fuzzkit {

// Prints what was expected and aborts.
[[noreturn]] void Fail(const std::string& what);
inline void Expect(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

// The lines of text split at CR LF: the complete ones, without their line
// ends, and what follows the last CR LF in rest.
std::vector<std::string> SplitCrLf(std::string_view text, std::string* rest = nullptr);

// The loopback listening socket of all the servers of one fuzzing process: a
// new port for each of thousands of connections would use up the ports that
// closed connections still hold for a minute.
int SharedListener();

// A file that lives in memory; Path() opens it like a file on disk.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes);
  std::string Path() const;

 private:
  kittest::UniqueFd fd_;
};

// Accepts one connection on the shared listener, sends bytes in pieces of at
// most `piece` bytes, closes its side and reads until the client closes.
class RawPeer {
 public:
  RawPeer(std::string bytes, std::size_t piece);
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  std::string Target() const { return listener_.Target(); }

 private:
  void Serve();
  std::string bytes_;
  std::size_t piece_;
  kittest::LoopbackListener listener_;  // last: its thread ends first
};

// Answers each line from the client by its first word (upper case) with the
// given text (the server adds CR LF); a word not in the table gets "-ERR".
// "" is the greeting. QUIT ends the connection after its answer.
class Answers : public kittest::Responder {
 public:
  explicit Answers(std::map<std::string, std::string> table) : table_(std::move(table)) {}
  kittest::ServerLines Greeting() override;
  kittest::ServerLines Answer(const std::string& line, bool& end) override;
  std::string WrongCode(const std::string& reply) override { return reply; }

 private:
  std::map<std::string, std::string> table_;
};

}  // namespace fuzzkit
