// Fetchkite: moves the messages waiting on a POP3 server into numbered message
// files of a directory.
#include <cstring>
#include <string>
#include <vector>

#include "common/uKitConsole.h"
#include "common/uKitSasl.h"
#include "common/uKitSecret.h"
#include "fetchkite/uDownload.h"
#include "fetchkite/uFetchkiteOptions.h"
#include "platform/uKitProcess.h"

int main(int argc, char** argv) {
  // The password is in memory from the start (it is an argument).
  kit::platform::KeepMemoryPrivate();
  int exitCode = kExitOk;
  try {
    ShowBanner();
    std::vector<std::string> args(argv + 1, argv + argc);
    auto settings = ParseCommandLine(args);
    for (std::string& arg : args) WipeText(arg);  // the settings hold what is needed
    if (!settings) {
      ShowUsage();
      FlushConsole();
      return kExitUsage;
    }
    // The password is kept in the settings; blank it in the argument list so
    // that it does not show in the process list.
    char* password = argv[1 + settings->PasswordArgument];
    std::memset(password, 'x', std::strlen(password));
    if (!settings->Connection.Problem.empty()) {
      WriteLn(settings->Connection.Problem);
      return kExitUsage;
    }
    if (!settings->Connection.KeyFile.empty() || !settings->Connection.KeyCommand.empty()) {
      settings->Password = ReadSecret(settings->Connection);
    }
    if (!RunDownload(*settings)) exitCode = kExitFailed;
  } catch (const std::exception& failure) {
    ReportException(failure);
    exitCode = kExitFailed;
  }
  FlushConsole();  // everything is out before the process ends
  return exitCode;
}
