// The sendkite program against a scripted loopback SMTP server: the console
// dialogue, the bytes the server receives, what becomes of each file, the
// traffic logs and the exit code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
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
using kittest::ListDir;
using kittest::ReadFile;
using kittest::ScriptServer;
using kittest::WriteFile;
using smtptest::Console;
using smtptest::Helo;

const std::string& kBanner = kittest::kSendkiteBanner;

using Names = std::vector<std::string>;

// A work folder with an outbox and a sent folder; the program runs inside it,
// so that the paths it prints are the short relative ones.
class SendkiteRun : public testing::Test {
 protected:
  SendkiteRun() {
    fs::create_directory(dir_ / "outbox");
    fs::create_directory(dir_ / "sent");
  }

  kittest::ProgramResult Run(const std::vector<std::string>& args) {
    kittest::RunOptions options;
    options.workDir = dir_.Path();
    options.timeout = 20s;
    return kittest::RunProgram(SENDKITE_BIN, args, options);
  }

  void Put(const std::string& name, const std::string& bytes) { WriteFile(dir_ / name, bytes); }
  std::string Get(const std::string& name) { return ReadFile(dir_ / name); }
  Names List(const std::string& folder) { return ListDir(dir_ / folder); }
  fs::path Path(const std::string& name) { return dir_ / name; }

  // Runs sendkite with the folder readOnly (relative to the work folder)
  // made read-only by its permission bits (0555), which bind sendkite also
  // when the test runs as root: root then runs it without the power to
  // override them. Nothing when this machine cannot do that.
  std::optional<kittest::ProgramResult> RunReadOnly(const std::string& readOnly,
                                                    const std::vector<std::string>& args) {
    std::vector<std::string> all;
    fs::path program = SENDKITE_BIN;
    if (::geteuid() == 0) {
      program = "/usr/bin/setpriv";
      if (!fs::exists(program)) return std::nullopt;
      all = {"--bounding-set", "-dac_override,-dac_read_search", "--", SENDKITE_BIN};
    }
    all.insert(all.end(), args.begin(), args.end());
    kittest::RunOptions options;
    options.workDir = dir_.Path();
    options.timeout = 20s;
    const fs::perms was = fs::status(Path(readOnly)).permissions();
    fs::permissions(Path(readOnly), fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    kittest::ProgramResult result = kittest::RunProgram(program, all, options);
    fs::permissions(Path(readOnly), was);
    if (result.out.empty()) return std::nullopt;  // sendkite did not run
    return result;
  }

  kittest::TempDir dir_;
};

// The exchanges of one accepted message.
std::vector<Exchange> Accepted(const std::string& from, const std::vector<std::string>& to,
                               const std::string& text) {
  std::vector<Exchange> out = {{"MAIL FROM:" + from, "250 2.1.0 Ok"}};
  for (const std::string& rcpt : to) out.push_back({"RCPT TO:" + rcpt, "250 2.1.5 Ok"});
  out.push_back({"DATA", "354 End data with <CR><LF>.<CR><LF>"});
  out.push_back({text + "\r\n.", "250 2.0.0 Ok: queued"});
  return out;
}

void Append(std::vector<Exchange>& to, const std::vector<Exchange>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

const std::vector<Exchange> kOpening = {{"", "220 kite ESMTP"}, {Helo(), "250 kite"}};
const Exchange kQuit = {"QUIT", "221 2.0.0 Bye"};
// The greeting is not shown: the console starts with HELO.
const std::string kOpeningConsole = Console({kOpening[1]});

// A Date: and a Message-ID: of the message's own: nothing but the sender
// header (as its From: header) is added to such a message.
const std::string kDated = "Date: Thu, 01 Jan 2026 12:00:00 +0100\r\nMessage-ID: <1@kite.test>\r\n";
const std::string kSimple =
    "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n" + kDated + "\r\nhello\r\n";
const std::string kSimpleText =
    "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n" + kDated + "\r\nhello";

TEST_F(SendkiteRun, SeveralFilesDialogueBytesAndFiles) {
  const std::string longLine(2000, 'L');
  const std::string a =
      "From: Ann <ann@kite.test>\r\nTo: <bob@kite.test>\r\nBcc: <carol@kite.test>\r\n"
      "Subject: first\r\n" +
      kDated + "\r\n.leading dot\r\nbye\r\n";
  const std::string b =
      "From: <ann@kite.test>\nTo: <bob@kite.test>\nDate: Thu, 01 Jan 2026 "
      "12:00:00 +0100\nMessage-ID: <2@kite.test>\n\n" +
      longLine + "\n";
  // Raw binary in a line, a Ctrl-Z among it: sent whole. The Ctrl-Z at the
  // start of a line ends the file.
  const std::string binary = std::string("raw \x1a") + '\0' + "\xff bytes";
  const std::string c = "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n" + kDated + "\r\n" +
                        binary + "\r\nlast line\r\n\x1aGARBAGE\r\n";
  Put("outbox/a.MSG", a);
  Put("outbox/b.msg", b);  // small letters are taken too
  Put("outbox/c.MSG", c);
  Put("outbox/d.MSG", "");
  fs::create_directory(Path("outbox/x.MSG"));
  Put("outbox/notes.txt", "not a message");

  // The greeting and the HELO reply span several lines; the greeting arrives
  // in two packets.
  kittest::Script script = {kittest::SayInPieces({"220-kite ESMTP\r\n", "220 ready\r\n"}, 100ms)};
  std::vector<Exchange> dialogue = {{Helo(), "250-kite\r\n250-PIPELINING\r\n250 8BITMIME"}};
  Append(dialogue,
         Accepted("<ann@kite.test>", {"<bob@kite.test>", "<carol@kite.test>"},
                  "From: Ann <ann@kite.test>\r\nTo: <bob@kite.test>\r\nSubject: first\r\n" +
                      kDated + "\r\n..leading dot\r\nbye"));
  const std::vector<Exchange> second =
      Accepted("<ann@kite.test>", {"<bob@kite.test>"},
               "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\nDate: Thu, 01 Jan 2026 12:00:00 "
               "+0100\r\nMessage-ID: <2@kite.test>\r\n\r\n" +
                   longLine);
  Append(dialogue, second);
  const std::vector<Exchange> third = Accepted("<ann@kite.test>", {"<bob@kite.test>"},
                                               "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n" +
                                                   kDated + "\r\n" + binary + "\r\nlast line");
  Append(dialogue, third);
  dialogue.push_back(kQuit);
  for (const auto& step : kittest::Dialogue(dialogue)) script.push_back(step);
  ScriptServer server(script);

  auto result = Run({server.Target(), "outbox", "sent"});

  const std::vector<Exchange> first(dialogue.begin() + 1, dialogue.begin() + 6);
  EXPECT_EQ(result.out, kBanner + Console({dialogue[0]}) + Console(first) +
                            "File copied.\nFile deleted\n" + Console(second) +
                            "File copied.\nFile deleted\n" + Console(third) +
                            "File copied.\nFile deleted\n"
                            "Tried to read beyond end of file.\n"
                            "File access denied\n" +
                            Console({kQuit}) + "\n");
  EXPECT_EQ(result.exitCode, 1);  // d.MSG and x.MSG failed
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
  EXPECT_EQ(List("outbox"), (Names{"d.MSG", "notes.txt", "x.MSG"}));
  EXPECT_EQ(List("sent"), (Names{"a.MSG", "b.msg", "c.MSG"}));
  EXPECT_EQ(Get("sent/a.MSG"), a);
  EXPECT_EQ(Get("sent/b.msg"), b);
  EXPECT_EQ(Get("sent/c.MSG"), c);
}

TEST_F(SendkiteRun, RefusedRecipientKeepsOnlyThatFile) {
  Put("outbox/1.MSG", kSimple);
  Put("outbox/2.MSG",
      "From: <ann@kite.test>\r\nTo: <nobody@kite.test>\r\n" + kDated + "\r\nlost\r\n");
  Put("outbox/3.MSG", kSimple);
  const auto one = Accepted("<ann@kite.test>", {"<bob@kite.test>"}, kSimpleText);
  const std::vector<Exchange> two = {
      {"MAIL FROM:<ann@kite.test>", "250 2.1.0 Ok"},
      {"RCPT TO:<nobody@kite.test>", "550 5.1.1 <nobody@kite.test>: Recipient address rejected"},
      {"RSET", "250 2.0.0 Ok"}};
  std::vector<Exchange> dialogue = kOpening;
  Append(dialogue, one);
  Append(dialogue, two);
  Append(dialogue, one);
  dialogue.push_back(kQuit);
  ScriptServer server(kittest::Dialogue(dialogue));

  auto result = Run({server.Target(), "outbox", "sent"});

  EXPECT_EQ(result.out,
            kBanner + kOpeningConsole + Console(one) + "File copied.\nFile deleted\n" +
                Console(two) + "5.1.1 <nobody@kite.test>: Recipient address rejected\n" +
                Console(one) + "File copied.\nFile deleted\n" + Console({kQuit}) + "\n");
  EXPECT_EQ(result.exitCode, 1);
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
  EXPECT_EQ(List("outbox"), (Names{"2.MSG"}));
  EXPECT_EQ(List("sent"), (Names{"1.MSG", "3.MSG"}));
}

// What becomes of one sent file after the server took it.
TEST_F(SendkiteRun, CopyAndDeleteOutcomes) {
  struct Row {
    const char* name;
    std::vector<std::string> args;  // the server comes first
    std::string alreadySent;        // content of sent/a.MSG before the run, "" for none
    bool readOnly;                  // outbox/a.MSG without write permission
    std::string printed;            // after the dialogue of the message
    Names outbox, sent;
    int exitCode;
  };
  const Row rows[] = {
      {"copy", {"outbox", "sent"}, "", false, "File copied.\nFile deleted\n", {}, {"a.MSG"}, 0},
      {"source given with a trailing backslash",
       {"outbox\\", "sent"},
       "",
       false,
       "File copied.\nFile deleted\n",
       {},
       {"a.MSG"},
       0},
      {"name already in the destination",
       {"outbox", "sent"},
       "older message",
       false,
       "error copying a.MSG to sent\\\n",
       {"a.MSG"},
       {"a.MSG"},
       1},
      {"copied but not deletable",
       {"outbox", "sent"},
       "",
       true,
       "File copied.\nerror deleting file a.MSG\n",
       {"a.MSG"},
       {"a.MSG"},
       1},
      {"delete mode", {"-D", "outbox"}, "", false, "File deleted\n", {}, {}, 0},
      {"delete mode, not deletable",
       {"-D", "outbox"},
       "",
       true,
       "error deleting file a.MSG\n",
       {"a.MSG"},
       {},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(Path("outbox"));
    fs::remove_all(Path("sent"));
    fs::create_directory(Path("outbox"));
    fs::create_directory(Path("sent"));
    Put("outbox/a.MSG", kSimple);
    if (row.readOnly) {
      fs::permissions(Path("outbox/a.MSG"), fs::perms::owner_read | fs::perms::group_read);
    }
    if (!row.alreadySent.empty()) Put("sent/a.MSG", row.alreadySent);
    std::vector<Exchange> dialogue = kOpening;
    const auto message = Accepted("<ann@kite.test>", {"<bob@kite.test>"}, kSimpleText);
    Append(dialogue, message);
    dialogue.push_back(kQuit);
    ScriptServer server(kittest::Dialogue(dialogue));

    std::vector<std::string> args = row.args;
    args.insert(args.end() - (args.front() == "-D" ? 1 : 2), server.Target());
    auto result = Run(args);

    EXPECT_EQ(result.out,
              kBanner + kOpeningConsole + Console(message) + row.printed + Console({kQuit}) + "\n");
    EXPECT_EQ(result.exitCode, row.exitCode);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
    EXPECT_EQ(List("outbox"), row.outbox);
    // A failed copy leaves no trace in the destination.
    EXPECT_EQ(List("sent"), row.sent);
    // The file in the destination is the sent one, or the older one left alone.
    for (const std::string& name : row.sent) {
      EXPECT_EQ(Get("sent/" + name), row.alreadySent.empty() ? kSimple : row.alreadySent);
    }
  }
}

TEST_F(SendkiteRun, ServerLostMidRun) {
  struct Row {
    const char* name;
    kittest::Step end;
    std::string failure;
  };
  const Row rows[] = {
      {"closed", kittest::Hangup(), "SockRecv: Connection closed by peer"},
      {"reset", kittest::Reset(), "SockRecv: Connection reset by peer (10054)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(Path("outbox"));
    fs::remove_all(Path("sent"));
    fs::create_directory(Path("outbox"));
    fs::create_directory(Path("sent"));
    for (const char* name : {"outbox/1.MSG", "outbox/2.MSG", "outbox/3.MSG"}) Put(name, kSimple);
    std::vector<Exchange> dialogue = kOpening;
    const auto one = Accepted("<ann@kite.test>", {"<bob@kite.test>"}, kSimpleText);
    Append(dialogue, one);
    dialogue.push_back({"MAIL FROM:<ann@kite.test>", ""});
    kittest::Script script = kittest::Dialogue(dialogue);
    script.push_back(row.end);
    ScriptServer server(script);

    auto result = Run({server.Target(), "outbox", "sent"});

    // The dialogue is gone: the second file fails with the cause, the third at
    // once without a word to the server, and there is no QUIT.
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.out, kBanner + kOpeningConsole + Console(one) +
                              "File copied.\nFile deleted\n"
                              "> MAIL FROM:<ann@kite.test>\n" +
                              row.failure +
                              "\n"
                              "SockSend: Socket is not connected (10057)\n"
                              "\n");
    EXPECT_EQ(result.exitCode, 1);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
    EXPECT_EQ(List("outbox"), (Names{"2.MSG", "3.MSG"}));
  }
}

TEST_F(SendkiteRun, RefusedHeloKeepsEveryFile) {
  Put("outbox/1.MSG", kSimple);
  Put("outbox/2.MSG", kSimple);
  const std::vector<Exchange> dialogue = {{"", "220 kite ESMTP"},
                                          {Helo(), "554 5.7.1 not welcome"}};
  ScriptServer server(kittest::Dialogue(dialogue));

  auto result = Run({server.Target(), "outbox", "sent"});

  // The connection is closed after the refusal; nothing more reaches the server.
  EXPECT_EQ(result.out, kBanner + Console({dialogue[1]}) +
                            "SockSend: Socket is not connected (10057)\n"
                            "SockSend: Socket is not connected (10057)\n"
                            "\n");
  EXPECT_EQ(result.exitCode, 1);
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
  EXPECT_EQ(List("outbox"), (Names{"1.MSG", "2.MSG"}));
}

// The most common header forms: MAIL FROM and RCPT TO carry each address in
// angle brackets, a bare one too; the header lines go out as they stand.
TEST_F(SendkiteRun, HeaderAddressesGoOutInAngleBrackets) {
  const std::string header =
      "From: alice@kite.test\r\nTo: Bob Example <bob@kite.test>, carol@kite.test,\r\n"
      " \"Doe, John\" <john@kite.test>\r\n" +
      kDated;
  Put("outbox/1.MSG", header + "\r\nhi\r\n");
  std::vector<Exchange> dialogue = kOpening;
  Append(dialogue,
         Accepted("<alice@kite.test>", {"<bob@kite.test>", "<carol@kite.test>", "<john@kite.test>"},
                  header + "\r\nhi"));
  dialogue.push_back(kQuit);
  ScriptServer server(kittest::Dialogue(dialogue));

  auto result = Run({server.Target(), "outbox", "sent"});

  EXPECT_EQ(result.exitCode, 0) << result.out;
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
}

// The first example of the README: the recipient gets a From:, a Date: and a
// Message-ID: header, a new id for each message.
TEST_F(SendkiteRun, AMessageWithoutFromDateOrMessageIdGetsThem) {
  const std::string file =
      "From: Alice Example <alice@kite.test>\r\nTo: <bob@kite.test>\r\nSubject: Hello\r\n\r\n"
      "Hello Bob.\r\n";
  Put("outbox/1.MSG", file);
  Put("outbox/2.MSG", file);
  std::vector<Exchange> dialogue = kOpening;
  for (int i = 0; i < 2; ++i) {
    Append(dialogue, Accepted("<alice@kite.test>", {"<bob@kite.test>"}, "(the text)"));
  }
  dialogue.push_back(kQuit);
  ScriptServer server(kittest::Dialogue(dialogue));

  auto result = Run({server.Target(), "outbox", "sent"});

  EXPECT_EQ(result.exitCode, 0) << result.out;
  ASSERT_TRUE(server.WaitDone());
  const std::string date =
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 2[0-9]{3} "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "[+-][0-9]{4}\r\n";
  const std::string message =
      "MAIL FROM:<alice@kite\\.test>\r\nRCPT TO:<bob@kite\\.test>\r\nDATA\r\n"
      "From: Alice Example <alice@kite\\.test>\r\n" +
      date + "Message-ID: (<[0-9]{14}\\.[0-9a-f]{16}@[^>\r\n]+>)\r\n" +
      "To: <bob@kite\\.test>\r\nSubject: Hello\r\n\r\nHello Bob\\.\r\n\\.\r\n";
  const std::string transcript = server.Transcript();
  const std::string helo = Helo() + "\r\n";
  ASSERT_EQ(transcript.substr(0, helo.size()), helo);
  std::smatch match;
  const std::string rest = transcript.substr(helo.size());
  ASSERT_TRUE(std::regex_match(rest, match, std::regex(message + message + "QUIT\r\n")))
      << transcript;
  EXPECT_NE(match[3].str(), match[6].str());
  EXPECT_EQ(Get("sent/1.MSG"), file);  // the file itself is not changed
}

// A server that refuses the session in its greeting gets QUIT and nothing
// else, whichever greeting the client would use.
TEST_F(SendkiteRun, AGreetingThatIsNot2xxEndsTheRun) {
  Put("outbox/1.MSG", kSimple);
  for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"-P"}}) {
    SCOPED_TRACE(options.empty() ? "HELO" : "EHLO");
    const std::vector<Exchange> dialogue = {{"", "500 5.3.0 Error: command failed"},
                                            {"QUIT", "221 2.0.0 Bye"}};
    ScriptServer server(kittest::Dialogue(dialogue));
    std::vector<std::string> args = options;
    args.insert(args.end(), {server.Target(), "outbox", "sent"});

    auto result = Run(args);

    EXPECT_EQ(result.out, kBanner + Console({dialogue[1]}) +
                              "\nan exception eSmtp has occured. Message:\n"
                              "5.3.0 Error: command failed\n\n");
    EXPECT_EQ(result.exitCode, 1);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), "QUIT\r\n");
    EXPECT_EQ(List("outbox"), Names{"1.MSG"});
    EXPECT_EQ(Get("outbox/1.MSG"), kSimple);
    EXPECT_EQ(List("sent"), Names{});
  }
}

TEST_F(SendkiteRun, TrafficLogsHoldTheExactBytes) {
  Put("outbox/a.MSG", kSimple);
  Put("in.log", "earlier run\n");  // a log is extended, not replaced
  std::vector<Exchange> dialogue = kOpening;
  Append(dialogue, Accepted("<ann@kite.test>", {"<bob@kite.test>"}, kSimpleText));
  dialogue.push_back(kQuit);
  ScriptServer server(kittest::Dialogue(dialogue));

  auto result = Run({"-Rin.log", "-Wout.log", server.Target(), "outbox", "sent"});

  EXPECT_EQ(result.exitCode, 0);
  ASSERT_TRUE(server.WaitDone());
  std::string received;
  for (const Exchange& e : dialogue) received += e.reply + "\r\n";
  EXPECT_EQ(Get("in.log"), "earlier run\n" + received);
  EXPECT_EQ(Get("out.log"), kittest::ExpectedTranscript(dialogue));
}

TEST_F(SendkiteRun, FailuresBeforeAnyFileIsTouched) {
  Put("outbox/a.MSG", kSimple);
  ScriptServer server(kittest::Script{});
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string report;
  };
  const Row rows[] = {
      {"log cannot be opened",
       {"-Wnosuch/out.log", server.Target(), "outbox", "sent"},
       "an exception Exception has occured. Message:\n"
       "cannot open log file nosuch/out.log: No such file or directory\n"},
      {"connection refused",
       {"127.0.0.1:" + std::to_string(kittest::ClosedPort()), "outbox", "sent"},
       "an exception eSocketErr has occured. Message:\n"
       "SockConnect: Connection refused (10061)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = Run(row.args);
    EXPECT_EQ(result.out, kBanner + "\n" + row.report + "\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(List("outbox"), (Names{"a.MSG"}));
    EXPECT_EQ(List("sent"), Names{});
  }
  EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

}  // namespace

namespace {

// A file of the same name in the destination is never replaced nor taken for
// the copy, even with the same bytes: the message is delivered, the copy
// fails, and the file stays for the next run.
TEST_F(SendkiteRun, AnIdenticalFileOfTheSameNameIsStillANameConflict) {
  Put("outbox/a.MSG", kSimple);
  Put("sent/a.MSG", kSimple);
  std::vector<Exchange> dialogue = kOpening;
  const auto message = Accepted("<ann@kite.test>", {"<bob@kite.test>"}, kSimpleText);
  Append(dialogue, message);
  dialogue.push_back(kQuit);
  ScriptServer server(kittest::Dialogue(dialogue));

  auto result = Run({server.Target(), "outbox", "sent"});

  EXPECT_EQ(result.out, kBanner + kOpeningConsole + Console(message) +
                            "error copying a.MSG to sent\\\n" + Console({kQuit}) + "\n");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(List("outbox"), Names{"a.MSG"});
  EXPECT_EQ(List("sent"), Names{"a.MSG"});
  EXPECT_EQ(Get("sent/a.MSG"), kSimple);
}

}  // namespace

namespace {

// A name found in the outbox is a name, never a path: a "\" in it is a
// character like any other. Such a file is sent and moved (or deleted) under
// its own name, and no file outside the given directories is read or touched.
TEST_F(SendkiteRun, ANameFoundInTheOutboxIsNeverAPath) {
  const std::string outside =
      "From: <mallory@kite.test>\r\nTo: <bob@kite.test>\r\n\r\nnot mine\r\n";
  const std::vector<std::string> names = {"..\\outside.MSG", "a\\b.MSG"};
  struct Row {
    const char* name;
    std::vector<std::string> args;  // the server comes first
    std::string printed;            // after each message's dialogue
    Names sent;
  } rows[] = {
      {"moved", {"outbox", "sent"}, "File copied.\nFile deleted\n", names},
      {"deleted", {"-D", "outbox"}, "File deleted\n", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(Path("outbox"));
    fs::remove_all(Path("sent"));
    fs::create_directory(Path("outbox"));
    fs::create_directory(Path("sent"));
    Put("outside.MSG", outside);
    for (const std::string& name : names) Put("outbox/" + name, kSimple);
    std::vector<Exchange> dialogue = kOpening;
    const auto message = Accepted("<ann@kite.test>", {"<bob@kite.test>"}, kSimpleText);
    Append(dialogue, message);
    Append(dialogue, message);
    dialogue.push_back(kQuit);
    ScriptServer server(kittest::Dialogue(dialogue));

    std::vector<std::string> args = row.args;
    args.insert(args.end() - (args.front() == "-D" ? 1 : 2), server.Target());
    auto result = Run(args);

    EXPECT_EQ(result.out, kBanner + kOpeningConsole + Console(message) + row.printed +
                              Console(message) + row.printed + Console({kQuit}) + "\n");
    EXPECT_EQ(result.exitCode, 0);
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
    EXPECT_EQ(List("outbox"), Names{});
    EXPECT_EQ(List("sent"), row.sent);
    for (const std::string& name : row.sent) EXPECT_EQ(Get("sent/" + name), kSimple);
    EXPECT_EQ(Get("outside.MSG"), outside);
  }
}

// The outbox and the destination are checked before anything is sent: a
// mistyped directory fails the run at once, naming the directory and the
// reason, without a connection (also when nothing is waiting to be sent).
TEST_F(SendkiteRun, DirectoriesThatCannotServeFailTheRunBeforeConnecting) {
  Put("outbox/a.MSG", kSimple);
  fs::create_directory(Path("empty"));
  ScriptServer server(kittest::Script{});
  const std::string target = server.Target();
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string readOnly;  // a folder made read-only for the run, if any
    std::string message;
  };
  const Row rows[] = {
      {"outbox missing",
       {target, "nosuch", "sent"},
       "",
       "cannot read the outbox nosuch: No such file or directory"},
      {"outbox missing, delete mode",
       {"-D", target, "nosuch"},
       "",
       "cannot read the outbox nosuch: No such file or directory"},
      {"outbox is a file",
       {target, "outbox/a.MSG", "sent"},
       "",
       "cannot read the outbox outbox/a.MSG: Not a directory"},
      {"destination missing",
       {target, "outbox", "nosuch"},
       "",
       "cannot write to the destination directory nosuch\\: No such file or directory"},
      {"destination missing, nothing to send",
       {target, "empty", "nosuch"},
       "",
       "cannot write to the destination directory nosuch\\: No such file or directory"},
      {"destination is a file",
       {target, "outbox", "outbox\\a.MSG"},
       "",
       "cannot write to the destination directory outbox\\a.MSG\\: Not a directory"},
      {"destination read-only",
       {target, "outbox", "sent"},
       "sent",
       "cannot write to the destination directory sent\\: Permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<kittest::ProgramResult> result;
    if (row.readOnly.empty()) {
      result = Run(row.args);
    } else {
      result = RunReadOnly(row.readOnly, row.args);
      if (!result) {
        std::cout << "skipped: permission bits cannot bind sendkite here\n";
        continue;
      }
    }
    EXPECT_EQ(result->out,
              kBanner + "\nan exception Exception has occured. Message:\n" + row.message + "\n\n");
    EXPECT_EQ(result->exitCode, 1);
    EXPECT_EQ(List("outbox"), Names{"a.MSG"});
    EXPECT_EQ(List("sent"), Names{});
  }
  EXPECT_EQ(server.ConnectionsAccepted(), 0u);
}

// An outbox that may be read but not changed: the rename into the
// destination fails for that reason, so the file is copied as for another
// file system and then cannot be deleted, and the console says which step
// failed.
TEST_F(SendkiteRun, AnOutboxThatCannotBeChangedIsCopiedAndKept) {
  Put("outbox/a.MSG", kSimple);
  std::vector<Exchange> dialogue = kOpening;
  const auto message = Accepted("<ann@kite.test>", {"<bob@kite.test>"}, kSimpleText);
  Append(dialogue, message);
  dialogue.push_back(kQuit);
  ScriptServer server(kittest::Dialogue(dialogue));

  auto result = RunReadOnly("outbox", {server.Target(), "outbox", "sent"});
  if (!result) GTEST_SKIP() << "permission bits cannot bind sendkite here";

  EXPECT_EQ(result->out, kBanner + kOpeningConsole + Console(message) +
                             "File copied.\nerror deleting file a.MSG\n" + Console({kQuit}) + "\n");
  EXPECT_EQ(result->exitCode, 1);
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
  EXPECT_EQ(List("outbox"), Names{"a.MSG"});
  EXPECT_EQ(List("sent"), Names{"a.MSG"});
  EXPECT_EQ(Get("sent/a.MSG"), kSimple);
}

}  // namespace

namespace {

// Two runs on one outbox started together against a slow server (it waits
// before it greets): one sends every file once, the other makes no
// connection and says why. A run killed with SIGKILL holds nothing: the next
// one sends.
TEST_F(SendkiteRun, OneRunPerOutboxAndAKilledRunBlocksNothing) {
  std::vector<Exchange> dialogue = kOpening;
  for (int i = 1; i <= 6; ++i) {
    Put("outbox/" + std::to_string(i) + ".MSG", kSimple);
    Append(dialogue, Accepted("<ann@kite.test>", {"<bob@kite.test>"}, kSimpleText));
  }
  dialogue.push_back(kQuit);
  kittest::Script script = kittest::Dialogue(dialogue);
  script.insert(script.begin(), kittest::Pause(1500ms));
  {
    ScriptServer server(script);
    auto first = std::async(std::launch::async, [&] {
      return Run({server.Target(), "outbox", "sent"});
    });
    auto second = std::async(std::launch::async, [&] {
      return Run({server.Target(), "outbox", "sent"});
    });
    const std::vector<kittest::ProgramResult> results = {first.get(), second.get()};
    const std::size_t winner = results[0].exitCode == 0 ? 0 : 1;
    EXPECT_EQ(results[winner].exitCode, 0) << results[winner].out;
    EXPECT_EQ(results[1 - winner].exitCode, 1);
    EXPECT_EQ(results[1 - winner].out,
              kBanner + "Another sendkite run is using the outbox outbox; nothing was sent.\n\n");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
    EXPECT_TRUE(List("outbox").empty());
    EXPECT_EQ(List("sent").size(), 6u);
  }
  Put("outbox/7.MSG", kSimple);
  {
    ScriptServer server({kittest::Say("220 kite ESMTP\r\n"), kittest::Stall()});
    kittest::RunOptions options;
    options.workDir = dir_.Path();
    auto killed = kittest::RunProgramKilledAfter(1s, SENDKITE_BIN,
                                                 {server.Target(), "outbox", "sent"}, options);
    EXPECT_EQ(killed.signal, SIGKILL);
  }
  std::vector<Exchange> next = kOpening;
  Append(next, Accepted("<ann@kite.test>", {"<bob@kite.test>"}, kSimpleText));
  next.push_back(kQuit);
  ScriptServer server(kittest::Dialogue(next));
  auto result = Run({server.Target(), "outbox", "sent"});
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_TRUE(List("outbox").empty());
}

}  // namespace
