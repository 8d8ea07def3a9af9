#include "fetchkite/uFetchkiteOptions.h"

#include "common/uKitConsole.h"
#include "common/uKitStrings.h"

#ifndef KITE_BANNER_VERSION
#error "KITE_BANNER_VERSION must come from the build"
#endif

std::optional<tFetchkiteSettings> ParseCommandLine(const std::vector<std::string>& args) {
  tFetchkiteSettings settings;
  const int count = static_cast<int>(args.size());
  auto arg = [&](int i) -> const std::string& { return args[static_cast<std::size_t>(i - 1)]; };
  int i = 1;
  // Options come first; the last argument is never one. Unknown letters are skipped.
  while (i < count && LeftStr(arg(i), 1) == "-") {
    char letter = UpperCase(std::string(1, CharAt(arg(i), 2)))[0];
    std::string value = arg(i).size() > 2 ? TrimControl(arg(i).substr(2)) : std::string();
    if (letter == 'R')
      settings.ReadLogFile = value;
    else if (letter == 'W')
      settings.WriteLogFile = value;
    else if (letter == 'P')
      settings.Pipelining = true;
    else
      ParseConnectOption(letter, value, /*withUser=*/false, settings.Connection);
    ++i;
  }
  const int positional = count - i + 1;
  if (positional != 3 && positional != 4) return std::nullopt;
  settings.Pop3Server = arg(i);
  settings.UserName = arg(i + 1);
  settings.Password = arg(i + 2);
  settings.PasswordArgument = static_cast<std::size_t>(i + 1);
  if (positional == 4) {
    // Appended by hand: a long path must keep its separator, not lose it to the
    // 255-character cut of AddBackslash.
    settings.DestDir = arg(i + 3);
    if (settings.DestDir.empty() ||
        (settings.DestDir.back() != '\\' && settings.DestDir.back() != '/')) {
      settings.DestDir += '\\';
    }
  }
  tConnectOptions& connection = settings.Connection;
  CheckNeedsTls(connection);
  if (!connection.KeyFile.empty() && settings.Password != "-" && connection.Problem.empty()) {
    connection.Problem = "with -K the password comes from the file: give - as <password>";
  }
  return settings;
}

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
  WriteLn("  -F<sha256>    = accept only the server certificate with this SHA-256 fingerprint");
  WriteLn("  -A<mechanism> = log in with AUTH <mechanism> (e.g. XOAUTH2) instead of USER/PASS");
  WriteLn("  -K<file>      = read the password (or token) from <file>; give - as <password>");
  WriteLn("  -T<seconds>   = give up any wait after <seconds> (0: never; default 300)");
  WriteLn("  -P            = pipeline commands when the server supports it");
}
