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

}  // namespace kittest
