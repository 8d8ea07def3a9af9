// tPop3Client: the client side of a small POP3 dialogue (RFC 1939): USER and
// PASS to log in, STAT to count the waiting messages, RETR and DELE for each
// message, QUIT to end. Every command and reply is reported through DoStatus,
// "> " before a command and "< " before a reply, with the password masked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uKitSecret.h"
#include "common/uKitSockClient.h"

// A reply that does not begin with "+OK" (the message is the reply from its
// sixth character on), a missing user name or password, a query without a
// connection.
KIT_DECLARE_EXCEPTION(ePop3, eSockClient);
// A UIDL listing that cannot be used.
KIT_DECLARE_EXCEPTION(eUidl, ePop3);

// The sink that a retrieval fills, one line of the message at a time.
class tPop3Message {
 public:
  virtual ~tPop3Message() = default;
  // One line of the message, without its line end and with dot-stuffing undone.
  virtual void WriteLine(const std::string& line) = 0;
  // A piece of a line, as a retrieval hands the text out: a line is the pieces
  // up to one with `ends`, and a line of any length may come in many pieces.
  // By default the pieces are joined and the line goes to WriteLine; a sink
  // that takes the text as it comes overrides this and keeps no line whole.
  virtual void WritePiece(std::string_view piece, bool ends);

 private:
  std::string line_;  // the pieces so far of a line for WriteLine
};

class tPop3Client : public tSockClient {
 public:
  // The status text of the PASS command: the password never shows, nor its length.
  static constexpr const char* kMaskedPass = "PASS ****************";

  tPop3Client();
  // host is "host", "host:port" or "host:service"; the user name and the
  // password are kept whole.
  tPop3Client(const std::string& host, const std::string& user, std::string_view password);

  // Logs in; the password is wiped afterwards, whatever the outcome (a client
  // logs in once).
  void Login() override;
  // "QUIT"; a reply other than "+OK" raises ePop3 after the connection is
  // closed: the server then keeps every message, also those marked for deletion.
  void Logout() override;
  virtual std::int32_t GetMessageCount();
  // The message count and total size from "STAT"; true when the count is not 0.
  // A word that is no number counts as 0; a number that is negative or too
  // large for its variable raises ePop3, since the server's count is then
  // not to be trusted.
  virtual bool Stat(std::int32_t& count, std::int64_t& size);
  // Sends "RETR n" and hands every line up to the terminating "." to message.
  // When message fails, the rest is read and dropped, and then its failure is
  // raised again, so that the connection is back at a command boundary. A
  // reply that is neither "+OK" nor "-ERR" drops the connection: the message
  // may follow it.
  virtual void RetrieveMessage(std::int32_t number, tPop3Message& message);
  // Marks the message for deletion; the server removes it at QUIT.
  virtual void DeleteMessage(std::int32_t number);

  // "UIDL" (RFC 1939) for a mailbox of count messages: the unique id of each
  // message, by number (element 0 is message 1's). Nothing when the server
  // refuses the command; then nothing of the exchange is echoed either. After
  // "+OK" the echo shows the command, the first reply line and the closing
  // "." (the ids themselves only go to the read log). The listing is bounded
  // by count, not by the fixed reply bounds. A listing that cannot be used
  // (a number out of range or given twice, an id that is empty, longer than
  // 70 characters or not printable, a message left out) raises eUidl once it
  // has been read to its end: the connection is still in step. A reply that
  // is neither "+OK" nor "-ERR" drops the connection and raises ePop3.
  std::optional<std::vector<std::string>> UniqueIds(std::int32_t count);

  // Logs in with "AUTH " + mechanism (e.g. XOAUTH2, the password then being
  // the bearer token) instead of USER and PASS: the command alone, and each
  // response after the server's "+" challenge. Only over TLS.
  void SetAuthMechanism(const std::string& mechanism) { mechanism_ = mechanism; }

  // "CAPA": keeps the capabilities the server lists (none when it refuses the
  // command), each line reported as "< " + line.
  void Capa();
  const std::vector<std::string>& Capabilities() const { return capabilities_; }
  // Whether the server listed keyword ("PIPELINING", "STLS", "SASL"), letter
  // case not significant; the parameters after it, if any, in params.
  bool HasCapability(std::string_view keyword, std::string* params = nullptr) const;

  // Pipelining (RFC 2449): commands are queued and leave with SendQueued;
  // their replies are read later, in the order the commands were sent. Each
  // reports "> " + command and queues it; without a connection each raises at
  // once, before reporting anything.
  void QueueRetrieve(std::int32_t number);
  void QueueDelete(std::int32_t number);
  using tSockClient::SendQueued;
  // The reply to a queued RETR, then the message's lines into message, as
  // RetrieveMessage does after sending the command.
  void AwaitRetrieve(tPop3Message& message);
  // The reply to a queued DELE: reports it, raises ePop3 unless it is "+OK".
  void AwaitDelete();

 protected:
  // Sends command, reads its reply line (both reported) and raises ePop3
  // unless the reply begins with "+OK"; returns the reply.
  std::string Exchange(std::string_view command, int pollMs);
  // ePop3 with the reply from its sixth character on.
  [[noreturn]] void RaiseRefusal(const std::string& reply) const override;
  // The text of a "+" reply.
  std::optional<std::string> SaslChallenge(const std::string& reply) const override;
  // The greeting, as the line client reads it; a missing one says that the
  // port may expect TLS.
  void ReadGreeting() override;

 private:
  // The reply to RETR and, after "+OK", the message into message. A reply
  // that is neither "+OK" nor "-ERR" drops the connection.
  void ReceiveMessage(tPop3Message& message);
  // The lines of a message after its "+OK" line, up to the terminating ".",
  // into message, a line of any length in pieces; a failure of message is
  // raised after the last line.
  void ReceiveMessageLines(tPop3Message& message);
  // The next line of message text, or the next piece of a long one, waiting
  // (bounded) until it is there; a socket failure drops the connection.
  tSocket::tLinePart ReadLinePart(std::string& part);
  // The next line of a reply, not echoed; a socket failure drops the connection.
  std::string ReadQuietLine();
  void Authenticate();

  std::string user_;
  tSecret password_;
  std::vector<std::string> capabilities_;
  std::string mechanism_;
};
