// The message file sendkite-enqueue writes: its bytes for each kind of input
// and command line, what it refuses (leaving nothing in the outbox), its name
// and mode, and what sendkite then sends of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SmtpTestKit.h"
#include "enqueue/uQueueFile.h"
#include "sendkite/uFileMessage.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"

namespace {

namespace files = kit::platform;
using kittest::ListDir;
using kittest::ReadFile;
using kittest::TempDir;
using kittest::WriteFile;

// Builds settings without an Outbox; Queue fills that in.
tEnqueueSettings Settings(std::vector<std::string> recipients, bool fromHeader = false,
                          std::optional<std::string> sender = std::nullopt) {
  tEnqueueSettings settings;
  settings.Recipients = std::move(recipients);
  settings.RecipientsFromHeader = fromHeader;
  settings.Sender = std::move(sender);
  return settings;
}

// Queues input into dir/outbox; the name of the file, or the failure as
// "<exit code>: <message>".
std::string Queue(const TempDir& dir, const std::string& input, tEnqueueSettings settings) {
  // Success and failure both come back as one string, so rows can compare a name and a failure
  // alike. The outbox is always dir/outbox, which the caller may or may not have created.
  WriteFile(dir / "input", input);
  files::File file;
  EXPECT_TRUE(files::File::OpenRead((dir / "input").string(), file).Ok());
  settings.Outbox = (dir / "outbox").string();
  try {
    return QueueMessage(file, settings);
  } catch (const eEnqueue& failure) {
    return std::to_string(failure.ExitCode()) + ": " + failure.Message();
  }
}

// Used in a header line to check that a line spanning read blocks is written whole.
const std::string kLongLine(70000, 'L');  // longer than a read block

TEST(QueueFile, TheEnvelopeFormOfEachMessage) {
  struct Row {
    const char* name;
    std::string input;
    tEnqueueSettings settings;
    std::string file;
  };
  // Each file starts with a From: line for the sender and one X-Kite-Envelope-To: per recipient,
  // then the message with every line ending in CR LF; dot lines are not doubled here. A comma list
  // in one argument splits into addresses. Under -t the arguments come first, then To:, Cc: and
  // Bcc: in order; bob@y is offered once, and Resent-To: and body lines are ignored. -f wins over
  // From:, an empty sender becomes <>, and an unended last line gets CR LF.
  const Row rows[] = {
      {"recipients from the arguments, sender from From:; LF becomes CR LF",
       "From: Ann <ann@x>\nTo: list@y\nSubject: s\n\nbody\n.\n..\n",
       Settings({"bob@y", "Carl <carl@z>, d@z"}),
       "From: <ann@x>\r\nX-Kite-Envelope-To: <bob@y>\r\nX-Kite-Envelope-To: <carl@z>\r\n"
       "X-Kite-Envelope-To: <d@z>\r\nFrom: Ann <ann@x>\r\nTo: list@y\r\nSubject: s\r\n\r\n"
       "body\r\n.\r\n..\r\n"},
      {"-t: To:, Cc: and Bcc: (folded, groups, repeats), arguments first; the Bcc: stays in the "
       "file",
       "From: ann@x (Ann)\r\nTo: \"Doe, Bob\" <bob@y>,\r\n\tcarl@z\r\nCC: Friends: d@z, bob@y;\r\n"
       "bcc: <e@z>\r\nResent-To: <no@z>\r\n\r\nTo: <body@z>\r\n",
       Settings({"f@z"}, true),
       "From: <ann@x>\r\nX-Kite-Envelope-To: <f@z>\r\nX-Kite-Envelope-To: <bob@y>\r\n"
       "X-Kite-Envelope-To: <carl@z>\r\nX-Kite-Envelope-To: <d@z>\r\nX-Kite-Envelope-To: <e@z>\r\n"
       "From: ann@x (Ann)\r\nTo: \"Doe, Bob\" <bob@y>,\r\n\tcarl@z\r\nCC: Friends: d@z, bob@y;\r\n"
       "bcc: <e@z>\r\nResent-To: <no@z>\r\n\r\nTo: <body@z>\r\n"},
      {"-f before From:; CR alone and CR LF end lines too; no end after the last line",
       "From: <ann@x>\rSubject: s\r\n\r\na\rb\r\n\r\nlast", Settings({"b@y"}, false, "<env@x>"),
       "From: <env@x>\r\nX-Kite-Envelope-To: <b@y>\r\nFrom: <ann@x>\r\nSubject: s\r\n\r\na\r\nb"
       "\r\n\r\nlast\r\n"},
      {"the null sender; a message without a header part", "\nbody\n", Settings({"b@y"}, false, ""),
       "From: <>\r\nX-Kite-Envelope-To: <b@y>\r\n\r\nbody\r\n"},
      {"an empty message is an empty header part", "", Settings({"b@y"}, false, "a@x"),
       "From: <a@x>\r\nX-Kite-Envelope-To: <b@y>\r\n\r\n"},
      {"a header without a body; long lines and Ctrl-Z inside a line stay whole",
       "From: a@x\nX-Long: " + kLongLine + "\nX-Z: a\x1a\x1a", Settings({"b@y"}),
       "From: <a@x>\r\nX-Kite-Envelope-To: <b@y>\r\nFrom: a@x\r\nX-Long: " + kLongLine +
           "\r\nX-Z: a\x1a\x1a\r\n"},
      {"an envelope header further down is the message's own",
       "From: a@x\nX-Kite-Envelope-To: <c@z>\n\n", Settings({"b@y"}),
       "From: <a@x>\r\nX-Kite-Envelope-To: <b@y>\r\nFrom: a@x\r\nX-Kite-Envelope-To: <c@z>\r\n"
       "\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::filesystem::create_directory(dir / "outbox");
    const std::string name = Queue(dir, row.input, row.settings);
    // Exactly one entry, the returned name: no other entry stays in the outbox.
    ASSERT_EQ(ListDir(dir / "outbox"), std::vector<std::string>{name});
    EXPECT_EQ(ReadFile(dir / "outbox" / name), row.file);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "outbox" / name).c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits, so any bit beyond 0600 fails the check.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
}

TEST(QueueFile, RefusedMessagesLeaveNothingInTheOutbox) {
  struct Row {
    std::string input;
    tEnqueueSettings settings;
    std::string failure;
  };
  const std::string tail = "; nothing was queued";
  const Row rows[] = {
      {"From: a@x\n\nline\n\x1a and the rest\n", Settings({"b@y"}),
       "65: the message holds a Ctrl-Z at the start of line 4, which would end its message file "
       "there" +
           tail},
      {"\x1a", Settings({"b@y"}),
       "65: the message holds a Ctrl-Z at the start of line 1, which would end its message file "
       "there" +
           tail},
      {" folded\nFrom: a@x\n\n", Settings({"b@y"}),
       "65: the message begins with a folded line" + tail},
      {"x-kite-envelope-to: <c@z>\nFrom: a@x\n\n", Settings({"b@y"}),
       "65: the message begins with an X-Kite-Envelope-To: header" + tail},
      {"Subject: s\n\n", Settings({"b@y"}),
       "65: no sender: the message has no From: header with an address; give -f<address>"},
      {"From: root (Cron Daemon)\n\n", Settings({"b@y"}),
       "65: no sender: the message has no From: header with an address; give -f<address>"},
      {"From: a@x\n\n", Settings({"b@y"}, false, "ann"), "64: -f: not an address: ann"},
      {"From: a@x\n\n", Settings({"b@y", "Bob"}), "64: not an address: Bob"},
      {"From: a@x\n\n", Settings({"b@y", "<>"}), "64: not an address: <>"},
      {"From: a@x\n\n", Settings({"<b@y\nX-Kite-Envelope-To: <c@z>"}),
       "64: not an address: <b@y\\x0aX-Kite-Envelope-To: <c@z>"},
      {"From: a@x\n\n", Settings({",", " "}), "64: no recipients"},
      {"From: a@x\nTo: undisclosed-recipients:;\n\n", Settings({}, true),
       "65: no recipients: the message's To:, Cc: and Bcc: headers name nobody"},
      {"From: a@x\nTo: b@y, Carl\n\n", Settings({}, true), "65: not an address: Carl"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    TempDir dir;
    std::filesystem::create_directory(dir / "outbox");
    EXPECT_EQ(Queue(dir, row.input, row.settings), row.failure);
    EXPECT_TRUE(ListDir(dir / "outbox").empty());
  }
}

// Both cases exit 73 with the system's error text: a missing outbox gives ENOENT, and a regular
// file in its place gives ENOTDIR.
TEST(QueueFile, AnOutboxThatCannotTakeTheFile) {
  TempDir dir;
  EXPECT_EQ(Queue(dir, "From: a@x\n\n", Settings({"b@y"})), "73: cannot queue into the outbox " +
                                                                (dir / "outbox").string() +
                                                                ": No such file or directory");
  WriteFile(dir / "outbox", "a file");
  EXPECT_EQ(Queue(dir, "From: a@x\n\n", Settings({"b@y"})),
            "73: cannot queue into the outbox " + (dir / "outbox").string() + ": Not a directory");
}

TEST(QueueFile, AFullDiskIsATemporaryFailureAndLeavesNothing) {
  TempDir dir;
  std::filesystem::create_directory(dir / "outbox");
  WriteFile(dir / "input", "From: a@x\n\n" + std::string(300000, 'b') + "\n");
  files::File file;
  ASSERT_TRUE(files::File::OpenRead((dir / "input").string(), file).Ok());
  tEnqueueSettings settings = Settings({"b@y"});
  settings.Outbox = (dir / "outbox").string();
  std::string failure;
  {
    // Writes past this size fail as on a full disk.
    kittest::FileSizeLimit limit(100000);
    // The limit object lives only in this block. 100000 bytes is under a third of the 300000-byte
    // body, so the write fails partway through.
    try {
      QueueMessage(file, settings);
    } catch (const eEnqueue& e) {
      failure = std::to_string(e.ExitCode()) + ": " + e.Message();
    }
  }
  // A write that fails for size exits 75, a temporary failure under sysexits, unlike the 73 of an
  // outbox that cannot take the file.
  EXPECT_EQ(failure,
            "75: cannot write the message into the outbox " + settings.Outbox + ": File too large");
  EXPECT_TRUE(ListDir(dir / "outbox").empty());
}

TEST(QueueFile, NamesSortInTheOrderOfArrival) {
  const files::PreciseTime moments[] = {
      {1767225599, 999999},  // 2025-12-31 23:59:59.999999
      {1767225600, 0},       // the next second and year
      {1767225600, 1},      {1767225600, 10}, {1767225600, 100000}, {4102444800, 0},  // 2100
  };
  // The name is the moment, with its microseconds in six digits, then the pid padded to ten
  // digits: 4711 becomes 0000004711.
  EXPECT_EQ(QueueFileName(moments[1], 4711), "20260101-000000.000000-0000004711.MSG");
  std::vector<std::string> names;
  // The moments cross a second boundary and have microseconds of 1, 10 and 100000; the padding
  // makes string order follow time order for each.
  for (const auto& moment : moments) names.push_back(QueueFileName(moment, 99999999));
  // A nine-digit pid after an eight-digit one at the same moment still sorts later, because both
  // are padded to ten digits.
  names.push_back(QueueFileName(moments[5], 100000000));  // same moment, a larger pid
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // In a sorted list, no equal neighbours means no two names are alike.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(QueueFile, ManyMessagesQueueUnderNamesInTheirOrder) {
  TempDir dir;
  std::filesystem::create_directory(dir / "outbox");
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) {
    names.push_back(
        Queue(dir, "From: a@x\nSubject: " + std::to_string(i) + "\n\n", Settings({"b@y"})));
  }
  // Fifty files queued in quick succession still get distinct names in increasing order, so none
  // overwrote another.
  EXPECT_EQ(ListDir(dir / "outbox"), names);  // sorted as they came, none replaced
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_NE(ReadFile(dir / "outbox" / names[i]).find("Subject: " + std::to_string(i) + "\r\n"),
              std::string::npos);
  }
}

TEST(QueueFile, TheModeIs0600WhateverTheUmask) {
  TempDir dir;
  std::filesystem::create_directory(dir / "outbox");
  // Under umask 0277 a file created with mode 0600 would come out as 0400, so a 0600 result shows
  // the mode is set apart from the umask.
  const mode_t previous = ::umask(0277);
  const std::string name = Queue(dir, "From: a@x\n\n", Settings({"b@y"}));
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "outbox" / name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// What the server receives for a queued message is the message handed in:
// header and body, CR LF, the Bcc: lines left out, every recipient offered.
TEST(QueueFile, SendkiteSendsTheMessageAsItCame) {
  using kittest::Exchange;
  using smtptest::kDateLine;
  using smtptest::kMessageIdLine;
  struct Row {
    const char* name;
    std::string input;
    tEnqueueSettings settings;
    std::vector<std::string> commands;  // MAIL FROM and RCPT TO
    std::string text;                   // as the server reads it, without the end marker
  };
  // The server gets the message without the envelope lines. The Bcc: header and its folded line
  // are dropped, while a Bcc: line in the body stays. A body line starting with a dot is sent with
  // the dot doubled. Under -t, Date: and Message-ID: lines are put ahead of a header that lacks
  // them. The envelope recipients alone drive RCPT TO.
  const Row rows[] = {
      {"arguments that are not the header's recipients, a Bcc: that is left out",
       "From: Ann <ann@x>\nTo: list@y\nBcc: hidden@z,\n  other@z\nDate: Fri, 11 Dec 2026 10:00:00 "
       "+0000\nMessage-ID: <1@x>\nSubject: s\n\n.body\nBcc: stays\n",
       Settings({"bob@y"}),
       {"MAIL FROM:<ann@x>", "RCPT TO:<bob@y>"},
       "From: Ann <ann@x>\r\nTo: list@y\r\nDate: Fri, 11 Dec 2026 10:00:00 +0000\r\n"
       "Message-ID: <1@x>\r\nSubject: s\r\n\r\n..body\r\nBcc: stays\r\n"},
      {"-t: every recipient, the Bcc: gone; what the message lacks is added",
       "From: ann@x\nTo: bob@y\nBcc: carl@z\n\nbody",
       Settings({}, true, "env@x"),
       {"MAIL FROM:<env@x>", "RCPT TO:<bob@y>", "RCPT TO:<carl@z>"},
       kDateLine + "\r\n" + kMessageIdLine + "\r\nFrom: ann@x\r\nTo: bob@y\r\n\r\nbody\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::filesystem::create_directory(dir / "outbox");
    const std::string name = Queue(dir, row.input, row.settings);
    // The script: an empty client line for the greeting, HELO, MAIL and RCPT, DATA, then the text
    // followed by the '.' end marker.
    std::vector<Exchange> all = {{"", "220 ready"}, {smtptest::Helo(), "250 hi"}};
    for (const std::string& command : row.commands) all.push_back({command, "250 ok"});
    all.push_back({"DATA", "354 go"});
    all.push_back({row.text + ".", "250 queued"});
    kittest::ScriptServer server(kittest::Dialogue(all));
    smtptest::TestClient client(server);
    client.Open();
    tFileMessage message((dir / "outbox" / name).string());
    // Raised gives the text of what the call threw; empty means it threw nothing.
    EXPECT_EQ(smtptest::Raised([&] { client.SendMessage(message); }), "");
    client.Disconnect();
    ASSERT_TRUE(server.WaitDone());
    // The transcript must match the script exactly, so an extra, missing or reordered command
    // fails.
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(all));
  }
}

}  // namespace
