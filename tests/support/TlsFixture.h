// What the tests with TLS share: certificates made for the test in a folder
// of its own, the options of a scripted server that presents one of them, and
// the client settings that trust the test CA.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/uKitTls.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace kittest {

class TlsFixture : public ::testing::Test {
 protected:
  // A server that presents cert (the server certificate unless given) with
  // the server key, with TLS from the start or from its StartTls step on.
  ServerOptions Options(bool implicit, const std::string& cert = "") const {
    return {.tlsCertFile = cert.empty() ? pki_.serverCert : cert,
            .tlsKeyFile = pki_.serverKey,
            .implicitTls = implicit};
  }
  // Trusts the test CA, no pinned fingerprint.
  tTlsSettings Trusting() const { return {.CaFile = pki_.caFile, .Fingerprint = ""}; }

  TempDir dir_;
  TestPki pki_{dir_.Path()};
};

// An SMTP server that offers STARTTLS and, after the handshake, announces
// extensions (e.g. "AUTH PLAIN"), takes the login (its steps in login, the
// client's last line answered with 235 here) and then one message.
inline Script SmtpStartTlsSubmission(const std::string& extensions, const Script& login = {}) {
  Script script = {Say("220 ready\r\n"),
                   Hear(),
                   Say("250-hi\r\n250 STARTTLS\r\n"),
                   Hear(),
                   Say("220 go ahead\r\n"),
                   StartTls(),
                   Hear(),
                   Say("250-hi\r\n250 " + extensions + "\r\n")};
  script.insert(script.end(), login.begin(), login.end());
  script.insert(script.end(), {Hear(), Say("235 2.7.0 accepted\r\n"), Hear(), Say("250 ok\r\n"),
                               Hear(), Say("250 ok\r\n"), Hear(), Say("354 go\r\n"), HearUntil("."),
                               Say("250 queued\r\n"), Hear(), Say("221 bye\r\n")});
  return script;
}

}  // namespace kittest
