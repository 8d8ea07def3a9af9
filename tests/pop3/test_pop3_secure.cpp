// The POP3 session with STLS, TLS from the start and AUTH XOAUTH2, against
// scripted loopback servers that speak TLS: the bytes the server gets, the
// status texts and the write log with the token masked, and the failures that
// come before any credential is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "common/uKitSasl.h"
#include "pop3/uKitPop3Client.h"
#include "support/Raised.h"
#include "support/ScriptServer.h"
#include "support/TlsFixture.h"

namespace {

using kittest::Hear;
using kittest::Say;
using kittest::ScriptServer;
using kittest::StartTls;

// A tPop3Client aimed at the script server's loopback port as user "kite". It records every status
// text it reports. The default password "secret" is what the STLS test expects to see in the
// server's transcript.
class SecureClient : public tPop3Client {
 public:
  SecureClient(const ScriptServer& server, tSecurity security, const tTlsSettings& tls,
               const std::string& password = "secret")
      : tPop3Client("localhost:" + std::to_string(server.Port()), "kite", password) {
    // Bounds socket waits, so a script that stops answering ends the call with a failure instead
    // of holding the test.
    Socket().SetTimeout(2000);
    SetSecurity(security, tls);
    // Set in the constructor so the greeting and every later line are caught. statuses also keeps
    // the TLS line, which Dialogue drops.
    OnStatus = [this](const std::string& text) { statuses.push_back(text); };
  }
  // The status texts from the greeting on, without the TLS line.
  std::vector<std::string> Dialogue() const {
    std::vector<std::string> out;
    for (const std::string& s : statuses) {
      // rfind at position 0 is a prefix test: "> CAPA" and "< +OK" are kept, while "TLS: TLSv1.3,
      // ..." is dropped.
      if (s.rfind("< ", 0) == 0 || s.rfind("> ", 0) == 0) out.push_back(s);
    }
    return out;
  }
  // Opens the session: "class: message" of the failure that stopped it, ""
  // when none.
  std::string OpenFailure() {
    return kittest::Raised([&] { OpenSession(); });
  }
  bool SawTls() const {
    // True when any status text starts with "TLS: TLSv1.3, ", the line reported once the handshake
    // has finished.
    return std::any_of(statuses.begin(), statuses.end(),
                       [](const std::string& s) { return s.rfind("TLS: TLSv1.3, ", 0) == 0; });
  }
  std::vector<std::string> statuses;
};

class Pop3Secure : public kittest::TlsFixture {};

TEST_F(Pop3Secure, StlsThenUserAndPassInsideTls) {
  // CAPA is answered with a list that includes STLS, and STLS is accepted. The StartTls step then
  // switches the server to TLS, so USER and PASS are heard only inside it.
  ScriptServer server({Say("+OK ready\r\n"), Hear(), Say("+OK\r\nUSER\r\nSTLS\r\n.\r\n"), Hear(),
                       Say("+OK begin TLS\r\n"), StartTls(), Hear(), Say("+OK\r\n"), Hear(),
                       Say("+OK logged in\r\n")},
                      Options(false));
  SecureClient client(server, tSecurity::kStartTls, Trusting());
  ASSERT_EQ(client.OpenFailure(), "");
  ASSERT_TRUE(client.GetActive());
  EXPECT_TRUE(client.SawTls());
  // The status text masks PASS with sixteen asterisks, whatever the length of "secret". The
  // transcript below shows the real bytes went to the server.
  EXPECT_EQ(client.Dialogue(),
            (std::vector<std::string>{"< +OK ready", "> CAPA", "< +OK", "< USER", "< STLS", "< .",
                                      "> STLS", "< +OK begin TLS", "> USER kite", "< +OK",
                                      "> PASS ****************", "< +OK logged in"}));
  // Closes the client side before waiting for the script to end, then compares the raw bytes the
  // server received.
  client.Socket().SockClose();
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), "CAPA\r\nSTLS\r\nUSER kite\r\nPASS secret\r\n");
}

TEST_F(Pop3Secure, XOAuth2InTwoStepsWithTheTokenMasked) {
  // The expected second step: "user=", the login, ^A, "auth=Bearer " with the password used as
  // token, and two ^A bytes, all in base64.
  const std::string token = Base64Encode(
      "user=kite\x01"
      "auth=Bearer ya29.tok\x01\x01");
  // The "+ " continuation after AUTH XOAUTH2 makes the client send the token on a line of its own.
  ScriptServer server({Say("+OK ready\r\n"), Hear(), Say("+ \r\n"), Hear(), Say("+OK welcome\r\n")},
                      Options(true));
  SecureClient client(server, tSecurity::kTls, Trusting(), "ya29.tok");
  client.SetAuthMechanism("XOAUTH2");
  // Only the outgoing log is written. Its token line is masked the same way as the status text.
  client.SetTrafficLogs("", (dir_ / "out.log").string());
  ASSERT_EQ(client.OpenFailure(), "");
  ASSERT_TRUE(client.GetActive());
  EXPECT_EQ(client.Dialogue(), (std::vector<std::string>{"< +OK ready", "> AUTH XOAUTH2", "< + ",
                                                         "> ****************", "< +OK welcome"}));
  client.Socket().SockClose();
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), "AUTH XOAUTH2\r\n" + token + "\r\n");
  EXPECT_EQ(kittest::ReadFile(dir_ / "out.log"), "AUTH XOAUTH2\r\n****************\r\n");
}

TEST_F(Pop3Secure, NoCredentialIsSentWhenTheConnectionCannotBeProtected) {
  const std::string token = Base64Encode(
      "user=kite\x01"
      "auth=Bearer secret\x01\x01");
  // Each row gives the security mode, the script, the bytes the server must have received, and the
  // failure OpenFailure must report.
  struct Row {
    const char* what;
    tSecurity security;
    std::string mechanism;
    kittest::Script script;
    std::string transcript, failure;
  } rows[] = {
      {"no STLS offered", tSecurity::kStartTls, "",
       kittest::Script{Say("+OK ready\r\n"), Hear(), Say("+OK\r\nUSER\r\n.\r\n")}, "CAPA\r\n",
       "eTls: the server does not offer STLS; nothing else was sent"},
      {"no CAPA", tSecurity::kStartTls, "",
       kittest::Script{Say("+OK ready\r\n"), Hear(), Say("-ERR what?\r\n")}, "CAPA\r\n",
       "eTls: the server does not offer STLS; nothing else was sent"},
      {"STLS refused", tSecurity::kStartTls, "",
       kittest::Script{Say("+OK ready\r\n"), Hear(), Say("+OK\r\nSTLS\r\n.\r\n"), Hear(),
                       Say("-ERR not now\r\n")},
       "CAPA\r\nSTLS\r\n", "ePop3: not now"},
      {"token refused", tSecurity::kTls, "XOAUTH2",
       kittest::Script{StartTls(), Say("+OK ready\r\n"), Hear(), Say("+ \r\n"), Hear(),
                       Say("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n"), Hear(),
                       Say("-ERR [AUTH] Authentication failed.\r\n")},
       "AUTH XOAUTH2\r\n" + token + "\r\n\r\n", "ePop3: [AUTH] Authentication failed."},
  };
  // For every row the client must end inactive. The first three rows stop after CAPA or STLS,
  // before any login command. In the last row the server's "+" challenge is answered with an empty
  // line, hence the extra "\r\n" before -ERR.
  for (Row& row : rows) {
    ScriptServer server(row.script, Options(false));
    SecureClient client(server, row.security, Trusting());
    client.SetAuthMechanism(row.mechanism);
    EXPECT_EQ(client.OpenFailure(), row.failure) << row.what;
    EXPECT_FALSE(client.GetActive()) << row.what;
    ASSERT_TRUE(server.WaitDone()) << row.what;
    EXPECT_EQ(server.Transcript(), row.transcript) << row.what;
  }
}

// Asked to log in with AUTH on a connection that is not protected, the
// client refuses before it sends anything.
TEST_F(Pop3Secure, NoCredentialIsSentInClear) {
  ScriptServer server({Say("+OK ready\r\n"), Hear()}, Options(false));
  SecureClient client(server, tSecurity::kNone, Trusting());
  client.SetAuthMechanism("XOAUTH2");
  // Connect and Login are called apart, so the eAuth from Login is caught here. ADD_FAILURE marks
  // a Login that returns normally.
  client.Connect();
  try {
    client.Login();
    ADD_FAILURE() << "nothing raised";
  } catch (const eAuth& e) {
    EXPECT_EQ(e.Message(), "credentials are only sent over TLS; nothing was sent");
  }
  // The connection is dropped before waiting, since the script still has a Hear step. The empty
  // transcript shows nothing was sent.
  client.DropConnection();
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), "");
}

}  // namespace
