// Both programs with the options for protected connections, run as users run
// them, against scripted loopback servers that speak TLS: refused option
// combinations, a submission with STARTTLS and AUTH from a password file, a
// fetch with XOAUTH2, a pinned self-signed server, failures that leave
// everything in place, and -T.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/uKitSasl.h"
#include "smtp/SmtpTestKit.h"
#include "support/RunProgram.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kittest::Hear;
using kittest::HearUntil;
using kittest::Say;
using kittest::ScriptServer;
using kittest::StartTls;

const std::string kSendBanner =
    "\nSendkite v1.01.000 - by the Kite developers\n\nSend emails to a smtp server.\n"
    "Built with GNU C++ and CMake.\n\n";
const std::string kFetchBanner =
    "Fetchkite v1.01.000 - by the Kite developers\n\nDownload emails from a Pop3 server to "
    "files.\nBuilt with GNU C++ and CMake.\n\n";
const std::string kEhlo = "EHLO " + smtptest::Helo().substr(5);
const std::string kMessage =
    "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\nDate: Thu, 01 Jan 2026 12:00:00 +0100\r\n"
    "Message-ID: <1@kite.test>\r\n\r\nhello\r\n";

std::string Report(const std::string& className, const std::string& message) {
  return "\nan exception " + className + " has occured. Message:\n" + message + "\n";
}

class SecurePrograms : public ::testing::Test {
 protected:
  SecurePrograms() {
    fs::create_directory(dir_ / "outbox");
    fs::create_directory(dir_ / "sent");
    fs::create_directory(dir_ / "inbox");
    kittest::WriteFile(dir_ / "outbox" / "A.MSG", kMessage);
  }

  kittest::ProgramResult Run(const char* program, const std::vector<std::string>& args) {
    kittest::RunOptions options;
    options.workDir = dir_.Path();
    options.timeout = 20s;
    return kittest::RunProgram(program, args, options);
  }

  // A password file, readable as mode says.
  std::string Secret(const std::string& text, mode_t mode = 0600) {
    const std::string path = (dir_ / "secret.txt").string();
    kittest::WriteFile(path, text + "\n");
    ::chmod(path.c_str(), mode);
    return path;
  }

  kittest::ServerOptions Options(bool implicit) {
    return {.tlsCertFile = pki_.serverCert, .tlsKeyFile = pki_.serverKey, .implicitTls = implicit};
  }

  kittest::TempDir dir_;
  kittest::TestPki pki_{dir_.Path()};
};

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
       "-U needs -K<file>, the file that holds the password (or token)"},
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
  const std::string plain = Base64Encode(std::string("\0kite\0s3cret", 12));
  ScriptServer server({Say("220 ready\r\n"),
                       Hear(),
                       Say("250-hi\r\n250 STARTTLS\r\n"),
                       Hear(),
                       Say("220 go ahead\r\n"),
                       StartTls(),
                       Hear(),
                       Say("250-hi\r\n250 AUTH PLAIN LOGIN\r\n"),
                       Hear(),
                       Say("235 2.7.0 accepted\r\n"),
                       Hear(),
                       Say("250 ok\r\n"),
                       Hear(),
                       Say("250 ok\r\n"),
                       Hear(),
                       Say("354 go\r\n"),
                       HearUntil("."),
                       Say("250 queued\r\n"),
                       Hear(),
                       Say("221 bye\r\n")},
                      Options(false));
  // A file that others may read still works, with a warning.
  const std::string secret = Secret("s3cret", 0644);
  auto result = Run(SENDKITE_BIN, {"-Sstarttls", "-C" + pki_.caFile, "-Ukite", "-K" + secret,
                                   "localhost:" + std::to_string(server.Port()), "outbox", "sent"});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(result.out.rfind(kSendBanner + "Warning: other users may read the password file " +
                                 secret + " (make it private: chmod 600 " + secret + ")\n",
                             0),
            0u)
      << result.out;
  EXPECT_NE(result.out.find("> AUTH PLAIN ****************\n< 235 2.7.0 accepted\n"),
            std::string::npos);
  EXPECT_EQ(result.out.find("s3cret\n"), std::string::npos);
  EXPECT_EQ(result.out.find(plain), std::string::npos);
  EXPECT_EQ(kittest::ListDir(dir_ / "outbox"), std::vector<std::string>{});
  EXPECT_EQ(kittest::ListDir(dir_ / "sent"), std::vector<std::string>{"A.MSG"});
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kEhlo + "\r\nSTARTTLS\r\n" + kEhlo + "\r\nAUTH PLAIN " + plain +
                                     "\r\nMAIL FROM:<ann@kite.test>\r\nRCPT TO:<bob@kite.test>\r\n"
                                     "DATA\r\n" +
                                     kMessage + ".\r\nQUIT\r\n");
}

TEST_F(SecurePrograms, SendkiteFailuresBeforeAnyMessageLeaveTheOutboxAlone) {
  struct Row {
    const char* what;
    kittest::Script script;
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
  for (Row& row : rows) {
    ScriptServer server(row.script, Options(row.implicit));
    auto result =
        Run(SENDKITE_BIN, {"-Stls", "-C" + pki_.caFile, "-Ukite", "-K" + Secret("pw"),
                           row.host + ":" + std::to_string(server.Port()), "outbox", "sent"});
    EXPECT_EQ(result.exitCode, 1) << row.what;
    EXPECT_TRUE(result.out.ends_with(row.report + "\n")) << row.what << "\n" << result.out;
    EXPECT_EQ(kittest::ListDir(dir_ / "outbox"), std::vector<std::string>{"A.MSG"}) << row.what;
    ASSERT_TRUE(server.WaitDone()) << row.what;
    EXPECT_EQ(server.Transcript().find("MAIL FROM"), std::string::npos) << row.what;
  }
}

TEST_F(SecurePrograms, FetchkiteLogsInWithAnXOAuth2TokenFromAFile) {
  const std::string token = "ya29.a0AfH6SMB-token";
  const std::string response = Base64Encode(
      "user=kite\x01"
      "auth=Bearer " +
      token + "\x01\x01");
  ScriptServer server({Say("+OK ready\r\n"), Hear(), Say("+ \r\n"), Hear(), Say("+OK hi\r\n"),
                       Hear(), Say("+OK 1 7\r\n"), Hear(), Say("+OK\r\nhello\r\n.\r\n"), Hear(),
                       Say("+OK deleted\r\n"), Hear(), Say("+OK bye\r\n")},
                      Options(true));
  auto result =
      Run(FETCHKITE_BIN, {"-Stls", "-C" + pki_.caFile, "-AXOAUTH2", "-K" + Secret(token),
                          "localhost:" + std::to_string(server.Port()), "kite", "-", "inbox"});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_NE(result.out.find("> AUTH XOAUTH2\n< + \n> ****************\n< +OK hi\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find(token), std::string::npos);
  EXPECT_EQ(result.out.find(response), std::string::npos);
  EXPECT_EQ(kittest::ReadFile(dir_ / "inbox" / "FKIT0000.MSG"), "hello\r\n");
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(),
            "AUTH XOAUTH2\r\n" + response + "\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n");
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
        Say("+OK 1 7\r\n"), Hear(), Say("+OK\r\nhello\r\n.\r\n"), Hear(), Say("+OK deleted\r\n"),
        Hear(), Say("+OK bye\r\n")}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.program);
    ScriptServer server(row.script, {.tlsCertFile = pki_.selfSignedCert,
                                     .tlsKeyFile = pki_.selfSignedKey,
                                     .implicitTls = true});
    std::vector<std::string> args = {"-Stls", "-F" + pki_.selfSignedFingerprint};
    for (std::string arg : row.args) {
      args.push_back(arg.ends_with(":") ? arg + std::to_string(server.Port()) : arg);
    }
    auto result = Run(row.program, args);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_NE(result.out.find(", certificate of localhost accepted: fingerprint as pinned\n"),
              std::string::npos)
        << result.out;
    ASSERT_TRUE(server.WaitDone());
  }
  EXPECT_EQ(kittest::ListDir(dir_ / "sent"), std::vector<std::string>{"A.MSG"});
  EXPECT_EQ(kittest::ReadFile(dir_ / "inbox" / "FKIT0000.MSG"), "hello\r\n");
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
    ScriptServer server(row.script.empty() ? kittest::Script{kittest::Stall()} : row.script);
    std::vector<std::string> args = row.args;
    for (std::string& arg : args) {
      if (arg.ends_with(":")) arg += std::to_string(server.Port());
    }
    auto result = Run(row.program, args);  // killed after 20 s, far below the default 300
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_NE(result.out.find(row.report), std::string::npos) << result.out;
  }
}

}  // namespace
