// The downloader's command line: its settings, parsing and usage text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/uKitConnectOptions.h"
#include "common/uKitSecret.h"

struct tFetchkiteSettings {
  std::string Pop3Server;
  std::string UserName;
  tSecret Password;     // handed to the client and wiped by the run
  std::string DestDir;  // with a trailing backslash; empty: the current directory
  std::string ReadLogFile;
  std::string WriteLogFile;
  // -P: ask for the server's capabilities and pipeline the commands when it
  // supports that.
  bool Pipelining = false;
  // Index in the parsed arguments of the password, so that the caller can blank
  // it in the process's argument list.
  std::size_t PasswordArgument = 0;
  // -S, -C, -F, -A, -K, -E, -T; Connection.Problem says why they cannot be used.
  // With -K the password argument is "-" and the entry puts the file's
  // content into Password.
  tConnectOptions Connection;
};

// Parses the arguments after the program name; nothing when the command line
// is not accepted (the usage text is due).
std::optional<tFetchkiteSettings> ParseCommandLine(const std::vector<std::string>& args);

void ShowUsage();
void ShowBanner();
