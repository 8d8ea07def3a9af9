// Authentication with SASL mechanisms, as SMTP AUTH and POP3 AUTH use them:
// PLAIN, LOGIN, SCRAM-SHA-256 and XOAUTH2 (a bearer token in place of the
// password). A mechanism only computes the client's responses; the protocol
// clients carry them, base64-encoded, and show a response that carries the
// secret masked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/uKitSecret.h"
#include "common/uKitSockClient.h"

// A refused or impossible authentication that the client itself detects.
KIT_DECLARE_EXCEPTION(eAuth, eSockClient);

// What is shown and logged in place of a response that carries a secret.
inline constexpr const char* kMaskedSecret = "****************";

std::string Base64Encode(std::string_view bytes);
// The same for a secret: the encoded text is one too.
tSecret Base64Encode(const tSecret& bytes);
// Nothing when text is not base64 (blanks are not allowed; padding is optional).
std::optional<std::string> Base64Decode(std::string_view text);

// One response of the client.
struct tSaslResponse {
  tSecret data;         // the bytes, before base64 (wiped when done with)
  bool secret = false;  // shown and logged as kMaskedSecret
};

class tSaslMechanism {
 public:
  virtual ~tSaslMechanism() = default;
  virtual std::string Name() const = 0;
  // The first response, sent before any challenge (with the AUTH command, or
  // after an empty first challenge); nothing for a mechanism that waits for
  // the server.
  virtual std::optional<tSaslResponse> Initial() = 0;
  // The response to a challenge (its decoded bytes). Raises eAuth for one
  // that makes no sense.
  virtual tSaslResponse Respond(const std::string& challenge) = 0;
  // Whether the client is satisfied once the server says it succeeded
  // (SCRAM: the server has proven that it knows the password).
  virtual bool Complete() const { return true; }
};

// The mechanisms known here, by name in capitals; nullptr for another name.
// The mechanism keeps its own copy of the secret, wiped when it goes away.
std::unique_ptr<tSaslMechanism> MakeSaslMechanism(const std::string& name, const std::string& user,
                                                  std::string_view secret);

// The mechanism to use among those the server offers (names separated by
// blanks, any letter case): forced when given (and offered), otherwise
// SCRAM-SHA-256, then PLAIN, then LOGIN. Empty when none fits; XOAUTH2 is only
// ever used when forced, since it takes a token instead of a password.
std::string ChooseSaslMechanism(const std::string& offered, const std::string& forced);

// SCRAM-SHA-256 (RFC 7677) with a given client nonce, so that a known exchange
// can be computed again.
std::unique_ptr<tSaslMechanism> MakeScramSha256(const std::string& user, std::string_view password,
                                                const std::string& clientNonce);

// Reads a password or token file once: its content without the line end(s)
// at its end. Warns on the console when users other than the owner may read
// it. Raises Exception when it cannot be read or holds nothing.
tSecret ReadSecretFile(const std::string& name);

// Runs a password command once (with /bin/sh, as a user's mail program does:
// "pass show mail", "secret-tool lookup ...", "gpg -d ...") and takes the
// first line it prints. The whole run may take timeoutMs (negative: no
// limit). Raises Exception when the command cannot run, fails, takes too long
// or prints nothing. The output is never shown.
tSecret ReadSecretCommand(const std::string& command, int timeoutMs);
