// POSIX implementation of the socket services.
#include "platform/uKitNet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace kit::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Wraps a POSIX errno as a failed call: value -1, so Failed() holds, and the error in the classic
// numbering, e.g. Fail(ETIMEDOUT) gives {-1, 10060}, which is kErrTimedOut.
CallResult Fail(int posixErrno) {
  return {-1, SocketErrorNumber(posixErrno)};
}

// Milliseconds left until the deadline; -1 (wait without limit) when there is none.
int Remaining(const std::optional<Clock::time_point>& deadline) {
  // Negative is what poll takes as "no limit", so a call without a deadline waits as long as it
  // takes.
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  // A deadline already passed gives 0, so poll only checks and returns at once instead of waiting
  // without limit; 2.5 s ahead gives 2500.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The deadline is fixed once per call, so a send or receive that waits several times shares one
// budget rather than starting timeoutMs anew at each wait.
std::optional<Clock::time_point> DeadlineAfter(int timeoutMs) {
  if (timeoutMs < 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Waits for the events on one descriptor: 1 ready, 0 timed out, -1 failed (errno set).
int WaitFor(int handle, short events, int timeoutMs) {
  pollfd entry{handle, events, 0};
  for (;;) {
    // After an EINTR the poll starts again with the full timeoutMs, not with what was left of it.
    int rc = ::poll(&entry, 1, timeoutMs);
    if (rc >= 0) return rc > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

// The family numbers are copied into POSIX structures unchanged (ToPosix, SocketCreate), which is
// only right when they equal the system's own values.
static_assert(kAfInet == AF_INET && kAfInet6 == AF_INET6);

// The POSIX form of a socket address; length is set to its size.
sockaddr_storage ToPosix(const SockAddress& address, socklen_t& length) {
  sockaddr_storage out{};
  // Any family other than kAfInet6, including 0, is written out as an IPv4 address carrying that
  // family value; the port is copied as is, already in network byte order.
  if (address.host.family == kAfInet6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = address.port;
    std::memcpy(&in6->sin6_addr, address.host.bytes.data(), 16);
    in6->sin6_scope_id = address.host.scope;
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = address.host.family;
    in->sin_port = address.port;
    std::memcpy(&in->sin_addr, address.host.bytes.data(), 4);
    length = sizeof *in;
  }
  return out;
}

// The address in a POSIX socket address of either family; false for another family.
bool FromPosix(const sockaddr* posix, SockAddress& address) {
  // The output is reset first, so on a false return it is an empty address (family 0), not left
  // over from earlier.
  address = SockAddress{};
  if (posix->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(posix);
    address.host.family = kAfInet6;
    std::memcpy(address.host.bytes.data(), &in6->sin6_addr, 16);
    address.host.scope = in6->sin6_scope_id;
    address.port = in6->sin6_port;
    return true;
  }
  if (posix->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(posix);
    address.host.family = kAfInet;
    std::memcpy(address.host.bytes.data(), &in->sin_addr, 4);
    address.port = in->sin_port;
    return true;
  }
  return false;
}

}  // namespace

// Only the first four bytes are filled; the other twelve and the scope stay zero.
NetAddress NetAddress::FromIpv4(const Ipv4Address& address) {
  NetAddress out;
  out.family = kAfInet;
  std::copy(address.begin(), address.end(), out.bytes.begin());
  return out;
}

bool NetAddress::IsZero() const {
  // Only the bytes of its family count: an IPv4 address ignores bytes 4 to 15, and a family of 0
  // is checked as IPv4, so an empty NetAddress is zero.
  std::size_t size = family == kAfInet6 ? 16 : 4;
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

SockAddress SockAddress::FromIpv4(const SockAddrIn& address) {
  SockAddress out;
  out.host = NetAddress::FromIpv4(address.addr);
  // The family is taken from the SockAddrIn as it stands, overriding the kAfInet set by
  // NetAddress::FromIpv4.
  out.host.family = address.family;
  out.port = address.port;
  return out;
}

void SocketStartup() {
  ::signal(SIGPIPE, SIG_IGN);
}

int SocketErrorNumber(int e) {
  // Linux errno values onto the classic BSD numbers the error texts are keyed by.
  struct Pair {
    int posix;
    int bsd;
  };
  static constexpr Pair kMap[] = {
      {EPERM, 1},
      {ENOENT, 2},
      {ESRCH, 3},
      {EINTR, 4},
      {EIO, 5},
      {ENXIO, 6},
      {E2BIG, 7},
      {ENOEXEC, 8},
      {EBADF, 9},
      {ECHILD, 10},
      {EDEADLK, 11},
      {ENOMEM, 12},
      {EACCES, 13},
      {EFAULT, 14},
      {ENOTBLK, 15},
      {EBUSY, 16},
      {EEXIST, 17},
      {EXDEV, 18},
      {ENODEV, 19},
      {ENOTDIR, 20},
      {EISDIR, 21},
      {EINVAL, 22},
      {ENFILE, 23},
      {EMFILE, 24},
      {ENOTTY, 25},
      {ETXTBSY, 26},
      {EFBIG, 27},
      {ENOSPC, 28},
      {ESPIPE, 29},
      {EROFS, 30},
      {EMLINK, 31},
      {EPIPE, 32},
      {EDOM, 33},
      {ERANGE, 34},
      {EAGAIN, 35},
      {EWOULDBLOCK, 35},
      {EINPROGRESS, 36},
      {EALREADY, 37},
      {ENOTSOCK, 38},
      {EDESTADDRREQ, 39},
      {EMSGSIZE, 40},
      {EPROTOTYPE, 41},
      {ENOPROTOOPT, 42},
      {EPROTONOSUPPORT, 43},
      {ESOCKTNOSUPPORT, 44},
      {EOPNOTSUPP, 45},
      {EPFNOSUPPORT, 46},
      {EAFNOSUPPORT, 47},
      {EADDRINUSE, 48},
      {EADDRNOTAVAIL, 49},
      {ENETDOWN, 50},
      {ENETUNREACH, 51},
      {ENETRESET, 52},
      {ECONNABORTED, 53},
      {ECONNRESET, 54},
      {ENOBUFS, 55},
      {EISCONN, 56},
      {ENOTCONN, 57},
      {ESHUTDOWN, 58},
      {ETOOMANYREFS, 59},
      {ETIMEDOUT, 60},
      {ECONNREFUSED, 61},
      {ELOOP, 62},
      {ENAMETOOLONG, 63},
      {EHOSTDOWN, 64},
      {EHOSTUNREACH, 65},
      {ENOTEMPTY, 66},
  };
  // A linear search where the first match wins; an errno not in the table gives kErrOs (10100).
  for (const Pair& p : kMap) {
    if (p.posix == e) return 10000 + p.bsd;
  }
  return kErrOs;
}

CallResult SocketCreate(std::uint16_t family, std::uint16_t type, std::uint16_t protocol) {
  // Only kSockStream is translated; any other type number goes to the system unchanged.
  // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
  int posixType = type == kSockStream ? SOCK_STREAM : static_cast<int>(type);
  int handle = ::socket(family, posixType | SOCK_CLOEXEC, protocol);
  if (handle < 0) return Fail(errno);
  // Lines and replies go out as soon as they are written; batching is the caller's job.
  int one = 1;
  ::setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {handle, 0};
}

CallResult SocketConnect(int handle, const SockAddrIn& address, int timeoutMs) {
  return SocketConnect(handle, SockAddress::FromIpv4(address), timeoutMs);
}

CallResult SocketConnect(int handle, const SockAddress& address, int timeoutMs) {
  // A non-blocking connect bounded by the deadline, whatever mode the socket is in.
  int flags = ::fcntl(handle, F_GETFL);
  if (flags < 0) return Fail(errno);
  // The socket is switched to non-blocking only if it was blocking, and restore undoes exactly
  // that, so the caller gets back the mode it set.
  if (!(flags & O_NONBLOCK) && ::fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(errno);
  auto restore = [&] {
    if (!(flags & O_NONBLOCK)) ::fcntl(handle, F_SETFL, flags);
  };
  socklen_t targetLength = 0;
  sockaddr_storage target = ToPosix(address, targetLength);
  int rc = ::connect(handle, reinterpret_cast<const sockaddr*>(&target), targetLength);
  if (rc == 0) {
    restore();
    return {0, 0};
  }
  // An interrupted connect goes on in the background as one in progress does, so both are waited
  // for by poll.
  if (errno != EINPROGRESS && errno != EINTR) {
    int e = errno;
    restore();
    return Fail(e);
  }
  // A socket becomes writable when the connect ends, whether it succeeded or failed.
  int ready = WaitFor(handle, POLLOUT, timeoutMs);
  if (ready <= 0) {
    // A timeout is reported as ETIMEDOUT; a poll failure keeps poll's own errno.
    int e = ready == 0 ? ETIMEDOUT : errno;
    // Drop the half-open attempt so that the same socket can try again.
    sockaddr unspec{};
    // Connecting to an AF_UNSPEC address undoes the association with the target; its result is not
    // checked, since the call fails anyway.
    unspec.sa_family = AF_UNSPEC;
    ::connect(handle, &unspec, sizeof unspec);
    restore();
    return Fail(e);
  }
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR holds the outcome of the background connect: 0 when it succeeded, otherwise the errno
  // it would have given.
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
  restore();
  if (error != 0) return Fail(error);
  return {0, 0};
}

CallResult SocketClose(int handle) {
  // close() releases the descriptor even when it reports EINTR; never retry it.
  if (::close(handle) < 0 && errno != EINTR) return Fail(errno);
  return {0, 0};
}

// FIONBIO sets the same flag as O_NONBLOCK. SocketRecv and SocketSend pass MSG_DONTWAIT and wait
// with poll, so they behave alike in either mode.
CallResult SocketSetNonBlocking(int handle, bool nonBlocking) {
  int value = nonBlocking ? 1 : 0;
  if (::ioctl(handle, FIONBIO, &value) < 0) return Fail(errno);
  return {0, 0};
}

CallResult SocketLocalAddress(int handle, SockAddress& address) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length) < 0) return Fail(errno);
  // A local address of a family other than IPv4 or IPv6 fails with EAFNOSUPPORT mapped as usual.
  if (!FromPosix(reinterpret_cast<const sockaddr*>(&local), address)) return Fail(EAFNOSUPPORT);
  return {0, 0};
}

CallResult SocketRecv(int handle, void* buffer, std::size_t max, int timeoutMs) {
  auto deadline = DeadlineAfter(timeoutMs);
  for (;;) {
    // The receive itself never blocks; waiting is done only by poll below, within the deadline.
    ssize_t n = ::recv(handle, buffer, max, MSG_DONTWAIT);
    if (n >= 0) return {static_cast<long>(n), 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    int ready = WaitFor(handle, POLLIN, Remaining(deadline));
    if (ready < 0) return Fail(errno);
    // A timeout is -1 with kErrTimedOut; a return of 0 is kept for a peer that has closed.
    if (ready == 0) return {-1, kErrTimedOut};
  }
}

CallResult SocketSend(int handle, const void* bytes, std::size_t count, int timeoutMs) {
  auto deadline = DeadlineAfter(timeoutMs);
  const char* next = static_cast<const char*>(bytes);
  std::size_t left = count;
  // Loops until every byte is taken, so a success always reports the full count; with count 0 it
  // returns 0 without calling send.
  while (left > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE even if SocketStartup was never
    // called.
    ssize_t n = ::send(handle, next, left, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      next += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
    // The remaining time is shared by all partial sends: with timeoutMs 5000 and 2000 ms already
    // spent waiting, this wait gets 3000.
    int ready = WaitFor(handle, POLLOUT, Remaining(deadline));
    if (ready < 0) return Fail(errno);
    if (ready == 0) return {-1, kErrTimedOut};
  }
  return {static_cast<long>(count), 0};
}

// Returns 1 or 0 as value, so a timeout is not a failure here, unlike SocketRecv.
CallResult SocketWaitReadable(int handle, int timeoutMs) {
  int ready = WaitFor(handle, POLLIN, timeoutMs);
  if (ready < 0) return Fail(errno);
  return {ready, 0};
}

CallResult SocketWaitWritable(int handle, int timeoutMs) {
  int ready = WaitFor(handle, POLLOUT, timeoutMs);
  if (ready < 0) return Fail(errno);
  return {ready, 0};
}

// Exactly one attempt: EINTR is retried, but an empty buffer is reported as kErrWouldBlock instead
// of waited for.
CallResult SocketRecvNow(int handle, void* buffer, std::size_t max) {
  for (;;) {
    ssize_t n = ::recv(handle, buffer, max, MSG_DONTWAIT);
    if (n >= 0) return {static_cast<long>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {-1, kErrWouldBlock};
    return Fail(errno);
  }
}

CallResult SocketSendNow(int handle, const void* bytes, std::size_t count) {
  for (;;) {
    // A partial send is returned as it is; sending the rest is the caller's job.
    ssize_t n = ::send(handle, bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {static_cast<long>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {-1, kErrWouldBlock};
    return Fail(errno);
  }
}

std::optional<Ipv4Address> LookupHost(const std::string& name) {
  addrinfo hints{};
  // Only IPv4 is asked for, and only the first address found is returned.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  Ipv4Address address{};
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  // Copied in network order, first octet first, as Ipv4Address holds it.
  std::memcpy(address.data(), &in->sin_addr, 4);
  ::freeaddrinfo(found);
  return address;
}

std::optional<std::uint16_t> LookupService(const std::string& service,
                                           const std::string& protocol) {
  // An empty service is refused before the resolver is called.
  if (service.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = protocol == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  // With no host name, AI_PASSIVE makes the resolver return the wildcard address, so only the port
  // of the first result matters.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(nullptr, service.c_str(), &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  std::uint16_t port = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_port;
  ::freeaddrinfo(found);
  return port;
}

std::optional<std::string> LookupAddress(const Ipv4Address& address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  std::memcpy(&in.sin_addr, address.data(), 4);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes the lookup fail when there is no name, so the caller never gets the numeric
  // address back as text.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  return std::string(host);
}

std::optional<std::string> LookupAddress(const NetAddress& address) {
  // Any family other than kAfInet6 is looked up as IPv4 from its first four bytes.
  if (address.family != kAfInet6) return LookupAddress(address.Ipv4());
  SockAddress socket;
  socket.host = address;
  socklen_t length = 0;
  sockaddr_storage posix = ToPosix(socket, length);
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&posix), length, host, sizeof host, nullptr,
                    0, NI_NAMEREQD) != 0) {
    return std::nullopt;
  }
  return std::string(host);
}

std::vector<NetAddress> LookupHostAll(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<NetAddress> v4, v6;
  // A failed lookup gives an empty list, the same as "not found".
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    SockAddress address;
    if (entry->ai_addr == nullptr || !FromPosix(entry->ai_addr, address)) continue;
    auto& list = address.host.family == kAfInet6 ? v6 : v4;
    // Duplicates are dropped; equality compares family, bytes and scope, so the same address with
    // another zone is kept.
    if (std::find(list.begin(), list.end(), address.host) == list.end()) {
      list.push_back(address.host);
    }
  }
  ::freeaddrinfo(found);
  // IPv4 first, each group in the resolver's order.
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

namespace {

// Runs lookup in a helper thread and waits for it at most timeoutMs; nothing
// when the time runs out. The thread shares only what it owns with the
// caller, so it may finish after the caller has given up on it.
template <typename T>
std::optional<T> WithinTime(std::function<T()> lookup, int timeoutMs) {
  // Without a limit there is no reason for a helper thread.
  if (timeoutMs < 0) return lookup();
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> result;
  };
  // The thread holds its own copy of the shared_ptr and of lookup, so Shared outlives a caller
  // that has stopped waiting.
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, lookup] {
      T value = lookup();
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(value);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return lookup();  // no thread to be had: the lookup is made unbounded
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return shared->result.has_value(); })) {
    return std::nullopt;
  }
  return std::move(shared->result);
}

}  // namespace

std::vector<NetAddress> LookupHostAll(const std::string& name, int timeoutMs, bool& timedOut) {
  auto found =
      WithinTime<std::vector<NetAddress>>([name] { return LookupHostAll(name); }, timeoutMs);
  // found is empty only when the time ran out; a lookup that finished and found nothing gives an
  // empty vector with timedOut false.
  timedOut = !found;
  return found ? std::move(*found) : std::vector<NetAddress>();
}

std::optional<std::string> LookupAddress(const NetAddress& address, int timeoutMs) {
  auto name = WithinTime<std::optional<std::string>>([address] { return LookupAddress(address); },
                                                     timeoutMs);
  // Both an expired time (outer empty) and a name not found (inner empty) end as nullopt.
  return name ? std::move(*name) : std::nullopt;
}

std::string AddressText(const NetAddress& address) {
  // Room for the longest IPv6 text plus a zone suffix; initialized empty so a failure cannot leave
  // garbage.
  char text[INET6_ADDRSTRLEN + 16] = {};
  int family = address.family == kAfInet6 ? AF_INET6 : AF_INET;
  if (::inet_ntop(family, address.bytes.data(), text, sizeof text) == nullptr) return std::string();
  std::string out(text);
  // The zone is added only for IPv6 with a nonzero scope: "%" and the interface name, or the plain
  // number (e.g. "%3") when the index has no name.
  if (address.family == kAfInet6 && address.scope != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    out +=
        ::if_indextoname(address.scope, name) ? std::string(name) : std::to_string(address.scope);
  }
  return out;
}

std::uint16_t ByteSwap16(std::uint16_t value) {
  // Exchanges the two bytes: 0x1234 becomes 0x3412, whatever the host's byte order.
  return static_cast<std::uint16_t>((value >> 8) | (value << 8));
}

}  // namespace kit::platform
