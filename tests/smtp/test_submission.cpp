// Submission of one message: which commands and which bytes reach the server
// for a message, and how each failure is answered.
#include <gtest/gtest.h>

#include <string>
#include <utility>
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

// Builds one expected exchange in which the client sends `command` and the script server answers
// with a single "250 ok" line.
Exchange Ok(const std::string& command) {
  return {command, "250 ok"};
}
// The message text as the server reads it, up to and including the end marker.
Exchange Text(const std::string& lines, const std::string& reply = "250 queued") {
  // The whole message text and the "." end marker form one expected command, joined by CR LF, so
  // that Text("a\r\nb") expects "a\r\nb\r\n." followed by the given reply.
  return {lines + "\r\n.", reply};
}
// The text of a message whose header part has no From:, Date: or Message-ID:
// header: its sender header, the added lines, then rest.
std::string Completed(const std::string& sender, const std::string& rest) {
  // For example, Completed("From: <a@x>", "To: <b@y>\r\n\r\nx") gives the sender line, the kit's
  // kDateLine and kMessageIdLine, and then "To: <b@y>\r\n\r\nx", each part separated by CR LF.
  return sender + "\r\n" + smtptest::kDateLine + "\r\n" + smtptest::kMessageIdLine + "\r\n" + rest;
}

// One message, and the dialogue expected after the greeting and HELO; the test puts those two
// exchanges in front of `exchanges` itself.
struct Case {
  const char* name;
  std::string message;              // lines separated by "\n"
  std::vector<Exchange> exchanges;  // after HELO
  // Compared with what Raised reports, which is an empty string when SendMessage returns normally
  // and otherwise the exception's kind and text, as in "eSmtp: try later".
  std::string raised;               // "" when the message is taken
};

// Made of "<", 300 'a' characters and "@x>", so 304 characters in all, which is well past 255.
const std::string kLongAddress = std::string("<").append(300, 'a').append("@x>");
// A single body line of 2000 characters, used to show that long text lines are not split or cut.
const std::string kLongLine(2000, 'L');
// A Date: header that the message brings itself, so the client must add no Date: of its own.
const std::string kOwnDate = "Date: Wed, 31 Dec 2025 10:00:00 +0000";

// The expected texts show several rules. When the header part has its own From:, even in the form
// "FROM :", the first sender line is left out. A body line "." goes out as "..". Date: and
// Message-ID: are added only when missing from unfolded header lines. Blind copy headers are
// dropped even when folded. Every failure after MAIL ends with RSET, and the recipients after a
// bad one are never offered.
const Case kCases[] = {
    {"the sender header goes out as the From: header, with a Date: and a Message-ID:",
     "From: Ann <ann@x>\nTo: <bob@y>\nSubject: hi\n\nbody",
     {Ok("MAIL FROM:<ann@x>"),
      Ok("RCPT TO:<bob@y>"),
      {"DATA", "354 go"},
      Text(Completed("From: Ann <ann@x>", "To: <bob@y>\r\nSubject: hi\r\n\r\nbody"))},
     ""},
    {"a header part with its own From:, Date: and Message-ID: goes out as it stands",
     "From: <ann@x>\nTo: <bob@y>\nsubject: s\nFROM : Ann <ann@x>\n" + kOwnDate +
         "\nMessage-Id: <1@x>\n\nbody\n.",
     {Ok("MAIL FROM:<ann@x>"),
      Ok("RCPT TO:<bob@y>"),
      {"DATA", "354 go"},
      Text("To: <bob@y>\r\nsubject: s\r\nFROM : Ann <ann@x>\r\n" + kOwnDate +
           "\r\nMessage-Id: <1@x>\r\n\r\nbody\r\n..")},
     ""},
    {"only what is missing is added; folded lines and the body do not count",
     "From: <ann@x>\nTo: <bob@y>\n" + kOwnDate +
         "\nX-Note: a\n Message-ID: <folded@x>\n\n"
         "From: <body@x>\nMessage-ID: <body@x>",
     {Ok("MAIL FROM:<ann@x>"),
      Ok("RCPT TO:<bob@y>"),
      {"DATA", "354 go"},
      Text("From: <ann@x>\r\n" + smtptest::kMessageIdLine + "\r\nTo: <bob@y>\r\n" + kOwnDate +
           "\r\nX-Note: a\r\n Message-ID: <folded@x>\r\n\r\nFrom: <body@x>\r\n"
           "Message-ID: <body@x>")},
     ""},
    {"a leading dot is doubled, an empty line stays empty",
     "From: <a@x>\nTo: <b@y>\n\n.hidden\n.\n..\n\nend",
     {Ok("MAIL FROM:<a@x>"),
      Ok("RCPT TO:<b@y>"),
      {"DATA", "354 go"},
      Text(Completed("From: <a@x>", "To: <b@y>\r\n\r\n..hidden\r\n..\r\n...\r\n\r\nend"))},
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
      Text(Completed("From: <a@x>",
                     "To: <b@y>\r\nCC: <e@y>\r\nSubject: s\r\nX-Tag: t\r\n\r\n"
                     "Bcc: in the body stays\r\n  so does this"))},
     ""},
    {"a folded sender header is joined for the address and goes out folded",
     "FROM: Ann\n   <ann@x>  \nTO: <b@y>\n\nx",
     {Ok("MAIL FROM:<ann@x>"),
      Ok("RCPT TO:<b@y>"),
      {"DATA", "354 go"},
      Text(Completed("FROM: Ann\r\n   <ann@x>  ", "TO: <b@y>\r\n\r\nx"))},
     ""},
    {"header names in any case; the first of two sender addresses",
     "from: <first@x> <second@x>\nto: <b@y>\n\nx",
     {Ok("MAIL FROM:<first@x>"),
      Ok("RCPT TO:<b@y>"),
      {"DATA", "354 go"},
      Text(Completed("from: <first@x> <second@x>", "to: <b@y>\r\n\r\nx"))},
     ""},
    {"recipient lists: folding, commas, blanks, empty elements, display names, bare addresses",
     "From: <a@x>\nTo: b@y ,  <c@y>\n\t, d@y\nCc:  <e@y>\nCC: f@y,,g@y,\nBcc: Joe Q <j@y>\n"
     "X-Mailer: k\nCc: <late@y>\n\nx",
     {Ok("MAIL FROM:<a@x>"),
      Ok("RCPT TO:<b@y>"),
      Ok("RCPT TO:<c@y>"),
      Ok("RCPT TO:<d@y>"),
      Ok("RCPT TO:<e@y>"),
      Ok("RCPT TO:<f@y>"),
      Ok("RCPT TO:<g@y>"),
      Ok("RCPT TO:<j@y>"),
      {"DATA", "354 go"},
      Text(Completed("From: <a@x>",
                     "To: b@y ,  <c@y>\r\n\t, d@y\r\nCc:  <e@y>\r\nCC: f@y,,g@y,\r\n"
                     "X-Mailer: k\r\nCc: <late@y>\r\n\r\nx"))},
     ""},
    {"commas inside quoted names and comments, and groups",
     "From: \"Doe, Ann\" <ann@x>\nTo: \"Doe, John\" <j@y>, bob@y (Bob, the builder)\n"
     "Cc: Friends: a@y, \"B. <b>, jr\" <b@y>;, undisclosed-recipients:;\n\nx",
     {Ok("MAIL FROM:<ann@x>"),
      Ok("RCPT TO:<j@y>"),
      Ok("RCPT TO:<bob@y>"),
      Ok("RCPT TO:<a@y>"),
      Ok("RCPT TO:<b@y>"),
      {"DATA", "354 go"},
      Text(
          Completed("From: \"Doe, Ann\" <ann@x>",
                    "To: \"Doe, John\" <j@y>, bob@y (Bob, the builder)\r\n"
                    "Cc: Friends: a@y, \"B. <b>, jr\" <b@y>;, undisclosed-recipients:;\r\n\r\nx"))},
     ""},
    {"a bare sender address gets angle brackets; its comment does not count",
     "From: ann@x (Ann)\nTo: bob@y\n\nx",
     {Ok("MAIL FROM:<ann@x>"),
      Ok("RCPT TO:<bob@y>"),
      {"DATA", "354 go"},
      Text(Completed("From: ann@x (Ann)", "To: bob@y\r\n\r\nx"))},
     ""},
    {"nothing is cut at 255 characters",
     "From: " + kLongAddress + "\nTo: " + kLongAddress + "\n\n" + kLongLine,
     {Ok("MAIL FROM:" + kLongAddress),
      Ok("RCPT TO:" + kLongAddress),
      {"DATA", "354 go"},
      Text(Completed("From: " + kLongAddress, "To: " + kLongAddress + "\r\n\r\n" + kLongLine))},
     ""},
    {"envelope form: the envelope headers name the recipients and are not transmitted; the "
     "message's own To: and Cc: name nobody, its Bcc: is left out",
     "From: <env@x>\nX-Kite-Envelope-To: <b@y>, c@y,\n <d@y>\nx-kite-envelope-to: <e@y>\n"
     "From: Ann <ann@x>\nTo: <shown@y>\nCc: <copy@y>\nBcc: <hidden@y>\n\tmore\n"
     "Subject: s\n\n.body",
     {Ok("MAIL FROM:<env@x>"),
      Ok("RCPT TO:<b@y>"),
      Ok("RCPT TO:<c@y>"),
      Ok("RCPT TO:<d@y>"),
      Ok("RCPT TO:<e@y>"),
      {"DATA", "354 go"},
      Text(smtptest::kDateLine + "\r\n" + smtptest::kMessageIdLine +
           "\r\nFrom: Ann <ann@x>\r\nTo: <shown@y>\r\nCc: <copy@y>\r\nSubject: s\r\n\r\n..body")},
     ""},
    {"envelope form without a header part of its own: the sender header goes out as From:",
     "From: <env@x>\nX-Kite-Envelope-To: <b@y>\n\nbody",
     {Ok("MAIL FROM:<env@x>"),
      Ok("RCPT TO:<b@y>"),
      {"DATA", "354 go"},
      Text(Completed("From: <env@x>", "\r\nbody"))},
     ""},
    {"an envelope header further down is the message's own, transmitted and naming nobody",
     "From: <a@x>\nTo: <b@y>\nX-Kite-Envelope-To: <c@y>\n\nx",
     {Ok("MAIL FROM:<a@x>"),
      Ok("RCPT TO:<b@y>"),
      {"DATA", "354 go"},
      Text(Completed("From: <a@x>", "To: <b@y>\r\nX-Kite-Envelope-To: <c@y>\r\n\r\nx"))},
     ""},
    {"envelope form: a recipient that is no address",
     "From: <a@x>\nX-Kite-Envelope-To: <b@y>, Bob\nTo: <c@y>\n\nx",
     {Ok("MAIL FROM:<a@x>"), Ok("RCPT TO:<b@y>"), Ok("RSET")},
     "eSendMessage: illegal address: Bob"},
    {"no blank after the envelope header's colon: no recipient",
     "From: <a@x>\nX-Kite-Envelope-To:<b@y>\nTo: <c@y>\n\nx",
     {Ok("MAIL FROM:<a@x>"), Ok("RSET")},
     "eSendMessage: No recipient in message"},
    {"no blank after the sender's colon",
     "From:<a@x>\nTo: <b@y>\n\nx",
     {},
     "eSendMessage: No sender in message"},
    {"a sender that is no address",
     "From: Ann Example\nTo: <b@y>\n\nx",
     {},
     "eSendMessage: illegal address: Ann Example"},
    {"sender without closing bracket",
     "From: Ann <ann@x\nTo: <b@y>\n\nx",
     {},
     "eSendMessage: illegal address: Ann <ann@x"},
    {"a recipient that is no address: RSET, and the recipients after it are not offered",
     "From: <a@x>\nTo: <b@y>, Bob Example, <c@y>\n\nx",
     {Ok("MAIL FROM:<a@x>"), Ok("RCPT TO:<b@y>"), Ok("RSET")},
     "eSendMessage: illegal address: Bob Example"},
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
      Text(Completed("From: <a@x>", "To: <b@y>\r\n\r\nx"), "554 rejected"),
      Ok("RSET")},
     "eSmtp: rejected"},
    {"a refused RSET takes the place of the first failure",
     "From: <a@x>\nTo: <b@y>\n\nx",
     {Ok("MAIL FROM:<a@x>"), {"RCPT TO:<b@y>", "550 unknown"}, {"RSET", "421 closing"}},
     "eSmtp: closing"},
};

// Each line of a message as both passes over it see it: S the sender header,
// R the recipient headers, H the rest of the header part, B the body, E the
// envelope headers of the envelope form; "+" a
// continuation line, "b" a line of a blind copy header; "!" where the source
// is asked for a line it does not have.
std::string Layout(const std::string& text) {
  // The LinesMessage is the source, and tMessageLines walks its lines, reporting for each line its
  // part and whether it is a continuation or belongs to a blind copy header.
  LinesMessage message(text);
  tMessageLines lines(message);
  std::string out;
  std::string line;
  try {
    while (lines.Next(line)) {
      if (!out.empty()) out += ' ';
      // The numeric value of Part() picks the letter: 1 gives S, 2 R, 3 H, 4 B and 5 E, while 0
      // would show as '-'.
      out += "-SRHBE"[static_cast<int>(lines.Part())];
      if (lines.Continues()) out += '+';
      if (lines.Blind()) out += 'b';
    }
  } catch (const Exception&) {
    // An Exception from the source ends the walk. The rows show that after an S, R or E line one
    // more line is asked for, to see whether it continues the header. A message that ends there
    // therefore ends in "!", while one that ends on an H or B line ends cleanly.
    out += " !";
  }
  return out;
}

TEST(MessageLines, EachLineInItsPart) {
  // Taken together, the rows give these rules. A sender is recognised only on the first line and
  // only with a blank after the colon. Recipient headers must follow it directly, starting with
  // To:, and a Cc: placed straight after the sender is already H. Envelope headers count only
  // directly after the sender. Bcc is marked b only inside the header part.
  const std::pair<std::string, std::string> rows[] = {
      {"From: <a@x>\n <a2@x>\nTo: <b@y>\nCc: <c@y>\n\tmore\nBcc: <d@y>\n x\nSubject: s\n"
       "bcc: <e@y>\n x\n\nbody\nBcc: in the body\n x",
       "S S+ R R R+ Rb R+b H Hb H+b B B B B"},
      {"FROM: <a@x>\nto: <b@y>\nX: y", "S R H"},
      {"From: <a@x>\nCc: <c@y>\nTo: <b@y>\n\nx", "S H H B B"},
      {"From:<a@x>\nTo: <b@y>", "H H"},
      {"Subject: s\nFrom: <a@x>\nTo: <b@y>", "H H H"},
      {" folded\nFrom: <a@x>", "H H"},
      {"\nFrom: <a@x>", "B B"},
      {"From: <a@x>\n\nx", "S B B"},
      {"From: <a@x>", "S !"},
      {"From: <a@x>\nTo: <b@y>\n <c@y>", "S R R+ !"},
      {"From: <a@x>\nX-Kite-Envelope-To: <b@y>,\n <c@y>\nx-kite-envelope-to: <d@y>\nTo: <e@y>\n"
       "Cc: <f@y>\nBcc: <g@y>\nX-Kite-Envelope-To: <h@y>\n\nx",
       "S E E+ E H H Hb H B B"},
      {"From: <a@x>\nTo: <b@y>\nX-Kite-Envelope-To: <c@y>", "S R H"},
      {"X-Kite-Envelope-To: <b@y>\nTo: <c@y>", "H H"},
      {"From: <a@x>\nX-Kite-Envelope-To: <b@y>", "S E !"},
  };
  // Streaming `text` into the failure message names the row that failed.
  for (const auto& [text, layout] : rows) EXPECT_EQ(Layout(text), layout) << text;
}

TEST(SmtpSendMessage, CommandsAndBytesForEachMessage) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case's exchanges are appended after the greeting and the HELO, so that the script
    // covers the whole connection.
    std::vector<Exchange> all = {{"", "220 ready"}, {Helo(), "250 hi"}};
    all.insert(all.end(), c.exchanges.begin(), c.exchanges.end());
    ScriptServer server(kittest::Dialogue(all));
    TestClient client(server);
    client.Open();
    ASSERT_TRUE(client.GetActive());
    LinesMessage message(c.message);
    // Cleared after Open, so the console compared below holds only what SendMessage itself sent
    // and received.
    client.console.clear();
    // Raised turns whatever SendMessage throws into text, so the comparison also passes for the
    // error cases that expect an exception.
    EXPECT_EQ(Raised([&] { client.SendMessage(message); }), c.raised);
    EXPECT_EQ(client.console, Console(c.exchanges));
    // After each outcome the connection is ready for the next message.
    EXPECT_TRUE(client.GetActive());
    client.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    // The server's transcript must match byte for byte, which checks the exact wire form of the
    // dot-doubled, CR LF-joined text and not just the client's own log.
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(all));
  }
}

TEST(SmtpSendMessage, EightBitTextIsAnnouncedWhereTheServerTakesIt) {
  // Keeps everything after the first four characters of the HELO command and puts "EHLO" in front,
  // so both greetings carry the same name.
  const std::string ehlo = "EHLO" + Helo().substr(4);
  struct Row {
    const char* name;
    bool extendedHello;
    std::string helloReply;
    std::string message;  // lines separated by "\n"; the recipient is <b@y>
    std::string mail;
  };
  // The rows show the rule: BODY=8BITMIME is added only after EHLO, only when the reply announces
  // 8BITMIME (in any letter case), and only when some byte is above 127, whether in the body or in
  // the sender header. A byte of 127 ("\x7f") counts as seven-bit.
  const Row rows[] = {
      {"EHLO, 8BITMIME announced, a byte above 127 in the body", true, "250-kite\r\n250 8BITMIME",
       "From: <a@x>\nTo: <b@y>\n\nsch\xc3\xb6n", "MAIL FROM:<a@x> BODY=8BITMIME"},
      {"a byte above 127 in the sender header, which goes out as From:", true,
       "250-kite\r\n250-PIPELINING\r\n250 8bitmime", "From: J\xf6rg <a@x>\nTo: <b@y>\n\nx",
       "MAIL FROM:<a@x> BODY=8BITMIME"},
      {"seven-bit text", true, "250-kite\r\n250 8BITMIME", "From: <a@x>\nTo: <b@y>\n\n~\x7f",
       "MAIL FROM:<a@x>"},
      {"8BITMIME not announced", true, "250-kite\r\n250 SIZE 1000",
       "From: <a@x>\nTo: <b@y>\n\nsch\xc3\xb6n", "MAIL FROM:<a@x>"},
      {"HELO", false, "250 kite", "From: <a@x>\nTo: <b@y>\n\nsch\xc3\xb6n", "MAIL FROM:<a@x>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LinesMessage lines(row.message);
    // Builds the expected text from a second reader. In every row the first line is the sender
    // header, there is no Date: or Message-ID:, and no line starts with a dot, so Completed
    // followed by CR LF-joined lines is exactly what goes out.
    const std::string sender = lines.ReadLine();
    std::string text = Completed(sender, lines.ReadLine());
    while (!lines.Eof()) text += "\r\n" + lines.ReadLine();
    const std::vector<Exchange> all = {
        {"", "220 ready"},  {row.extendedHello ? ehlo : Helo(), row.helloReply},
        Ok(row.mail),       Ok("RCPT TO:<b@y>"),
        {"DATA", "354 go"}, Text(text)};
    ScriptServer server(kittest::Dialogue(all));
    TestClient client(server);
    // Set before Open so that the greeting already uses EHLO and the server's reply can announce
    // 8BITMIME.
    client.SetExtendedHello(row.extendedHello);
    client.Open();
    ASSERT_TRUE(client.GetActive());
    LinesMessage message(row.message);
    EXPECT_EQ(Raised([&] { client.SendMessage(message); }), "");
    client.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(all));
  }
}

TEST(SmtpSendMessage, SourceFailingInsideTheTextDropsTheConnection) {
  // Neither "." (it would deliver the truncated text) nor "RSET" (the server
  // would take it as text) may follow: the server must see the connection end.
  std::string bigBody;
  // 3000 lines of 99 'b' characters, each preceded by "\n", make about 300000 bytes of body.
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
    // After the 354 reply, the server goes on hearing text until a "." line, which the client must
    // never send here.
    script.push_back(kittest::HearUntil("."));
    ScriptServer server(script);
    TestClient client(server);
    client.Open();
    // The second argument makes the source throw "source broke" when line number `failAt` is read.
    LinesMessage message(row.message, row.failAt);
    EXPECT_EQ(Raised([&] { client.SendMessage(message); }), "Exception: source broke");
    // The client must have dropped the connection rather than keep it for another message.
    EXPECT_FALSE(client.GetActive());
    ASSERT_TRUE(server.WaitDone());  // the server read to the end of the connection
    const std::string transcript = server.Transcript();
    const std::string head = kittest::ExpectedTranscript(all);
    // Everything up to and including the DATA exchange must be exactly the scripted dialogue.
    ASSERT_EQ(transcript.substr(0, head.size()), head);
    // Whatever part of the text went out before the failure, nothing followed it.
    LinesMessage lines(row.message);
    // The text read before the failure, with every line ending in CR LF. For row one this is the
    // sender, date and Message-ID lines, then "To: <b@y>\r\n" and "Subject: s\r\n".
    std::string text = Completed(lines.ReadLine(), "");
    for (int i = 1; i < row.failAt; ++i) text += lines.ReadLine() + "\r\n";
    const std::string rest = transcript.substr(head.size());
    // What the server got after DATA must be a prefix of that text. Any extra bytes, such as a "."
    // or "RSET", would make `rest` longer than any prefix, and the comparison fails.
    EXPECT_EQ(text.substr(0, rest.size()), rest);
  }
}

}  // namespace
