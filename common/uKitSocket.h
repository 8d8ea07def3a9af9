// tSocket: one TCP stream socket for one connection, with its line-oriented
// data path and its two traffic logs. Every failed socket call raises eSocketErr
// with the call's label, the error text and the error number.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/uKitSockDef.h"
#include "common/uKitTls.h"
#include "platform/uKitFiles.h"
#include "platform/uKitNet.h"

using kit::platform::Ipv4Address;
using kit::platform::NetAddress;
using kit::platform::SockAddress;
using kit::platform::SockAddrIn;

class tSocket {
 public:
  // How long any wait (connect, reply, send) may take before it fails with
  // "Connection timed out"; negative means no limit.
  static constexpr int kDefaultTimeoutMs = 5 * 60 * 1000;
  // The longest line ReceiveLine collects before it gives up on it: replies
  // are bounded, while message text comes through ReceiveLinePart unbounded.
  static constexpr std::size_t kMaxLineLength = 8 * 1024 * 1024;
  // The most ReceiveLinePart hands out of a line at once.
  static constexpr std::size_t kLinePiece = 64 * 1024;

  // What ReceiveLinePart handed out.
  enum class tLinePart {
    kNone,   // nothing yet (one receive was made): call again
    kPiece,  // a piece of a line that goes on
    kEnd,    // the line, or its last piece; its CR LF is taken and not handed out
  };

  // Bounds of one reply of the server (a greeting, the answer to a command, a
  // capability list), far beyond any real server's: a server cannot make a
  // client collect or print without end. Message text is no reply: it comes
  // through ReceiveLinePart outside any reply scope.
  static constexpr std::size_t kMaxReplyLines = 10000;
  static constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

  // While a reply scope lives, what the data path receives is one reply of
  // the server: all of its waits (WaitForData, ReceiveLine) together may take
  // the timeout, not each of them, and ReceiveLine returns at most
  // kMaxReplyLines lines (a piece of a line returned incomplete counts as
  // one) of at most kMaxReplyBytes bytes in all. Past a bound they raise
  // eSocketErr. A scope opened inside another changes nothing.
  class tReplyScope {
   public:
    explicit tReplyScope(tSocket& socket);
    // A reply whose size follows what the client asked for (a listing of one
    // line per message): bounded by maxLines and maxBytes instead.
    tReplyScope(tSocket& socket, std::size_t maxLines, std::size_t maxBytes);
    ~tReplyScope();
    tReplyScope(const tReplyScope&) = delete;
    tReplyScope& operator=(const tReplyScope&) = delete;

   private:
    tSocket* socket_;  // null for a scope inside another
  };

  tSocket(std::uint16_t family, std::uint16_t type, std::uint16_t protocol);
  // Closes the logs, then the socket; a failing close is not reported here.
  ~tSocket();
  tSocket(const tSocket&) = delete;
  tSocket& operator=(const tSocket&) = delete;

  void SockConnect(const SockAddrIn& address);
  // Connects to an address of either family; a socket of the other family is
  // replaced by a new one first (a closed socket stays closed).
  void SockConnect(const SockAddress& address);
  // Closes the socket and drops whatever it holds of the connection: received
  // bytes not yet read and lines queued for sending are gone with it, so that
  // nothing of a dropped dialogue is taken for a later one. Does nothing but
  // clear the peer address when it is closed already.
  void SockClose();
  bool IsConnected() const;
  void SockSetBlockingIo(bool blocking);
  // The official name of the local end's address, or "hostname not found"
  // (also when the name service does not answer within the timeout).
  std::string LocalHostName();
  // The local end's address, of either family.
  NetAddress LocalNetAddress();

  // Name, service and address conversions that need no socket.
  static bool HostAddress(const std::string& host, Ipv4Address& address);
  // The port in network byte order; 65535 when the service is not listed.
  static std::uint16_t ServicePort(const std::string& service, const std::string& protocol);
  static std::string AddressText(const Ipv4Address& address);
  static std::int16_t PortToHost(std::uint16_t port);
  static std::string HostNameOf(const Ipv4Address& address);
  // Every address of a host, IPv4 first, then IPv6; empty when not found.
  static std::vector<NetAddress> HostAddresses(const std::string& host);
  // As HostAddresses, waiting at most timeoutMs (negative: no limit); raises
  // eSocketErr "Host <host> not found: Connection timed out (10060)" when the
  // name service does not answer in that time.
  static std::vector<NetAddress> HostAddresses(const std::string& host, int timeoutMs);
  // "192.0.2.7", "2001:db8::1".
  static std::string NetAddressText(const NetAddress& address);

  // Sends text and CR LF in one send. With logText, the write log gets logText
  // and CR LF in place of the text (to keep secrets out of it), and the copy
  // of the text made for sending is wiped afterwards.
  void SendLine(std::string_view text);
  void SendLine(std::string_view text, std::string_view logText);
  // Adds text and CR LF to the outgoing bytes without sending them yet, so that
  // many lines leave in few large sends; a large backlog is sent at once.
  void QueueLine(std::string_view text);
  // Sends everything queued, in one send. SendLine sends the queue first too.
  void Flush();
  // The next CR LF terminated line, without its line end: true when complete.
  // An incomplete line is returned with false and kept for the next call. At most
  // one receive per call, none when a complete line is pending. A closed
  // connection or an overlong line raises eSocketErr.
  bool ReceiveLine(std::string& line);
  // As ReceiveLine for lines of any length: a line longer than kLinePiece comes
  // in pieces of at most that size, the last one marked kEnd, so that memory
  // does not grow with the line. A piece never ends between the CR and the LF
  // of a line end. A closed connection raises eSocketErr.
  tLinePart ReceiveLinePart(std::string& part);
  // Whether anything can be read now (pending text or a readable socket); never
  // waits. Over TLS it receives what is there, and raises a failure it meets.
  bool DataReady();
  // Waits until DataReady, waking at least every pollMs; raises eSocketErr
  // "SockRecv: Connection timed out (10060)" when the timeout runs out.
  void WaitForData(int pollMs);
  void SockSend(const char* bytes, std::size_t count);
  void SockRecv(char* buffer, std::size_t max, std::size_t& count);

  // Opens a traffic log for appending (created readable by its owner only);
  // an empty name means no log. Raises Exception when it cannot be opened.
  void OpenReadLog(const std::string& name);
  void OpenWriteLog(const std::string& name);

  void SetTimeout(int milliseconds) { timeoutMs_ = milliseconds; }
  int Timeout() const { return timeoutMs_; }

  // Starts TLS on the connection (the client's handshake, bounded by the
  // timeout) and verifies the server's certificate for host; from then on the
  // data path is encrypted, while the traffic logs keep the text in clear.
  // Raises eTls, and closes the connection, when the handshake fails or the
  // certificate is not accepted; refuses when the server has sent text ahead
  // of the handshake.
  void StartTls(const std::string& host, const tTlsSettings& settings);
  bool IsTls() const { return tls_ != nullptr; }
  // "TLSv1.3, TLS_AES_256_GCM_SHA384"; empty without TLS.
  std::string TlsDescription() const;

 private:
  // The data path's transfers, through TLS when it is on.
  void Transmit(const char* bytes, std::size_t count);
  std::size_t TlsReceive(char* buffer, std::size_t max);
  bool TlsDataReady();

  void Log(kit::platform::File& log, const char* bytes, std::size_t count);
  std::size_t FindLineEnd();
  // Receives once, appending to the unread text; raises when the connection
  // is closed (then nothing is left unread).
  void ReceiveMore();
  void DropPending();
  // Raises "<label>: Socket is not connected" once the socket is closed.
  void NeedHandle(const char* label) const;
  // How long the next wait may take: the timeout, or in a reply what is left
  // of its time (raising when none is left); negative for no limit.
  int WaitLimitMs();
  // Counts a line of bytes (with its CR LF), or a piece of one, returned in a
  // reply; raises past a bound.
  void CountReplyLine(std::size_t bytes, bool complete);
  [[noreturn]] void RaiseReplyTooLong(const std::string& what);

  int handle_ = -1;
  bool blocking_ = true;
  // Received bytes not yet returned as lines: pending_[start_..]. scan_ is where
  // the search for the next CR LF goes on.
  std::string pending_;
  // Lines queued for sending.
  std::string outgoing_;
  std::size_t start_ = 0;
  std::size_t scan_ = 0;
  std::string readLogName_;
  kit::platform::File readLog_;
  std::string writeLogName_;
  kit::platform::File writeLog_;
  SockAddress peer_{};
  std::uint16_t family_ = kit::platform::kAfInet;
  std::uint16_t type_ = kit::platform::kSockStream;
  std::uint16_t protocol_ = kit::platform::kIpProtoTcp;
  int timeoutMs_ = kDefaultTimeoutMs;
  std::unique_ptr<tTlsSession> tls_;
  // Whether a readiness test over TLS met the end of the connection, which the
  // next receive reports.
  bool peerClosed_ = false;
  // The reply being received (see tReplyScope).
  struct tReply {
    bool open = false;
    bool timed = false;  // whether deadline holds
    std::chrono::steady_clock::time_point deadline;
    std::size_t lines = 0;
    std::size_t bytes = 0;
    std::size_t maxLines = kMaxReplyLines;
    std::size_t maxBytes = kMaxReplyBytes;
  } reply_;
};
