// fetchkite -P against a scripted POP3 server: RETR commands in flight
// together, each DELE once its message is stored, the console as in a run one
// command at a time (plus CAPA), and failures that stay with their message.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/FileSizeLimit.h"
#include "support/ProgramTexts.h"
#include "support/RunProgram.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"

namespace {

using kittest::Exchange;
using kittest::FetchkiteLogin;
using kittest::Hear;
using kittest::Report;
using kittest::Say;
using kittest::ScriptServer;
using Names = std::vector<std::string>;

const std::string& kBanner = kittest::kFetchkiteBanner;

const std::string kCapaReply = "+OK\r\nUSER\r\nPIPELINING\r\n.";
const std::string kCapaConsole = "> CAPA\n< +OK\n< USER\n< PIPELINING\n< .\n";

// Logs in, lists the capabilities with capa and counts three messages.
kittest::Script Opening(const std::string& capa) {
  return {Say("+OK POP3 ready\r\n"), Hear(), Say("+OK\r\n"),     Hear(), Say("+OK\r\n"), Hear(),
          Say(capa + "\r\n"),        Hear(), Say("+OK 3 30\r\n")};
}

const std::string kOpeningWire = "USER kite\r\nPASS secret\r\nCAPA\r\nSTAT\r\n";

std::string Retrieved(int i) {
  return "+OK\r\nmessage " + std::to_string(i) + "\r\n.\r\n";
}

// The console lines of one message that is stored and deleted.
std::string StoredConsole(const std::string& progress, int i) {
  const std::string n = std::to_string(i);
  return progress + "\n> RETR " + n + "\n< +OK\n< .\n> DELE " + n + "\n< +OK\n";
}

kittest::ProgramResult Fetch(const ScriptServer& server, const kittest::TempDir& dir) {
  kittest::RunOptions options;
  options.timeout = std::chrono::seconds(20);
  return kittest::RunProgram(
      FETCHKITE_BIN, {"-P", server.Target(), "kite", "secret", dir.Path().string()}, options);
}

TEST(FetchkitePipelining, RetrievesAWindowAndDeletesEachStoredMessage) {
  // The server reads all three RETR commands before it answers any: only a
  // client that sent them together gets past that.
  kittest::Script script = Opening(kCapaReply);
  script.insert(
      script.end(),
      {Hear(), Hear(), Hear(), Say(Retrieved(1) + "+OK\r\n..dot\r\n\r\n.\r\n" + Retrieved(3)),
       Hear(), Hear(), Hear(), Say("+OK\r\n+OK\r\n+OK\r\n"), Hear(), Say("+OK bye\r\n")});
  ScriptServer server(script);
  kittest::TempDir dir;

  auto result = Fetch(server, dir);

  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) + kCapaConsole + "> STAT\n< +OK 3 30\n" +
                            StoredConsole("33.33%", 1) + StoredConsole("66.67%", 2) +
                            StoredConsole("100.00%", 3) + "> QUIT\n< +OK bye\n");
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kOpeningWire +
                                     "RETR 1\r\nRETR 2\r\nRETR 3\r\n"
                                     "DELE 1\r\nDELE 2\r\nDELE 3\r\nQUIT\r\n");
  EXPECT_EQ(kittest::ListDir(dir.Path()), (Names{"FKIT0000.MSG", "FKIT0001.MSG", "FKIT0002.MSG"}));
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0000.MSG"), "message 1\r\n");
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0001.MSG"), ".dot\r\n\r\n");
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0002.MSG"), "message 3\r\n");
}

using kittest::FileSizeLimit;

// Message 2 of a window fails; messages 1 and 3 are stored and deleted.
TEST(FetchkitePipelining, AFailedMessageInTheWindowFailsAlone) {
  std::string big = "+OK\r\n";
  for (int i = 0; i < 2000; ++i) big += std::string(99, 'b') + "\r\n";
  big += ".\r\n";
  struct Row {
    const char* name;
    std::string second;   // the server's answer to RETR 2
    std::string console;  // the lines of message 2 after "> RETR 2"
  } rows[] = {
      {"RETR refused", "-ERR message 2 is locked\r\n",
       "< -ERR message 2 is locked\n" + Report("ePop3", "message 2 is locked")},
      {"the disk is full", big,
       "< +OK\n< .\n" + Report("Exception", "Error writing file DIR\\.fkit-XXXXXX.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kittest::Script script = Opening(kCapaReply);
    script.insert(script.end(),
                  {Hear(), Hear(), Hear(), Say(Retrieved(1) + row.second + Retrieved(3)), Hear(),
                   Hear(), Say("+OK\r\n+OK\r\n"), Hear(), Say("+OK bye\r\n")});
    ScriptServer server(script);
    kittest::TempDir dir;

    kittest::ProgramResult result;
    {
      FileSizeLimit limit(100 * 1024);
      result = Fetch(server, dir);
    }

    // The temporary file's name is random.
    std::string out =
        std::regex_replace(result.out, std::regex("\\.fkit-[a-z0-9]{6}"), ".fkit-XXXXXX");
    std::string console = row.console;
    if (auto at = console.find("DIR"); at != std::string::npos) {
      console.replace(at, 3, dir.Path().string());
    }
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(out, kBanner + FetchkiteLogin(server) + kCapaConsole + "> STAT\n< +OK 3 30\n" +
                       StoredConsole("33.33%", 1) + "66.67%\n> RETR 2\n" + console +
                       StoredConsole("100.00%", 3) + "> QUIT\n< +OK bye\n");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(),
              kOpeningWire + "RETR 1\r\nRETR 2\r\nRETR 3\r\nDELE 1\r\nDELE 3\r\nQUIT\r\n");
    // No file for the failed message, nothing left under a temporary name.
    EXPECT_EQ(kittest::ListDir(dir.Path()), (Names{"FKIT0000.MSG", "FKIT0001.MSG"}));
    EXPECT_EQ(kittest::ReadFile(dir / "FKIT0001.MSG"), "message 3\r\n");
  }
}

// A server that does not announce PIPELINING (or knows no CAPA) gets one
// command at a time: DELE 1 comes before RETR 2.
TEST(FetchkitePipelining, WithoutPipeliningOneCommandAtATime) {
  // A server that lists UIDL gives the ids; one that refuses CAPA is asked
  // for them and refuses that too, silently.
  struct Row {
    std::string capa, capaConsole, uidl, uidlConsole;
  };
  const std::vector<Row> rows = {
      {"+OK\r\nUSER\r\nUIDL\r\n.", "> CAPA\n< +OK\n< USER\n< UIDL\n< .\n",
       "+OK\r\n1 a\r\n2 b\r\n3 c\r\n.", "> UIDL\n< +OK\n< .\n"},
      {"-ERR unknown command", "> CAPA\n< -ERR unknown command\n", "-ERR unknown command", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.capa);
    std::vector<Exchange> dialogue = {{"", "+OK POP3 ready"}, {"USER kite", "+OK"},
                                      {"PASS secret", "+OK"}, {"CAPA", row.capa},
                                      {"STAT", "+OK 3 30"},   {"UIDL", row.uidl}};
    for (int i = 1; i <= 3; ++i) {
      dialogue.push_back({"RETR " + std::to_string(i), Retrieved(i).substr(0, 17)});
      dialogue.push_back({"DELE " + std::to_string(i), "+OK"});
    }
    dialogue.push_back({"QUIT", "+OK bye"});
    ScriptServer server(kittest::Dialogue(dialogue));
    kittest::TempDir dir;

    auto result = Fetch(server, dir);

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) + row.capaConsole +
                              "> STAT\n< +OK 3 30\n" + row.uidlConsole +
                              StoredConsole("33.33%", 1) + StoredConsole("66.67%", 2) +
                              StoredConsole("100.00%", 3) + "> QUIT\n< +OK bye\n");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
    // The record of the ids is gone once QUIT was answered.
    EXPECT_EQ(kittest::ListDir(dir.Path()),
              (Names{"FKIT0000.MSG", "FKIT0001.MSG", "FKIT0002.MSG"}));
  }
}

TEST(FetchkitePipelining, AConnectionLostInTheWindowKeepsWhatWasStored) {
  // Message 1 is stored and its DELE sent (its reply would come after those
  // of RETR 2 and 3); the connection ends inside message 2.
  kittest::Script script = Opening(kCapaReply);
  script.insert(script.end(),
                {Hear(), Hear(), Hear(), Say(Retrieved(1)), Hear(),
                 Say("+OK\r\nmessage 2, first line\r\nsecond li"), kittest::Hangup()});
  ScriptServer server(script);
  kittest::TempDir dir;

  auto result = Fetch(server, dir);

  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 1);
  const std::string closed = Report("eSocketErr", "SockRecv: Connection closed by peer");
  // The lost connection is given up at once: no QUIT is tried on it. The cause
  // is reported once, with the message it cut short; the message asked for
  // after it is counted in one line.
  EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) + kCapaConsole + "> STAT\n< +OK 3 30\n" +
                            "33.33%\n> RETR 1\n< +OK\n< .\n> DELE 1\n" +
                            "66.67%\n> RETR 2\n< +OK\n" + closed + "100.00%\n> RETR 3\n" +
                            "The connection is gone: 1 more message was not fetched; it stays on "
                            "the server for the next run.\n");
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kOpeningWire + "RETR 1\r\nRETR 2\r\nRETR 3\r\nDELE 1\r\n");
  // Message 1 once (the server keeps it too: it saw no QUIT), nothing of
  // messages 2 and 3, no temporary file.
  EXPECT_EQ(kittest::ListDir(dir.Path()), Names{"FKIT0000.MSG"});
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0000.MSG"), "message 1\r\n");
}

// The order of the steps that make a message safe, seen in the system calls
// of a real run (strace): each file's data is flushed before it gets its
// FKIT name, its DELE leaves after that, and the directory is flushed, once
// the names are all there, before QUIT. In a Maildir (-M) the file is linked
// into new/, and new/ is flushed after the name and before the DELE.
TEST(FetchkiteDurability, DataBeforeNameBeforeDeleteDirectoryBeforeQuit) {
  const std::filesystem::path strace = "/usr/bin/strace";
  if (!std::filesystem::exists(strace)) GTEST_SKIP() << "strace is not installed";
  for (bool maildir : {false, true}) {
    for (bool pipelined : {false, true}) {
      SCOPED_TRACE(std::string(pipelined ? "with -P" : "without -P") +
                   (maildir ? ", into a Maildir" : ""));
      kittest::Script script;
      if (pipelined) {
        script = Opening(kCapaReply);
        script.insert(
            script.end(),
            {Hear(), Hear(), Hear(), Say(Retrieved(1) + Retrieved(2) + Retrieved(3)), Hear(),
             Hear(), Hear(), Say("+OK\r\n+OK\r\n+OK\r\n"), Hear(), Say("+OK bye\r\n")});
      } else {
        std::vector<Exchange> dialogue = {{"", "+OK POP3 ready"},
                                          {"USER kite", "+OK"},
                                          {"PASS secret", "+OK"},
                                          {"STAT", "+OK 3 30"},
                                          {"UIDL", "-ERR unknown command"}};
        for (int i = 1; i <= 3; ++i) {
          dialogue.push_back({"RETR " + std::to_string(i), Retrieved(i).substr(0, 17)});
          dialogue.push_back({"DELE " + std::to_string(i), "+OK"});
        }
        dialogue.push_back({"QUIT", "+OK bye"});
        script = kittest::Dialogue(dialogue);
      }
      ScriptServer server(script);
      kittest::TempDir dir;
      const std::string dest = std::filesystem::canonical(dir.Path()).string();
      const std::string log = (dir / "strace.log").string();
      std::vector<std::string> args = {
          "-f",         "-qq", "-y",
          "-s",         "256", "-o",
          log,          "-e",  "trace=fsync,fdatasync,link,linkat,sendto",
          FETCHKITE_BIN};
      if (pipelined) args.push_back("-P");
      // The program stores into a folder of its own, apart from the log.
      std::filesystem::create_directory(dir / "in");
      if (maildir) {
        args.insert(args.end(), {"-M" + dest + "/in", server.Target(), "kite", "secret"});
      } else {
        args.insert(args.end(), {server.Target(), "kite", "secret", dest + "/in"});
      }
      kittest::RunOptions options;
      options.timeout = std::chrono::seconds(30);
      // The leak check of a sanitizer build cannot run under a tracer.
      options.env["ASAN_OPTIONS"] = "detect_leaks=0";
      auto result = kittest::RunProgram(strace, args, options);
      std::vector<std::string> calls;
      {
        std::istringstream in(kittest::ReadFile(dir / "strace.log"));
        for (std::string line; std::getline(in, line);) calls.push_back(line);
      }
      auto find = [&](const std::string& a, const std::string& b = "", long from = 0) {
        for (auto i = static_cast<std::size_t>(from); i < calls.size(); ++i) {
          if (calls[i].find(a) != std::string::npos && calls[i].find(b) != std::string::npos)
            return static_cast<long>(i);
        }
        return -1L;
      };
      if (find("sendto(") < 0) GTEST_SKIP() << "strace cannot trace here: " << result.err;
      EXPECT_EQ(result.exitCode, 0) << result.out;
      const std::string names = dest + (maildir ? "/in/new" : "/in");
      long lastName = -1;
      long previous = -1;  // Maildir: the names come in the order of the messages
      for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const long named =
            maildir ? find("link", ", \"" + names + "/", previous + 1)
                    : find("link", names + "/FKIT000" + std::to_string(i - 1) + ".MSG\"");
        ASSERT_GE(named, 0);
        previous = named;
        // link("<temporary>", "<name>"): the temporary file is the one flushed.
        // A file without a name is linked from /proc/self/fd/<descriptor>: the
        // flush is then the last one of that descriptor before the link.
        const std::string& call = calls[static_cast<std::size_t>(named)];
        const auto open = call.find('"') + 1;
        const std::string temp = call.substr(open, call.find('"', open) - open);
        const std::string byDescriptor = "/proc/self/fd/";
        long flushed = -1;
        if (temp.rfind(byDescriptor, 0) == 0) {
          const std::string fsync = "fsync(" + temp.substr(byDescriptor.size()) + "<";
          for (long j = named - 1; j >= 0 && flushed < 0; --j) {
            if (calls[static_cast<std::size_t>(j)].find(fsync) != std::string::npos) flushed = j;
          }
        } else {
          flushed = find("fsync(", "<" + temp + ">");
        }
        const long deleted = find("sendto(", "DELE " + std::to_string(i) + "\\r\\n");
        EXPECT_GE(flushed, 0);
        EXPECT_LT(flushed, named);
        EXPECT_LT(named, deleted);
        if (maildir) {
          const long synced = find("fsync(", "<" + names + ">", named);
          EXPECT_GT(synced, named);
          EXPECT_LT(synced, deleted);
        }
        lastName = std::max(lastName, named);
      }
      // (A Maildir's new/ is flushed for each batch too: the last time counts.)
      const long directory = find("fsync(", "<" + names + ">", maildir ? lastName : 0);
      const long quit = find("sendto(", "\"QUIT\\r\\n");
      EXPECT_GT(directory, lastName);
      EXPECT_LT(directory, quit);
    }
  }
}

// With unique ids, in the system calls of a real run: each message's id is
// written to the record with its name just before the file is linked under
// it, and alone right after (no flush in between), and the name and then the
// ids are flushed before its DELE leaves.
TEST(FetchkiteDurability, TheIdFollowsTheNameAndIsFlushedBeforeTheDelete) {
  const std::filesystem::path strace = "/usr/bin/strace";
  if (!std::filesystem::exists(strace)) GTEST_SKIP() << "strace is not installed";
  std::vector<Exchange> dialogue = {{"", "+OK POP3 ready"},
                                    {"USER kite", "+OK"},
                                    {"PASS secret", "+OK"},
                                    {"STAT", "+OK 2 20"},
                                    {"UIDL", "+OK\r\n1 id-a\r\n2 id-b\r\n."}};
  for (int i = 1; i <= 2; ++i) {
    dialogue.push_back({"RETR " + std::to_string(i), Retrieved(i).substr(0, 17)});
    dialogue.push_back({"DELE " + std::to_string(i), "+OK"});
  }
  dialogue.push_back({"QUIT", "+OK bye"});
  ScriptServer server(kittest::Dialogue(dialogue));
  kittest::TempDir dir;
  const std::string dest = std::filesystem::canonical(dir.Path()).string();
  const std::string log = (dir / "strace.log").string();
  std::filesystem::create_directory(dir / "in");
  kittest::RunOptions options;
  options.timeout = std::chrono::seconds(30);
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";
  auto result =
      kittest::RunProgram(strace,
                          {"-f", "-qq", "-y", "-s", "256", "-o", log, "-e",
                           "trace=fsync,fdatasync,link,linkat,write,sendto", FETCHKITE_BIN,
                           server.Target(), "kite", "secret", dest + "/in"},
                          options);
  std::vector<std::string> calls;
  {
    std::istringstream in(kittest::ReadFile(dir / "strace.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
  }
  // The first call from `from` on that holds a and b.
  auto find = [&](long from, const std::string& a, const std::string& b = "") {
    for (auto i = static_cast<std::size_t>(std::max(from, 0L)); i < calls.size(); ++i) {
      if (calls[i].find(a) != std::string::npos && calls[i].find(b) != std::string::npos)
        return static_cast<long>(i);
    }
    return -1L;
  };
  if (find(0, "sendto(") < 0) GTEST_SKIP() << "strace cannot trace here: " << result.err;
  EXPECT_EQ(result.exitCode, 0) << result.out;
  const std::string record = ".fetchkite-uidl.kite@" + server.Target() + ">";
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "FKIT000" + std::to_string(i - 1) + ".MSG";
    const std::string id = std::string("id-") + (i == 1 ? 'a' : 'b');
    const long announced = find(0, "write(", record + ", \"" + id + "\\t" + name + "\\n\"");
    const long named = find(0, "link", dest + "/in/" + name + "\"");
    const long written = find(named, "write(", record + ", \"" + id + "\\n\"");
    ASSERT_GE(announced, 0);
    ASSERT_GT(named, announced);
    ASSERT_GT(written, named);
    EXPECT_EQ(find(announced, "fsync("), find(written, "fsync("));  // none between
    const long nameFlushed = find(written, "fsync(", "<" + dest + "/in>");
    const long idFlushed = find(nameFlushed, "fsync(", record);
    const long deleted = find(0, "sendto(", "DELE " + std::to_string(i) + "\\r\\n");
    EXPECT_GT(nameFlushed, written);
    EXPECT_GT(idFlushed, nameFlushed);
    EXPECT_LT(idFlushed, deleted);
  }
  // QUIT was answered: the record is gone.
  EXPECT_EQ(kittest::ListDir(dir / "in"), (Names{"FKIT0000.MSG", "FKIT0001.MSG"}));
}

}  // namespace
