// The command line of sendkite-enqueue: the sendmail options mail programs
// pass, and its own long options, which the environment may stand in for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The exit codes sendmail's callers know (those of <sysexits.h>).
inline constexpr int kExUsage = 64;      // a bad command line
inline constexpr int kExDataErr = 65;    // a message that cannot be queued as it is
inline constexpr int kExSoftware = 70;   // an internal failure
inline constexpr int kExCantCreat = 73;  // the outbox cannot take a file
inline constexpr int kExIoErr = 74;      // reading the message or writing its file failed
inline constexpr int kExTempFail = 75;   // try again later (the disk is full)

struct tEnqueueSettings {
  // The recipients given as arguments, as given (each may be a list).
  std::vector<std::string> Recipients;
  // -t: the recipients of the To:, Cc: and Bcc: headers as well.
  bool RecipientsFromHeader = false;
  // -f or -r: the envelope sender; else the From: header's address.
  std::optional<std::string> Sender;
  // --outbox, else KITE_OUTBOX.
  std::string Outbox;
  // --send-command, else KITE_SEND_COMMAND: run, detached, once queued.
  std::string SendCommand;
  // --send-log, else KITE_SEND_LOG: where the output of that run goes.
  std::string SendLog;
};

struct tEnqueueCommand {
  enum class tAction { kQueue, kHelp, kVersion, kRefuse };
  tAction Action = tAction::kQueue;
  tEnqueueSettings Settings;
  // Why the command line is refused (kRefuse).
  std::string Problem;
};

// The value of an environment variable, empty when unset.
using tEnvironment = std::function<std::string(const char* name)>;

// Reads the arguments (without the program name). Options and recipients
// may come in any order; after "--" everything is a recipient.
tEnqueueCommand ParseEnqueueCommandLine(const std::vector<std::string>& args,
                                        const tEnvironment& environment);

// The usage text, line by line.
std::vector<std::string> EnqueueUsage();
