// The SMTP session: replies of one or several lines, in one piece or in many,
// the greeting, HELO and QUIT, and a connection that breaks or stalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SmtpTestKit.h"

namespace {

using namespace std::chrono_literals;
using kittest::Hangup;
using kittest::Hear;
using kittest::Say;
using kittest::SayInPieces;
using kittest::ScriptServer;
using kittest::Stall;
using smtptest::Helo;
using smtptest::Raised;
using smtptest::TestClient;

// The reply code is read from the last line, the first line without '-' after its code. It must
// equal the expected code exactly, so 251 fails against 250. A failure carries the last line's
// text after the code. A reply too short to hold text, such as "550" or "25", gives an empty
// message.
TEST(SmtpCommand, TakesTheWholeReplyAndItsCodeFromTheLastLine) {
  struct Row {
    std::vector<std::string> pieces;  // the reply as it arrives
    std::string console;              // what Command prints
    std::string raised;               // "" when the reply is accepted
  };
  // 296 characters: the console shows the line whole, but the raised message keeps only its first
  // 251 characters.
  const std::string longText(296, 'x');
  const Row rows[] = {
      {{"250 ok\r\n"}, "> NOOP\n< 250 ok\n", ""},
      {{"250\r\n"}, "> NOOP\n< 250\n", ""},
      {{"250-first\r\n250-second\r\n250 last\r\n"},
       "> NOOP\n< 250-first\n< 250-second\n< 250 last\n",
       ""},
      {{"250-first\r\n", "250 last\r\n"}, "> NOOP\n< 250-first\n< 250 last\n", ""},
      {{"25", "0 o", "k\r\n"}, "> NOOP\n< 250 ok\n", ""},
      {{"250-fir", "st\r\n250 la", "st\r\n"}, "> NOOP\n< 250-first\n< 250 last\n", ""},
      {{"251 other\r\n"}, "> NOOP\n< 251 other\n", "eSmtp: other"},
      {{"550 denied here\r\n"}, "> NOOP\n< 550 denied here\n", "eSmtp: denied here"},
      {{"550\r\n"}, "> NOOP\n< 550\n", "eSmtp: "},
      {{"25\r\n"}, "> NOOP\n< 25\n", "eSmtp: "},
      {{"550-first\r\n550 final words\r\n"},
       "> NOOP\n< 550-first\n< 550 final words\n",
       "eSmtp: final words"},
      {{"250-going\r\n", "550 changed my mind\r\n"},
       "> NOOP\n< 250-going\n< 550 changed my mind\n",
       "eSmtp: changed my mind"},
      {{"550 " + longText + "\r\n"},
       "> NOOP\n< 550 " + longText + "\n",
       "eSmtp: " + longText.substr(0, 251)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pieces.front());
    // A second command follows: its reply must not be mistaken for a leftover
    // line of the first.
    ScriptServer server({Say("220 ready\r\n"), Hear(), Say("250 hi\r\n"), Hear(),
                         SayInPieces(row.pieces, 50ms), Hear(), Say("250 second\r\n")});
    TestClient client(server);
    client.Open();
    ASSERT_TRUE(client.GetActive());
    // Cleared so that only the two NOOP exchanges are compared, not the HELO dialogue.
    client.console.clear();
    std::string raised = Raised([&] { client.Command("NOOP", "250"); });
    // The second NOOP must succeed even after the first failed. That shows no line of the first
    // reply was left unread.
    std::string second = Raised([&] { client.Command("NOOP", "250"); });
    EXPECT_EQ(raised, row.raised);
    EXPECT_EQ(second, "");
    EXPECT_EQ(client.console, row.console + "> NOOP\n< 250 second\n");
    client.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    // Both NOOPs reach the server: an error reply leaves the connection up, unlike a broken
    // connection.
    EXPECT_EQ(server.Transcript(), Helo() + "\r\nNOOP\r\nNOOP\r\n");
  }
}

TEST(SmtpSession, ReadsTheWholeGreetingBeforeHelo) {
  struct Row {
    std::vector<std::string> greeting;  // as it arrives, 100 ms between pieces
    std::vector<std::string> statuses;  // the greeting lines reported
  };
  const Row rows[] = {
      {{"220 ready\r\n"}, {"< 220 ready"}},
      {{"220-one\r\n", "220-two\r\n", "220 three\r\n"}, {"< 220-one", "< 220-two", "< 220 three"}},
      {{"220-one\r\n220 two\r\n"}, {"< 220-one", "< 220 two"}},
      {{"220 re", "ady\r\n"}, {"< 220 ready"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.greeting.front());
    // The greeting arrives in pieces 100 ms apart. Its reading must span all the pieces and lines
    // before HELO is sent.
    ScriptServer server({SayInPieces(row.greeting, 100ms), Hear(), Say("250 hello\r\n"), Hear(),
                         Say("221 bye\r\n")});
    TestClient client(server);
    client.Open();
    EXPECT_TRUE(client.GetActive());
    client.Close();
    // The greeting is not in the console, which holds only the dialogue from HELO on.
    EXPECT_EQ(client.console, "> " + Helo() + "\n< 250 hello\n> QUIT\n< 221 bye\n");
    // TestClient sends the dialogue to OnEcho, so the greeting lines are expected to be the last
    // statuses, and the tail of the list is compared.
    std::vector<std::string> greeting(
        client.statuses.end() - static_cast<std::ptrdiff_t>(row.statuses.size()),
        client.statuses.end());
    EXPECT_EQ(greeting, row.statuses);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), Helo() + "\r\nQUIT\r\n");
  }
}

TEST(SmtpSession, AGreetingThatIsNot2xxEndsTheSessionWithQuit) {
  struct Row {
    const char* name;
    kittest::Script script;
    std::string console;  // the greeting itself is not shown
    std::string raised;
  };
  const Row rows[] = {
      {"refused; QUIT is answered",
       {Say("554-mx.test\r\n554 5.3.0 Error: command failed\r\n"), Hear(), Say("221 bye\r\n")},
       "> QUIT\n< 221 bye\n",
       "eSmtp: 5.3.0 Error: command failed"},
      {"busy, and the server hangs up",
       {Say("421 4.3.2 busy\r\n"), Hangup()},
       "> QUIT\n",
       "eSmtp: 4.3.2 busy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptServer server(row.script);
    TestClient client(server);
    EXPECT_EQ(Raised([&] { client.Open(); }), row.raised);
    EXPECT_EQ(client.console, row.console);
    EXPECT_FALSE(client.GetActive());
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), "QUIT\r\n");
  }
}

// The client prints nothing itself: its dialogue goes to OnEcho (sendkite
// prints it), or without one to OnStatus, after the greeting, which is a
// status text either way.
TEST(SmtpSession, TheDialogueGoesToTheEchoHook) {
  // The dialogue lines carry no newline of their own. TestClient adds one to each when it fills
  // console.
  const std::vector<std::string> dialogue = {"> " + Helo(), "< 250 hello", "> QUIT", "< 221 bye"};
  for (const bool echo : {true, false}) {
    SCOPED_TRACE(echo ? "OnEcho assigned" : "OnEcho not assigned");
    ScriptServer server(
        {Say("220 ready\r\n"), Hear(), Say("250 hello\r\n"), Hear(), Say("221 bye\r\n")});
    tSmtpClient client(server.Target());
    client.Socket().SetTimeout(2000);
    std::vector<std::string> statuses;
    std::vector<std::string> echoed;
    client.OnStatus = [&](const std::string& text) { statuses.push_back(text); };
    if (echo) client.OnEcho = [&](const std::string& line) { echoed.push_back(line); };
    // Standard output is captured to show that the client writes nothing there itself.
    testing::internal::CaptureStdout();
    client.Open();
    client.Close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Statuses before the greeting are skipped by finding the greeting line. After it come either
    // no statuses or the whole dialogue, depending on whether OnEcho is set.
    const auto greeting = std::find(statuses.begin(), statuses.end(), "< 220 ready");
    ASSERT_NE(greeting, statuses.end());
    EXPECT_EQ(std::vector<std::string>(greeting + 1, statuses.end()),
              echo ? std::vector<std::string>{} : dialogue);
    EXPECT_EQ(echoed, echo ? dialogue : std::vector<std::string>{});
  }
}

TEST(SmtpSession, RefusedHeloLeavesTheClientClosed) {
  ScriptServer server({Say("220 ready\r\n"), Hear(), Say("554 go away\r\n")});
  TestClient client(server);
  // A refused HELO raises nothing from Open, but it leaves the client inactive. A refused
  // greeting, by contrast, raises.
  EXPECT_EQ(Raised([&] { client.Open(); }), "");
  client.Close();  // nothing to close: sends nothing
  EXPECT_EQ(client.console, "> " + Helo() + "\n< 554 go away\n");
  EXPECT_FALSE(client.GetActive());
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), Helo() + "\r\n");
}

TEST(SmtpSession, QuitMustBeAnsweredWith221) {
  ScriptServer server(
      {Say("220 ready\r\n"), Hear(), Say("250 hi\r\n"), Hear(), Say("250 what?\r\n")});
  TestClient client(server);
  client.Open();
  client.console.clear();
  // Any reply to QUIT other than 221 raises, here with the text after the code.
  EXPECT_EQ(Raised([&] { client.Close(); }), "eSmtp: what?");
  EXPECT_EQ(client.console, "> QUIT\n< 250 what?\n");
}

TEST(SmtpSession, HeloNamesTheHostOrItsAddress) {
  EXPECT_EQ(HeloName(std::string("mail.example.org"), {10, 1, 2, 3}), "mail.example.org");
  // Without a reverse entry the address literal stands in: a valid HELO argument.
  EXPECT_EQ(HeloName(std::nullopt, {10, 1, 2, 3}), "[10.1.2.3]");
  // An empty host name is treated like no name at all, and the address literal in brackets is
  // used.
  EXPECT_EQ(HeloName(std::string(), {192, 0, 2, 7}), "[192.0.2.7]");
}

TEST(SmtpSession, LostConnectionFailsEveryLaterCommandAtOnce) {
  struct Row {
    const char* name;
    kittest::Step serverStep;
    int timeoutMs;
    std::string raised;
  };
  const Row rows[] = {
      {"hangup", Hangup(), 2000, "eSocketErr: SockRecv: Connection closed by peer"},
      {"stall", Stall(), 300, "eSocketErr: SockRecv: Connection timed out (10060)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptServer server({Say("220 ready\r\n"), Hear(), Say("250 hi\r\n"), Hear(), row.serverStep});
    TestClient client(server);
    client.Open();
    // The shorter timeout is set only after Open, so the greeting and HELO still have 2000 ms,
    // while the stall row fails after 300 ms.
    client.Socket().SetTimeout(row.timeoutMs);
    client.console.clear();
    EXPECT_EQ(Raised([&] { client.Command("MAIL FROM:<a@b>", "250"); }), row.raised);
    // The dialogue is out of step for good: the connection is dropped, and a
    // later command sends nothing.
    EXPECT_FALSE(client.GetActive());
    // The later command fails at sending, so nothing reaches the server.
    EXPECT_EQ(Raised([&] { client.Command("RSET", "250"); }),
              "eSocketErr: SockSend: Socket is not connected (10057)");
    // Close on a dropped connection raises nothing and sends no QUIT. The transcript ends at MAIL.
    EXPECT_EQ(Raised([&] { client.Close(); }), "");
    // The console shows the command that was sent but no reply, since none came.
    EXPECT_EQ(client.console, "> MAIL FROM:<a@b>\n");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), Helo() + "\r\nMAIL FROM:<a@b>\r\n");
  }
}

}  // namespace

namespace {

TEST(SmtpSession, EhloKeepsTheAnnouncedExtensionsOrFallsBackToHelo) {
  const std::string ehlo = "EHLO " + smtptest::Helo().substr(5);
  {
    kittest::ScriptServer server(
        {kittest::Say("220 ready\r\n"), kittest::Hear(),
         kittest::Say("250-mx greets you\r\n250-PIPELINING\r\n250-SIZE 1000\r\n250-X-LONG " +
                      std::string(300, 'v') + "\r\n250 auth PLAIN LOGIN\r\n")});
    smtptest::TestClient client(server);
    // With extended hello, the client sends EHLO and keeps each line after the first as an
    // extension. Names are matched without regard to case, and the parameters are the text after
    // the name.
    client.SetExtendedHello(true);
    client.Open();
    std::string params;
    EXPECT_TRUE(client.HasExtension("pipelining"));
    EXPECT_TRUE(client.HasExtension("AUTH", &params));
    EXPECT_EQ(params, "PLAIN LOGIN");
    EXPECT_TRUE(client.HasExtension("SIZE", &params));
    EXPECT_EQ(params, "1000");
    EXPECT_TRUE(client.HasExtension("X-LONG", &params));
    EXPECT_EQ(params, std::string(300, 'v'));  // an extension line is taken whole
    EXPECT_FALSE(client.HasExtension("STARTTLS"));
    EXPECT_FALSE(client.HasExtension("MX"));  // the greeting line is no extension
  }
  {
    // The second block answers EHLO with 502. The client then greets again with HELO and stays
    // active, with no extensions.
    kittest::ScriptServer server({kittest::Say("220 ready\r\n"), kittest::Hear(),
                                  kittest::Say("502 what?\r\n"), kittest::Hear(),
                                  kittest::Say("250 hello\r\n")});
    smtptest::TestClient client(server);
    client.SetExtendedHello(true);
    client.Open();
    EXPECT_TRUE(client.GetActive());
    EXPECT_TRUE(client.Extensions().empty());
    // The connection is dropped without QUIT, so the server's script ends after the HELO reply,
    // and the transcript holds EHLO then HELO.
    client.Socket().SockClose();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), ehlo + "\r\n" + smtptest::Helo() + "\r\n");
  }
}

}  // namespace
