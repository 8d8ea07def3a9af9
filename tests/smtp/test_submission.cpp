// Submission of one message: which commands and which bytes reach the server
// for a message, and how each failure is answered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SmtpTestKit.h"

namespace {

using kittest::Exchange;
using kittest::ScriptServer;
using smtptest::Console;
using smtptest::Helo;
using smtptest::LinesMessage;
using smtptest::Raised;
using smtptest::TestClient;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

Exchange Ok(const std::string& command) {
  return {command, "250 ok"};
}
// The message text as the server reads it, up to and including the end marker.
Exchange Text(const std::string& lines, const std::string& reply = "250 queued") {
  return {lines + "\r\n.", reply};
}

struct Case {
  const char* name;
  std::string message;              // lines separated by "\n"
  std::vector<Exchange> exchanges;  // after HELO
  std::string raised;               // "" when the message is taken
};

const std::string kLongAddress = std::string("<").append(300, 'a').append("@x>");
const std::string kLongLine(2000, 'L');

const Case kCases[] = {
    {"the sender header is not transmitted; the text starts at the first recipient header",
     "From: Ann <ann@x>\nTo: <bob@y>\nSubject: hi\n\nbody",
     {Ok("MAIL FROM:<ann@x>"),
      Ok("RCPT TO:<bob@y>"),
      {"DATA", "354 go"},
      Text("To: <bob@y>\r\nSubject: hi\r\n\r\nbody")},
     ""},
    {"a leading dot is doubled, an empty line stays empty",
     "From: <a@x>\nTo: <b@y>\n\n.hidden\n.\n..\n\nend",
     {Ok("MAIL FROM:<a@x>"),
      Ok("RCPT TO:<b@y>"),
      {"DATA", "354 go"},
      Text("To: <b@y>\r\n\r\n..hidden\r\n..\r\n...\r\n\r\nend")},
     ""},
    {"blind copy headers give recipients but are not transmitted",
     "From: <a@x>\nTo: <b@y>\nBcc: <c@y>,\n\t<d@y>\nCC: <e@y>\nbcc: <f@y>\nSubject: s\n"
     "BCC: <g@y>\n continued\nX-Tag: t\n\nBcc: in the body stays\n  so does this",
     {Ok("MAIL FROM:<a@x>"),
      Ok("RCPT TO:<b@y>"),
      Ok("RCPT TO:<c@y>"),
      Ok("RCPT TO:<d@y>"),
      Ok("RCPT TO:<e@y>"),
      Ok("RCPT TO:<f@y>"),
      {"DATA", "354 go"},
      Text("To: <b@y>\r\nCC: <e@y>\r\nSubject: s\r\nX-Tag: t\r\n\r\n"
           "Bcc: in the body stays\r\n  so does this")},
     ""},
    {"a folded sender header is joined before the address is taken",
     "FROM: Ann\n   <ann@x>  \nTO: <b@y>\n\nx",
     {Ok("MAIL FROM:<ann@x>"), Ok("RCPT TO:<b@y>"), {"DATA", "354 go"}, Text("TO: <b@y>\r\n\r\nx")},
     ""},
    {"header names in any case; the first of two sender addresses",
     "from: <first@x> <second@x>\nto: <b@y>\n\nx",
     {Ok("MAIL FROM:<first@x>"),
      Ok("RCPT TO:<b@y>"),
      {"DATA", "354 go"},
      Text("to: <b@y>\r\n\r\nx")},
     ""},
    {"recipient lists: folding, commas, untrimmed single element, empty elements, display name",
     "From: <a@x>\nTo: b@y ,  <c@y>\n\t, d@y\nCc:  <e@y>\nCC: f@y,,g@y,\nBcc: Joe Q <j@y>\n"
     "X-Mailer: k\nCc: <late@y>\n\nx",
     {Ok("MAIL FROM:<a@x>"),
      Ok("RCPT TO:b@y"),
      Ok("RCPT TO:<c@y>"),
      Ok("RCPT TO:d@y"),
      Ok("RCPT TO: <e@y>"),
      Ok("RCPT TO:f@y"),
      Ok("RCPT TO:"),
      Ok("RCPT TO:g@y"),
      Ok("RCPT TO:Joe Q <j@y>"),
      {"DATA", "354 go"},
      Text("To: b@y ,  <c@y>\r\n\t, d@y\r\nCc:  <e@y>\r\nCC: f@y,,g@y,\r\nX-Mailer: k\r\n"
           "Cc: <late@y>\r\n\r\nx")},
     ""},
    {"nothing is cut at 255 characters",
     "From: " + kLongAddress + "\nTo: " + kLongAddress + "\n\n" + kLongLine,
     {Ok("MAIL FROM:" + kLongAddress),
      Ok("RCPT TO:" + kLongAddress),
      {"DATA", "354 go"},
      Text("To: " + kLongAddress + "\r\n\r\n" + kLongLine)},
     ""},
    {"no blank after the sender's colon",
     "From:<a@x>\nTo: <b@y>\n\nx",
     {},
     "eSendMessage: No sender in message"},
    {"sender without angle brackets",
     "From: ann@x\nTo: <b@y>\n\nx",
     {},
     "eSendMessage: illegal address: ann@x"},
    {"sender without closing bracket",
     "From: Ann <ann@x\nTo: <b@y>\n\nx",
     {},
     "eSendMessage: illegal address: Ann <ann@x"},
    {"no blank after the recipient's colon",
     "From: <a@x>\nTo:<b@y>\n\nx",
     {Ok("MAIL FROM:<a@x>"), Ok("RSET")},
     "eSendMessage: No recipient in message"},
    {"the message ends right after the recipient header",
     "From: <a@x>\nTo: <b@y>",
     {Ok("MAIL FROM:<a@x>"), Ok("RSET")},
     "Exception: end of message"},
    {"a refused sender needs no RSET",
     "From: <a@x>\nTo: <b@y>\n\nx",
     {{"MAIL FROM:<a@x>", "451 try later"}},
     "eSmtp: try later"},
    {"a refused recipient: RSET, and the recipients after it are not offered",
     "From: <a@x>\nTo: <b@y>, <c@y>, <d@y>\n\nx",
     {Ok("MAIL FROM:<a@x>"),
      Ok("RCPT TO:<b@y>"),
      {"RCPT TO:<c@y>", "550 5.1.1 no such user"},
      Ok("RSET")},
     "eSmtp: 5.1.1 no such user"},
    {"no recipient offered: DATA is refused, then RSET",
     "From: <a@x>\nTo: \n\nx",
     {Ok("MAIL FROM:<a@x>"), {"DATA", "503 no valid recipients"}, Ok("RSET")},
     "eSmtp: no valid recipients"},
    {"a refused end marker: RSET",
     "From: <a@x>\nTo: <b@y>\n\nx",
     {Ok("MAIL FROM:<a@x>"),
      Ok("RCPT TO:<b@y>"),
      {"DATA", "354 go"},
      Text("To: <b@y>\r\n\r\nx", "554 rejected"),
      Ok("RSET")},
     "eSmtp: rejected"},
    {"a refused RSET takes the place of the first failure",
     "From: <a@x>\nTo: <b@y>\n\nx",
     {Ok("MAIL FROM:<a@x>"), {"RCPT TO:<b@y>", "550 unknown"}, {"RSET", "421 closing"}},
     "eSmtp: closing"},
};

TEST(SmtpSendMessage, CommandsAndBytesForEachMessage) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Exchange> all = {{"", "220 ready"}, {Helo(), "250 hi"}};
    all.insert(all.end(), c.exchanges.begin(), c.exchanges.end());
    ScriptServer server(kittest::Dialogue(all));
    TestClient client(server);
    client.Open();
    ASSERT_TRUE(client.GetActive());
    LinesMessage message(c.message);
    CaptureStdout();
    EXPECT_EQ(Raised([&] { client.SendMessage(message); }), c.raised);
    EXPECT_EQ(GetCapturedStdout(), Console(c.exchanges));
    // After each outcome the connection is ready for the next message.
    EXPECT_TRUE(client.GetActive());
    client.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(all));
  }
}

TEST(SmtpSendMessage, SourceFailingInsideTheTextDropsTheConnection) {
  // Neither "." (it would deliver the truncated text) nor "RSET" (the server
  // would take it as text) may follow: the server must see the connection end.
  std::string bigBody;
  for (int i = 0; i < 3000; ++i) bigBody += "\n" + std::string(99, 'b');
  struct Row {
    const char* name;
    std::string message;
    int failAt;  // the line whose reading fails, counted from 0
  };
  const Row rows[] = {
      {"early in the header", "From: <a@x>\nTo: <b@y>\nSubject: s\n\nbody", 3},
      {"after more text than is sent in one go", "From: <a@x>\nTo: <b@y>\n" + bigBody, 2500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Exchange> all = {{"", "220 ready"},
                                 {Helo(), "250 hi"},
                                 Ok("MAIL FROM:<a@x>"),
                                 Ok("RCPT TO:<b@y>"),
                                 {"DATA", "354 go"}};
    kittest::Script script = kittest::Dialogue(all);
    script.push_back(kittest::HearUntil("."));
    ScriptServer server(script);
    TestClient client(server);
    client.Open();
    LinesMessage message(row.message, row.failAt);
    CaptureStdout();
    EXPECT_EQ(Raised([&] { client.SendMessage(message); }), "Exception: source broke");
    GetCapturedStdout();
    EXPECT_FALSE(client.GetActive());
    ASSERT_TRUE(server.WaitDone());  // the server read to the end of the connection
    const std::string transcript = server.Transcript();
    const std::string head = kittest::ExpectedTranscript(all);
    ASSERT_EQ(transcript.substr(0, head.size()), head);
    // Whatever part of the text went out before the failure, nothing followed it.
    std::string text;
    LinesMessage lines(row.message);
    lines.ReadLine();  // the sender header is not transmitted
    for (int i = 1; i < row.failAt; ++i) text += lines.ReadLine() + "\r\n";
    const std::string rest = transcript.substr(head.size());
    EXPECT_EQ(text.substr(0, rest.size()), rest);
  }
}

}  // namespace
