// sendkite-enqueue: a sendmail for mail programs. Queues the message on its
// standard input into sendkite's outbox, and may start a sendkite run.
#include <cstdio>
#include <string>
#include <vector>

#include "common/uKitConsole.h"
#include "enqueue/uEnqueueOptions.h"
#include "enqueue/uQueueFile.h"
#include "platform/uKitFiles.h"
#include "platform/uKitProcess.h"
#include "platform/uKitSystem.h"
#include "smtp/uKitMailHeaders.h"

#ifndef KITE_BANNER_VERSION
#error "KITE_BANNER_VERSION must come from the build"
#endif

namespace {

// Mail programs show what a sendmail writes to standard error.
void Complain(const std::string& text) {
  std::fprintf(stderr, "sendkite-enqueue: %s\n", VisibleText(text).c_str());
}

// Starts the send command, detached, its output appended to the log after a
// line that says what started it. The message is queued whatever happens.
void StartSendRun(const tEnqueueSettings& settings, const std::string& name) {
  std::string log = settings.SendLog.empty() ? std::string("/dev/null") : settings.SendLog;
  if (log != "/dev/null") {
    const std::size_t slash = log.rfind('/');
    if (slash != std::string::npos && slash > 0)
      kit::platform::MakeDirectories(log.substr(0, slash));
    kit::platform::File file;
    bool othersMayRead = false;
    bool foreignOwner = false;
    if (kit::platform::File::OpenLog(log, file, othersMayRead, foreignOwner).Ok()) {
      const std::string line = "sendkite-enqueue: " + NewDateHeader().substr(6) + ": queued " +
                               name + ", starting: " + settings.SendCommand + "\n";
      file.Write(line.data(), line.size());
    }
  }
  // The command finds the outbox in KITE_OUTBOX, however it was given here.
  kit::platform::SetEnvironmentValue("KITE_OUTBOX", settings.Outbox);
  const std::string failure = kit::platform::StartDetached(settings.SendCommand, log);
  if (!failure.empty()) {
    Complain("queued as " + name + ", but the send command could not be started: " + failure);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const tEnqueueCommand command = ParseEnqueueCommandLine(
      std::vector<std::string>(argv + 1, argv + argc),
      [](const char* name) { return kit::platform::EnvironmentValue(name); });
  switch (command.Action) {
    case tEnqueueCommand::tAction::kHelp:
      for (const std::string& line : EnqueueUsage()) std::printf("%s\n", line.c_str());
      return 0;
    case tEnqueueCommand::tAction::kVersion:
      std::printf("sendkite-enqueue %s\n", KITE_BANNER_VERSION);
      return 0;
    case tEnqueueCommand::tAction::kRefuse:
      Complain(command.Problem + " (see --help); nothing was queued");
      return kExUsage;
    case tEnqueueCommand::tAction::kQueue:
      break;
  }
  std::string name;
  try {
    kit::platform::File input;
    const kit::platform::FileStatus status = kit::platform::File::OpenStandardInput(input);
    if (!status.Ok()) throw eEnqueue(kExIoErr, "cannot read the message: " + status.text);
    name = QueueMessage(input, command.Settings);
  } catch (const eEnqueue& failure) {
    Complain(failure.Message());
    return failure.ExitCode();
  } catch (const std::exception& failure) {
    Complain(failure.what());
    return kExSoftware;
  }
  if (!command.Settings.SendCommand.empty()) StartSendRun(command.Settings, name);
  return 0;
}
