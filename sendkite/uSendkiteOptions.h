// The sender's command line: its settings, parsing and usage text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/uKitConnectOptions.h"
#include "common/uKitSecret.h"

struct tSendkiteSettings {
  std::string SmtpServer;
  std::string SourceDir;
  std::string DestDir;  // with a trailing backslash; empty in delete mode
  bool DeleteMode = false;
  std::string ReadLogFile;
  std::string WriteLogFile;
  // -S, -C, -F, -U, -A, -K, -E, -T; Connection.Problem says why they cannot be used.
  tConnectOptions Connection;
  // The password or token from Connection.KeyFile or KeyCommand (by the program's
  // entry); handed to the client and wiped by the run.
  tSecret Secret;
  // -P: greet with EHLO and pipeline the commands when the server supports it.
  bool Pipelining = false;
};

// Parses the arguments after the program name; nothing when the command line
// is not accepted (the usage text is due). Options for protected connections
// that cannot be used together leave their reason in Connection.Problem.
std::optional<tSendkiteSettings> ParseCommandLine(const std::vector<std::string>& args);

void ShowUsage();
void ShowBanner();
