// Platform layer: the TCP/IP socket services the connection layer is built on.
// Everything POSIX about sockets lives behind this header. Failures are returned,
// never thrown: each call gives -1 and an error number in the classic socket
// numbering (10000 + the BSD error number, 10100 for an operating system error).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kit::platform {

// Address family, socket type and protocol numbers as the callers pass them.
inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 10;
inline constexpr std::uint16_t kSockStream = 1;
inline constexpr std::uint16_t kIpProtoTcp = 6;

// Socket error numbers that the layers above produce themselves.
inline constexpr int kErrBadFile = 10009;
inline constexpr int kErrWouldBlock = 10035;
inline constexpr int kErrMsgSize = 10040;
inline constexpr int kErrConnReset = 10054;
inline constexpr int kErrNotConnected = 10057;
inline constexpr int kErrTimedOut = 10060;
inline constexpr int kErrOs = 10100;

using Ipv4Address = std::array<std::uint8_t, 4>;

// The 16-byte IPv4 socket address: family, port (network byte order),
// host address (first octet first), eight bytes of zero.
struct SockAddrIn {
  std::uint16_t family = 0;
  std::uint16_t port = 0;  // network byte order
  Ipv4Address addr{};
  std::array<std::uint8_t, 8> zero{};
};
static_assert(sizeof(SockAddrIn) == 16);

// A host address of either family: IPv4 (the first four bytes) or IPv6.
struct NetAddress {
  std::uint16_t family = 0;  // kAfInet, kAfInet6; 0: none
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope = 0;  // IPv6 zone (interface index), 0 for none

  static NetAddress FromIpv4(const Ipv4Address& address);
  Ipv4Address Ipv4() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
  bool IsIpv6() const { return family == kAfInet6; }
  // No address at all, or the all-zero address of its family.
  bool IsZero() const;
  bool operator==(const NetAddress&) const = default;
};

// A socket address of either family: host address and port (network byte order).
struct SockAddress {
  NetAddress host;
  std::uint16_t port = 0;

  static SockAddress FromIpv4(const SockAddrIn& address);
};

// Outcome of a platform call: value -1 means failure, error then holds its number.
struct CallResult {
  long value = 0;
  int error = 0;
  bool Failed() const { return value == -1; }
};

// One-time start of the socket services (ignores SIGPIPE: a send to a closed peer
// must come back as an error, not end the process).
void SocketStartup();

// Maps a POSIX errno value onto the classic socket error numbering.
int SocketErrorNumber(int posixErrno);

CallResult SocketCreate(std::uint16_t family, std::uint16_t type, std::uint16_t protocol);
// Connects, waiting at most timeoutMs (negative: no limit).
CallResult SocketConnect(int handle, const SockAddrIn& address, int timeoutMs);
CallResult SocketConnect(int handle, const SockAddress& address, int timeoutMs);
CallResult SocketClose(int handle);
// The I/O mode request; the data path below waits in either mode.
CallResult SocketSetNonBlocking(int handle, bool nonBlocking);
CallResult SocketLocalAddress(int handle, SockAddress& address);
// Receives at most max bytes, waiting up to timeoutMs for the first byte.
// value is the count received, 0 when the peer has closed.
CallResult SocketRecv(int handle, void* buffer, std::size_t max, int timeoutMs);
// Sends all bytes, waiting up to timeoutMs for the peer to take them.
CallResult SocketSend(int handle, const void* bytes, std::size_t count, int timeoutMs);
// Whether the socket is readable (a closed connection counts), waiting up to
// timeoutMs; value is 1 when readable, 0 when not.
CallResult SocketWaitReadable(int handle, int timeoutMs);
// Whether the socket can take more bytes, waiting up to timeoutMs; value is 1
// when writable, 0 when not.
CallResult SocketWaitWritable(int handle, int timeoutMs);
// One receive that never waits: the count received (0 when the peer has
// closed), or -1 with kErrWouldBlock when nothing has arrived.
CallResult SocketRecvNow(int handle, void* buffer, std::size_t max);
// One send that never waits: the count the socket took (possibly fewer than
// count), or -1 with kErrWouldBlock when it takes nothing now.
CallResult SocketSendNow(int handle, const void* bytes, std::size_t count);

// Name services. Host lookup gives the first IPv4 address; service lookup gives
// the port in network byte order (a decimal number is taken as the port itself);
// reverse lookup gives the official name.
std::optional<Ipv4Address> LookupHost(const std::string& name);
std::optional<std::uint16_t> LookupService(const std::string& service, const std::string& protocol);
std::optional<std::string> LookupAddress(const Ipv4Address& address);
std::optional<std::string> LookupAddress(const NetAddress& address);
// Every address of a host name or address literal, IPv4 addresses first (in
// the resolver's order), then IPv6; none when the name is not found.
std::vector<NetAddress> LookupHostAll(const std::string& name);

// Lookups bounded in time (timeoutMs; negative: no limit). The system's
// resolver takes no time limit from its caller, so a bounded lookup runs in a
// helper thread, which is left behind when the time runs out and ends when
// the resolver gives up: name services, /etc/hosts and the resolver's options
// work as for any other program.
// As LookupHostAll; timedOut tells whether the time ran out (nothing found).
std::vector<NetAddress> LookupHostAll(const std::string& name, int timeoutMs, bool& timedOut);
// As LookupAddress; nothing also when the time ran out.
std::optional<std::string> LookupAddress(const NetAddress& address, int timeoutMs);
// An address as it is written for its family: "192.0.2.7", "2001:db8::1".
std::string AddressText(const NetAddress& address);

std::uint16_t ByteSwap16(std::uint16_t value);

}  // namespace kit::platform
