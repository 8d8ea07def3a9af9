// The downloader's command line: its settings, parsing and usage text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/uKitConnectOptions.h"
#include "common/uKitSecret.h"

// With -P the client asks for the server's capabilities and pipelines the
// commands when it supports that. With -K the password argument is "-" and
// the entry puts the file's content into Password. -M<maildir> and <destdir> both
// name the destination: only one of them may be given.
struct tFetchkiteSettings : tSharedSettings {
  std::string Pop3Server;
  std::string UserName;
  tSecret Password;     // handed to the client and wiped by the run
  std::string DestDir;  // with a trailing backslash; empty: the current directory
  // -L: the messages stay on the server; only those not stored before (by
  // their unique ids) are fetched.
  bool Keep = false;
  // With -M<maildir> (or -M alone and <destdir>): DestDir is that Maildir
  // (with a trailing "/"; empty: the current directory), and each message
  // goes into its new/ folder instead of a numbered file.
  bool Maildir = false;
  // Index in the parsed arguments of the password, so that the caller can blank
  // it in the process's argument list.
  std::size_t PasswordArgument = 0;
};

// Parses the arguments after the program name; nothing when the command line
// is not accepted (the usage text is due).
std::optional<tFetchkiteSettings> ParseCommandLine(const std::vector<std::string>& args);

void ShowUsage();
void ShowBanner();
