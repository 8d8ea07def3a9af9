/*
 * Turns the arguments of a sendmail-style command line into a tEnqueueCommand, stopping at the
 * first bad argument with Problem set. Recipients, -t, the sender, the long options and the
 * ignored flags may come in any order. Only a queue request then takes its outbox, send command
 * and send log from the options, or else from the environment callback, which can be replaced for
 * tests. Only after that are a missing outbox or missing recipients refused.
 */
#include "enqueue/uEnqueueOptions.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

using tAction = tEnqueueCommand::tAction;

// Flags mail programs pass that change nothing here: every message is queued
// whole (a line of a lone "." does not end it), errors are reported by the
// exit code and on standard error, and the transfer is sendkite's.
constexpr std::array<std::string_view, 16> kIgnoredFlags = {
    "-i",   "-oi",  "-m",   "-om",  "-v",   "-U",   "-bm",  "-odb",
    "-odi", "-odq", "-oem", "-oee", "-oep", "-oeq", "-oew", "-Am"};

// Options with a value (attached, or the next argument) that change nothing
// here: the full name (-F), the DSN requests (-N, -R, -V), the body type (-B)
// and a log label (-L).
constexpr std::string_view kIgnoredWithValue = "FNRVBL";

// Whole-argument match only: "-oix" is not ignored, and since 'o' is no known letter it is
// refused.
bool Ignored(std::string_view arg) {
  return std::find(kIgnoredFlags.begin(), kIgnoredFlags.end(), arg) != kIgnoredFlags.end();
}

}  // namespace

tEnqueueCommand ParseEnqueueCommandLine(const std::vector<std::string>& args,
                                        const tEnvironment& environment) {
  tEnqueueCommand command;
  tEnqueueSettings& settings = command.Settings;
  std::optional<std::string> outbox, sendCommand, sendLog;
  // Returns a copy of command, and each caller returns it at once, so no later argument is read.
  auto refuse = [&](const std::string& problem) {
    command.Action = tAction::kRefuse;
    command.Problem = problem;
    return command;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything after "--" is a recipient, even an argument such as "-t".
    if (arg == "--") {
      settings.Recipients.insert(settings.Recipients.end(), args.begin() + static_cast<long>(i) + 1,
                                 args.end());
      break;
    }
    // "" and "-" are refused, while a one-character argument such as "a" is taken as a recipient.
    if (arg.size() < 2 || arg[0] != '-') {
      if (arg.empty() || arg == "-") return refuse("\"" + arg + "\" is no recipient");
      settings.Recipients.push_back(arg);
      continue;
    }
    if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const std::string name = arg.substr(0, equals);
      // Parsing goes on after these, so a later bad argument still refuses, and of "--version
      // --help" the last one wins.
      if (name == "--help" || name == "--version") {
        if (equals != std::string::npos) return refuse(name + " takes no value");
        command.Action = name == "--help" ? tAction::kHelp : tAction::kVersion;
        continue;
      }
      std::optional<std::string>* target = name == "--outbox"         ? &outbox
                                           : name == "--send-command" ? &sendCommand
                                           : name == "--send-log"     ? &sendLog
                                                                      : nullptr;
      if (target == nullptr) return refuse("unknown option " + name);
      // An empty value ("--outbox=") is kept and still overrides the environment, so an empty
      // outbox is refused below.
      if (equals != std::string::npos) {
        *target = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        *target = args[++i];
      } else {
        return refuse(name + " needs a value");
      }
      continue;
    }
    if (arg == "-t") {
      settings.RecipientsFromHeader = true;
      continue;
    }
    if (Ignored(arg)) continue;
    // For "-fme@host" the value is "me@host"; for "-F" "Full Name" the next argument is used up as
    // the value.
    const char letter = arg[1];
    if (letter == 'f' || letter == 'r' || kIgnoredWithValue.find(letter) != std::string::npos) {
      std::string value;
      if (arg.size() > 2) {
        value = arg.substr(2);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return refuse(std::string("-") + letter + " needs a value");
      }
      // A later -f or -r replaces an earlier one, and an empty value is kept as an empty Sender.
      if (letter == 'f' || letter == 'r') settings.Sender = value;
      continue;
    }
    // "-bm" was already skipped as ignored, so only the other -b modes reach this.
    if (letter == 'b') return refuse(arg + ": only -bm (queue a message) is supported");
    return refuse("unknown option " + arg);
  }
  // Help and version never read the environment and never check for an outbox or recipients.
  if (command.Action != tAction::kQueue) return command;

  settings.Outbox = outbox ? *outbox : environment("KITE_OUTBOX");
  settings.SendCommand = sendCommand ? *sendCommand : environment("KITE_SEND_COMMAND");
  // If no source gives a value, SendLog stays empty, and StartSendRun then sends the output to
  // /dev/null.
  if (sendLog) {
    settings.SendLog = *sendLog;
  } else if (!environment("KITE_SEND_LOG").empty()) {
    settings.SendLog = environment("KITE_SEND_LOG");
  } else if (!environment("XDG_STATE_HOME").empty()) {
    settings.SendLog = environment("XDG_STATE_HOME") + "/kite/sendkite.log";
  } else if (!environment("HOME").empty()) {
    settings.SendLog = environment("HOME") + "/.local/state/kite/sendkite.log";
  }
  if (settings.Outbox.empty()) return refuse("no outbox: give --outbox=<dir> or set KITE_OUTBOX");
  // With -t, having no argument recipients is allowed; the message's headers are checked only when
  // it is queued.
  if (settings.Recipients.empty() && !settings.RecipientsFromHeader) {
    return refuse("no recipients: give them as arguments, or -t to take them from the message");
  }
  return command;
}

std::vector<std::string> EnqueueUsage() {
  return {
      "usage: sendkite-enqueue [options] [--] <recipient>...",
      "       sendkite-enqueue -t [options] [<recipient>...]",
      "Queues the message on standard input into sendkite's outbox.",
      "  -t                  = send to the To:, Cc: and Bcc: addresses of the message too",
      "  -f<address>         = envelope sender (also -r); else the message's From: address",
      "  --outbox=<dir>      = the outbox (else $KITE_OUTBOX)",
      "  --send-command=<sh> = then start this command, detached (else $KITE_SEND_COMMAND)",
      "  --send-log=<file>   = its output (else $KITE_SEND_LOG,",
      "                        else ~/.local/state/kite/sendkite.log)",
      "  --help, --version",
      "Accepted and ignored: -i -oi -m -om -v -U -bm -Am -odb -odi -odq -oem -oee -oep -oeq",
      "-oew, and -F -N -R -V -B -L with their values.",
  };
}
