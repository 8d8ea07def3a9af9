// Sendkite: submits the message files of an outbox directory to an SMTP server.
#include <string>
#include <vector>

#include "common/uKitConsole.h"
#include "common/uKitSasl.h"
#include "platform/uKitProcess.h"
#include "sendkite/uOutbox.h"
#include "sendkite/uSendkiteOptions.h"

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
    if (!settings->Connection.Problem.empty()) {
      WriteLn(settings->Connection.Problem);
      return kExitUsage;
    }
    if (!settings->Connection.KeyFile.empty() || !settings->Connection.KeyCommand.empty()) {
      kit::platform::KeepMemoryPrivate();  // from here on it holds a secret
      settings->Secret = ReadSecret(settings->Connection);
    }
    if (!ProcessOutbox(*settings)) exitCode = kExitFailed;
  } catch (const std::exception& failure) {
    ReportException(failure);
    exitCode = kExitFailed;
  }
  WriteLn();
  FlushConsole();  // everything is out before the process ends
  return exitCode;
}
