#include "fuzz/FuzzKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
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
  static const kittest::UniqueFd listener = [] {
    kittest::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd.Valid() || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.Get(), 4) != 0) {
      throw std::runtime_error("cannot listen");
    }
    return fd;
  }();
  return listener.Get();
}

RawPeer::RawPeer(std::string bytes, std::size_t piece)
    : bytes_(std::move(bytes)), piece_(piece == 0 ? 1 : piece) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(SharedListener(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("getsockname");
  }
  port_ = ntohs(addr.sin_port);
  stop_.Reset(::eventfd(0, EFD_CLOEXEC));
  thread_ = std::thread([this] { Serve(); });
}

RawPeer::~RawPeer() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_.Get(), &one, sizeof one);
  thread_.join();
}

std::string RawPeer::Target() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void RawPeer::Serve() {
  // Every wait ends when the owner stops the peer, or after 10 seconds.
  auto wait = [this](int fd, short events) {
    pollfd fds[2] = {{stop_.Get(), POLLIN, 0}, {fd, events, 0}};
    return ::poll(fds, 2, 10000) > 0 && fds[0].revents == 0;
  };
  kittest::UniqueFd socket;
  while (!socket.Valid()) {
    if (!wait(SharedListener(), POLLIN)) return;
    socket.Reset(::accept4(SharedListener(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  for (std::size_t done = 0; done < bytes_.size();) {
    std::size_t count = std::min(piece_, bytes_.size() - done);
    ssize_t n = ::send(socket.Get(), bytes_.data() + done, count, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(socket.Get(), SHUT_WR);
  char buffer[4096];
  while (wait(socket.Get(), POLLIN) && ::recv(socket.Get(), buffer, sizeof buffer, 0) > 0) {
  }
}

kittest::ServerLines Answers::Greeting() {
  return {{table_[""]}};
}

kittest::ServerLines Answers::Answer(const std::string& line, bool& end) {
  std::string word = line.substr(0, line.find(' '));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  end = word == "QUIT";
  auto found = table_.find(word);
  return {{found == table_.end() ? "-ERR" : found->second}};
}

}  // namespace fuzzkit
