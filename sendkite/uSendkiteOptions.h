// The sender's command line: its settings, parsing and usage text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/uKitConnectOptions.h"
#include "common/uKitSecret.h"

// With -P the client greets with EHLO and pipelines the commands when the
// server supports it.
struct tSendkiteSettings : tSharedSettings {
  std::string SmtpServer;
  std::string SourceDir;
  std::string DestDir;  // with a trailing backslash; empty in delete mode
  bool DeleteMode = false;
  // The password or token from Connection.KeyFile or KeyCommand (by the program's
  // entry); handed to the client and wiped by the run.
  tSecret Secret;
};

// Parses the arguments after the program name; nothing when the command line
// is not accepted (the usage text is due). Options for protected connections
// that cannot be used together leave their reason in Connection.Problem.
std::optional<tSendkiteSettings> ParseCommandLine(const std::vector<std::string>& args);

void ShowUsage();
void ShowBanner();
