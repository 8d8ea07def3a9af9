// tSockClient: a connection to one host and one TCP service through one owned
// tSocket, opened and closed in a fixed order (resolve, connect, I/O mode,
// greeting, Login; Logout, disconnect), reporting status texts through OnStatus.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "common/uKitSockDef.h"
#include "common/uKitSocket.h"

// Raised for an empty host name; the base of the protocol clients' exceptions.
KIT_DECLARE_EXCEPTION(eSockClient, eSocketErr);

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

  // Sets how the connection is protected (before Open). With kTls the default
  // service becomes the protocol's TLS service ("smtps", "pop3s") unless the
  // server was given with a port or service.
  void SetSecurity(tSecurity security, const tTlsSettings& tls);
  tSecurity Security() const { return security_; }
  // The failure that made the last Open give up after connecting (Login
  // raised); null when there was none.
  std::exception_ptr LoginFailure() const { return loginFailure_; }

  tSocket& Socket() { return *socket_; }
  const std::string& HostName() const { return hostName_; }
  const std::string& ServiceName() const { return serviceName_; }

  // Opens the traffic logs on the socket (before Open, so that the greeting is
  // logged); empty names mean no log.
  void SetTrafficLogs(const std::string& readLog, const std::string& writeLog);

  tStatusHook OnStatus;

 protected:
  void SetServiceName(const std::string& service);
  // The default service when TLS is on from the start.
  void SetTlsServiceName(const std::string& service) { tlsServiceName_ = service; }
  // The server as given by the user: "host", or "host:service" / "host:port" to
  // reach another port than the client's default service. An IPv6 address is
  // written in brackets: "[::1]", "[::1]:587"; one without brackets is taken
  // whole, as a host without a port.
  void SetServer(const std::string& server);
  // Starts TLS on the connection with the host name to verify, reporting the
  // outcome as a status text (kept in TlsStatus). Raises eTls.
  void StartTls();
  const std::string& TlsStatus() const { return tlsStatus_; }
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
  std::string tlsStatus_;
  std::exception_ptr loginFailure_;
};
