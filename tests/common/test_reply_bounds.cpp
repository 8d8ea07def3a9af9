// Every reply of a server is bounded in lines, bytes and time, for both
// clients and every kind of reply: a greeting, the answer to a command, a
// capability list. A retrieved message is no reply and has no such bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pop3/uKitPop3Client.h"
#include "smtp/SmtpTestKit.h"
#include "support/ScriptServer.h"

namespace {

using namespace std::chrono_literals;
using kittest::Hear;
using kittest::Say;
using kittest::SayInPieces;
using kittest::ScriptServer;
using kittest::Stall;

const std::string kTooManyLines =
    "eSocketErr: SockRecv: Message too long (10040): the server's reply has more than 10000 lines";
const std::string kTooManyBytes =
    "eSocketErr: SockRecv: Message too long (10040): the server's reply has more than 1048576 "
    "bytes";
const std::string kTooSlow = "eSocketErr: SockRecv: Connection timed out (10060)";

// count lines of prefix + a number, each with its CR LF.
std::string Lines(const std::string& prefix, int count, std::size_t width = 0) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string text = prefix + std::to_string(i);
    if (text.size() < width) text.resize(width, 'w');
    out += text + "\r\n";
  }
  return out;
}

// The text in one-byte pieces, so that it drips.
kittest::Step Drip(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return SayInPieces(pieces, 50ms);
}

class Pop3Client : public tPop3Client {
 public:
  explicit Pop3Client(const ScriptServer& server)
      : tPop3Client("127.0.0.1:" + std::to_string(server.Port()), "kite", "pw") {}
};

// "class: message" of the failure that ended the opening (the greeting or
// the login) or the action after it; "" when there was none.
std::string Outcome(tSockClient& client, const std::function<void()>& after) {
  return smtptest::Raised([&] {
    client.Connect();
    client.Login();
    after();
  });
}

TEST(ReplyBounds, EveryReplyIsBoundedInLinesBytesAndTime) {
  auto pop3After = [](kittest::Script answer) {
    kittest::Script script = {Say("+OK ready\r\n"), Hear(), Say("+OK\r\n"), Hear(),
                              Say("+OK\r\n"),       Hear()};
    script.insert(script.end(), answer.begin(), answer.end());
    script.push_back(Stall());
    return script;
  };
  struct Row {
    const char* what;
    bool smtp;
    kittest::Script script;
    std::function<void(tSockClient&)> action;  // after the opening
    std::string failure;
  } rows[] = {
      {"an endless SMTP greeting",
       true,
       {Say(Lines("220-welcome ", 20000)), Stall()},
       nullptr,
       kTooManyLines},
      {"an endless EHLO reply",
       true,
       {Say("220 ready\r\n"), Hear(), Say(Lines("250-EXTENSION-", 20000)), Stall()},
       nullptr,
       kTooManyLines},
      {"an EHLO reply of long lines",
       true,
       {Say("220 ready\r\n"), Hear(), Say(Lines("250-X-", 1100, 1000)), Stall()},
       nullptr,
       kTooManyBytes},
      {"a dripping SMTP reply",
       true,
       {Say("220 ready\r\n"), Hear(), Drip("250 slowly, one byte at a time\r\n")},
       nullptr,
       kTooSlow},
      {"an endless POP3 greeting",
       false,
       {Say(Lines("+OK welcome ", 20000)), Stall()},
       nullptr,
       kTooManyLines},
      {"an endless CAPA list", false, pop3After({Say("+OK\r\n" + Lines("X-CAPABILITY-", 20000))}),
       [](tSockClient& c) { static_cast<Pop3Client&>(c).Capa(); }, kTooManyLines},
      {"a POP3 reply line of 2 MiB", false,
       pop3After({Say("+OK " + std::string(2 * 1024 * 1024, 'x') + "\r\n")}),
       [](tSockClient& c) { static_cast<Pop3Client&>(c).GetMessageCount(); }, kTooManyBytes},
      {"a dripping POP3 reply", false, pop3After({Drip("+OK 1 320 and some words\r\n")}),
       [](tSockClient& c) { static_cast<Pop3Client&>(c).GetMessageCount(); }, kTooSlow},
  };
  for (Row& row : rows) {
    ScriptServer server(row.script);
    std::unique_ptr<tSockClient> client;
    if (row.smtp) {
      auto smtp = std::make_unique<smtptest::TestClient>(server);
      smtp->SetExtendedHello(true);
      client = std::move(smtp);
    } else {
      client = std::make_unique<Pop3Client>(server);
    }
    // Each wait alone is far shorter than the time the server's reply takes.
    client->Socket().SetTimeout(600);
    std::size_t replyLines = 0;
    client->OnStatus = client->OnEcho = [&replyLines](const std::string& text) {
      if (text.rfind("< ", 0) == 0) ++replyLines;
    };
    const std::string failure = Outcome(*client, [&] {
      if (row.action) row.action(*client);
    });
    EXPECT_EQ(failure, row.failure) << row.what;
    // Nothing of the reply beyond the bound was shown: its lines within the
    // bound, and those of the few replies before it.
    EXPECT_LE(replyLines, tSocket::kMaxReplyLines + 3) << row.what;
    client->Disconnect();
  }
}

// The lines of a retrieved message pass whatever their number and size.
TEST(ReplyBounds, AMessageIsNoReply) {
  class Sink : public tPop3Message {
   public:
    void WriteLine(const std::string& line) override {
      ++lines;
      bytes += line.size();
    }
    std::size_t lines = 0, bytes = 0;
  } sink;
  const std::string text = Lines("line ", 20000, 120);  // 20,000 lines, 2.4 MB
  ScriptServer server({Say("+OK ready\r\n"), Hear(), Say("+OK\r\n"), Hear(), Say("+OK\r\n"), Hear(),
                       Say("+OK message follows\r\n" + text + ".\r\n")});
  Pop3Client client(server);
  client.Socket().SetTimeout(2000);
  client.Open();
  ASSERT_TRUE(client.GetActive());
  client.RetrieveMessage(1, sink);
  EXPECT_EQ(sink.lines, 20000u);
  EXPECT_EQ(sink.bytes, 20000u * 120);
  client.Disconnect();
}

}  // namespace
