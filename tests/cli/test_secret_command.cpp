// The password (or token) from a command (-E), as users run it with pass,
// secret-tool or gpg: its first line is the secret, sent but never shown; a
// command that fails, prints nothing or takes too long ends the run before
// anything is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/uKitSasl.h"
#include "support/ProgramFixture.h"
#include "support/ProgramTexts.h"
#include "support/ScriptServer.h"

namespace {

using kittest::Hear;
using kittest::HearUntil;
using kittest::kFetchkiteBanner;
using kittest::kSendkiteBanner;
using kittest::Report;
using kittest::Say;
using kittest::ScriptServer;
using kittest::StartTls;

class SecretCommand : public kittest::ProgramFixture {
 protected:
  // The fixture receives the text of one message with CRLF line ends, and the sendkite test below
  // expects that message to end up as A.MSG in the sent folder.
  SecretCommand()
      : ProgramFixture(
            "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\nDate: Thu, 01 Jan 2026 12:00:00 "
            "+0100\r\nMessage-ID: <1@kite.test>\r\n\r\nhello\r\n") {}
};

// The command's first line is the password, however it ends; the rest of
// what it prints is not used. The password never shows.
TEST_F(SecretCommand, FetchkiteLogsInWithTheFirstLineTheCommandPrints) {
  // Each row has a label for failure output and a shell command whose first line is the same
  // password, ended by LF, by CR LF, or not ended at all.
  struct Row {
    const char* what;
    std::string command;
  } rows[] = {
      {"LF", "printf 'p4ss word\\nsecond line\\n'"},
      {"CR LF", "printf 'p4ss word\\r\\n'"},
      {"no line end", "printf 'p4ss word'"},
  };
  // Every row gets a fresh server, so the transcripts of different rows never mix.
  for (const Row& row : rows) {
    // Each Hear takes one client line and each Say answers it: greeting, USER, PASS, STAT and
    // QUIT. With "+OK 0 0" the mailbox is empty, so nothing is retrieved.
    ScriptServer server({Say("+OK ready\r\n"), Hear(), Say("+OK\r\n"), Hear(), Say("+OK in\r\n"),
                         Hear(), Say("+OK 0 0\r\n"), Hear(), Say("+OK bye\r\n")});
    // "-E" and the command form one argument, and "-" stands in the password position, as the
    // option test below requires when -E is used.
    auto result = Run(FETCHKITE_BIN, {"-E" + row.command, server.Target(), "kite", "-", "inbox"});
    EXPECT_EQ(result.exitCode, 0) << row.what << result.out;
    // The log shows the PASS argument as sixteen asterisks in place of the nine password
    // characters.
    EXPECT_NE(result.out.find("> PASS ****************\n< +OK in\n"), std::string::npos)
        << row.what << result.out;
    // No part of the password may appear anywhere in the output, not just on the PASS line.
    EXPECT_EQ(result.out.find("p4ss"), std::string::npos) << row.what;
    ASSERT_TRUE(server.WaitDone()) << row.what;
    // All three rows must put exactly "p4ss word", inner space included, on the wire: the CR, the
    // missing line end and the second line all leave it unchanged.
    EXPECT_EQ(server.Transcript(), "USER kite\r\nPASS p4ss word\r\nSTAT\r\nQUIT\r\n") << row.what;
  }
}

// Nothing is sent, and no connection is made, when the command gives no password.
TEST_F(SecretCommand, ACommandThatGivesNoPasswordEndsTheRunBeforeConnecting) {
  // Each row gives the options before the server, and the exact report the program prints after
  // its banner.
  struct Row {
    const char* what;
    std::vector<std::string> options;
    std::string said;
  } rows[] = {
      {"a failing command",
       {"-Eecho pw; exit 3"},
       "the password command (-E) failed with exit status 3; nothing was sent"},
      {"a command that prints nothing",
       {"-Etrue"},
       "the password command (-E) printed nothing; nothing was sent"},
      {"an empty first line",
       {"-Eprintf '\\nsecond\\n'"},
       "the password command (-E) printed nothing; nothing was sent"},
      {"a command that does not end in time",
       {"-T1", "-Esleep 30"},
       "the password command (-E) did not finish within 1 second; nothing was sent"},
      {"a command killed by a signal",
       {"-Ekill -TERM $$"},
       "the password command (-E) was ended by signal 15; nothing was sent"},
  };
  for (const Row& row : rows) {
    // The server only greets. Because the password is read before connecting, ConnectionsAccepted
    // must stay zero.
    ScriptServer server(kittest::Script{Say("+OK ready\r\n")});
    // The row's options come first, followed by server, user, "-" and folder, in the same order as
    // in the first test.
    std::vector<std::string> args = row.options;
    for (const std::string& arg :
         {server.Target(), std::string("kite"), std::string("-"), std::string("inbox")}) {
      args.push_back(arg);
    }
    auto result = Run(FETCHKITE_BIN, args);
    // timedOut means the harness had to kill the program. For the "sleep 30" row, this check shows
    // that -T1 also limits the password command.
    EXPECT_FALSE(result.timedOut) << row.what;
    EXPECT_EQ(result.exitCode, 1) << row.what;
    // The whole output is the banner and one report, so nothing about a connection is logged.
    EXPECT_EQ(result.out, kFetchkiteBanner + Report("Exception", row.said)) << row.what;
    EXPECT_EQ(server.ConnectionsAccepted(), 0u) << row.what;
  }
}

// Each row is an argument list that is refused with exit status 2, plus the single line printed
// after the banner.
TEST_F(SecretCommand, OptionsThatCannotWorkTogetherAreRefused) {
  struct Row {
    const char* program;
    std::vector<std::string> args;
    std::string said;
  } rows[] = {
      {FETCHKITE_BIN,
       {"-Eecho pw", "srv", "kite", "pw"},
       "with -E the password comes from the command: give - as <password>"},
      {FETCHKITE_BIN,
       {"-Eecho pw", "-Kpw.txt", "srv", "kite", "-"},
       "-K and -E both give the password: use one of them"},
      // "-E" alone gives no command.
      {SENDKITE_BIN,
       {"-Stls", "-Ukite", "-E", "srv", "outbox", "sent"},
       "-U needs -K<file> or -E<command>, which give the password (or token)"},
      {SENDKITE_BIN, {"-Stls", "-Eecho pw", "srv", "outbox", "sent"}, "-E needs -U<user>"},
      {SENDKITE_BIN,
       {"-Stls", "-Ukite", "-Eecho pw", "-Kpw.txt", "srv", "outbox", "sent"},
       "-K and -E both give the password: use one of them"},
  };
  for (const Row& row : rows) {
    auto result = Run(row.program, row.args);
    // The program is compared as text, and the result chooses which banner must head the expected
    // output.
    const std::string& banner =
        row.program == std::string(SENDKITE_BIN) ? kSendkiteBanner : kFetchkiteBanner;
    EXPECT_EQ(result.exitCode, 2) << row.said;
    EXPECT_EQ(result.out, banner + row.said + "\n");
  }
}

TEST_F(SecretCommand, SendkiteAuthenticatesWithTheCommandsPassword) {
  // Options(false) keeps the server from using TLS at the start, so -Sstarttls has to upgrade the
  // connection after EHLO.
  ScriptServer server(kittest::SmtpStartTlsSubmission("AUTH PLAIN"), Options(false));
  // -C names the test CA file, so the server's certificate is checked against that file.
  auto result = Run(SENDKITE_BIN, {"-Sstarttls", "-C" + pki_.caFile, "-Ukite", "-Eecho s3cret",
                                   "localhost:" + std::to_string(server.Port()), "outbox", "sent"});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_NE(result.out.find("> AUTH PLAIN ****************\n< 235 2.7.0 accepted\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("s3cret"), std::string::npos);
  ASSERT_TRUE(server.WaitDone());
  const std::string transcript = server.Transcript();
  // The PLAIN response is NUL, "kite", NUL, "s3cret", which is 1+4+1+6 = 12 bytes. The explicit
  // length keeps the embedded NULs that a plain literal would cut off.
  EXPECT_NE(
      transcript.find("\r\nAUTH PLAIN " + Base64Encode(std::string("\0kite\0s3cret", 12)) + "\r\n"),
      std::string::npos)
      << transcript;
  // After a successful submission, the message sits in the sent folder under its original name.
  EXPECT_EQ(kittest::ListDir(dir_ / "sent"), std::vector<std::string>{"A.MSG"});
}

}  // namespace
