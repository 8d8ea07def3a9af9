// What the programs print that many black-box tests expect word for word: the
// banners, the report that ends a failed run, and fetchkite's console from
// the connection to the login.
#pragma once

#include <cstdint>
#include <string>

#include "support/ScriptServer.h"

namespace kittest {

inline const std::string kSendkiteBanner =
    "\nSendkite v1.01.000 - by the Kite developers\n\nSend emails to a smtp server.\n"
    "Built with GNU C++ and CMake.\n\n";

inline const std::string kFetchkiteBanner =
    "Fetchkite v1.01.000 - by the Kite developers\n\nDownload emails from a Pop3 server to "
    "files.\nBuilt with GNU C++ and CMake.\n\n";

// The report of the exception that ended a run.
inline std::string Report(const std::string& className, const std::string& message) {
  return "\nan exception " + className + " has occured. Message:\n" + message + "\n";
}

// fetchkite's console from connecting to a scripted server on 127.0.0.1 to
// the reply to PASS, as user kite: the port shows as a signed 16-bit number
// in parentheses.
inline std::string FetchkiteLogin(const ScriptServer& server) {
  const std::string port = std::to_string(server.Port());
  const std::string shown = std::to_string(static_cast<std::int16_t>(server.Port()));
  return "trying to connect to host 127.0.0.1:" + port + " (127.0.0.1:" + shown + ")\n" +
         "connected to host 127.0.0.1:" + port + " (127.0.0.1:" + shown + ")\n" +
         "Trying to set Socket to nonblocking mode...\n"
         "< +OK POP3 ready\n"
         "> USER kite\n"
         "< +OK\n"
         "> PASS ****************\n"
         "< +OK\n";
}

}  // namespace kittest
