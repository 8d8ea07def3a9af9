/*
 * Turns the sender's arguments into tSendkiteSettings and prints the banner and usage text.
 * ParseCommandLine hands each option to ScanOptions and ParseSharedOption, taking -D itself. It
 * then checks the count of positional arguments, and records the first clash among -U, -K, -E and
 * -A in Connection.Problem instead of refusing the line.
 */
#include "sendkite/uSendkiteOptions.h"

#include "common/uKitCommandLine.h"
#include "common/uKitConsole.h"
#include "common/uKitStrings.h"

std::optional<tSendkiteSettings> ParseCommandLine(const std::vector<std::string>& args) {
  tSendkiteSettings settings;
  const std::size_t first = ScanOptions(args, [&](char letter, const std::string& value) {
    // Only a letter the shared options do not take can turn on delete mode.
    if (!ParseSharedOption(letter, value, /*withUser=*/true, settings) && letter == 'D') {
      settings.DeleteMode = true;
    }
  });
  const std::size_t positional = args.size() - first;
  // With -D exactly two positionals are accepted, without it exactly three. For example, "-D host
  // out" leaves two and is accepted, while "host out" with no -D is refused.
  if (!(positional == 2 && settings.DeleteMode) && !(positional == 3 && !settings.DeleteMode)) {
    return std::nullopt;
  }
  settings.SmtpServer = args[first];
  settings.SourceDir = args[first + 1];
  if (!settings.DeleteMode) settings.DestDir = WithSeparator(args[first + 2]);
  tConnectOptions& connection = settings.Connection;
  // CheckNeedsTls runs before the checks below, so any problem it leaves takes precedence over
  // theirs.
  CheckNeedsTls(connection);
  auto refuse = [&](const char* problem) {
    // Only the first problem is kept, so the -U check, made first, wins over the later ones.
    if (connection.Problem.empty()) connection.Problem = problem;
  };
  const bool secret = HasSecretSource(connection);
  if (!connection.User.empty() && !secret) {
    refuse("-U needs -K<file> or -E<command>, which give the password (or token)");
  }
  if (connection.User.empty() && !connection.KeyFile.empty()) refuse("-K needs -U<user>");
  if (connection.User.empty() && !connection.KeyCommand.empty()) refuse("-E needs -U<user>");
  if (connection.User.empty() && !connection.Mechanism.empty()) refuse("-A needs -U<user>");
  // Settings are returned even when Connection.Problem is set; the caller prints it and ends with
  // the usage exit code.
  return settings;
}

#ifndef KITE_BANNER_VERSION
#error "KITE_BANNER_VERSION must come from the build"
#endif

void ShowBanner() {
  WriteLn();
  // KITE_BANNER_VERSION must expand to a string literal, since it is joined to its neighbours at
  // compile time.
  WriteLn("Sendkite " KITE_BANNER_VERSION " - by the Kite developers");
  WriteLn();
  WriteLn("Send emails to a smtp server.");
  WriteLn("Built with GNU C++ and CMake.");
  WriteLn();
}

void ShowUsage() {
  WriteLn("usage:");
  WriteLn();
  WriteLn("Sendkite [options] <smtp server> <sourcedir> [<destdir>]");
  WriteLn("where");
  WriteLn("<smtp server> = name of the smtp server");
  WriteLn("<sourcedir>   = directory from which to send *.MSG files");
  WriteLn("<destdir>     = directory to which to save sent MSG files (see -D option)");
  WriteLn("options:");
  WriteLn("  -R<readlogfile>  = write all incoming data to <readlogfile>");
  WriteLn("  -W<writelogfile> = write all outgoing data to <writelogfile>");
  WriteLn("  -D          = delete all sent MSG files");
  WriteLn("Either the -D option or the <destdir> paramter must be specified.");
  WriteLn("  -S<mode>      = starttls: STARTTLS after EHLO; tls: TLS from the start (465)");
  WriteLn("  -C<cafile>    = trust the certificates in <cafile> instead of the system's");
  WriteLn("  -F<sha256>    = trust the one server certificate with this SHA-256 fingerprint,");
  WriteLn("                  whatever its issuer and names; with -C it must pass both checks");
  WriteLn("  -U<user>      = log in with SMTP AUTH as <user> (needs -S and -K)");
  WriteLn("  -A<mechanism> = AUTH mechanism: PLAIN, LOGIN, SCRAM-SHA-256 or XOAUTH2 (token)");
  WriteLn("  -K<file>      = read the password (or XOAUTH2 token) from <file>");
  WriteLn("  -E<command>   = take the password (or token) from the first line <command> prints");
  WriteLn("  -T<seconds>   = give up any wait after <seconds> (0: never; default 300)");
  WriteLn("  -P            = pipeline commands when the server supports it");
}
