/*
 * Turns fetchkite's arguments into settings, and prints its banner and usage text.
 * ParseCommandLine lets ScanOptions collect the option letters, takes -M and -L itself, hands the
 * rest to the shared parser, then reads three or four positional arguments. Problems found in
 * otherwise well-formed arguments go into Connection.Problem instead of ending the parse, so the
 * caller can still blank the password argument before reporting them.
 */
#include "fetchkite/uFetchkiteOptions.h"

#include "common/uKitCommandLine.h"
#include "common/uKitConsole.h"
#include "common/uKitStrings.h"

std::optional<tFetchkiteSettings> ParseCommandLine(const std::vector<std::string>& args) {
  tFetchkiteSettings settings;
  std::optional<std::string> maildir;
  // Unknown letters are skipped.
  const std::size_t first = ScanOptions(args, [&](char letter, const std::string& value) {
    if (letter == 'M') {
      maildir = value;
    } else if (!ParseSharedOption(letter, value, /*withUser=*/false, settings) && letter == 'L') {
      settings.Keep = true;
    }
  });
  // first is the index of the first argument that is not an option. Anything but server, user,
  // password and an optional directory yields no settings, and the caller then shows the usage.
  const std::size_t positional = args.size() - first;
  if (positional != 3 && positional != 4) return std::nullopt;
  settings.Pop3Server = args[first];
  settings.UserName = args[first + 1];
  settings.Password = args[first + 2];
  // This index into args is what main uses with argv (offset by one for the program name) to
  // overwrite the password in place.
  settings.PasswordArgument = first + 2;
  if (positional == 4) settings.DestDir = WithSeparator(args[first + 3]);
  tConnectOptions& connection = settings.Connection;
  if (maildir) {
    // -M<maildir>, or -M alone with <destdir> (or the current directory).
    settings.Maildir = true;
    if (!maildir->empty() && positional == 4) {
      // Only the first problem is kept, so one recorded earlier by the shared options stays.
      if (connection.Problem.empty()) {
        connection.Problem = "-M<maildir> names the destination: give no <destdir> with it";
      }
    } else {
      // For example, -M with "pop user pw mail" gives "mail/", and -Mbox with three positional
      // arguments gives "box/". -M alone with three gives an empty DestDir, which is the current
      // directory.
      std::string dir = maildir->empty() && positional == 4 ? args[first + 3] : *maildir;
      if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
      settings.DestDir = dir;
    }
  }
  CheckNeedsTls(connection);
  // When a secret source is set (a key file, else a command), the password argument must be the
  // placeholder -, or a problem is recorded.
  if (HasSecretSource(connection) && settings.Password != "-" && connection.Problem.empty()) {
    connection.Problem = connection.KeyFile.empty()
                             ? "with -E the password comes from the command: give - as <password>"
                             : "with -K the password comes from the file: give - as <password>";
  }
  return settings;
}

#ifndef KITE_BANNER_VERSION
#error "KITE_BANNER_VERSION must come from the build"
#endif

void ShowBanner() {
  WriteLn("Fetchkite " KITE_BANNER_VERSION " - by the Kite developers");
  WriteLn();
  WriteLn("Download emails from a Pop3 server to files.");
  WriteLn("Built with GNU C++ and CMake.");
  WriteLn();
}

void ShowUsage() {
  WriteLn("usage:");
  WriteLn();
  WriteLn("Fetchkite [options] <pop3 server> <username> <password> [<destdir>]");
  WriteLn("where");
  WriteLn("<pop3 server> = name of the pop3 server");
  WriteLn("<username> and <password> = user name and password to retrieve mail for");
  WriteLn("<destdir> = directory to save MSG files in, default: current directory");
  WriteLn("options:");
  WriteLn("  -R<readlogfile>  = write all incoming data to <readlogfile>");
  WriteLn("  -W<writelogfile> = write all outgoing data to <writelogfile>");
  WriteLn("  -S<mode>      = starttls: STLS after the greeting; tls: TLS from the start (995)");
  WriteLn("  -C<cafile>    = trust the certificates in <cafile> instead of the system's");
  WriteLn("  -F<sha256>    = trust the one server certificate with this SHA-256 fingerprint,");
  WriteLn("                  whatever its issuer and names; with -C it must pass both checks");
  WriteLn("  -A<mechanism> = log in with AUTH <mechanism> (e.g. XOAUTH2) instead of USER/PASS");
  WriteLn("  -K<file>      = read the password (or token) from <file>; give - as <password>");
  WriteLn("  -E<command>   = take the password (or token) from the first line <command> prints;");
  WriteLn("                  give - as <password>");
  WriteLn("  -T<seconds>   = give up any wait after <seconds> (0: never; default 300)");
  WriteLn("  -P            = pipeline commands when the server supports it");
  WriteLn("  -L            = leave the messages on the server and fetch only those not");
  WriteLn("                  fetched before into <destdir> (the server must support UIDL)");
  WriteLn("  -M<maildir>   = store into the Maildir <maildir> (its new/ folder), not MSG files;");
  WriteLn("                  -M alone: <destdir> (default: current directory) is the Maildir");
}
