// The POP3 client against scripted loopback servers: the command exchange, the
// login with its masked password, STAT, retrieval into a sink and deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pop3/uKitPop3Client.h"
#include "support/Raised.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using kittest::Hangup;
using kittest::Hear;
using kittest::Raised;
using kittest::Say;
using kittest::SayInPieces;
using kittest::ScriptServer;

const std::string kGreeting = "+OK POP3 ready\r\n";

class TestClient : public tPop3Client {
 public:
  TestClient(const ScriptServer& server, const std::string& user, const std::string& password)
      : tPop3Client("127.0.0.1:" + std::to_string(server.Port()), user, password) {
    Socket().SetTimeout(2000);
    OnStatus = [this](const std::string& text) { statuses.push_back(text); };
  }
  // The status texts after the connection and greeting lines.
  std::vector<std::string> Dialogue() const {
    auto greeting = std::find(statuses.begin(), statuses.end(), "< +OK POP3 ready");
    if (greeting == statuses.end()) return statuses;
    return {greeting + 1, statuses.end()};
  }
  std::vector<std::string> statuses;
};

// A logged-in session: greeting, USER, PASS.
kittest::Script LoggedIn(kittest::Script rest) {
  kittest::Script script = {Say(kGreeting), Hear(), Say("+OK\r\n"), Hear(), Say("+OK\r\n")};
  script.insert(script.end(), rest.begin(), rest.end());
  return script;
}
const std::string kLoginBytes = "USER kite\r\nPASS secret\r\n";

// A sink that keeps the lines and may fail on one of them.
KIT_DECLARE_EXCEPTION(eSinkFull, Exception);
class TestSink : public tPop3Message {
 public:
  explicit TestSink(int failOn = 0) : failOn_(failOn) {}
  void WriteLine(const std::string& line) override {
    lines.push_back(line);
    if (static_cast<int>(lines.size()) == failOn_) throw eSinkFull("sink full at line 3");
  }
  std::vector<std::string> lines;

 private:
  int failOn_;
};

TEST(Pop3Login, MasksThePasswordWhateverItsLength) {
  for (const std::string& password : {std::string("p"), std::string(40, 'q')}) {
    kittest::TempDir dir;
    ScriptServer server(LoggedIn({Hear(), Say("+OK bye\r\n")}));
    TestClient client(server, "kite", password);
    client.SetTrafficLogs("", (dir / "write.log").string());
    client.Open();
    ASSERT_TRUE(client.GetActive());
    client.Close();
    std::vector<std::string> expected = {"> USER kite", "< +OK",  "> PASS ****************",
                                         "< +OK",       "> QUIT", "< +OK bye"};
    EXPECT_EQ(client.Dialogue(), expected);
    ASSERT_TRUE(server.WaitDone());
    // The server gets the real password; the write log never does.
    EXPECT_EQ(server.Transcript(), "USER kite\r\nPASS " + password + "\r\nQUIT\r\n");
    EXPECT_EQ(kittest::ReadFile(dir / "write.log"),
              "USER kite\r\nPASS ****************\r\nQUIT\r\n");
  }
}

TEST(Pop3Login, RefusesBadCredentialsBeforeSendingAnything) {
  struct Row {
    std::string user, password, failure;
  } rows[] = {
      {"", "secret", "ePop3: no username specified"},
      {"", "", "ePop3: no username specified"},
      {"kite", "", "ePop3: no password specified"},
      {"kite\r\nDELE 1", "secret", "ePop3: the username holds a line break"},
      {"kite", "secret\nDELE 1", "ePop3: the password holds a line break"},
      {"kite", "sec\rret", "ePop3: the password holds a line break"},
  };
  for (const Row& row : rows) {
    ScriptServer server({Say(kGreeting)});
    {
      TestClient client(server, row.user, row.password);
      client.Connect();
      EXPECT_EQ(Raised([&] { client.Login(); }), row.failure) << row.user << row.password;
    }
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), "") << row.user << row.password;
  }
}

TEST(Pop3Login, ARefusedLoginLeavesNoTransactionState) {
  ScriptServer server({Say(kGreeting), Hear(), Say("+OK\r\n"), Hear(), Say("-ERR bad login\r\n")});
  TestClient client(server, "kite", "secret");
  client.Open();
  EXPECT_FALSE(client.GetActive());
  EXPECT_EQ(Raised([&] { client.GetMessageCount(); }), "ePop3: not in transaction state");
  client.Close();  // nothing to close: no QUIT
  std::vector<std::string> expected = {"> USER kite", "< +OK", "> PASS ****************",
                                       "< -ERR bad login"};
  EXPECT_EQ(client.Dialogue(), expected);
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kLoginBytes);
}

TEST(Pop3Login, LongUserNameIsSentWholeButShownCut) {
  const std::string user(300, 'u');
  ScriptServer server(LoggedIn({}));
  TestClient client(server, user, "secret");
  client.Open();
  ASSERT_TRUE(client.GetActive());
  EXPECT_EQ(client.Dialogue().at(0), ("> USER " + user).substr(0, 255));
  client.Disconnect();
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), "USER " + user + "\r\nPASS secret\r\n");
}

TEST(Pop3Exchange, OnlyRepliesBeginningWithPlusOkPass) {
  const std::string longReply = "-ERR " + std::string(300, 'x');
  struct Row {
    std::string reply, failure;
  } rows[] = {
      {"+OK", ""},
      {"+OKAY fine", ""},
      {"+ok", "ePop3: "},
      {"+O", "ePop3: "},
      {"", "ePop3: "},
      {"-ERR", "ePop3: "},
      {"-ERR no such message", "ePop3: no such message"},
      {longReply, "ePop3: " + std::string(250, 'x')},
  };
  for (const Row& row : rows) {
    ScriptServer server(LoggedIn({Hear(), Say(row.reply + "\r\n"), Hear(), Say("+OK 2\r\n")}));
    TestClient client(server, "kite", "secret");
    client.Open();
    EXPECT_EQ(Raised([&] { client.DeleteMessage(12); }), row.failure) << row.reply;
    // The reply is shown first, and the connection stays usable.
    EXPECT_EQ(client.statuses.back(), ("< " + row.reply).substr(0, 255));
    EXPECT_EQ(Raised([&] { client.DeleteMessage(3); }), "");
    client.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kLoginBytes + "DELE 12\r\nDELE 3\r\n");
  }
}

TEST(Pop3Exchange, AReplyInPiecesIsTakenWhole) {
  ScriptServer server(LoggedIn({Hear(), SayInPieces({"+O", "K 2 3", "20\r\n"}, 50ms), Hear(),
                                SayInPieces({"+OK 5 oct", "ets\r\n", "body\r\n.\r\n"}, 50ms)}));
  TestClient client(server, "kite", "secret");
  client.Open();
  std::int32_t count = 0;
  std::int64_t size = 0;
  EXPECT_TRUE(client.Stat(count, size));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(size, 320);
  TestSink sink;
  client.RetrieveMessage(1, sink);
  EXPECT_EQ(sink.lines, std::vector<std::string>{"body"});
  std::vector<std::string> expected = {"> STAT", "< +OK 2 320", "> RETR 1", "< +OK 5 octets",
                                       "< ."};
  std::vector<std::string> dialogue = client.Dialogue();
  EXPECT_EQ(std::vector<std::string>(dialogue.begin() + 4, dialogue.end()), expected);
}

TEST(Pop3Stat, ReadsCountAndSize) {
  struct Row {
    std::string reply;
    std::int32_t count;
    std::int64_t size;
    bool result;
  } rows[] = {
      {"+OK 2 320", 2, 320, true},
      {"+OK", 0, 0, false},
      {"+OK  7   9000", 7, 9000, true},
      {"+OK 2\t320", 0, 0, false},
      {"+OK 0 0", 0, 0, false},
      {"+OK 2147483647 0", 2147483647, 0, true},
      // A mailbox beyond 2 GiB is real.
      {"+OK 3 5000000000", 3, 5000000000, true},
      {"+OK +4 -0", 4, 0, true},
  };
  for (const Row& row : rows) {
    ScriptServer server(LoggedIn({Hear(), Say(row.reply + "\r\n")}));
    TestClient client(server, "kite", "secret");
    client.Open();
    std::int32_t count = -1;
    std::int64_t size = -1;
    EXPECT_EQ(client.Stat(count, size), row.result) << row.reply;
    EXPECT_EQ(count, row.count) << row.reply;
    EXPECT_EQ(size, row.size) << row.reply;
  }
}

// A count or size that no mailbox has is not taken for "no messages" (or for
// a count to loop over): the run stops with the reason.
TEST(Pop3Stat, ImpossibleNumbersAreRefused) {
  struct Row {
    std::string reply, failure;
  } rows[] = {
      {"+OK -1 0", "ePop3: the server's STAT reply gives an impossible message count: -1"},
      {"+OK 2147483648 0",
       "ePop3: the server's STAT reply gives an impossible message count: 2147483648"},
      {"+OK 99999999999999999999999 0",
       "ePop3: the server's STAT reply gives an impossible message count: 99999999999999999999999"},
      {"+OK $FFFFFFFF 0",
       "ePop3: the server's STAT reply gives an impossible message count: $FFFFFFFF"},
      {"+OK 2 -320", "ePop3: the server's STAT reply gives an impossible size: -320"},
      {"+OK 2 9223372036854775808",
       "ePop3: the server's STAT reply gives an impossible size: 9223372036854775808"},
  };
  for (const Row& row : rows) {
    ScriptServer server(LoggedIn({Hear(), Say(row.reply + "\r\n")}));
    TestClient client(server, "kite", "secret");
    client.Open();
    EXPECT_EQ(Raised([&] { client.GetMessageCount(); }), row.failure) << row.reply;
    EXPECT_EQ(client.statuses.back(), "< " + row.reply);
  }
}

TEST(Pop3Stat, NeedsAConnection) {
  ScriptServer server({Say(kGreeting)});
  TestClient client(server, "kite", "secret");
  EXPECT_EQ(Raised([&] { client.GetMessageCount(); }), "ePop3: not in transaction state");
  EXPECT_TRUE(client.statuses.empty());
}

// The server removes the messages marked for deletion only when it confirms
// QUIT: any other answer is a failure, which says what it means.
TEST(Pop3Logout, OnlyAConfirmedQuitSucceeds) {
  struct Row {
    std::string reply, failure;
  } rows[] = {
      {"+OK bye", ""},
      {"-ERR some deleted messages not removed",
       "ePop3: the server refused QUIT: the messages stay on the server and will be fetched "
       "again"},
      {"what?",
       "ePop3: the server refused QUIT: the messages stay on the server and will be fetched "
       "again"},
  };
  for (const Row& row : rows) {
    ScriptServer server(LoggedIn({Hear(), Say(row.reply + "\r\n")}));
    TestClient client(server, "kite", "secret");
    client.Open();
    EXPECT_EQ(Raised([&] { client.Close(); }), row.failure) << row.reply;
    EXPECT_FALSE(client.GetActive()) << row.reply;
    EXPECT_EQ(client.statuses.back(), "< " + row.reply);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kLoginBytes + "QUIT\r\n");
  }
}

TEST(Pop3Retrieve, LinesArriveUnstuffedAndWhole) {
  const std::string eight = "caf\xE9 \xFF\x80";
  const std::string longLine(5000, 'L');
  const std::string piece(tSocket::kLinePiece, 'P');
  struct Row {
    const char* what;
    std::string body;  // as sent, up to the terminating line
    std::vector<std::string> lines;
  } rows[] = {
      {"stuffed dots", "..\r\n...\r\n. x\r\n.a\r\n", {".", "..", " x", "a"}},
      {"empty lines", "\r\nmid\r\n\r\n", {"", "mid", ""}},
      {"empty message", "", {}},
      {"8-bit bytes", eight + "\r\n", {eight}},
      {"a long line", longLine + "\r\n", {longLine}},
      {"status-like lines are content", "+OK\r\n-ERR\r\n", {"+OK", "-ERR"}},
      {"a lone CR or LF stays in the line", "a\rb\nc\r\n", {"a\rb\nc"}},
      // Lines longer than the socket hands out at once: one dot is taken from
      // the start of a line only, and only a whole line "." ends the message.
      {"a long stuffed line", ".." + piece + "\r\n", {"." + piece}},
      {"a dot where a long line's second piece begins",
       piece + ".." + piece + "\r\n",
       {piece + ".." + piece}},
      {"a long line of dots",
       std::string(3 * tSocket::kLinePiece, '.') + "\r\n",
       {std::string(3 * tSocket::kLinePiece - 1, '.')}},
  };
  for (const Row& row : rows) {
    ScriptServer server(LoggedIn({Hear(), Say("+OK message follows\r\n" + row.body + ".\r\n")}));
    TestClient client(server, "kite", "secret");
    client.Open();
    TestSink sink;
    client.RetrieveMessage(7, sink);
    EXPECT_EQ(sink.lines, row.lines) << row.what;
    std::vector<std::string> expected = {"> RETR 7", "< +OK message follows", "< ."};
    std::vector<std::string> dialogue = client.Dialogue();
    EXPECT_EQ(std::vector<std::string>(dialogue.begin() + 4, dialogue.end()), expected) << row.what;
    client.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kLoginBytes + "RETR 7\r\n") << row.what;
  }
}

TEST(Pop3Retrieve, ASinkFailureIsRaisedAfterTheWholeMessage) {
  std::string body;
  for (int i = 1; i <= 10; ++i) body += "line " + std::to_string(i) + "\r\n";
  ScriptServer server(LoggedIn(
      {Hear(), Say("+OK\r\n" + body + ".\r\n"), Hear(), Say("+OK message 2 deleted\r\n")}));
  TestClient client(server, "kite", "secret");
  client.Open();
  TestSink sink(/*failOn=*/3);
  // The sink's own class and message.
  EXPECT_EQ(Raised([&] { client.RetrieveMessage(1, sink); }), "eSinkFull: sink full at line 3");
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"line 1", "line 2", "line 3"}));
  EXPECT_EQ(client.statuses.back(), "< .");
  // Lines 4 to 10 were read and dropped: the next command gets its own reply.
  client.DeleteMessage(2);
  EXPECT_EQ(client.statuses.back(), "< +OK message 2 deleted");
}

TEST(Pop3Retrieve, ARefusedRetrievalReadsNothingMore) {
  ScriptServer server(
      LoggedIn({Hear(), Say("-ERR no such message\r\n"), Hear(), Say("+OK\r\nonly\r\n.\r\n")}));
  TestClient client(server, "kite", "secret");
  client.Open();
  TestSink refused;
  EXPECT_EQ(Raised([&] { client.RetrieveMessage(9, refused); }), "ePop3: no such message");
  EXPECT_TRUE(refused.lines.empty());
  TestSink next;
  client.RetrieveMessage(1, next);
  EXPECT_EQ(next.lines, std::vector<std::string>{"only"});
}

TEST(Pop3Retrieve, AConnectionLostMidMessageEndsTheRetrieval) {
  struct Row {
    const char* what;
    int failOn;
    std::string failure;
  } rows[] = {
      {"sink fine", 0, "eSocketErr: SockRecv: Connection closed by peer"},
      {"sink failed first", 1, "eSinkFull: sink full at line 3"},
  };
  for (const Row& row : rows) {
    ScriptServer server(LoggedIn({Hear(), Say("+OK\r\none\r\ntwo\r\npart"), Hangup()}));
    TestClient client(server, "kite", "secret");
    client.Open();
    TestSink sink(row.failOn);
    EXPECT_EQ(Raised([&] { client.RetrieveMessage(1, sink); }), row.failure) << row.what;
  }
}

}  // namespace

namespace {

TEST(Pop3Capa, ListsTheCapabilitiesOrNoneWhenRefused) {
  {
    ScriptServer server(
        LoggedIn({kittest::Hear(), Say("+OK list follows\r\nPIPELINING\r\nSTLS\r\nsasl PLAIN "
                                       "XOAUTH2\r\n.\r\n")}));
    TestClient client(server, "kite", "secret");
    client.Open();
    client.Capa();
    std::string params;
    EXPECT_TRUE(client.HasCapability("PIPELINING"));
    EXPECT_TRUE(client.HasCapability("stls"));
    EXPECT_TRUE(client.HasCapability("SASL", &params));
    EXPECT_EQ(params, "PLAIN XOAUTH2");
    EXPECT_FALSE(client.HasCapability("UIDL"));
    EXPECT_EQ(client.statuses.back(), "< .");
  }
  {
    ScriptServer server(LoggedIn(
        {kittest::Hear(), Say("-ERR unknown command\r\n"), kittest::Hear(), Say("+OK 0 0\r\n")}));
    TestClient client(server, "kite", "secret");
    client.Open();
    client.Capa();
    EXPECT_TRUE(client.Capabilities().empty());
    EXPECT_EQ(client.GetMessageCount(), 0);  // the next command gets its own reply
  }
}

}  // namespace

namespace {

// After a retrieval that ends without its terminating line, or after a reply
// that is neither "+OK" nor "-ERR", the rest of the message may still be on
// its way: the client drops the connection instead of taking those lines for
// the replies to its next commands (a "+OK" line of the text would pass for
// the reply to the next RETR, and DELE would then remove a message that was
// never stored).
TEST(Pop3Retrieve, AnAnswerCutShortDropsTheConnection) {
  const std::string stale = "+OK looks like a reply\r\nrest of message 1\r\n.\r\n";
  struct Row {
    const char* what;
    kittest::Script answer;  // to RETR 1
    std::string failure;
  } rows[] = {
      {"a timeout mid-message",
       {Say("+OK\r\none\r\n"), kittest::Pause(900ms), Say(stale)},
       "eSocketErr: SockRecv: Connection timed out (10060)"},
      {"an overlong reply",
       {Say("+OK " + std::string(tSocket::kMaxReplyBytes + 1024, 'x') + "\r\n" + stale)},
       "eSocketErr: SockRecv: Message too long (10040): the server's reply has more than 1048576 "
       "bytes"},
      {"a reply that is no refusal either", {Say("?\r\n" + stale)}, "ePop3: "},
  };
  for (const Row& row : rows) {
    kittest::Script script = LoggedIn({Hear()});
    script.insert(script.end(), row.answer.begin(), row.answer.end());
    script.insert(script.end(), {Hear(), Say("+OK 1 octets\r\nx\r\n.\r\n")});
    ScriptServer server(script);
    TestClient client(server, "kite", "secret");
    client.Socket().SetTimeout(300);
    client.Open();
    TestSink first;
    EXPECT_EQ(Raised([&] { client.RetrieveMessage(1, first); }), row.failure) << row.what;
    EXPECT_FALSE(client.GetActive()) << row.what;
    TestSink second;
    EXPECT_EQ(Raised([&] { client.RetrieveMessage(2, second); }),
              "eSocketErr: SockSend: Socket is not connected (10057)")
        << row.what;
    EXPECT_TRUE(second.lines.empty()) << row.what;
    ASSERT_TRUE(server.WaitDone()) << row.what;
    EXPECT_EQ(server.Transcript(), kLoginBytes + "RETR 1\r\n") << row.what;
  }
}

}  // namespace

namespace {

// A pipelined retrieval whose reply makes the client drop the connection
// (neither "+OK" nor "-ERR": the message may follow it). The bytes that came
// after that reply are gone with the connection: the next queued RETR is not
// answered by them, and nothing more is queued or shown.
TEST(Pop3Pipelining, NothingOfADroppedConnectionIsReadOrSent) {
  ScriptServer server(
      LoggedIn({Hear(), Hear(),
                Say("+WHAT\r\n+OK\r\ntext of message 1\r\n.\r\n+OK\r\nmessage 2\r\n.\r\n")}));
  TestClient client(server, "kite", "secret");
  client.Open();
  client.QueueRetrieve(1);
  client.QueueRetrieve(2);
  client.Socket().Flush();
  TestSink first;
  EXPECT_EQ(Raised([&] { client.AwaitRetrieve(first); }), "ePop3: ");
  EXPECT_FALSE(client.GetActive());
  const std::size_t shown = client.statuses.size();
  TestSink second;
  EXPECT_EQ(Raised([&] { client.AwaitRetrieve(second); }),
            "eSocketErr: SockRecv: Socket is not connected (10057)");
  EXPECT_EQ(Raised([&] { client.QueueDelete(1); }),
            "eSocketErr: SockSend: Socket is not connected (10057)");
  EXPECT_EQ(Raised([&] { client.DeleteMessage(1); }),
            "eSocketErr: SockSend: Socket is not connected (10057)");
  EXPECT_TRUE(first.lines.empty());
  EXPECT_TRUE(second.lines.empty());
  EXPECT_EQ(client.statuses.size(), shown);  // nothing was shown for them
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kLoginBytes + "RETR 1\r\nRETR 2\r\n");
}

}  // namespace

namespace {

// UIDL: a listing whose size follows the mailbox is taken whole, far past the
// fixed reply bounds (50,000 ids of 70 characters), and the echo shows only
// its frame; a listing longer than the count says cannot be made endless; a
// refusal leaves no trace in the echo.
TEST(Pop3Uidl, TheListingIsBoundedByTheMessageCount) {
  constexpr std::int32_t kCount = 50000;
  std::string listing = "+OK\r\n";
  for (std::int32_t i = 1; i <= kCount; ++i) {
    std::string id = std::to_string(i);
    listing += std::to_string(i) + " " + std::string(70 - id.size(), 'u') + id + "\r\n";
  }
  ASSERT_GT(listing.size(), tSocket::kMaxReplyBytes);
  {
    ScriptServer server(LoggedIn({Hear(), Say(listing + ".\r\n")}));
    TestClient client(server, "kite", "secret");
    client.Open();
    const auto ids = client.UniqueIds(kCount);
    ASSERT_TRUE(ids.has_value());
    ASSERT_EQ(ids->size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(ids->front(), std::string(69, 'u') + "1");
    EXPECT_EQ(ids->back(), std::string(65, 'u') + "50000");
    EXPECT_EQ(client.Dialogue(),
              (std::vector<std::string>{"> USER kite", "< +OK", "> PASS ****************", "< +OK",
                                        "> UIDL", "< +OK", "< ."}));
    client.DropConnection();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kLoginBytes + "UIDL\r\n");
  }
  {
    // Ten lines more than the count allows, without end in sight.
    std::string endless = "+OK\r\n";
    for (int i = 0; i < 12; ++i) endless += "1 again\r\n";
    ScriptServer server(LoggedIn({Hear(), Say(endless), kittest::Stall()}));
    TestClient client(server, "kite", "secret");
    client.Open();
    EXPECT_EQ(Raised([&] { client.UniqueIds(1); }),
              "eSocketErr: SockRecv: Message too long (10040): the server's reply has more than 3 "
              "lines");
    EXPECT_FALSE(client.GetActive());
  }
  {
    ScriptServer server(LoggedIn({Hear(), Say("-ERR not here\r\n")}));
    TestClient client(server, "kite", "secret");
    client.Open();
    EXPECT_FALSE(client.UniqueIds(2).has_value());
    EXPECT_TRUE(client.GetActive());
    EXPECT_EQ(client.Dialogue(), (std::vector<std::string>{"> USER kite", "< +OK",
                                                           "> PASS ****************", "< +OK"}));
  }
}

}  // namespace
