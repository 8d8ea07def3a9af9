/*
 * Implements the shared fuzzing helpers: Fail reports and aborts, SplitCrLf cuts replies into
 * lines, MemoryFile holds the input in an anonymous memfd reachable through /proc/self/fd, RawPeer
 * serves fixed bytes on the shared loopback listener from its own thread, and Answers replies to
 * POP3-style commands from a table keyed by upper-case first word.
 */
#include "fuzz/FuzzKit.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace fuzzkit {

void Fail(const std::string& what) {
  std::fprintf(stderr, "expectation broken: %s\n", what.c_str());
  std::abort();
}

std::vector<std::string> SplitCrLf(std::string_view text, std::string* rest) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // For "a\r\nb" the lines are {"a"} and rest is "b"; text without CR LF gives no lines and all of
  // it in rest.
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string_view::npos;
       start = end + 2) {
    lines.emplace_back(text.substr(start, end - start));
  }
  if (rest) *rest = std::string(text.substr(start));
  return lines;
}

MemoryFile::MemoryFile(std::string_view bytes) : fd_(::memfd_create("fuzz", MFD_CLOEXEC)) {
  if (!fd_.Valid()) throw std::runtime_error("memfd_create");
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done; a result of zero or
  // below throws.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_.Get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write");
    done += static_cast<std::size_t>(n);
  }
}

std::string MemoryFile::Path() const {
  return "/proc/self/fd/" + std::to_string(fd_.Get());
}

int SharedListener() {
  // A function-local static is created once, on the first call, and then shared by every peer in
  // the process.
  static const kittest::UniqueFd listener = kittest::ListenOnLoopback(false, 4);
  return listener.Get();
}

RawPeer::RawPeer(std::string bytes, std::size_t piece)
    : bytes_(std::move(bytes)),
      piece_(piece == 0 ? 1 : piece),
      listener_(kittest::LoopbackListener::Sharing(SharedListener())) {
  // Serve reads bytes_ and piece_, which the initializers above have already set.
  listener_.Start([this] { Serve(); });
}

void RawPeer::Serve() {
  kittest::UniqueFd socket = listener_.Accept();
  if (!socket.Valid()) return;
  // Every wait ends when the owner stops the peer, or after 10 seconds.
  kittest::LoopbackConnection connection(
      std::move(socket), listener_.StopFd(),
      kittest::LoopbackConnection::Clock::now() + std::chrono::seconds(10));
  for (std::size_t done = 0; done < bytes_.size(); done += piece_) {
    if (!connection.Send(std::string_view(bytes_).substr(done, piece_))) return;
  }
  connection.Hangup();
}

kittest::ServerLines Answers::Greeting() {
  return {{table_[""]}};
}

kittest::ServerLines Answers::Answer(const std::string& line, bool& end) {
  // "retr 1" gives "RETR"; a line without a space is its own word.
  std::string word = line.substr(0, line.find(' '));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  end = word == "QUIT";
  auto found = table_.find(word);
  return {{found == table_.end() ? "-ERR" : found->second}};
}

}  // namespace fuzzkit
