// The SMTP session with STARTTLS, TLS from the start and AUTH, against scripted
// loopback servers that speak TLS: what the server receives, what the console
// and the write log show (credentials masked), and the failures that come
// before any credential is sent.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "SmtpTestKit.h"
#include "common/uKitSasl.h"
#include "support/TlsFixture.h"

namespace {

using kittest::Exchange;
using kittest::Hear;
using kittest::Say;
using kittest::ScriptServer;
using kittest::StartTls;

// The first 5 characters, "HELO ", are cut off, so EHLO names the host the same way HELO does.
const std::string kEhlo = "EHLO " + smtptest::Helo().substr(5);
const std::string kPlain = "AGtpdGUAcHc=";  // "\0kite\0pw"

// A client for "localhost", the name in the test certificate, that keeps the
// dialogue it echoes in console, one line each.
class SecureClient : public tSmtpClient {
 public:
  SecureClient(const ScriptServer& server, tSecurity security, const tTlsSettings& tls)
      : tSmtpClient("localhost:" + std::to_string(server.Port())) {
    Socket().SetTimeout(2000);
    SetSecurity(security, tls);
    OnEcho = [this](const std::string& line) { console += line + "\n"; };
  }
  // Opens the session: "class: message" of the failure that stopped it, ""
  // when none.
  std::string OpenFailure() {
    return smtptest::Raised([&] { OpenSession(); });
  }
  std::string console;
};

// The console without the TLS line, whose cipher depends on the machine.
std::string WithoutTlsLine(const std::string& console) {
  std::string out;
  std::size_t start = 0;
  while (start < console.size()) {
    std::size_t end = console.find('\n', start);
    std::string line = console.substr(start, end - start + 1);
    if (line.rfind("TLS: ", 0) != 0) out += line;
    start = end + 1;
  }
  return out;
}

class SmtpSecure : public kittest::TlsFixture {};

TEST_F(SmtpSecure, StartTlsThenEhloAgainThenAuthPlainMasked) {
  // The first EHLO reply offers STARTTLS but no AUTH. Only the EHLO sent again after the handshake
  // offers AUTH, so the client must greet again over TLS before it logs in.
  ScriptServer server(
      {Say("220 ready\r\n"), Hear(), Say("250-hi\r\n250-STARTTLS\r\n250 SIZE\r\n"), Hear(),
       Say("220 go ahead\r\n"), StartTls(), Hear(), Say("250-hi again\r\n250 AUTH LOGIN PLAIN\r\n"),
       Hear(), Say("235 2.7.0 accepted\r\n"), Hear(), Say("221 bye\r\n")},
      Options(false));
  SecureClient client(server, tSecurity::kStartTls, Trusting());
  client.SetAuth("kite", "pw", "");
  // in.log gets the raw server lines, including the greeting the console does not show. out.log
  // gets the client lines with the credential masked.
  client.SetTrafficLogs((dir_ / "in.log").string(), (dir_ / "out.log").string());
  ASSERT_EQ(client.OpenFailure(), "");
  ASSERT_TRUE(client.GetActive());
  client.Close();
  const std::string& console = client.console;
  // Only the protocol prefix of the TLS line is fixed. WithoutTlsLine drops that line so the rest
  // of the console can be compared exactly.
  EXPECT_NE(console.find("\nTLS: TLSv1.3, "), std::string::npos) << console;
  // The mask is 16 asterisks in every case here, whatever the length of what it hides, so the echo
  // does not give away the credential's length.
  EXPECT_EQ(WithoutTlsLine(console),
            "> " + kEhlo + "\n< 250-hi\n< 250-STARTTLS\n< 250 SIZE\n> STARTTLS\n< 220 go ahead\n" +
                "> " + kEhlo + "\n< 250-hi again\n< 250 AUTH LOGIN PLAIN\n" +
                "> AUTH PLAIN ****************\n< 235 2.7.0 accepted\n> QUIT\n< 221 bye\n");
  ASSERT_TRUE(server.WaitDone());
  // The server receives the real credential. Only the echo and out.log are masked.
  EXPECT_EQ(server.Transcript(),
            kEhlo + "\r\nSTARTTLS\r\n" + kEhlo + "\r\nAUTH PLAIN " + kPlain + "\r\nQUIT\r\n");
  EXPECT_EQ(kittest::ReadFile(dir_ / "out.log"),
            kEhlo + "\r\nSTARTTLS\r\n" + kEhlo + "\r\nAUTH PLAIN ****************\r\nQUIT\r\n");
  EXPECT_EQ(kittest::ReadFile(dir_ / "in.log"),
            "220 ready\r\n250-hi\r\n250-STARTTLS\r\n250 SIZE\r\n220 go ahead\r\n"
            "250-hi again\r\n250 AUTH LOGIN PLAIN\r\n235 2.7.0 accepted\r\n221 bye\r\n");
}

TEST_F(SmtpSecure, EachMechanismOverTlsFromTheStart) {
  // The literal is split after each \x01 because a hex escape swallows any hex digits after it,
  // and the 'a' of "auth" is one.
  const std::string token = Base64Encode(
      "user=kite\x01"
      "auth=Bearer tok\x01\x01");
  struct Row {
    const char* what;
    std::string offered, forced, secret;
    // offered is the mechanism list in the EHLO reply. forced is the mechanism asked for, with ""
    // letting the client choose. "xoauth2" in lower case shows that the forced name is matched
    // without regard to case.
    std::vector<Exchange> auth;  // after EHLO
    std::vector<std::string> shown;
    std::string failure;
  } rows[] = {
      {"LOGIN",
       "LOGIN",
       "",
       "pw",
       {{"AUTH LOGIN", "334 VXNlcm5hbWU6"},
        {"a2l0ZQ==", "334 UGFzc3dvcmQ6"},
        {"cHc=", "235 2.7.0 accepted"}},
       {"AUTH LOGIN", "a2l0ZQ==", "****************"},
       ""},
      {"XOAUTH2 asked for",
       "PLAIN XOAUTH2",
       "XOAUTH2",
       "tok",
       {{"AUTH XOAUTH2 " + token, "235 2.7.0 accepted"}},
       {"AUTH XOAUTH2 ****************"},
       ""},
      {"XOAUTH2 refused",
       "XOAUTH2",
       "xoauth2",
       "tok",
       {{"AUTH XOAUTH2 " + token, "334 eyJzdGF0dXMiOiI0MDEifQ=="},
        {"", "535 5.7.8 Username and Password not accepted"}},
       {"AUTH XOAUTH2 ****************", ""},
       "eSmtp: 5.7.8 Username and Password not accepted"},
      {"wrong password",
       "PLAIN",
       "",
       "pw",
       {{"AUTH PLAIN " + kPlain, "535 5.7.8 Error: authentication failed"}},
       {"AUTH PLAIN ****************"},
       "eSmtp: 5.7.8 Error: authentication failed"},
  };
  for (const Row& row : rows) {
    // Every AUTH line is heard, the empty one after an error challenge too.
    kittest::Script script = {Say("220 ready\r\n"), Hear(),
                              Say("250-hi\r\n250 AUTH " + row.offered + "\r\n")};
    std::string transcript = kEhlo + "\r\n";
    for (const Exchange& e : row.auth) {
      script.push_back(Hear());
      script.push_back(Say(e.reply + "\r\n"));
      // The expected transcript is built from the same rows, so it holds each AUTH line the client
      // sends, the empty one included.
      transcript += e.command + "\r\n";
    }
    ScriptServer server(script, Options(true));
    SecureClient client(server, tSecurity::kTls, Trusting());
    client.SetAuth("kite", row.secret, row.forced);
    EXPECT_EQ(client.OpenFailure(), row.failure) << row.what;
    const std::string& console = client.console;
    // The session must be active exactly when no failure was raised.
    EXPECT_EQ(client.GetActive(), row.failure.empty()) << row.what;
    std::string shown;
    for (const std::string& line : row.shown) shown += "> " + line + "\n";
    std::string echoed;
    for (std::size_t start = 0; start < console.size();) {
      std::size_t end = console.find('\n', start);
      // Only client lines other than EHLO are kept, because row.shown lists what the client sends
      // after it.
      if (console.compare(start, 2, "> ") == 0 && console.compare(start, 7, "> EHLO ") != 0) {
        echoed += console.substr(start, end - start + 1);
      }
      start = end + 1;
    }
    EXPECT_EQ(echoed, shown) << row.what;
    // The connection is dropped without QUIT, so the server's script ends with its last reply, and
    // the transcript holds no QUIT.
    client.Socket().SockClose();
    ASSERT_TRUE(server.WaitDone()) << row.what;
    EXPECT_EQ(server.Transcript(), transcript) << row.what;
  }
}

TEST_F(SmtpSecure, NoCredentialIsSentWhenTheConnectionCannotBeProtected) {
  struct Row {
    const char* what;
    tSecurity security;
    std::string host;
    kittest::Script script;
    std::string transcript, failure;
  } rows[] = {
      {"no STARTTLS offered", tSecurity::kStartTls, "localhost",
       kittest::Script{Say("220 ready\r\n"), Hear(), Say("250-hi\r\n250 AUTH PLAIN\r\n")},
       kEhlo + "\r\n", "eTls: the server does not offer STARTTLS; nothing else was sent"},
      {"STARTTLS refused", tSecurity::kStartTls, "localhost",
       kittest::Script{Say("220 ready\r\n"), Hear(), Say("250-hi\r\n250 STARTTLS\r\n"), Hear(),
                       Say("454 4.7.0 TLS not available\r\n")},
       kEhlo + "\r\nSTARTTLS\r\n", "eSmtp: 4.7.0 TLS not available"},
      {"text ahead of the handshake", tSecurity::kStartTls, "localhost",
       kittest::Script{Say("220 ready\r\n"), Hear(), Say("250-hi\r\n250 STARTTLS\r\n"), Hear(),
                       Say("220 go ahead\r\n250 AUTH PLAIN\r\n")},
       kEhlo + "\r\nSTARTTLS\r\n",
       "eTls: the server sent text ahead of the TLS handshake; the connection is not trusted"},
      {"another host name", tSecurity::kStartTls, "127.0.0.1",
       kittest::Script{Say("220 ready\r\n"), Hear(), Say("250-hi\r\n250 STARTTLS\r\n"), Hear(),
                       Say("220 go ahead\r\n"), StartTls(), Hear()},
       kEhlo + "\r\nSTARTTLS\r\n",
       "eTls: certificate of 127.0.0.1 not accepted: host name mismatch (IP address mismatch)"},
      {"no AUTH offered", tSecurity::kTls, "localhost",
       kittest::Script{StartTls(), Say("220 ready\r\n"), Hear(), Say("250 hi\r\n"), Hear()},
       kEhlo + "\r\n", "eAuth: the server offers no authentication (no AUTH in its EHLO reply)"},
  };
  for (Row& row : rows) {
    ScriptServer server(row.script, Options(false));
    // A plain tSmtpClient is used here so that each row can connect by its own host name.
    tSmtpClient client(row.host + ":" + std::to_string(server.Port()));
    client.Socket().SetTimeout(2000);
    client.SetSecurity(row.security, Trusting());
    client.SetAuth("kite", "pw", "");
    EXPECT_EQ(smtptest::Raised([&] { client.OpenSession(); }), row.failure) << row.what;
    EXPECT_FALSE(client.GetActive()) << row.what;
    ASSERT_TRUE(server.WaitDone()) << row.what;
    EXPECT_EQ(server.Transcript(), row.transcript) << row.what;
  }
}

TEST_F(SmtpSecure, AForcedMechanismMustBeOffered) {
  ScriptServer server({Say("220 ready\r\n"), Hear(), Say("250-hi\r\n250 AUTH PLAIN LOGIN\r\n")},
                      Options(true));
  SecureClient client(server, tSecurity::kTls, Trusting());
  client.SetAuth("kite", "token", "XOAUTH2");
  // The forced name must be in the EHLO offer. The failure lists what is offered, and nothing
  // follows EHLO.
  EXPECT_EQ(client.OpenFailure(),
            "eAuth: AUTH XOAUTH2 is not among those the server offers (PLAIN LOGIN)");
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kEhlo + "\r\n");
}

// Asked to log in on a connection that is not protected, the client refuses
// before it sends anything of the credentials.
TEST_F(SmtpSecure, NoCredentialIsSentInClear) {
  ScriptServer server({Say("220 ready\r\n"), Hear(), Say("250-hi\r\n250 AUTH PLAIN\r\n"), Hear()},
                      Options(false));
  // No SetSecurity call is made, so the connection stays unprotected, although the server offers
  // AUTH PLAIN.
  tSmtpClient client("localhost:" + std::to_string(server.Port()));
  client.Socket().SetTimeout(2000);
  client.SetAuth("kite", "pw", "");
  // Connect and Login are called one after the other, instead of OpenSession, to test Login's own
  // refusal. In this test Connect sends only EHLO.
  client.Connect();
  EXPECT_EQ(smtptest::Raised([&] { client.Login(); }),
            "eAuth: credentials are only sent over TLS; nothing was sent");
  // The connection is dropped without QUIT, so the transcript holds EHLO alone.
  client.DropConnection();
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kEhlo + "\r\n");
}

}  // namespace
