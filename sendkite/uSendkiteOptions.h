// The sender's command line: its settings, parsing and usage text.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct tSendkiteSettings {
  std::string SmtpServer;
  std::string SourceDir;
  std::string DestDir;  // with a trailing backslash; empty in delete mode
  bool DeleteMode = false;
  std::string ReadLogFile;
  std::string WriteLogFile;
  // -P: greet with EHLO and pipeline the commands when the server supports it.
  bool Pipelining = false;
};

// Parses the arguments after the program name; nothing when the command line
// is not accepted (the usage text is due).
std::optional<tSendkiteSettings> ParseCommandLine(const std::vector<std::string>& args);

void ShowUsage();
void ShowBanner();
