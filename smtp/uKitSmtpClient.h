// tSmtpClient: the sender's SMTP client. Every exchange is one command and its
// reply, echoed ("> " + command, "< " + each reply line; the sender shows the
// echo on the console) and checked by its three-digit code; SendMessage
// submits one message read from a tSmtpMessage.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uKitSecret.h"
#include "common/uKitSockClient.h"
#include "smtp/uKitMailHeaders.h"

// A reply with another code than the expected one; the message is the reply
// from its fifth character on.
KIT_DECLARE_EXCEPTION(eSmtp, eSockClient);
// A message that cannot be submitted (no sender, no recipient, illegal address).
KIT_DECLARE_EXCEPTION(eSendMessage, eSmtp);

// A message source: its lines, whole and without line ends, from the first on.
class tSmtpMessage {
 public:
  virtual ~tSmtpMessage() = default;
  // The next ReadLine returns the first line again.
  virtual void Reset() = 0;
  // True when no line is left.
  virtual bool Eof() = 0;
  // The next line; raises when none is left.
  virtual std::string ReadLine() = 0;
  // As ReadLine, into line (whose buffer a source can reuse from line to line).
  virtual void ReadLineInto(std::string& line) { line = ReadLine(); }
  // Whether a line holds a byte above 127. Asked before the first line is
  // read; leaves the source at its first line.
  virtual bool HasEightBitBytes();
};

// The lines of a message in the layout a submission reads: the sender header
// first, the recipient headers right after it (the first a "To: ", then "To: ",
// "Cc: " and "Bcc: " headers in any order), the rest of the header part up to
// the empty line, then the body (from that empty line on). A header's
// continuation lines belong to it. The envelope and the text of a message are
// both read through it.
//
// The envelope form: when the line after the sender header is an
// "X-Kite-Envelope-To: " header, that header and the ones like it right after
// it name the recipients and are never transmitted; the message's own header
// part starts after them, and its To:, Cc: and Bcc: headers name nobody (a
// queued message whose envelope is not its header's recipients).
class tMessageLines {
 public:
  enum class tPart { kNone, kSender, kRecipients, kHeader, kBody, kEnvelope };

  explicit tMessageLines(tSmtpMessage& message) : message_(message) {}
  // The next line into line; false at the end of the message. Before the
  // first line and inside the sender and the recipient headers the message
  // may not end: the source raises there.
  bool Next(std::string& line);
  // What the last line belongs to: kSender only for a first line that is a
  // sender header, kHeader for a first line of another kind; kEnvelope for
  // the envelope headers of the envelope form.
  tPart Part() const { return part_; }
  // Whether the last line continues the header before it.
  bool Continues() const { return continues_; }
  // Whether the last line belongs to a blind copy header, wherever in the
  // header part it stands.
  bool Blind() const { return blind_; }

 private:
  tSmtpMessage& message_;
  tPart part_ = tPart::kNone;
  bool continues_ = false;
  bool blind_ = false;
};

// The HELO argument: the local host's official name, or the address literal
// "[a.b.c.d]" when the local address has no reverse entry.
std::string HeloName(const std::optional<std::string>& officialName,
                     const kit::platform::Ipv4Address& local);

class tSmtpClient : public tSockClient {
 public:
  tSmtpClient();
  // host is "name", or "name:port" / "name:service" for another port than smtp.
  explicit tSmtpClient(const std::string& host);

  // "HELO " + the local host name, expecting 250; "EHLO" instead once
  // SetExtendedHello(true) was called. The AUTH secret is wiped afterwards,
  // whatever the outcome.
  void Login() override;
  // "QUIT", expecting 221.
  void Logout() override;

  // Sends command, reads the whole reply (both echoed) and raises eSmtp
  // unless the last line begins with expected. A socket failure drops the
  // connection, since the dialogue can no longer be trusted to be in step; a
  // client without a connection raises at once, sending nothing.
  virtual void Command(const std::string& command, const std::string& expected);
  // The address of value in angle brackets: its first "<...>", or a bare
  // address ("bob@example.org") put in brackets (see AddressIn); value becomes
  // the text after it. Raises eSendMessage "illegal address: " + value.
  virtual std::string ExtractAddress(std::string& value);
  // Submits one message: MAIL FROM from its sender header, RCPT TO for each
  // element of its recipient headers, DATA, its text, ".". The header part is
  // read first, whole: a message without a From:, Date: or Message-ID: header
  // gets one (the sender header, then the others made now, ahead of its own
  // header lines), and with 8BITMIME announced an 8-bit message is marked
  // BODY=8BITMIME. A failure after MAIL FROM is cancelled with RSET; a failure
  // while the text is being sent drops the connection instead, so that the
  // server discards the partial message. When pipelining, MAIL FROM and every
  // RCPT TO leave in one write, and DATA only after every recipient was
  // accepted; the console shows each command with its reply, in order.
  virtual void SendMessage(tSmtpMessage& message);

  // Pipelines the envelope commands of each message (RFC 2920) when the
  // server announces PIPELINING; asks for EHLO as the greeting.
  void SetPipelining(bool pipelining);
  // Whether commands are pipelined: asked for and announced by the server.
  bool Pipelining() const;

  // Logs in with SMTP AUTH once the connection is protected: the user, the
  // password (or the bearer token for XOAUTH2), and the mechanism to use; an
  // empty mechanism takes the best one the server offers.
  void SetAuth(const std::string& user, std::string_view secret, const std::string& mechanism);

  // Greets with "EHLO" in place of "HELO" from the next Login on.
  void SetExtendedHello(bool extended) { extendedHello_ = extended; }
  // "EHLO " + the local name, expecting 250; when the server refuses it, "HELO"
  // as the plain greeting. Keeps the extensions the server announced.
  void Ehlo();
  // The extension lines of the last EHLO reply (the lines after the first,
  // without their code), as the server wrote them.
  const std::vector<std::string>& Extensions() const { return extensions_; }
  // Whether the last EHLO reply announced keyword ("PIPELINING", "STARTTLS",
  // "AUTH"), letter case not significant; the parameters after it, if any, in params.
  bool HasExtension(std::string_view keyword, std::string* params = nullptr) const;

 protected:
  // As Command, and returns every line of the reply.
  std::vector<std::string> CommandReply(const std::string& command, const std::string& expected);
  // The greeting is read to its last line, each line reported through DoStatus.
  // A greeting that is not 2xx ends the session: QUIT, then eSmtp with the
  // server's text.
  void ReadGreeting() override;
  // A reply goes on while its lines have "-" after the code.
  bool EndsReply(const std::string& line) const override;
  // eSmtp with the reply from its fifth character on.
  [[noreturn]] void RaiseRefusal(const std::string& reply) const override;
  // The text of a 334 reply.
  std::optional<std::string> SaslChallenge(const std::string& reply) const override;
  // The Date: and Message-ID: lines for a message that has none.
  virtual std::string DateHeader() { return NewDateHeader(); }
  virtual std::string MessageIdHeader() { return NewMessageIdHeader(); }

 private:
  // The commands of one message's envelope (MAIL FROM, then each RCPT TO) and
  // what its header part lacks.
  struct tEnvelope {
    std::vector<std::string> commands;
    // How many of the commands are on their way to the server.
    std::size_t sent = 0;
    // Headers the transmitted header part holds.
    bool hasFrom = false;
    bool hasDate = false;
    bool hasMessageId = false;
  };

  // The reply to command, which went out before (pipelined): echoes the
  // command, reads the reply and raises eSmtp unless its code is expected.
  void ReplyTo(const std::string& command, const std::string& expected);
  // Sends the message text: the headers it lacks, then everything from the
  // first recipient header on (dot-stuffed, without blind copy headers); the
  // last lines may stay queued.
  void SendText(tSmtpMessage& message, const tEnvelope& envelope);
  // Reads the sender and the recipients from the message's header part into
  // envelope, and which headers the rest of it holds. A failure (no sender or
  // recipient header, an illegal address, a source that fails or ends inside
  // them) is raised with the commands so far in envelope.
  void ReadEnvelope(tSmtpMessage& message, tEnvelope& envelope);
  // Queues the next group of the envelope's commands that are not yet sent.
  void QueueEnvelope(tEnvelope& envelope);
  // Sends the envelope (in groups when pipelining, else command by command:
  // a window of one) and reads every reply; raises the first refusal,
  // cancelling an open transaction.
  void ExchangeEnvelope(tEnvelope& envelope);
  // "RSET": cancels the transaction, if the connection is still there.
  void Cancel();
  // The name the greeting announces for this end of the connection.
  std::string LocalName();
  // The opening with a security mode or AUTH: EHLO; STARTTLS and EHLO again;
  // AUTH. Fails before any credential is sent when the server does not offer
  // STARTTLS or an acceptable AUTH mechanism, or TLS cannot be had.
  void SecureLogin();
  void Authenticate();

  bool extendedHello_ = false;
  bool pipelining_ = false;
  std::vector<std::string> extensions_;
  std::string authUser_;
  tSecret authSecret_;
  std::string authMechanism_;
};
