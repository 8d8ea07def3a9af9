// The command-line options that both programs share: the traffic logs,
// pipelining, and those for protected connections (security mode, trust,
// authentication, where the password comes from, and timeout).
#pragma once

#include <string>

#include "common/uKitSecret.h"
#include "common/uKitSockClient.h"
#include "common/uKitTls.h"

struct tConnectOptions {
  tSecurity Security = tSecurity::kNone;       // -S: starttls, tls
  tTlsSettings Tls;                            // -C: CA file, -F: pinned fingerprint
  std::string User;                            // -U: SMTP AUTH user
  std::string Mechanism;                       // -A: AUTH mechanism, in capitals
  std::string KeyFile;                         // -K: file with the password or token
  std::string KeyCommand;                      // -E: command that prints it
  int TimeoutMs = tSocket::kDefaultTimeoutMs;  // -T: seconds; 0 gives no limit (-1)
  // Why the options cannot be used; empty when they can.
  std::string Problem;
};

// Takes one option, its letter in capitals and its value (what follows the
// letter, blanks and control characters around it removed). False when the
// letter is none of S, C, F, A, K, E, T (and U when withUser), which leaves the
// option to the caller. A value that is not accepted sets Problem (the first
// one stays).
bool ParseConnectOption(char letter, const std::string& value, bool withUser,
                        tConnectOptions& options);

// The options that make no sense without TLS: sets Problem when -C, -F or -A
// are given without -S.
void CheckNeedsTls(tConnectOptions& options);

// The settings both programs take from their command lines alike.
struct tSharedSettings {
  std::string ReadLogFile;   // -R: all incoming data
  std::string WriteLogFile;  // -W: all outgoing data
  bool Pipelining = false;   // -P
  // -S, -C, -F, -U, -A, -K, -E, -T; Connection.Problem says why they cannot be used.
  tConnectOptions Connection;
};

// Takes one option of tSharedSettings, as ParseConnectOption takes its own;
// false for another letter, which leaves the option to the caller.
bool ParseSharedOption(char letter, const std::string& value, bool withUser,
                       tSharedSettings& settings);

// Opens the traffic logs on a client and puts the security mode, the trust
// settings and the timeout on it (before it is opened).
void ApplySharedSettings(const tSharedSettings& settings, tSockClient& client);

// Whether the password (or token) comes from -K or -E; sets Problem when both
// are given.
bool HasSecretSource(tConnectOptions& options);

// The password (or token) from the -K file or the -E command (bounded by the
// -T time). Raises Exception, before anything is sent, when it cannot be had.
tSecret ReadSecret(const tConnectOptions& options);
