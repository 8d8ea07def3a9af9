// Both programs with the options for protected connections, run as users run
// them, against scripted loopback servers that speak TLS: refused option
// combinations, a submission with STARTTLS and AUTH from a password file, a
// fetch with XOAUTH2, a pinned self-signed server, failures that leave
// everything in place, and -T.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/uKitSasl.h"
#include "smtp/SmtpTestKit.h"
#include "support/ProgramFixture.h"
#include "support/ProgramTexts.h"
#include "support/RunProgram.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kittest::Answer;
using kittest::Hear;
using kittest::HearUntil;
using kittest::Say;
using kittest::ScriptServer;
using kittest::StartTls;

using kittest::Report;
const std::string& kSendBanner = kittest::kSendkiteBanner;
const std::string& kFetchBanner = kittest::kFetchkiteBanner;
// kEhlo is built by dropping the first five characters of smtptest::Helo() and putting "EHLO " in
// front. It is the line the transcript expects both before and after STARTTLS.
const std::string kEhlo = "EHLO " + smtptest::Helo().substr(5);
const std::string kMessage =
    "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\nDate: Thu, 01 Jan 2026 12:00:00 +0100\r\n"
    "Message-ID: <1@kite.test>\r\n\r\nhello\r\n";

// Returns the HMAC-SHA-256 of data under key as raw bytes (32 for SHA-256), not as hex, so the
// results can be XORed and nested directly.
std::string Hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &length);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// Returns the SHA-256 digest of data as 32 raw bytes. A null engine selects OpenSSL's default
// implementation.
std::string Sha256(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), length);
}

// The server side of SCRAM-SHA-256 (RFC 5802) for one password: it extends
// the client's nonce by its own of the given length, and proves that it knows
// the password only when the client's proof is right.
class ScramServer {
 public:
  ScramServer(std::string password, std::size_t nonceLength)
      : password_(std::move(password)), nonceLength_(nonceLength) {}

  // The server-first message for the client-first message (decoded).
  std::string First(const std::string& clientFirst) {
    // The bare client-first message is kept because Final needs it for the AuthMessage. It is
    // everything after the three-character header.
    clientFirstBare_ = clientFirst.substr(3);  // after the GS2 header "n,,"
    // The client nonce is taken as everything after ",r=", so r= must be the last attribute, as in
    // "n=kite,r=abc".
    const std::string clientNonce = clientFirstBare_.substr(clientFirstBare_.find(",r=") + 3);
    std::string nonce = clientNonce;
    // Appends nonceLength_ characters cycling through the 36 letters and digits. With 200, the
    // cycle runs five full times (180) and then covers its first 20 characters.
    for (std::size_t i = 0; i < nonceLength_; ++i)
      nonce += "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36];
    // The salt and the iteration count are fixed, so each run derives the same SaltedPassword.
    serverFirst_ = "r=" + nonce + ",s=" + Base64Encode(kSalt) + ",i=4096";
    return serverFirst_;
  }
  // The server-final message for the client-final message.
  std::string Final(const std::string& clientFinal) {
    // The part before ",p=" is the client-final message without its proof, which is the last piece
    // of the AuthMessage.
    const std::string withoutProof = clientFinal.substr(0, clientFinal.find(",p="));
    // The AuthMessage joins client-first-bare, server-first and client-final-without-proof with
    // commas. Both the proof and the server signature are computed over it.
    const std::string authMessage = clientFirstBare_ + "," + serverFirst_ + "," + withoutProof;
    unsigned char salted[32];
    // SaltedPassword is PBKDF2-HMAC-SHA-256 with 4096 iterations and 32 output bytes. "sizeof
    // kSalt - 1" leaves out the literal's terminating NUL.
    PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                      reinterpret_cast<const unsigned char*>(kSalt), sizeof kSalt - 1, 4096,
                      EVP_sha256(), sizeof salted, salted);
    const std::string saltedPassword(reinterpret_cast<const char*>(salted), sizeof salted);
    const std::string clientKey = Hmac(saltedPassword, "Client Key");
    // ClientSignature is HMAC(StoredKey, AuthMessage), where StoredKey = SHA-256(ClientKey).
    // XORing it with ClientKey below gives the proof the client must have sent.
    const std::string signature = Hmac(Sha256(clientKey), authMessage);
    std::string proof(clientKey.size(), '\0');
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = clientKey[i] ^ signature[i];
    // If the proof does not match, the server answers with the e= attribute and no signature, so a
    // client with the wrong password gets no server proof.
    if (clientFinal.substr(clientFinal.find(",p=") + 3) != Base64Encode(proof)) {
      return "e=invalid-proof";
    }
    // The server signature is HMAC(ServerKey, AuthMessage), sent as v=. The client checks it to
    // confirm that the server derived the same SaltedPassword.
    return "v=" + Base64Encode(Hmac(Hmac(saltedPassword, "Server Key"), authMessage));
  }

 private:
  static constexpr char kSalt[] = "kite salt";
  std::string password_;
  std::size_t nonceLength_;
  // These two strings carry state from First to Final, so First must run before Final within one
  // exchange.
  std::string clientFirstBare_, serverFirst_;
};

// A SASL step: the client's response decoded, the server's answer encoded
// behind prefix ("334 ", "+ ").
kittest::Step Challenge(const std::string& prefix,
                        std::function<std::string(const std::string&)> answer) {
  return Answer([prefix, answer](const std::string& line) {
    // The base64 data is taken from after the last space. This covers both an initial "AUTH X
    // data" line and a bare continuation line.
    const std::string response = line.substr(line.rfind(' ') + 1);  // "AUTH X data" or "data"
    // A response that does not decode reaches answer as "?". The answer is base64-encoded behind
    // prefix and ended with CRLF.
    return prefix + Base64Encode(answer(Base64Decode(response).value_or("?"))) + "\r\n";
  });
}

class SecurePrograms : public kittest::ProgramFixture {
 protected:
  SecurePrograms() : ProgramFixture(kMessage) {}

  // A password file, readable as mode says.
  std::string Secret(const std::string& text, mode_t mode = 0600) {
    // Every call writes the same path, so a later call replaces the earlier file.
    const std::string path = (dir_ / "secret.txt").string();
    // The text is written with a trailing newline, yet the servers expect the bare password, so
    // the programs must drop that line end.
    kittest::WriteFile(path, text + "\n");
    ::chmod(path.c_str(), mode);
    return path;
  }
};

// Each row is refused with exit status 2, and the output must be exactly the banner and one line,
// so nothing else is attempted.
TEST_F(SecurePrograms, OptionsThatCannotWorkTogetherAreRefusedBeforeConnecting) {
  struct Row {
    const char* program;
    std::vector<std::string> args;
    std::string said;
  } rows[] = {
      {SENDKITE_BIN,
       {"-Ukite", "-Kpw.txt", "srv", "outbox", "sent"},
       "authentication needs a protected connection: add -Sstarttls or -Stls (credentials are "
       "never sent in clear)"},
      {SENDKITE_BIN,
       {"-Sstarttls", "-Ukite", "srv", "outbox", "sent"},
       "-U needs -K<file> or -E<command>, which give the password (or token)"},
      {SENDKITE_BIN, {"-Stls", "-Kpw.txt", "srv", "outbox", "sent"}, "-K needs -U<user>"},
      {SENDKITE_BIN,
       {"-Stls", "-AXOAUTH2", "-Kpw.txt", "srv", "outbox", "sent"},
       "-K needs -U<user>"},
      {SENDKITE_BIN, {"-Sssl", "srv", "outbox", "sent"}, "-S takes starttls or tls, not \"ssl\""},
      {SENDKITE_BIN,
       {"-Cca.pem", "srv", "outbox", "sent"},
       "-C and -F check the server's certificate: they need -Sstarttls or -Stls"},
      {SENDKITE_BIN,
       {"-Tsoon", "srv", "outbox", "sent"},
       "-T takes a number of seconds (0 for no limit), not \"soon\""},
      {FETCHKITE_BIN,
       {"-AXOAUTH2", "-Ktoken.txt", "srv", "kite", "-"},
       "authentication needs a protected connection: add -Sstarttls or -Stls (credentials are "
       "never sent in clear)"},
      {FETCHKITE_BIN,
       {"-Stls", "-Ktoken.txt", "srv", "kite", "pw"},
       "with -K the password comes from the file: give - as <password>"},
  };
  for (const Row& row : rows) {
    auto result = Run(row.program, row.args);
    const std::string& banner =
        row.program == std::string(SENDKITE_BIN) ? kSendBanner : kFetchBanner;
    EXPECT_EQ(result.exitCode, 2) << row.said;
    EXPECT_EQ(result.out, banner + row.said + "\n");
  }
}

TEST_F(SecurePrograms, SendkiteSubmitsOverStartTlsWithThePasswordFromAFile) {
  // The expected PLAIN payload for kite and s3cret. The output must show neither this payload nor
  // the password.
  const std::string plain = Base64Encode(std::string("\0kite\0s3cret", 12));
  // The server offers PLAIN and LOGIN, and the transcript shows that PLAIN is chosen when no -A is
  // given.
  ScriptServer server(kittest::SmtpStartTlsSubmission("AUTH PLAIN LOGIN"), Options(false));
  // A file that others may read still works, with a warning.
  const std::string secret = Secret("s3cret", 0644);
  auto result = Run(SENDKITE_BIN, {"-Sstarttls", "-C" + pki_.caFile, "-Ukite", "-K" + secret,
                                   "localhost:" + std::to_string(server.Port()), "outbox", "sent"});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  // rfind(x, 0) == 0 checks that the output starts with the banner followed directly by the
  // warning, which names the file twice.
  EXPECT_EQ(result.out.rfind(kSendBanner + "Warning: other users may read the password file " +
                                 secret + " (make it private: chmod 600 " + secret + ")\n",
                             0),
            0u)
      << result.out;
  EXPECT_NE(result.out.find("> AUTH PLAIN ****************\n< 235 2.7.0 accepted\n"),
            std::string::npos);
  EXPECT_EQ(result.out.find("s3cret\n"), std::string::npos);
  EXPECT_EQ(result.out.find(plain), std::string::npos);
  // The message is moved, not copied: outbox ends empty and sent holds A.MSG.
  EXPECT_EQ(kittest::ListDir(dir_ / "outbox"), std::vector<std::string>{});
  EXPECT_EQ(kittest::ListDir(dir_ / "sent"), std::vector<std::string>{"A.MSG"});
  ASSERT_TRUE(server.WaitDone());
  // The transcript shows EHLO again after STARTTLS and AUTH only on the protected connection,
  // followed by the message ending with a lone dot.
  EXPECT_EQ(server.Transcript(), kEhlo + "\r\nSTARTTLS\r\n" + kEhlo + "\r\nAUTH PLAIN " + plain +
                                     "\r\nMAIL FROM:<ann@kite.test>\r\nRCPT TO:<bob@kite.test>\r\n"
                                     "DATA\r\n" +
                                     kMessage + ".\r\nQUIT\r\n");
}

TEST_F(SecurePrograms, SendkiteFailuresBeforeAnyMessageLeaveTheOutboxAlone) {
  struct Row {
    const char* what;
    kittest::Script script;
    // implicit selects TLS from the start on the server side, to match the -Stls these rows run
    // with.
    bool implicit;
    std::string host, report;
  } rows[] = {
      {"wrong password",
       {Say("220 ready\r\n"), Hear(), Say("250-hi\r\n250 AUTH PLAIN\r\n"), Hear(),
        Say("535 5.7.8 Error: authentication failed\r\n"), Hear()},
       true,
       "localhost",
       Report("eSmtp", "5.7.8 Error: authentication failed")},
      {"another host name",
       {Say("220 ready\r\n"), Hear()},
       true,
       "127.0.0.1",
       Report("eTls",
              "certificate of 127.0.0.1 not accepted: host name mismatch (IP address mismatch)")},
  };
  // Each row builds a new server and a new password file, while outbox keeps its one message
  // across both rows.
  for (Row& row : rows) {
    ScriptServer server(row.script, Options(row.implicit));
    auto result =
        Run(SENDKITE_BIN, {"-Stls", "-C" + pki_.caFile, "-Ukite", "-K" + Secret("pw"),
                           row.host + ":" + std::to_string(server.Port()), "outbox", "sent"});
    EXPECT_EQ(result.exitCode, 1) << row.what;
    // ends_with checks that the report is the program's last output line.
    EXPECT_TRUE(result.out.ends_with(row.report + "\n")) << row.what << "\n" << result.out;
    // The message stays in outbox after either failure, and the transcript shows no MAIL FROM.
    EXPECT_EQ(kittest::ListDir(dir_ / "outbox"), std::vector<std::string>{"A.MSG"}) << row.what;
    ASSERT_TRUE(server.WaitDone()) << row.what;
    EXPECT_EQ(server.Transcript().find("MAIL FROM"), std::string::npos) << row.what;
  }
}

TEST_F(SecurePrograms, FetchkiteLogsInWithAnXOAuth2TokenFromAFile) {
  const std::string token = "ya29.a0AfH6SMB-token";
  // The XOAUTH2 response is "user=kite", a \x01 byte, "auth=Bearer " and the token, then two \x01
  // bytes, all base64-encoded. The literal is split after "\x01" because a following "a" would
  // otherwise be read as part of the hex escape.
  const std::string response = Base64Encode(
      "user=kite\x01"
      "auth=Bearer " +
      token + "\x01\x01");
  // The POP3 script answers AUTH with an empty "+ " continuation, then STAT, a refused UIDL, RETR,
  // DELE and QUIT. The transcript shows that the refused UIDL does not stop the retrieval.
  ScriptServer server(
      {Say("+OK ready\r\n"), Hear(), Say("+ \r\n"), Hear(), Say("+OK hi\r\n"), Hear(),
       Say("+OK 1 7\r\n"), Hear(), Say("-ERR no UIDL\r\n"), Hear(), Say("+OK\r\nhello\r\n.\r\n"),
       Hear(), Say("+OK deleted\r\n"), Hear(), Say("+OK bye\r\n")},
      Options(true));
  auto result =
      Run(FETCHKITE_BIN, {"-Stls", "-C" + pki_.caFile, "-AXOAUTH2", "-K" + Secret(token),
                          "localhost:" + std::to_string(server.Port()), "kite", "-", "inbox"});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  // The log keeps the continuation line but masks the line that carries the token.
  EXPECT_NE(result.out.find("> AUTH XOAUTH2\n< + \n> ****************\n< +OK hi\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find(token), std::string::npos);
  EXPECT_EQ(result.out.find(response), std::string::npos);
  // The retrieved message is stored as FKIT0000.MSG with the terminating dot line removed.
  EXPECT_EQ(kittest::ReadFile(dir_ / "inbox" / "FKIT0000.MSG"), "hello\r\n");
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(),
            "AUTH XOAUTH2\r\n" + response + "\r\nSTAT\r\nUIDL\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n");
}

// -F without -C: the pinned certificate is trusted, self-signed or not.
TEST_F(SecurePrograms, APinAloneLetsASelfSignedServerIn) {
  struct Row {
    const char* program;
    std::vector<std::string> args;  // the server ("localhost:") last but the folders
    kittest::Script script;
  } rows[] = {
      {SENDKITE_BIN,
       {"localhost:", "outbox", "sent"},
       {Say("220 ready\r\n"), Hear(), Say("250 hi\r\n"), Hear(), Say("250 ok\r\n"), Hear(),
        Say("250 ok\r\n"), Hear(), Say("354 go\r\n"), HearUntil("."), Say("250 queued\r\n"), Hear(),
        Say("221 bye\r\n")}},
      {FETCHKITE_BIN,
       {"localhost:", "kite", "pw", "inbox"},
       {Say("+OK ready\r\n"), Hear(), Say("+OK\r\n"), Hear(), Say("+OK hi\r\n"), Hear(),
        Say("+OK 1 7\r\n"), Hear(), Say("-ERR\r\n"), Hear(), Say("+OK\r\nhello\r\n.\r\n"), Hear(),
        Say("+OK deleted\r\n"), Hear(), Say("+OK bye\r\n")}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.program);
    // The server presents a self-signed certificate with TLS from the start. No -C is given, so
    // only the -F fingerprint can get the certificate accepted.
    ScriptServer server(row.script, {.tlsCertFile = pki_.selfSignedCert,
                                     .tlsKeyFile = pki_.selfSignedKey,
                                     .implicitTls = true});
    std::vector<std::string> args = {"-Stls", "-F" + pki_.selfSignedFingerprint};
    for (std::string arg : row.args) {
      // An argument ending in ":" gets the server's port appended, which completes "localhost:".
      args.push_back(arg.ends_with(":") ? arg + std::to_string(server.Port()) : arg);
    }
    auto result = Run(row.program, args);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find(", certificate of localhost accepted: fingerprint as pinned\n"),
              std::string::npos)
        << result.out;
    ASSERT_TRUE(server.WaitDone());
  }
  // Both rows have run by here, so the sent and inbox checks cover the results of both programs.
  EXPECT_EQ(kittest::ListDir(dir_ / "sent"), std::vector<std::string>{"A.MSG"});
  EXPECT_EQ(kittest::ReadFile(dir_ / "inbox" / "FKIT0000.MSG"), "hello\r\n");
}

TEST_F(SecurePrograms, ScramTakesAServerChallengeOfAnyLength) {
  // A server nonce of 200 characters makes the base64 challenge about 350
  // characters long.
  ScramServer smtp("s3cret", 200), pop3("s3cret", 200);
  // first and final wrap one ScramServer by reference, so the two Challenge steps of a row share
  // its state. smtp and pop3 must outlive the servers that run the steps.
  auto first = [](ScramServer& server) {
    return [&server](const std::string& message) { return server.First(message); };
  };
  auto final = [](ScramServer& server) {
    return [&server](const std::string& message) { return server.Final(message); };
  };
  struct Row {
    const char* program;
    std::vector<std::string> args;
    kittest::Script script;
    bool implicit;
    std::string shown;
  } rows[] = {
      {SENDKITE_BIN,
       {"-Sstarttls", "-Ukite", "-ASCRAM-SHA-256", "localhost:", "outbox", "sent"},
       kittest::SmtpStartTlsSubmission(
           "AUTH SCRAM-SHA-256", {Challenge("334 ", first(smtp)), Challenge("334 ", final(smtp))}),
       false,
       "< 235 2.7.0 accepted\n"},
      {FETCHKITE_BIN,
       {"-Stls", "-ASCRAM-SHA-256", "localhost:", "kite", "-", "inbox"},
       {Say("+OK ready\r\n"), Hear(), Say("+ \r\n"), Challenge("+ ", first(pop3)),
        Challenge("+ ", final(pop3)), Hear(), Say("+OK logged in\r\n"), Hear(), Say("+OK 0 0\r\n"),
        Hear(), Say("+OK bye\r\n")},
       true,
       "< +OK logged in\n"},
  };
  for (Row& row : rows) {
    ScriptServer server(row.script, Options(row.implicit));
    // -C and -K come before the row's own arguments. The password file holds s3cret, which both
    // ScramServers were built with.
    std::vector<std::string> args = {"-C" + pki_.caFile, "-K" + Secret("s3cret")};
    for (std::string arg : row.args) {
      if (arg.ends_with(":")) arg += std::to_string(server.Port());
      args.push_back(arg);
    }
    auto result = Run(row.program, args);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find(row.shown), std::string::npos) << result.out;
    ASSERT_TRUE(server.WaitDone()) << row.program;
  }
  EXPECT_EQ(kittest::ListDir(dir_ / "sent"), std::vector<std::string>{"A.MSG"});
}

TEST_F(SecurePrograms, TheTimeoutOptionBoundsEveryWait) {
  struct Row {
    const char* program;
    std::vector<std::string> args;
    kittest::Script script;
    std::string report;
  } rows[] = {
      {FETCHKITE_BIN,
       {"-T1", "127.0.0.1:", "kite", "pw"},
       {Say("+OK ready\r\n"), Hear(), Say("+OK\r\n"), Hear(), Say("+OK\r\n"), Hear()},
       Report("eSocketErr", "SockRecv: Connection timed out (10060)")},
      {SENDKITE_BIN,
       {"-T1", "-Stls", "localhost:", "outbox", "sent"},
       {},  // never answers the handshake
       Report("eTls", "TLS handshake with localhost: Connection timed out (10060)")},
  };
  for (Row& row : rows) {
    // A row with an empty script gets a single Stall step in its place, so that server never
    // answers, as the second row needs.
    ScriptServer server(row.script.empty() ? kittest::Script{kittest::Stall()} : row.script);
    std::vector<std::string> args = row.args;
    // The port is appended in place to any argument ending in ":".
    for (std::string& arg : args) {
      if (arg.ends_with(":")) arg += std::to_string(server.Port());
    }
    auto result = Run(row.program, args);  // killed after 20 s, far below the default 300
    // With -T1, the program must give up by itself, well before the harness kills it.
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_NE(result.out.find(row.report), std::string::npos) << result.out;
  }
}

}  // namespace
