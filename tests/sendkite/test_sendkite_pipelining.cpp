// sendkite -P against a scripted SMTP server. The scripts read a whole group
// of commands before they answer any of them, so a client that waited for
// each reply would stall there: passing shows that the group was sent at once.
// Like some real servers, they drop whatever arrives together with the end of
// a message, so a client that sent the next envelope with it would stall too.
// The console must read as in a run one command at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "smtp/SmtpTestKit.h"
#include "support/ProgramTexts.h"
#include "support/RunProgram.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kittest::Exchange;
using kittest::ScriptServer;
using smtptest::Console;

const std::string& kBanner = kittest::kSendkiteBanner;

using Names = std::vector<std::string>;
// Exchanges whose commands the client sends together, in one write.
using Group = std::vector<Exchange>;

std::string Ehlo() {
  return "EHLO" + smtptest::Helo().substr(4);
}

const Exchange kEhlo = {Ehlo(), "250-kite\r\n250-PIPELINING\r\n250 8BITMIME"};
const Exchange kEhloPlain = {Ehlo(), "250-kite\r\n250 8BITMIME"};
const Exchange kQuit = {"QUIT", "221 2.0.0 Bye"};
const Exchange kData = {"DATA", "354 End data with <CR><LF>.<CR><LF>"};

Exchange Mail(const std::string& from, const std::string& reply = "250 2.1.0 Ok") {
  return {"MAIL FROM:" + from, reply};
}
Exchange Rcpt(const std::string& to, const std::string& reply = "250 2.1.5 Ok") {
  return {"RCPT TO:" + to, reply};
}
Exchange Text(const std::string& text, const std::string& reply = "250 2.0.0 Ok: queued") {
  return {text + "\r\n.", reply};
}

// The server reads every command of a group, then sends all their replies.
// What comes with the end of a message text is dropped.
kittest::Script PipelinedScript(const std::vector<Group>& groups) {
  kittest::Script script = {kittest::Say("220 kite ESMTP\r\n")};
  for (const Group& group : groups) {
    std::string replies;
    for (const Exchange& e : group) {
      auto last = e.command.rfind("\r\n");
      script.push_back(last == std::string::npos
                           ? kittest::Hear()
                           : kittest::HearUntilDropRest(e.command.substr(last + 2)));
      replies += e.reply + "\r\n";
    }
    script.push_back(kittest::Say(replies));
  }
  return script;
}

std::vector<Exchange> Flat(const std::vector<Group>& groups) {
  std::vector<Exchange> all;
  for (const Group& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

class SendkitePipelining : public testing::Test {
 protected:
  SendkitePipelining() {
    fs::create_directory(dir_ / "outbox");
    fs::create_directory(dir_ / "sent");
  }

  kittest::ProgramResult Run(const ScriptServer& server) {
    kittest::RunOptions options;
    options.workDir = dir_.Path();
    options.timeout = 20s;
    return kittest::RunProgram(SENDKITE_BIN, {"-P", "-T5", server.Target(), "outbox", "sent"},
                               options);
  }
  void Put(const std::string& name, const std::string& bytes) {
    kittest::WriteFile(dir_ / name, bytes);
  }
  Names List(const std::string& folder) { return kittest::ListDir(dir_ / folder); }

  kittest::TempDir dir_;
};

const std::string kAnn = "<ann@kite.test>";
// With a Date: and a Message-ID: of its own, a message gets only its sender
// header added (as its From: header).
const std::string kDated = "Date: Thu, 01 Jan 2026 12:00:00 +0100\r\nMessage-ID: <1@kite.test>\r\n";
const std::string kToBob =
    "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n" + kDated + "\r\nhello bob\r\n";
const std::string kToBobText =
    "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n" + kDated + "\r\nhello bob";

TEST_F(SendkitePipelining, EnvelopesLeaveInOneWriteAndTheNextOnlyAfterTheEndMarkersReply) {
  Put("outbox/1.MSG",
      "From: Ann <ann@kite.test>\r\nTo: <bob@kite.test>, <carol@kite.test>\r\n"
      "Bcc: <dave@kite.test>\r\n" +
          kDated + "\r\n.first\r\n");
  Put("outbox/2.MSG", kToBob);
  Put("outbox/3.MSG", kToBob);
  const std::vector<Group> groups = {
      {kEhlo},
      {Mail(kAnn), Rcpt("<bob@kite.test>"), Rcpt("<carol@kite.test>"), Rcpt("<dave@kite.test>")},
      {kData},
      {Text("From: Ann <ann@kite.test>\r\nTo: <bob@kite.test>, <carol@kite.test>\r\n" + kDated +
            "\r\n..first")},
      {Mail(kAnn), Rcpt("<bob@kite.test>")},
      {kData},
      {Text(kToBobText)},
      {Mail(kAnn), Rcpt("<bob@kite.test>")},
      {kData},
      {Text(kToBobText)},
      {kQuit},
  };
  ScriptServer server(PipelinedScript(groups));

  auto result = Run(server);

  const std::vector<Exchange> all = Flat(groups);
  const std::string moved = "File copied.\nFile deleted\n";
  // As one command at a time: each message's dialogue, then its file's lines.
  EXPECT_EQ(result.out, kBanner + Console({all.begin(), all.begin() + 7}) + moved +
                            Console({all.begin() + 7, all.begin() + 11}) + moved +
                            Console({all.begin() + 11, all.begin() + 15}) + moved +
                            Console({kQuit}) + "\n");
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(all));
  EXPECT_EQ(List("outbox"), Names{});
  EXPECT_EQ(List("sent"), (Names{"1.MSG", "2.MSG", "3.MSG"}));
}

// The first of two files meets a refusal; the second is sent.
TEST_F(SendkitePipelining, ARefusalCancelsOnlyItsMessage) {
  const std::string second =
      "From: <ann@kite.test>\r\nTo: <eve@kite.test>\r\n" + kDated + "\r\nfine\r\n";
  const std::string secondText =
      "From: <ann@kite.test>\r\nTo: <eve@kite.test>\r\n" + kDated + "\r\nfine";
  struct Row {
    const char* name;
    std::string first;           // the first file
    std::vector<Group> groups;   // from the first envelope to the second message's end
    std::size_t firstExchanges;  // how many of them belong to the first file
    std::string printed;         // the first file's failure line
  };
  const Row rows[] = {
      {"a recipient among several refused: every reply read, RSET, no DATA",
       "From: <ann@kite.test>\r\nTo: <bob@kite.test>, <nobody@kite.test>\r\nCc: "
       "<carol@kite.test>\r\n\r\nbody\r\n",
       {{Mail(kAnn), Rcpt("<bob@kite.test>"),
         Rcpt("<nobody@kite.test>", "550 5.1.1 <nobody@kite.test>: Recipient address rejected"),
         Rcpt("<carol@kite.test>")},
        {{"RSET", "250 2.0.0 Ok"}},
        {Mail(kAnn), Rcpt("<eve@kite.test>")},
        {kData},
        {Text(secondText)}},
       5,
       "5.1.1 <nobody@kite.test>: Recipient address rejected\n"},
      {"the sender refused: nothing to cancel",
       "From: <ann@kite.test>\r\nTo: <bob@kite.test>, <carol@kite.test>\r\n\r\nbody\r\n",
       {{Mail(kAnn, "553 5.1.8 <ann@kite.test>: Sender address rejected"),
         Rcpt("<bob@kite.test>", "503 5.5.1 Error: need MAIL command"),
         Rcpt("<carol@kite.test>", "503 5.5.1 Error: need MAIL command")},
        {Mail(kAnn), Rcpt("<eve@kite.test>")},
        {kData},
        {Text(secondText)}},
       3,
       "5.1.8 <ann@kite.test>: Sender address rejected\n"},
      {"the end marker refused: RSET, then the next envelope",
       kToBob,
       {{Mail(kAnn), Rcpt("<bob@kite.test>")},
        {kData},
        {Text(kToBobText, "554 5.7.1 Message rejected")},
        {{"RSET", "250 2.0.0 Ok"}},
        {Mail(kAnn), Rcpt("<eve@kite.test>")},
        {kData},
        {Text(secondText)}},
       5,
       "5.7.1 Message rejected\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_ / "outbox");
    fs::remove_all(dir_ / "sent");
    fs::create_directory(dir_ / "outbox");
    fs::create_directory(dir_ / "sent");
    Put("outbox/1.MSG", row.first);
    Put("outbox/2.MSG", second);
    std::vector<Group> groups = {{kEhlo}};
    groups.insert(groups.end(), row.groups.begin(), row.groups.end());
    groups.push_back({kQuit});
    ScriptServer server(PipelinedScript(groups));

    auto result = Run(server);

    const std::vector<Exchange> all = Flat(groups);
    const auto secondStart = all.begin() + 1 + static_cast<long>(row.firstExchanges);
    EXPECT_EQ(result.out, kBanner + Console({all.begin(), secondStart}) + row.printed +
                              Console({secondStart, all.end() - 1}) +
                              "File copied.\nFile deleted\n" + Console({kQuit}) + "\n");
    EXPECT_EQ(result.exitCode, 1);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(all));
    EXPECT_EQ(List("outbox"), Names{"1.MSG"});
    EXPECT_EQ(kittest::ReadFile(dir_ / "outbox/1.MSG"), row.first);
    EXPECT_EQ(List("sent"), Names{"2.MSG"});
  }
}

// The server goes away after reading a group, or announces no pipelining:
// what it received shows whether the client sent ahead.
TEST_F(SendkitePipelining, ConnectionLostOrNoPipelining) {
  const std::string twoRcpts =
      "From: <ann@kite.test>\r\nTo: <bob@kite.test>, <carol@kite.test>\r\n" + kDated +
      "\r\nbody\r\n";
  const std::string ehlo = Ehlo() + "\r\n";
  const std::string envelope =
      "MAIL FROM:<ann@kite.test>\r\nRCPT TO:<bob@kite.test>\r\nRCPT TO:<carol@kite.test>\r\n";
  const std::string text = twoRcpts + ".\r\n";
  const std::string closed = "SockRecv: Connection closed by peer\n";
  const std::string gone = "SockSend: Socket is not connected (10057)\n";
  const std::string envelopeConsole =
      "> MAIL FROM:<ann@kite.test>\n< 250 2.1.0 Ok\n> RCPT TO:<bob@kite.test>\n< 250 2.1.5 Ok\n"
      "> RCPT TO:<carol@kite.test>\n< 250 2.1.5 Ok\n> DATA\n< 354 go\n";
  struct Row {
    const char* name;
    Exchange ehlo;
    kittest::Script afterEhlo;  // the server's steps after its EHLO reply
    std::string transcript;
    std::string console;  // after the EHLO exchange
  };
  const Row rows[] = {
      {"lost after the first envelope arrived",
       kEhlo,
       {kittest::Hear(), kittest::Hangup()},
       ehlo + envelope,
       "> MAIL FROM:<ann@kite.test>\n" + closed + gone},
      {"lost after an end marker arrived: the message was not confirmed, so its file stays",
       kEhlo,
       {kittest::Hear(), kittest::Hear(), kittest::Hear(),
        kittest::Say("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n250 2.1.5 Ok\r\n"), kittest::Hear(),
        kittest::Say("354 go\r\n"), kittest::HearUntil("."), kittest::Hangup()},
       ehlo + envelope + "DATA\r\n" + text,
       envelopeConsole + "> .\n" + closed + gone},
      {"no PIPELINING announced: one command at a time",
       kEhloPlain,
       {kittest::Hear(), kittest::Hangup()},
       ehlo + "MAIL FROM:<ann@kite.test>\r\n",
       "> MAIL FROM:<ann@kite.test>\n" + closed + gone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_ / "outbox");
    fs::create_directory(dir_ / "outbox");
    Put("outbox/1.MSG", twoRcpts);
    Put("outbox/2.MSG", twoRcpts);
    kittest::Script script = {kittest::Say("220 kite ESMTP\r\n"), kittest::Hear(),
                              kittest::Say(row.ehlo.reply + "\r\n")};
    script.insert(script.end(), row.afterEhlo.begin(), row.afterEhlo.end());
    ScriptServer server(script);

    auto result = Run(server);

    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, kBanner + Console({row.ehlo}) + row.console + "\n");
    EXPECT_EQ(result.exitCode, 1);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), row.transcript);
    EXPECT_EQ(List("outbox"), (Names{"1.MSG", "2.MSG"}));
    EXPECT_EQ(List("sent"), Names{});
  }
}

// The server announces 8BITMIME: a message with a byte above 127 (here in
// UTF-8, far into its body) says so on its MAIL FROM, a 7-bit one does not.
TEST_F(SendkitePipelining, AnEightBitMessageIsAnnouncedAsSuch) {
  const std::string body = std::string(100000, 'x') + "\r\nGr\xc3\xbc\xc3\x9f" + "e\r\n";
  Put("outbox/1.MSG", "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n" + kDated + "\r\n" + body);
  Put("outbox/2.MSG", kToBob);
  const std::vector<Group> groups = {
      {kEhlo},
      {Mail(kAnn + " BODY=8BITMIME"), Rcpt("<bob@kite.test>")},
      {kData},
      {Text("From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n" + kDated + "\r\n" +
            body.substr(0, body.size() - 2))},
      {Mail(kAnn), Rcpt("<bob@kite.test>")},
      {kData},
      {Text(kToBobText)},
      {kQuit},
  };
  ScriptServer server(PipelinedScript(groups));

  auto result = Run(server);

  EXPECT_EQ(result.exitCode, 0) << result.out;
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(Flat(groups)));
}

// Without PIPELINING the dialogue is the plain one, after EHLO.
TEST_F(SendkitePipelining, NoPipeliningAnnouncedMeansOneCommandAtATime) {
  Put("outbox/1.MSG", kToBob);
  Put("outbox/2.MSG", kToBob);
  std::vector<Exchange> dialogue = {{"", "220 kite ESMTP"}, kEhloPlain};
  for (int i = 0; i < 2; ++i) {
    dialogue.insert(dialogue.end(), {Mail(kAnn), Rcpt("<bob@kite.test>"), kData, Text(kToBobText)});
  }
  dialogue.push_back(kQuit);
  ScriptServer server(kittest::Dialogue(dialogue));

  auto result = Run(server);

  const std::string moved = "File copied.\nFile deleted\n";
  EXPECT_EQ(result.out, kBanner + Console({dialogue.begin() + 1, dialogue.begin() + 6}) + moved +
                            Console({dialogue.begin() + 6, dialogue.begin() + 10}) + moved +
                            Console({kQuit}) + "\n");
  EXPECT_EQ(result.exitCode, 0);
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
}

}  // namespace
