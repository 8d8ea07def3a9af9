// tSockClient: a connection to one host and one TCP service through one owned
// tSocket, opened and closed in a fixed order (resolve, connect, I/O mode,
// greeting, Login; Logout, disconnect), reporting status texts through OnStatus.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/uKitSockDef.h"
#include "common/uKitSocket.h"

// Raised for an empty host name; the base of the protocol clients' exceptions.
KIT_DECLARE_EXCEPTION(eSockClient, eSocketErr);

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

  tSocket& Socket() { return *socket_; }
  const std::string& HostName() const { return hostName_; }
  const std::string& ServiceName() const { return serviceName_; }

  // Opens the traffic logs on the socket (before Open, so that the greeting is
  // logged); empty names mean no log.
  void SetTrafficLogs(const std::string& readLog, const std::string& writeLog);

  tStatusHook OnStatus;

 protected:
  void SetServiceName(const std::string& service);
  // The server as given by the user: "host", or "host:service" / "host:port" to
  // reach another port than the client's default service.
  void SetServer(const std::string& server);
  // Reads the server's greeting after the connection is made; by default every
  // line that is ready, each reported as "< " + line.
  virtual void ReadGreeting();

 private:
  std::string serviceName_;
  std::string hostName_;
  std::unique_ptr<tSocket> socket_;
};
