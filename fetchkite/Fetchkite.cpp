// Fetchkite: moves the messages waiting on a POP3 server into numbered message
// files of a directory.
#include <cstring>
#include <string>
#include <vector>

#include "common/uKitConsole.h"
#include "common/uKitSasl.h"
#include "fetchkite/uDownload.h"
#include "fetchkite/uFetchkiteOptions.h"

int main(int argc, char** argv) {
  int exitCode = kExitOk;
  try {
    ShowBanner();
    auto settings = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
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
    if (!settings->Connection.KeyFile.empty()) {
      settings->Password = ReadSecretFile(settings->Connection.KeyFile);
    }
    if (!RunDownload(*settings)) exitCode = kExitFailed;
  } catch (const std::exception& failure) {
    ReportException(failure);
    exitCode = kExitFailed;
  }
  FlushConsole();  // everything is out before the process ends
  return exitCode;
}
