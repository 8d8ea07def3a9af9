/*
 * Turns option letters and their values into tConnectOptions and tSharedSettings. A bad value is
 * recorded in Problem instead of raising, so the caller can finish the scan and report once.
 * ParseSharedOption takes R, W and P and passes every other letter to ParseConnectOption. After
 * the scan, CheckNeedsTls and HasSecretSource check how the options combine. ApplySharedSettings
 * then puts the result on a client, and ReadSecret fetches the password, from the -E command in
 * preference to the -K file.
 */
#include "common/uKitConnectOptions.h"

#include "common/uKitSasl.h"
#include "common/uKitStrings.h"

namespace {

// -T values above this would overflow the milliseconds.
constexpr long kMaxTimeoutSeconds = 2'000'000;

// Only the first problem is kept, so the report names the earliest bad option even when later
// values or checks also fail.
void Refuse(tConnectOptions& options, const std::string& problem) {
  if (options.Problem.empty()) options.Problem = problem;
}

}  // namespace

bool ParseConnectOption(char letter, const std::string& value, bool withUser,
                        tConnectOptions& options) {
  // A known letter returns true even when its value is refused, so the caller does not also call
  // it unknown. The refused value is stored anyway; Problem alone decides whether the options can
  // be used.
  switch (letter) {
    case 'S': {
      std::string mode = UpperCase(value);
      if (mode == "STARTTLS") {
        options.Security = tSecurity::kStartTls;
      } else if (mode == "TLS") {
        options.Security = tSecurity::kTls;
      } else {
        Refuse(options, "-S takes starttls or tls, not \"" + value + "\"");
      }
      return true;
    }
    case 'C':
      if (value.empty()) Refuse(options, "-C needs the name of a CA file: -C<file>");
      options.Tls.CaFile = value;
      return true;
    case 'F':
      options.Tls.Fingerprint = NormalizeFingerprint(value);
      if (options.Tls.Fingerprint.empty()) {
        Refuse(options, "-F takes a SHA-256 fingerprint: 64 hex digits, with or without colons");
      }
      return true;
    case 'A': {
      std::string mechanism = UpperCase(value);
      if (mechanism != "PLAIN" && mechanism != "LOGIN" && mechanism != "SCRAM-SHA-256" &&
          mechanism != "XOAUTH2") {
        Refuse(options, "-A takes PLAIN, LOGIN, SCRAM-SHA-256 or XOAUTH2, not \"" + value + "\"");
      }
      options.Mechanism = mechanism;
      return true;
    }
    case 'K':
      if (value.empty()) Refuse(options, "-K needs the name of the password file: -K<file>");
      options.KeyFile = value;
      return true;
    case 'E':
      // "-E" alone gives no command, as "-R" alone gives no log: a service
      // unit can then pass "-E$COMMAND" whether the variable is set or not.
      options.KeyCommand = value;
      return true;
    case 'T': {
      // At most seven digits keeps stol from overflowing. The upper limit times 1000
      // (2,000,000,000) still fits an int. For example "30" gives 30000, "0" gives -1 (no limit),
      // and "2000001" is refused.
      bool digits = !value.empty() && value.size() <= 7 &&
                    value.find_first_not_of("0123456789") == std::string::npos;
      long seconds = digits ? std::stol(value) : -1;
      if (seconds < 0 || seconds > kMaxTimeoutSeconds) {
        Refuse(options, "-T takes a number of seconds (0 for no limit), not \"" + value + "\"");
      } else {
        options.TimeoutMs = seconds == 0 ? -1 : static_cast<int>(seconds * 1000);
      }
      return true;
    }
    case 'U':
      // Without withUser, U is treated like an unknown letter and left to the caller.
      if (!withUser) return false;
      if (value.empty()) Refuse(options, "-U needs the user name: -U<user>");
      options.User = value;
      return true;
    default:
      return false;
  }
}

void CheckNeedsTls(tConnectOptions& options) {
  // Once -S is given nothing here applies. Both checks below may fail, but Refuse keeps only the
  // first message.
  if (options.Security != tSecurity::kNone) return;
  if (!options.Tls.CaFile.empty() || !options.Tls.Fingerprint.empty()) {
    Refuse(options, "-C and -F check the server's certificate: they need -Sstarttls or -Stls");
  }
  if (!options.User.empty() || !options.Mechanism.empty()) {
    Refuse(options,
           "authentication needs a protected connection: add -Sstarttls or -Stls "
           "(credentials are never sent in clear)");
  }
}

bool ParseSharedOption(char letter, const std::string& value, bool withUser,
                       tSharedSettings& settings) {
  switch (letter) {
    case 'R':
      settings.ReadLogFile = value;
      return true;
    case 'W':
      settings.WriteLogFile = value;
      return true;
    case 'P':
      // -P takes no value; anything attached to it is ignored.
      settings.Pipelining = true;
      return true;
    default:
      return ParseConnectOption(letter, value, withUser, settings.Connection);
  }
}

void ApplySharedSettings(const tSharedSettings& settings, tSockClient& client) {
  client.SetTrafficLogs(settings.ReadLogFile, settings.WriteLogFile);
  client.SetSecurity(settings.Connection.Security, settings.Connection.Tls);
  client.Socket().SetTimeout(settings.Connection.TimeoutMs);
}

bool HasSecretSource(tConnectOptions& options) {
  // Giving both sets Problem but still returns true; ReadSecret would then use the command.
  if (!options.KeyFile.empty() && !options.KeyCommand.empty()) {
    Refuse(options, "-K and -E both give the password: use one of them");
  }
  return !options.KeyFile.empty() || !options.KeyCommand.empty();
}

tSecret ReadSecret(const tConnectOptions& options) {
  // The command is preferred when both are set; its run is bounded by the same timeout as the
  // connection.
  if (!options.KeyCommand.empty()) return ReadSecretCommand(options.KeyCommand, options.TimeoutMs);
  return ReadSecretFile(options.KeyFile);
}
