// The line client with TLS against scripted loopback servers: the encrypted
// dialogue, each reason a certificate is refused, TLS modes that do not match
// the server, IPv6 addresses and the bounded handshake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/uKitSockClient.h"
#include "support/Raised.h"
#include "support/ScriptServer.h"
#include "support/TlsFixture.h"

namespace {

using namespace std::chrono_literals;
using kittest::Hear;
using kittest::Raised;
using kittest::Say;
using kittest::ScriptServer;
using kittest::ServerOptions;
using kittest::Stall;

// A client that sends one line after the greeting and reports the reply.
class TlsClient : public tSockClient {
 public:
  // The plain service name is "pop3" and the TLS one "pop3s". Without a port in the server name,
  // kTls resolves to "pop3s", as the ServerNames rows check.
  TlsClient(const std::string& server, tSecurity security, const tTlsSettings& tls) {
    SetServiceName("pop3");
    SetTlsServiceName("pop3s");
    SetServer(server);
    SetSecurity(security, tls);
    Socket().SetTimeout(2000);
    OnStatus = [this](const std::string& text) { statuses.push_back(text); };
  }
  // Login sends HELLO and reports the server's next line as a status. That makes the second Say in
  // a script show up at statuses[5].
  void Login() override {
    Socket().SendLine("HELLO");
    Socket().WaitForData(10);
    std::string line;
    // ReceiveLine returns false until a whole line is buffered, and the loop keeps calling it
    // until one is.
    while (!Socket().ReceiveLine(line)) {
    }
    DoStatus("< " + line);
  }
  void Logout() override { Socket().SendLine("BYE"); }
  // The greeting is awaited before the base class reads it.
  void ReadGreeting() override {
    AwaitGreeting(10);
    tSockClient::ReadGreeting();
  }
  std::vector<std::string> statuses;
};

// The port as the status texts show it: a signed 16-bit number.
std::string Shown(const ScriptServer& server) {
  return std::to_string(static_cast<std::int16_t>(server.Port()));
}

// The fixture supplies pki_, dir_, Options and Trusting, which the tests use for certificates, log
// files, server setup and the client's trust settings.
class Tls : public kittest::TlsFixture {};

// The statuses are: 0 and 1 the connect lines, 3 the TLS summary, 4 the greeting, 5 the reply to
// HELLO. The traffic logs hold each direction in clear text although the wire was encrypted.
TEST_F(Tls, TheDialogueIsEncryptedAndTheLogsKeepItInClear) {
  ScriptServer server({Say("+OK ready\r\n"), Hear(), Say("+OK fine\r\n"), Hear()}, Options(true));
  const std::string port = std::to_string(server.Port());
  TlsClient client("localhost:" + port, tSecurity::kTls, Trusting());
  client.SetTrafficLogs((dir_ / "in.log").string(), (dir_ / "out.log").string());
  client.Open();
  ASSERT_TRUE(client.GetActive());
  client.Close();
  ASSERT_EQ(client.statuses.size(), 6u);
  EXPECT_EQ(client.statuses[0],
            "trying to connect to host localhost:" + port + " (127.0.0.1:" + Shown(server) + ")");
  // The 14 characters are "TLS: " (5), "TLSv1.3" (7) and ", " (2); the cipher between the version
  // and the verification note is left unchecked.
  EXPECT_EQ(client.statuses[3].substr(0, 14), "TLS: TLSv1.3, ");
  EXPECT_TRUE(client.statuses[3].ends_with(", certificate of localhost verified"));
  EXPECT_EQ(client.statuses[4], "< +OK ready");
  EXPECT_EQ(client.statuses[5], "< +OK fine");
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), "HELLO\r\nBYE\r\n");
  EXPECT_EQ(kittest::ReadFile(dir_ / "in.log"), "+OK ready\r\n+OK fine\r\n");
  EXPECT_EQ(kittest::ReadFile(dir_ / "out.log"), "HELLO\r\nBYE\r\n");
}

TEST_F(Tls, ACertificateThatIsNotAcceptedEndsTheConnectionBeforeAnythingIsSent) {
  const std::string zeros(64, '0');
  struct Row {
    const char* what;
    std::string host, cert;
    tTlsSettings tls;
    std::string failure;
  } rows[] = {
      {"system store only",
       "localhost",
       pki_.serverCert,
       {},
       "certificate of localhost not accepted: unknown issuer (unable to get local issuer "
       "certificate)"},
      {"another CA",
       "localhost",
       pki_.serverCert,
       {.CaFile = pki_.otherCaFile, .Fingerprint = ""},
       "certificate of localhost not accepted: unknown issuer (unable to get local issuer "
       "certificate)"},
      {"another host name", "127.0.0.1", pki_.serverCert, Trusting(),
       "certificate of 127.0.0.1 not accepted: host name mismatch (IP address mismatch)"},
      {"expired", "localhost", pki_.expiredCert, Trusting(),
       "certificate of localhost not accepted: expired (certificate has expired)"},
      {"another pin",
       "localhost",
       pki_.serverCert,
       {.CaFile = pki_.caFile, .Fingerprint = zeros},
       "certificate of localhost not accepted: it does not match the pinned fingerprint (its "
       "SHA-256 fingerprint is " +
           pki_.serverFingerprint + ")"},
  };
  for (const Row& row : rows) {
    ScriptServer server({Say("+OK ready\r\n"), Hear()}, Options(true, row.cert));
    TlsClient client(row.host + ":" + std::to_string(server.Port()), tSecurity::kTls, row.tls);
    EXPECT_EQ(Raised([&] { client.Open(); }), "eTls: " + row.failure) << row.what;
    // Three statuses are the two connect lines and the one before TLS. The refusal comes before
    // any TLS summary or greeting, and the server's empty transcript shows nothing was sent.
    EXPECT_EQ(client.statuses.size(), 3u) << row.what;  // nothing after the connection
    EXPECT_FALSE(client.GetActive()) << row.what;       // and it is closed
    ASSERT_TRUE(server.WaitDone()) << row.what;
    EXPECT_EQ(server.Transcript(), "") << row.what;
  }
}

// The fingerprint is tried both as the fixture gives it and in its normalized form, and each
// opening succeeds with the "fingerprint as pinned" note.
TEST_F(Tls, ThePinnedFingerprintIsAcceptedInAnySpelling) {
  std::string lower = NormalizeFingerprint(pki_.serverFingerprint);
  for (const std::string& pin : {pki_.serverFingerprint, lower}) {
    ScriptServer server({Say("+OK ready\r\n"), Hear(), Say("+OK\r\n")}, Options(true));
    tTlsSettings tls = {.CaFile = pki_.caFile, .Fingerprint = NormalizeFingerprint(pin)};
    TlsClient client("localhost:" + std::to_string(server.Port()), tSecurity::kTls, tls);
    client.Open();
    EXPECT_TRUE(client.GetActive()) << pin;
    EXPECT_TRUE(client.statuses[3].ends_with("verified, fingerprint as pinned")) << pin;
  }
}

// A pin alone is the whole check, whoever issued the certificate and whatever
// names and dates it holds; with a CA file the certificate must pass both.
TEST_F(Tls, APinAloneTrustsExactlyThePinnedCertificate) {
  const std::string selfPin = NormalizeFingerprint(pki_.selfSignedFingerprint);
  const std::string serverPin = NormalizeFingerprint(pki_.serverFingerprint);
  struct Row {
    const char* what;
    std::string host;
    bool selfSigned;  // the server shows the self-signed certificate
    tTlsSettings tls;
    std::string outcome;  // the end of the TLS status, or the failure
  } rows[] = {
      {"self-signed, expired, for another name",
       "localhost",
       true,
       {.CaFile = "", .Fingerprint = selfPin},
       "certificate of localhost accepted: fingerprint as pinned"},
      {"signed by an unknown CA, host name mismatch",
       "127.0.0.1",
       false,
       {.CaFile = "", .Fingerprint = serverPin},
       "certificate of 127.0.0.1 accepted: fingerprint as pinned"},
      {"another certificate than the pinned one",
       "localhost",
       true,
       {.CaFile = "", .Fingerprint = serverPin},
       "eTls: certificate of localhost not accepted: it does not match the pinned fingerprint (its "
       "SHA-256 fingerprint is " +
           pki_.selfSignedFingerprint + ")"},
      {"pinned, but not trusted by the CA file",
       "localhost",
       true,
       {.CaFile = pki_.caFile, .Fingerprint = selfPin},
       "eTls: certificate of localhost not accepted: unknown issuer (self-signed certificate)"},
      {"pinned and trusted by the CA file",
       "localhost",
       false,
       {.CaFile = pki_.caFile, .Fingerprint = serverPin},
       "certificate of localhost verified, fingerprint as pinned"},
  };
  // SCOPED_TRACE puts the row's name on every failure inside the loop, including those raised
  // after the early continue.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ServerOptions options = Options(true, row.selfSigned ? pki_.selfSignedCert : pki_.serverCert);
    // The self-signed certificate needs its own key, so the server is given both when a row asks
    // for it.
    if (row.selfSigned) options.tlsKeyFile = pki_.selfSignedKey;
    ScriptServer server({Say("+OK ready\r\n"), Hear(), Say("+OK\r\n")}, options);
    TlsClient client(row.host + ":" + std::to_string(server.Port()), tSecurity::kTls, row.tls);
    // Failure rows are told apart by the "eTls: " prefix of their outcome. For those, only the
    // raised text and the empty transcript are checked.
    if (row.outcome.starts_with("eTls: ")) {
      EXPECT_EQ(Raised([&] { client.Open(); }), row.outcome);
      ASSERT_TRUE(server.WaitDone());
      EXPECT_EQ(server.Transcript(), "");  // nothing was sent
      continue;
    }
    client.Open();
    ASSERT_TRUE(client.GetActive());
    EXPECT_TRUE(client.statuses[3].ends_with(row.outcome)) << client.statuses[3];
    EXPECT_EQ(client.statuses[4], "< +OK ready");
  }
}

// Each mismatch gets its own message. TLS to a plain port quotes the plain greeting it got; a
// plain connection to a TLS port times out and adds the reason it heard nothing.
TEST_F(Tls, AModeThatDoesNotMatchThePortSaysSo) {
  {
    ScriptServer plain({Say("+OK plain ready\r\n"), Stall()});
    TlsClient client("localhost:" + std::to_string(plain.Port()), tSecurity::kTls, Trusting());
    EXPECT_EQ(Raised([&] { client.Open(); }),
              "eTls: no TLS from localhost: it answered in plain text (\"+OK plain ready\"); this "
              "port is for plain connections (with STARTTLS or STLS), not for TLS from the start");
  }
  {
    ScriptServer tls({Say("+OK ready\r\n")}, Options(true));
    TlsClient client("localhost:" + std::to_string(tls.Port()), tSecurity::kNone, {});
    // The TLS server waits for a handshake and says nothing, so the short timeout keeps the
    // expected timeout failure quick.
    client.Socket().SetTimeout(300);
    EXPECT_EQ(Raised([&] { client.Open(); }),
              "eSocketErr: SockRecv: Connection timed out (10060); no greeting from the server: a "
              "port that expects TLS from the start (as 465 and 995 do) says nothing to a plain "
              "connection");
  }
}

// The silent server never answers the handshake. The 300 timeout ends it with an eTls failure
// naming the host.
TEST_F(Tls, AHandshakeThatNeverEndsIsBoundedByTheTimeout) {
  ScriptServer silent({Stall()});
  TlsClient client("localhost:" + std::to_string(silent.Port()), tSecurity::kTls, Trusting());
  client.Socket().SetTimeout(300);
  EXPECT_EQ(Raised([&] { client.Open(); }),
            "eTls: TLS handshake with localhost: Connection timed out (10060)");
}

// Over TLS the readiness test receives what is there: a failure it meets is
// raised by the wait itself, not kept for a later receive.
TEST_F(Tls, AFailureMetWhileWaitingForDataIsRaisedAtOnce) {
  // The server greets, pauses, then resets the connection; WaitForData is called before the reset
  // arrives.
  ScriptServer server({Say("+OK ready\r\n"), kittest::Pause(200ms), kittest::Reset()},
                      Options(true));
  TlsClient client("localhost:" + std::to_string(server.Port()), tSecurity::kTls, Trusting());
  // Connect alone opens the connection without reading the greeting or logging in, so the first
  // read of the socket is WaitForData's.
  client.Connect();
  std::string raised = "nothing raised";
  try {
    client.Socket().WaitForData(10);
  } catch (const eSocketErr& e) {
    // Message is the text without the class name that Raised would add.
    raised = e.Message();
  }
  EXPECT_EQ(raised, "SockRecv: Connection reset by peer (10054)");
}

TEST_F(Tls, AnIpv6AddressInBracketsIsConnectedToAndVerified) {
  // The server is built inside the try so that a machine without IPv6 skips the test. It is held
  // by a pointer so it outlives the try.
  std::unique_ptr<ScriptServer> server;
  try {
    ServerOptions options = Options(true);
    options.ipv6 = true;
    server = std::make_unique<ScriptServer>(
        kittest::Script{Say("+OK six\r\n"), Hear(), Say("+OK\r\n")}, options);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 on this machine: " << e.what();
  }
  const std::string port = std::to_string(server->Port());
  // The bracketed address appears with its brackets in the status texts, while verification names
  // it without the port.
  TlsClient client("[::1]:" + port, tSecurity::kTls, Trusting());
  client.Open();
  ASSERT_TRUE(client.GetActive());
  EXPECT_EQ(client.statuses[0],
            "trying to connect to host [::1]:" + port + " ([::1]:" + Shown(*server) + ")");
  EXPECT_EQ(client.statuses[1],
            "connected to host [::1]:" + port + " ([::1]:" + Shown(*server) + ")");
  EXPECT_TRUE(client.statuses[3].ends_with("certificate of [::1] verified"));
  EXPECT_EQ(client.statuses[4], "< +OK six");
}

// A port after the last colon overrides the default service, and brackets are stripped from the
// host. A bare "::1" is not split at its colons. With no port, kTls uses "pop3s" while kNone and
// kStartTls use "pop3".
TEST(ServerNames, HostAndServiceAsWritten) {
  struct Row {
    std::string server;
    tSecurity security;
    std::string host, service;
  } rows[] = {
      {"mail.example.org", tSecurity::kNone, "mail.example.org", "pop3"},
      {"mail.example.org:110", tSecurity::kTls, "mail.example.org", "110"},
      {"mail.example.org", tSecurity::kTls, "mail.example.org", "pop3s"},
      {"mail.example.org", tSecurity::kStartTls, "mail.example.org", "pop3"},
      {"[::1]", tSecurity::kNone, "::1", "pop3"},
      {"[::1]:995", tSecurity::kNone, "::1", "995"},
      {"[2001:db8::7]:pop3s", tSecurity::kNone, "2001:db8::7", "pop3s"},
      {"::1", tSecurity::kTls, "::1", "pop3s"},
      {"192.0.2.7:110", tSecurity::kNone, "192.0.2.7", "110"},
  };
  for (const Row& row : rows) {
    TlsClient client(row.server, row.security, {});
    EXPECT_EQ(client.HostName(), row.host) << row.server;
    EXPECT_EQ(client.ServiceName(), row.service) << row.server;
  }
}

TEST(Addresses, EachAddressOfANameIsTriedInTurn) {
  // Needs a name with an IPv4 and an IPv6 address: "localhost" on most machines.
  std::vector<NetAddress> addresses = tSocket::HostAddresses("localhost");
  ASSERT_FALSE(addresses.empty());
  EXPECT_FALSE(addresses.front().IsIpv6());  // IPv4 first, as before IPv6 was known
  if (addresses.size() < 2 || !addresses.back().IsIpv6()) {
    GTEST_SKIP() << "localhost has no IPv6 address here";
  }
  ScriptServer server({Say("+OK six only\r\n"), Hear(), Say("+OK\r\n")},
                      ServerOptions{.ipv6 = true});
  const std::string port = std::to_string(server.Port());
  TlsClient client("localhost:" + port, tSecurity::kNone, {});
  client.Open();
  ASSERT_TRUE(client.GetActive());
  std::vector<std::string> expected = {
      "trying to connect to host localhost:" + port + " (127.0.0.1:" + Shown(server) + ")",
      "trying to connect to host localhost:" + port + " ([::1]:" + Shown(server) + ")",
      "connected to host localhost:" + port + " ([::1]:" + Shown(server) + ")",
  };
  // Only the first three statuses are compared: the two tries and the connection that followed.
  EXPECT_EQ(std::vector<std::string>(client.statuses.begin(), client.statuses.begin() + 3),
            expected);
}

}  // namespace
