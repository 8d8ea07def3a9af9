// tSockClient: a connection to one host and one TCP service through one owned
// tSocket, opened and closed in a fixed order (resolve, connect, I/O mode,
// greeting, Login; Logout, disconnect), reporting status texts through
// OnStatus. It holds the command engine both protocols speak through: a
// command sent and echoed, its whole reply read within the reply bounds and
// echoed line by line, the connection dropped on any socket failure, and the
// SASL dialogue of an AUTH command.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uKitSockDef.h"
#include "common/uKitSocket.h"

// Raised for an empty host name; the base of the protocol clients' exceptions.
KIT_DECLARE_EXCEPTION(eSockClient, eSocketErr);

class tSaslMechanism;

// How a connection is protected: not at all, with TLS started by the protocol's
// own command after the greeting (STARTTLS, STLS), or with TLS from the start.
enum class tSecurity { kNone, kStartTls, kTls };

class tSockClient {
 public:
  using tStatusHook = std::function<void(const std::string&)>;

  tSockClient();
  virtual ~tSockClient();
  tSockClient(const tSockClient&) = delete;
  tSockClient& operator=(const tSockClient&) = delete;

  virtual void Connect();
  virtual void Disconnect();
  virtual void Login() = 0;
  virtual void Logout() = 0;
  virtual bool GetActive();
  virtual void SetActive(bool value);
  // Hands the text, cut to 255 characters, to OnStatus when it is assigned.
  virtual void DoStatus(const std::string& text);
  virtual void Open();
  virtual void Close();

  // Opens the connection for a run: Open, with one rule on top. A protected
  // connection (SetSecurity) that could not be set up (TLS, the certificate,
  // the login) ends the run: its failure is raised, after the connection is
  // closed. A plain one whose login failed is left closed, as Open leaves it,
  // and the next command reports that.
  void OpenSession();
  // Closes the connection at once, without the protocol's farewell, whatever
  // the close itself reports: a dialogue that lost a command or a reply is out
  // of step for good, and nothing of it may be taken for a later one.
  void DropConnection();

  // Sets how the connection is protected (before Open). With kTls the default
  // service becomes the protocol's TLS service ("smtps", "pop3s") unless the
  // server was given with a port or service.
  void SetSecurity(tSecurity security, const tTlsSettings& tls);
  tSecurity Security() const { return security_; }

  tSocket& Socket() { return *socket_; }
  const std::string& HostName() const { return hostName_; }
  const std::string& ServiceName() const { return serviceName_; }

  // Opens the traffic logs on the socket (before Open, so that the greeting is
  // logged); empty names mean no log.
  void SetTrafficLogs(const std::string& readLog, const std::string& writeLog);

  tStatusHook OnStatus;
  // The dialogue as the user follows it: "> " + each command (a secret
  // masked), "< " + each line of each reply, and the protection of the
  // connection once it is on. When it is not assigned, the dialogue goes to
  // DoStatus like every other status text.
  tStatusHook OnEcho;

 protected:
  // Replies are awaited by polling at this interval (a plain socket wakes at
  // once on data).
  static constexpr int kReplyPollMs = 10;

  // The command engine. Each step raises eSocketErr "Socket is not connected"
  // at once on a client without a connection, and a socket failure drops the
  // connection.
  // Sends command (and whatever is queued before it); echoes "> " + command.
  void SendCommand(std::string_view command);
  // The same for a command that carries a secret: shown stands for it in the
  // echo and in the write log, and the copy made for sending is wiped.
  void SendCommand(std::string_view command, std::string_view shown);
  // Queues command to leave with the next SendQueued or SendCommand
  // (pipelining); echoes "> " + command now when echo is set.
  void QueueCommand(std::string_view command, bool echo);
  void SendQueued();
  // Reads one whole reply, up to the line EndsReply accepts, within the reply
  // bounds, waiting for it (polling every pollMs). Each line is echoed as
  // "< " + line when it comes (or, asStatus, handed to DoStatus: a greeting).
  // Returns the last line; lines, when given, gets every line.
  std::string ReadReply(int pollMs, std::vector<std::string>* lines = nullptr,
                        bool asStatus = false);
  // Raises the protocol's refusal (RaiseRefusal) unless reply begins with expected.
  void Expect(const std::string& reply, std::string_view expected) const;
  // Hands a line of the dialogue to OnEcho, or to DoStatus without one.
  void Echo(const std::string& text);
  // An AUTH exchange: "AUTH " + the mechanism's name, then the mechanism's
  // response to each challenge (a reply in which SaslChallenge finds one),
  // until a reply that is none, which must begin with success. The first
  // response goes with the command when initialWithCommand, else in answer to
  // the first challenge. A response that carries the secret is shown and
  // logged masked. Raises eAuth for a challenge that is no base64 and when
  // the server did not prove that it knows the password.
  void SaslExchange(tSaslMechanism& mechanism, std::string_view success, bool initialWithCommand);

  // What the protocol adds to the engine: whether line ends its reply (a reply
  // is one line unless the protocol says otherwise), the failure that a
  // refusing reply raises (eSockClient with the reply unless the protocol says
  // otherwise), and the text of the SASL challenge a reply holds (none by
  // default).
  virtual bool EndsReply(const std::string& line) const;
  [[noreturn]] virtual void RaiseRefusal(const std::string& reply) const;
  virtual std::optional<std::string> SaslChallenge(const std::string& reply) const;

  void SetServiceName(const std::string& service);
  // The default service when TLS is on from the start.
  void SetTlsServiceName(const std::string& service) { tlsServiceName_ = service; }
  // The server as given by the user: "host", or "host:service" / "host:port" to
  // reach another port than the client's default service. An IPv6 address is
  // written in brackets: "[::1]", "[::1]:587"; one without brackets is taken
  // whole, as a host without a port.
  void SetServer(const std::string& server);
  // Starts TLS on the connection with the host name to verify, echoing the
  // outcome ("TLS: ..."). Raises eTls.
  void StartTls();
  // Waits for the first byte of the greeting. When none comes in time and TLS
  // is not on, the timeout's message says that the port may expect TLS.
  void AwaitGreeting(int pollMs);
  // Reads the server's greeting after the connection is made; by default every
  // line that is ready, each reported as "< " + line.
  virtual void ReadGreeting();

 private:
  std::string serviceName_;
  std::string hostName_;
  std::unique_ptr<tSocket> socket_;
  std::string tlsServiceName_;
  bool serviceGiven_ = false;
  tSecurity security_ = tSecurity::kNone;
  tTlsSettings tls_;

  // Raises eSocketErr "<label>: Socket is not connected" without a connection.
  void NeedConnection(const char* label);
  // Login, and when it fails, the connection closed again; the failure is
  // raised only with raise.
  void LoginOrClose(bool raise);
};

// A client's session for one run: opened (OpenSession) when it is made, and
// closed when the run leaves its scope. Close ends it with the protocol's
// farewell, whose failure is the run's to report; a run that ends by a
// failure instead has the session closed best-effort, so that the failure
// reported is the one that ended the run.
class tSession {
 public:
  explicit tSession(tSockClient& client) : client_(client) { client_.OpenSession(); }
  ~tSession();
  tSession(const tSession&) = delete;
  tSession& operator=(const tSession&) = delete;
  void Close();

 private:
  tSockClient& client_;
  bool closed_ = false;
};
