// The fetchkite program from the outside: a scripted POP3 server, the exact
// console output, the stored files' bytes, what the server heard, the exit code.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/FileSizeLimit.h"
#include "support/ProgramTexts.h"
#include "support/RunProgram.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kittest::Exchange;
using kittest::FetchkiteLogin;
using kittest::Report;
using kittest::ScriptServer;

// Every run's console starts with this banner, so each expected output below begins with it,
// including the usage text and the runs that fail before connecting.
const std::string& kBanner = kittest::kFetchkiteBanner;

// The usage text shown when the positional arguments are not three or four. UsageTextAndExitCode
// expects it followed by kSecureUsage and then kMaildirUsage.
const std::string kUsage =
    "usage:\n"
    "\n"
    "Fetchkite [options] <pop3 server> <username> <password> [<destdir>]\n"
    "where\n"
    "<pop3 server> = name of the pop3 server\n"
    "<username> and <password> = user name and password to retrieve mail for\n"
    "<destdir> = directory to save MSG files in, default: current directory\n"
    "options:\n"
    "  -R<readlogfile>  = write all incoming data to <readlogfile>\n"
    "  -W<writelogfile> = write all outgoing data to <writelogfile>\n";
// The lines for protected connections and pipelining, after the specified ones.
const std::string kSecureUsage =
    "  -S<mode>      = starttls: STLS after the greeting; tls: TLS from the start (995)\n"
    "  -C<cafile>    = trust the certificates in <cafile> instead of the system's\n"
    "  -F<sha256>    = trust the one server certificate with this SHA-256 fingerprint,\n"
    "                  whatever its issuer and names; with -C it must pass both checks\n"
    "  -A<mechanism> = log in with AUTH <mechanism> (e.g. XOAUTH2) instead of USER/PASS\n"
    "  -K<file>      = read the password (or token) from <file>; give - as <password>\n"
    "  -E<command>   = take the password (or token) from the first line <command> prints;\n"
    "                  give - as <password>\n"
    "  -T<seconds>   = give up any wait after <seconds> (0: never; default 300)\n"
    "  -P            = pipeline commands when the server supports it\n"
    "  -L            = leave the messages on the server and fetch only those not\n"
    "                  fetched before into <destdir> (the server must support UIDL)\n";
// The -M lines close the usage text and come after the kSecureUsage lines.
const std::string kMaildirUsage =
    "  -M<maildir>   = store into the Maildir <maildir> (its new/ folder), not MSG files;\n"
    "                  -M alone: <destdir> (default: current directory) is the Maildir\n";

// A dialogue that logs kite in, then goes on with `rest`. The server has no
// UIDL: it refuses the command that follows a STAT with messages waiting
// (unless its CAPA list, which leaves UIDL out, was asked for), and the
// console shows nothing of that.
std::vector<Exchange> Session(std::vector<Exchange> rest) {
  // Each Exchange pairs the command the server expects with its reply. The empty command stands
  // for the greeting, which is sent before anything is heard.
  std::vector<Exchange> all = {
      {"", "+OK POP3 ready"}, {"USER kite", "+OK"}, {"PASS secret", "+OK"}};
  // Once a CAPA has been asked for anywhere earlier in `rest`, no later STAT brings a UIDL
  // exchange.
  bool capa = false;
  for (const Exchange& exchange : rest) {
    all.push_back(exchange);
    capa = capa || exchange.command == "CAPA";
    // rfind at position 0 is a prefix test. Example: {STAT, "+OK 3 5200"} is followed by an added
    // {UIDL, "-ERR unknown command"}. "+OK 0 0", or a CAPA earlier in `rest`, adds nothing.
    if (exchange.command == "STAT" && exchange.reply.rfind("+OK 0 ", 0) != 0 && !capa) {
      all.push_back({"UIDL", "-ERR unknown command"});
    }
  }
  // The result always opens with the greeting, USER kite and PASS secret, so every command line
  // using it must give kite and secret.
  return all;
}

// Every test runs the binary the build names in FETCHKITE_BIN through here. `options` carries a
// working directory or a timeout where a test sets one.
kittest::ProgramResult Fetch(const std::vector<std::string>& args,
                             const kittest::RunOptions& options = {}) {
  return kittest::RunProgram(FETCHKITE_BIN, args, options);
}

TEST(FetchkiteProgram, UsageTextAndExitCode) {
  // The rows are: no arguments, two positionals, five positionals, and an option with only two
  // positionals. Each is a count of arguments the program refuses.
  const std::vector<std::vector<std::string>> rows = {
      {}, {"host", "user"}, {"host", "user", "pw", "dir", "more"}, {"-Rlog", "host", "user"}};
  for (const auto& args : rows) {
    auto result = Fetch(args);
    // The streamed argument count tells which row failed.
    EXPECT_EQ(result.exitCode, 2) << args.size();
    EXPECT_EQ(result.out, kBanner + kUsage + kSecureUsage + kMaildirUsage) << args.size();
  }
}

TEST(FetchkiteProgram, ThreeMessagesStoredAndDeleted) {
  // 5000 bytes with no line end until the CRLF added in RETR 3.
  const std::string longLine(5000, 'L');
  // 8-bit and raw binary bytes, a Ctrl-Z, a NUL and a lone CR among them: a
  // line of the message is stored as it came.
  const std::string eight = std::string("\xE4\xF6\xFC \x80\xFF \x1a") + '\0' + " lone\rCR \x1a";
  // The NUL in `eight` is appended as a char because a literal read through const char* would end
  // at it. RETR 1's body is dot-stuffed: "..", "..." and ". x" on the wire are stored as ".", ".."
  // and " x".
  const std::vector<Exchange> dialogue = Session({
      {"STAT", "+OK 3 5200"},
      {"RETR 1",
       "+OK 80 octets\r\nSubject: dots\r\n\r\n..\r\n...\r\n. x\r\n\r\n" + eight + "\r\n."},
      {"DELE 1", "+OK message 1 deleted"},
      {"RETR 2", "+OK 0 octets\r\n."},
      {"DELE 2", "+OK message 2 deleted"},
      {"RETR 3", "+OK 5002 octets\r\n" + longLine + "\r\n."},
      {"DELE 3", "+OK message 3 deleted"},
      {"QUIT", "+OK bye"},
  });
  ScriptServer server(kittest::Dialogue(dialogue));
  kittest::TempDir dir;
  auto result = Fetch({server.Target(), "kite", "secret", dir.Path().string()});
  EXPECT_EQ(result.exitCode, 0);
  // A percentage comes before each RETR, computed as the message number over the STAT count: 1/3
  // gives 33.33% and 2/3 gives 66.67%. Of a multi-line reply only the status line and the closing
  // dot are shown, and the UIDL refusal is not shown at all.
  EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) +
                            "> STAT\n"
                            "< +OK 3 5200\n"
                            "33.33%\n"
                            "> RETR 1\n"
                            "< +OK 80 octets\n"
                            "< .\n"
                            "> DELE 1\n"
                            "< +OK message 1 deleted\n"
                            "66.67%\n"
                            "> RETR 2\n"
                            "< +OK 0 octets\n"
                            "< .\n"
                            "> DELE 2\n"
                            "< +OK message 2 deleted\n"
                            "100.00%\n"
                            "> RETR 3\n"
                            "< +OK 5002 octets\n"
                            "< .\n"
                            "> DELE 3\n"
                            "< +OK message 3 deleted\n"
                            "> QUIT\n"
                            "< +OK bye\n");
  EXPECT_EQ(result.err, "");
  // If the server never finished its script, the transcript check would compare a partial record,
  // so the test stops here instead.
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
  // Files are numbered from 0000 in the order the messages arrive.
  EXPECT_EQ(kittest::ListDir(dir.Path()),
            (std::vector<std::string>{"FKIT0000.MSG", "FKIT0001.MSG", "FKIT0002.MSG"}));
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0000.MSG"),
            "Subject: dots\r\n\r\n.\r\n..\r\n x\r\n\r\n" + eight + "\r\n");
  // The empty body of RETR 2 gives an empty file, not a missing one.
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0001.MSG"), "");
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0002.MSG"), longLine + "\r\n");
}

// The text of a message has no line limit: a line of 20 MiB, far beyond the
// longest reply line taken, is stored whole, one command at a time and with
// -P alike, and the dialogue goes on in step after it.
TEST(FetchkiteProgram, ALineOfAnyLengthIsStoredWhole) {
  std::string chunk;  // letters, then a lone LF or CR: not a line end
  // 99999 letters cycling from a to z.
  for (int i = 0; i < 99999; ++i) chunk += static_cast<char>('a' + i % 26);
  std::string line = ".";  // stuffed on the wire, stored with one dot
  // Each pass adds 100000 bytes, ending in LF when k is even and CR when k is odd. Starting from 1
  // byte, the loop stops after 210 passes at 21000001 bytes, the first size at or above 20 MiB
  // (20971520).
  for (int k = 0; line.size() < (20u << 20); ++k) line.append(chunk).push_back(k % 2 ? '\r' : '\n');
  // On the wire the line begins with two dots, because `line` already starts with one. The stored
  // copy keeps a single dot.
  const std::string big = "+OK\r\nSubject: big\r\n\r\n." + line + "\r\n.";
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "with -P" : "one command at a time");
    std::vector<Exchange> rest;
    std::string console;
    if (pipelined) {
      // With -P the server expects both RETRs before either DELE, so RETR 2 goes out before DELE
      // 1.
      rest = {{"CAPA", "+OK\r\nPIPELINING\r\n."}, {"STAT", "+OK 2 99"}, {"RETR 1", big},
              {"RETR 2", "+OK\r\nsmall\r\n."},    {"DELE 1", "+OK"},    {"DELE 2", "+OK"}};
      // Asking for CAPA before STAT keeps Session from expecting a UIDL.
      console = "> CAPA\n< +OK\n< PIPELINING\n< .\n";
    } else {
      rest = {{"STAT", "+OK 2 99"},
              {"RETR 1", big},
              {"DELE 1", "+OK"},
              {"RETR 2", "+OK\r\nsmall\r\n."},
              {"DELE 2", "+OK"}};
    }
    rest.push_back({"QUIT", "+OK bye"});
    const std::vector<Exchange> dialogue = Session(rest);
    ScriptServer server(kittest::Dialogue(dialogue));
    kittest::TempDir dir;
    std::vector<std::string> args = {server.Target(), "kite", "secret", dir.Path().string()};
    if (pipelined) args.insert(args.begin(), "-P");
    auto result = Fetch(args);
    EXPECT_EQ(result.exitCode, 0);
    // The console is the same in both modes apart from the CAPA lines. Each RETR is shown beside
    // its own DELE even when the commands were sent ahead.
    EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) + console +
                              "> STAT\n< +OK 2 99\n"
                              "50.00%\n> RETR 1\n< +OK\n< .\n> DELE 1\n< +OK\n"
                              "100.00%\n> RETR 2\n< +OK\n< .\n> DELE 2\n< +OK\n"
                              "> QUIT\n< +OK bye\n");
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
    EXPECT_EQ(kittest::ListDir(dir.Path()),
              (std::vector<std::string>{"FKIT0000.MSG", "FKIT0001.MSG"}));
    // EXPECT_TRUE on the comparison keeps a failure from printing both 20 MiB operands.
    EXPECT_TRUE(kittest::ReadFile(dir / "FKIT0000.MSG") == "Subject: big\r\n\r\n" + line + "\r\n");
    EXPECT_EQ(kittest::ReadFile(dir / "FKIT0001.MSG"), "small\r\n");
  }
}

// With -M the messages go into the Maildir's new/ folder, their lines ending
// in LF, each one there (with its data) by the time its DELE reaches the
// server; the console is that of a run into MSG files. A missing Maildir is
// made.
TEST(FetchkiteProgram, MaildirGetsEachMessageBeforeItsDele) {
  // This `eight` has no Ctrl-Z. The NUL is again appended as a char so the literal does not stop
  // at it.
  const std::string eight = std::string("\xE4\xF6\xFC \x80\xFF lone\rCR ") + '\0';
  // The expected new/ file: CRLF becomes LF, dots are unstuffed, and the lone CR and the NUL are
  // kept.
  const std::string first = "Subject: dots\n\n.\n..\n x\n\n" + eight + "\n";
  const std::string second = "Subject: two\n\nsecond\n";
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "with -P" : "one command at a time");
    kittest::TempDir dir;
    const fs::path maildir = dir / "Maildir";
    // Whether new/ holds the message with these bytes.
    auto holds = [&](const std::string& bytes) {
      // Whole file contents are compared, so the names the program gives its Maildir files never
      // matter.
      for (const std::string& name : kittest::ListDir(maildir / "new")) {
        if (kittest::ReadFile(maildir / "new" / name) == bytes) return true;
      }
      return false;
    };
    // This scripted DELE reply is decided when the DELE arrives: +OK only if new/ already holds
    // `bytes`, otherwise -ERR. A -ERR would change the console and the exit code and fail the
    // test. `holds` is captured by reference and lives for this whole loop pass.
    auto dele = [&](const std::string& bytes) {
      return kittest::Answer([&holds, bytes](const std::string&) {
        return holds(bytes) ? "+OK\r\n" : "-ERR not in new/ yet\r\n";
      });
    };
    const Exchange retr1{"RETR 1",
                         "+OK\r\nSubject: dots\r\n\r\n..\r\n...\r\n. x\r\n\r\n" + eight + "\r\n."};
    const Exchange retr2{"RETR 2", "+OK\r\nSubject: two\r\n\r\nsecond\r\n."};
    kittest::Script script;
    // Script steps are joined in this order, so the Dialogue parts and the Answer steps run
    // exactly as added.
    auto add = [&script](const kittest::Script& more) {
      script.insert(script.end(), more.begin(), more.end());
    };
    std::string console;
    if (pipelined) {
      // With -P both RETRs come before both DELEs, yet each DELE still requires its file to be in
      // new/ already.
      add(kittest::Dialogue(
          Session({{"CAPA", "+OK\r\nPIPELINING\r\n."}, {"STAT", "+OK 2 99"}, retr1, retr2})));
      add({dele(first), dele(second)});
      console = "> CAPA\n< +OK\n< PIPELINING\n< .\n";
    } else {
      // One command at a time: each DELE answer follows straight after its own RETR.
      add(kittest::Dialogue(Session({{"STAT", "+OK 2 99"}, retr1})));
      add({dele(first)});
      add(kittest::Dialogue({retr2}));
      add({dele(second)});
    }
    add(kittest::Dialogue({{"QUIT", "+OK bye"}}));
    ScriptServer server(script);
    // -M<maildir>, and -M with the Maildir as <destdir>.
    std::vector<std::string> args = {"-P", "-M" + maildir.string(), server.Target(), "kite",
                                     "secret"};
    // Without -P the Maildir is given as <destdir> after a bare -M. Both forms must end the same
    // way.
    if (!pipelined) args = {"-M", server.Target(), "kite", "secret", maildir.string()};
    auto result = Fetch(args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) + console +
                              "> STAT\n< +OK 2 99\n"
                              "50.00%\n> RETR 1\n< +OK\n< .\n> DELE 1\n< +OK\n"
                              "100.00%\n> RETR 2\n< +OK\n< .\n> DELE 2\n< +OK\n"
                              "> QUIT\n< +OK bye\n");
    ASSERT_TRUE(server.WaitDone());
    // The missing Maildir was created with exactly cur, new and tmp. Both tmp and cur must be
    // empty afterwards.
    EXPECT_EQ(kittest::ListDir(maildir), (std::vector<std::string>{"cur", "new", "tmp"}));
    EXPECT_EQ(kittest::ListDir(maildir / "new").size(), 2u);
    EXPECT_TRUE(holds(first));
    EXPECT_TRUE(holds(second));
    EXPECT_TRUE(kittest::ListDir(maildir / "tmp").empty());
    EXPECT_TRUE(kittest::ListDir(maildir / "cur").empty());
  }
}

// A Maildir that cannot be used, or named twice, ends the run before any
// connection is made.
TEST(FetchkiteProgram, AMaildirThatCannotBeUsedIsRefusedBeforeConnecting) {
  kittest::TempDir dir;
  // A plain file, named as a Maildir in the rows below.
  kittest::WriteFile(dir / "file", "");
  const std::string base = dir.Path().string();
  // Each row holds the options, the exit code and the console after the banner. A second option is
  // placed after the password, as <destdir>. The bad-Maildir rows exit 1 with an Exception report;
  // naming the destination twice exits 2 with a plain line.
  struct Row {
    std::vector<std::string> options;
    int exitCode;
    std::string console;
  } rows[] = {
      {{"-M" + base + "/missing/Maildir"},
       1,
       Report("Exception",
              "Error creating directory " + base + "/missing/Maildir/: No such file or directory")},
      {{"-M" + base + "/file"},
       1,
       Report("Exception",
              "Error using directory " + base + "/file/ as a Maildir: Not a directory")},
      {{"-M" + base + "/Maildir", "dir"},
       2,
       "-M<maildir> names the destination: give no <destdir> with it\n"},
      {{"-M", base + "/file"},
       1,
       Report("Exception",
              "Error using directory " + base + "/file/ as a Maildir: Not a directory")},
  };
  // Each row gets a fresh server ready for a whole login. Zero accepted connections shows the
  // check ran before any connect.
  for (const Row& row : rows) {
    ScriptServer server(kittest::Dialogue(Session({{"STAT", "+OK 0 0"}, {"QUIT", "+OK"}})));
    std::vector<std::string> args = {row.options[0], server.Target(), "kite", "secret"};
    // Only the row with two options adds a <destdir>.
    if (row.options.size() > 1) args.push_back(row.options[1]);
    auto result = Fetch(args);
    EXPECT_EQ(result.exitCode, row.exitCode) << row.options[0];
    EXPECT_EQ(result.out, kBanner + row.console) << row.options[0];
    EXPECT_EQ(server.ConnectionsAccepted(), 0u) << row.options[0];
  }
  // Only the file remains. The first row did not make the missing/ parent, and no row left a
  // Maildir behind.
  EXPECT_EQ(kittest::ListDir(dir.Path()), std::vector<std::string>{"file"});
}

TEST(FetchkiteProgram, NoDestinationMeansTheCurrentDirectory) {
  const std::vector<Exchange> dialogue = Session(
      {{"STAT", "+OK 1 7"}, {"RETR 1", "+OK\r\nhello\r\n."}, {"DELE 1", "+OK"}, {"QUIT", "+OK"}});
  ScriptServer server(kittest::Dialogue(dialogue));
  kittest::TempDir dir;
  // An older file already holds number 0000. The run must leave it alone and take 0001.
  kittest::WriteFile(dir / "FKIT0000.MSG", "older");
  kittest::RunOptions options;
  options.workDir = dir.Path();
  // Only three positionals; the working directory is the temp dir, so that is where the message
  // goes.
  auto result = Fetch({server.Target(), "kite", "secret"}, options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0000.MSG"), "older");
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0001.MSG"), "hello\r\n");
}

TEST(FetchkiteProgram, NoMessagesWaiting) {
  // A STAT of 0 messages: Session adds no UIDL and no percentage line is printed.
  const std::vector<Exchange> dialogue = Session({{"STAT", "+OK 0 0"}, {"QUIT", "+OK bye"}});
  ScriptServer server(kittest::Dialogue(dialogue));
  kittest::TempDir dir;
  auto result = Fetch({server.Target(), "kite", "secret", dir.Path().string()});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            kBanner + FetchkiteLogin(server) + "> STAT\n< +OK 0 0\n> QUIT\n< +OK bye\n");
  // No file is made, not even an empty one.
  EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
}

// Two messages; the first one fails in some way, the second is stored.
TEST(FetchkiteProgram, AFailedMessageIsReportedAndTheNextOneFetched) {
  struct Row {
    const char* what;
    std::vector<Exchange> first;  // the dialogue of message 1
    std::string console;          // its console lines after "50.00%"
    // The names expected in the directory. The last one holds message 2.
    std::vector<std::string> files;
  } rows[] = {
      {"RETR refused",
       {{"RETR 1", "-ERR no such message"}},
       "> RETR 1\n< -ERR no such message\n" + Report("ePop3", "no such message"),
       {"FKIT0000.MSG"}},
      {"DELE refused: the file stays, the message too",
       {{"RETR 1", "+OK\r\nfirst\r\n."}, {"DELE 1", "-ERR cannot delete"}},
       "> RETR 1\n< +OK\n< .\n> DELE 1\n< -ERR cannot delete\n" + Report("ePop3", "cannot delete"),
       {"FKIT0000.MSG", "FKIT0001.MSG"}},
  };
  // In every row, message 1's exchanges are followed by RETR 2, DELE 2 and QUIT.
  for (const Row& row : rows) {
    std::vector<Exchange> rest = {{"STAT", "+OK 2 20"}};
    rest.insert(rest.end(), row.first.begin(), row.first.end());
    rest.insert(rest.end(),
                {{"RETR 2", "+OK\r\nsecond\r\n."}, {"DELE 2", "+OK"}, {"QUIT", "+OK bye"}});
    const std::vector<Exchange> dialogue = Session(rest);
    ScriptServer server(kittest::Dialogue(dialogue));
    kittest::TempDir dir;
    auto result = Fetch({server.Target(), "kite", "secret", dir.Path().string()});
    // One failed message makes the whole run exit 1, even though message 2 and QUIT succeed.
    EXPECT_EQ(result.exitCode, 1) << row.what;
    EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) + "> STAT\n< +OK 2 20\n50.00%\n" +
                              row.console +
                              "100.00%\n> RETR 2\n< +OK\n< .\n> DELE 2\n< +OK\n> QUIT\n< +OK bye\n")
        << row.what;
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue)) << row.what;
    // RETR refused: no file is made for message 1, so message 2 gets 0000. DELE refused: message
    // 1's file 0000 stays and message 2 takes 0001.
    EXPECT_EQ(kittest::ListDir(dir.Path()), row.files) << row.what;
    EXPECT_EQ(kittest::ReadFile(dir / row.files.back()), "second\r\n") << row.what;
  }
}

TEST(FetchkiteProgram, ARefusedLoginSendsNoStatAndNoQuit) {
  // Not built with Session, because after a refused PASS the server expects nothing more.
  const std::vector<Exchange> dialogue = {
      {"", "+OK POP3 ready"}, {"USER kite", "+OK"}, {"PASS secret", "-ERR invalid login"}};
  ScriptServer server(kittest::Dialogue(dialogue));
  kittest::TempDir dir;
  auto result = Fetch({server.Target(), "kite", "secret", dir.Path().string()});
  EXPECT_EQ(result.exitCode, 1);
  std::string connected = FetchkiteLogin(server);
  // FetchkiteLogin ends with the PASS reply, the last "< +OK\n" (6 characters). It is swapped here
  // for the refusal.
  connected.replace(connected.rfind("< +OK\n"), 6, "< -ERR invalid login\n");
  // The refusal surfaces as an ePop3 report; no STAT or QUIT follows.
  EXPECT_EQ(result.out, kBanner + connected + Report("ePop3", "not in transaction state"));
  ASSERT_TRUE(server.WaitDone());
  // Only USER and PASS reached the server.
  EXPECT_EQ(server.Transcript(), "USER kite\r\nPASS secret\r\n");
  EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
}

TEST(FetchkiteProgram, NoServerToConnectTo) {
  kittest::TempDir dir;
  // A port with nothing listening, so the connect is refused.
  const std::string port = std::to_string(kittest::ClosedPort());
  auto result = Fetch({"127.0.0.1:" + port, "kite", "secret", dir.Path().string()});
  EXPECT_EQ(result.exitCode, 1);
  // The console shows the port as a signed 16-bit number. Port 40000 appears as -25536, while any
  // port up to 32767 is shown unchanged.
  const std::string shown = std::to_string(static_cast<std::int16_t>(std::stoi(port)));
  EXPECT_EQ(result.out, kBanner + "trying to connect to host 127.0.0.1:" + port +
                            " (127.0.0.1:" + shown + ")\n" +
                            Report("eSocketErr", "SockConnect: Connection refused (10061)"));
  EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
}

TEST(FetchkiteProgram, AConnectionLostMidMessageLeavesNoFile) {
  // The script: greeting, USER, PASS, STAT with 2 messages, UIDL refused, then RETR 1's reply cut
  // in the middle of a line by the hangup.
  ScriptServer server({kittest::Say("+OK POP3 ready\r\n"), kittest::Hear(), kittest::Say("+OK\r\n"),
                       kittest::Hear(), kittest::Say("+OK\r\n"), kittest::Hear(),
                       kittest::Say("+OK 2 100\r\n"), kittest::Hear(), kittest::Say("-ERR\r\n"),
                       kittest::Hear(), kittest::Say("+OK\r\nfirst line\r\nsecond li"),
                       kittest::Hangup()});
  kittest::TempDir dir;
  auto result = Fetch({server.Target(), "kite", "secret", dir.Path().string()});
  // The hangup must end the run, not leave it waiting.
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 1);
  // find rather than equality, so only this stretch of the console is pinned.
  EXPECT_NE(result.out.find("> RETR 1\n< +OK\n" +
                            Report("eSocketErr", "SockRecv: Connection closed by peer")),
            std::string::npos)
      << result.out;
  ASSERT_TRUE(server.WaitDone());
  // The cut message is not deleted on the server.
  EXPECT_EQ(server.Transcript().find("DELE"), std::string::npos);
  // No partial file of it is left in the directory either.
  EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
}

// When the connection is gone, the rest is not asked for: the cause is
// reported once, and one line counts the messages left on the server. No
// temporary file is made for them, no command is tried, no QUIT.
TEST(FetchkiteProgram, ALostConnectionEndsTheRun) {
  using kittest::Hear;
  using kittest::Say;
  // The greeting, then +OK to USER and to PASS. Every row's script is appended after this.
  const kittest::Script login = {Say("+OK POP3 ready\r\n"), Hear(), Say("+OK\r\n"), Hear(),
                                 Say("+OK\r\n")};
  const std::string capa = "+OK\r\nPIPELINING\r\n.\r\n";
  const std::string capaConsole = "> CAPA\n< +OK\n< PIPELINING\n< .\n";
  const std::string closed = Report("eSocketErr", "SockRecv: Connection closed by peer");
  // A count of "1" takes the singular wording; every other count takes the plural.
  auto left = [](const std::string& count) {
    return "The connection is gone: " + count +
           (count == "1" ? " more message was not fetched; it stays"
                         : " more messages were not fetched; they stay") +
           " on the server for the next run.\n";
  };
  struct Row {
    const char* what;
    bool pipelined;
    kittest::Script after;  // the script after the login
    std::string console;    // after the login lines
    std::string wire;       // what the server hears after the login
    std::vector<std::string> files;
  } rows[] = {
      {"closed inside the first of five",
       false,
       {Hear(), Say("+OK 5 500\r\n"), Hear(), Say("-ERR\r\n"), Hear(), Say("+OK\r\nfirst li"),
        kittest::Hangup()},
       "> STAT\n< +OK 5 500\n20.00%\n> RETR 1\n< +OK\n" + closed + left("4"),
       "STAT\r\nUIDL\r\nRETR 1\r\n",
       {}},
      {"the largest count there is, then closed",
       false,
       {Hear(), Say("+OK 2147483647 0\r\n"), Hear(), Say("-ERR\r\n"), Hear(), kittest::Hangup()},
       "> STAT\n< +OK 2147483647 0\n0.00%\n> RETR 1\n" + closed + left("2147483646"),
       "STAT\r\nUIDL\r\nRETR 1\r\n",
       {}},
      {"-P: closed with every RETR in flight",
       true,
       {Hear(), Say(capa), Hear(), Say("+OK 3 30\r\n"), Hear(), Hear(), Hear(), kittest::Hangup()},
       capaConsole + "> STAT\n< +OK 3 30\n33.33%\n> RETR 1\n" + closed +
           "66.67%\n> RETR 2\n100.00%\n> RETR 3\n" + left("2"),
       "CAPA\r\nSTAT\r\nRETR 1\r\nRETR 2\r\nRETR 3\r\n",
       {}},
      // The reply to RETR 2 is no answer a client can go on from: what follows
      // it (here a message of its own) is never read, as a reply or as text.
      {"-P: a reply that is neither +OK nor -ERR",
       true,
       {Hear(), Say(capa), Hear(), Say("+OK 3 30\r\n"), Hear(), Hear(), Hear(),
        Say("+OK\r\nmessage 1\r\n.\r\n"), Hear(),
        Say("+WHAT\r\n+OK\r\ntext of message 2\r\n.\r\n+OK\r\nmessage 3\r\n.\r\n+OK\r\n"), Hear(),
        Say("+OK\r\n")},
       capaConsole + "> STAT\n< +OK 3 30\n33.33%\n> RETR 1\n< +OK\n< .\n> DELE 1\n" +
           "66.67%\n> RETR 2\n< +WHAT\n" + Report("ePop3", "") + "100.00%\n> RETR 3\n" + left("1"),
       "CAPA\r\nSTAT\r\nRETR 1\r\nRETR 2\r\nRETR 3\r\nDELE 1\r\n",
       {"FKIT0000.MSG"}},
  };
  // In every row the count left excludes the message whose failure was reported. Row one has 5
  // messages, so 4 are left. In row two, 1/2147483647 prints 0.00% and 2147483646 are left. In row
  // three all three RETRs went out, the percentage still reaches 100.00%, and 2 are left.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kittest::Script script = login;
    script.insert(script.end(), row.after.begin(), row.after.end());
    ScriptServer server(script);
    kittest::TempDir dir;
    std::vector<std::string> args = {server.Target(), "kite", "secret", dir.Path().string()};
    if (row.pipelined) args.insert(args.begin(), "-P");
    kittest::RunOptions options;
    // Each row's run gets a 20-second bound.
    options.timeout = 20s;
    auto result = Fetch(args, options);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, kBanner + FetchkiteLogin(server) + row.console);
    ASSERT_TRUE(server.WaitDone());
    // None of the rows ends with QUIT on the wire.
    EXPECT_EQ(server.Transcript(), "USER kite\r\nPASS secret\r\n" + row.wire);
    EXPECT_EQ(kittest::ListDir(dir.Path()), row.files);
    // Only the last row stores a file: message 1, read before the bad reply to RETR 2.
    for (const std::string& name : row.files) {
      EXPECT_EQ(kittest::ReadFile(dir / name), "message 1\r\n");
    }
  }
}

// A server that refuses QUIT has removed nothing: the run fails and says so.
TEST(FetchkiteProgram, ARefusedQuitIsAFailure) {
  // QUIT is refused after a DELE that the server accepted.
  const std::vector<Exchange> dialogue =
      Session({{"STAT", "+OK 1 7"},
               {"RETR 1", "+OK\r\nhello\r\n."},
               {"DELE 1", "+OK"},
               {"QUIT", "-ERR some deleted messages not removed"}});
  ScriptServer server(kittest::Dialogue(dialogue));
  kittest::TempDir dir;
  auto result = Fetch({server.Target(), "kite", "secret", dir.Path().string()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out,
            kBanner + FetchkiteLogin(server) +
                "> STAT\n< +OK 1 7\n100.00%\n> RETR 1\n< +OK\n< .\n> DELE 1\n< +OK\n"
                "> QUIT\n< -ERR some deleted messages not removed\n" +
                Report("ePop3",
                       "the server refused QUIT: the messages stay on the server and will be "
                       "fetched again"));
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
  // The stored file is kept even though the run fails.
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0000.MSG"), "hello\r\n");
}

TEST(FetchkiteProgram, TrafficLogsKeepThePasswordOut) {
  const std::vector<Exchange> dialogue = Session({{"STAT", "+OK 0 0"}, {"QUIT", "+OK bye"}});
  ScriptServer server(kittest::Dialogue(dialogue));
  kittest::TempDir dir;
  const fs::path readLog = dir / "in.log";
  const fs::path writeLog = dir / "out.log";
  auto result = Fetch({"-R" + readLog.string(), "-w" + writeLog.string(), server.Target(), "kite",
                       "secret", dir.Path().string()});
  EXPECT_EQ(result.exitCode, 0);
  // The write log holds every command as sent, except that PASS's argument is a fixed run of 16
  // asterisks, not six characters matching `secret`.
  EXPECT_EQ(kittest::ReadFile(writeLog), "USER kite\r\nPASS ****************\r\nSTAT\r\nQUIT\r\n");
  // The read log holds the server's bytes as received, CRLFs included.
  EXPECT_EQ(kittest::ReadFile(readLog), "+OK POP3 ready\r\n+OK\r\n+OK\r\n+OK 0 0\r\n+OK bye\r\n");
  // The console never shows the password either.
  EXPECT_EQ(result.out.find("secret"), std::string::npos);
}

// The arguments of every running process, as the process list shows them.
std::vector<std::string> ProcessArguments() {
  std::vector<std::string> all;
  // Entries with no readable cmdline add an empty string, which no check below matches.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // cmdline holds a process's arguments separated by NUL bytes, read here as one raw string.
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    all.push_back(text.str());
  }
  return all;
}

TEST(FetchkiteProgram, ThePasswordLeavesTheProcessList) {
  // The test's pid makes the password unique, so no other process's arguments can match it by
  // chance.
  const std::string password = "pw-" + std::to_string(::getpid()) + "-visible";
  // The server holds the session after USER while the test looks, and lets it
  // end when it goes away.
  auto server = std::make_unique<ScriptServer>(
      kittest::Script{kittest::Say("+OK POP3 ready\r\n"), kittest::Hear(), kittest::Stall()});
  const std::string target = server->Target();
  kittest::TempDir dir;
  auto run = std::async(std::launch::async, [&] {
    return Fetch({target, "kite", password, dir.Path().string()});
  });
  // Polls for up to 10 seconds until USER arrives. By then the program is running and its
  // arguments have been handled.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server->Transcript().find("USER kite") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(server->Transcript().find("USER kite"), std::string::npos);
  bool seen = false;  // the program is in the list, its password is not
  for (const std::string& arguments : ProcessArguments()) {
    // Only the process whose arguments name both this server and the binary is checked.
    if (arguments.find(target) == std::string::npos) continue;
    if (arguments.find(FETCHKITE_BIN) == std::string::npos) continue;
    seen = true;
    EXPECT_EQ(arguments.find(password), std::string::npos);
  }
  EXPECT_TRUE(seen);
  // Destroying the server ends the stalled session, so the run finishes with exit code 1 and get()
  // returns.
  server.reset();
  EXPECT_EQ(run.get().exitCode, 1);
}

using kittest::FileSizeLimit;

TEST(FetchkiteProgram, AFullDiskKeepsTheMessageOnTheServer) {
  std::string big;
  // 4000 lines of 101 bytes each: 404000 bytes, beyond the 102400-byte limit set below.
  for (int i = 0; i < 4000; ++i) big += std::string(99, 'b') + "\r\n";
  // The script has no DELE 1: the message that could not be stored must stay on the server.
  const std::vector<Exchange> dialogue = Session({{"STAT", "+OK 2 400000"},
                                                  {"RETR 1", "+OK\r\n" + big + "."},
                                                  {"RETR 2", "+OK\r\nsmall\r\n."},
                                                  {"DELE 2", "+OK"},
                                                  {"QUIT", "+OK bye"}});
  ScriptServer server(kittest::Dialogue(dialogue));
  kittest::TempDir dir;
  kittest::ProgramResult result;
  {
    // The limit lives only inside this block around the run. It is gone before the checks read any
    // file.
    FileSizeLimit limit(100 * 1024);
    result = Fetch({server.Target(), "kite", "secret", dir.Path().string()});
  }
  EXPECT_EQ(result.exitCode, 1);
  // The report names the file being written and comes after the whole message.
  const std::string expectedStart = "> RETR 1\n< +OK\n< .\n" +
                                    std::string(
                                        "\nan exception Exception has occured. Message:\n"
                                        "Error writing file ") +
                                    dir.Path().string() + "\\.fkit-";
  // The report comes after the closing dot, so message 1 was read in full before its write failure
  // was reported.
  EXPECT_NE(result.out.find(expectedStart), std::string::npos) << result.out;
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), kittest::ExpectedTranscript(dialogue));
  // The temporary file for message 1 is gone and used up no number, so message 2 is 0000.
  EXPECT_EQ(kittest::ListDir(dir.Path()), std::vector<std::string>{"FKIT0000.MSG"});
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0000.MSG"), "small\r\n");
}

TEST(FetchkiteProgram, TwoDownloadersShareADirectory) {
  // 15 messages from each server, 30 files in all.
  constexpr int kEach = 15;
  // Each body names its server and its message number, so every file's content is unique.
  auto dialogue = [](char who) {
    std::vector<Exchange> rest = {{"STAT", "+OK " + std::to_string(kEach) + " 100"}};
    for (int i = 1; i <= kEach; ++i) {
      rest.push_back({"RETR " + std::to_string(i),
                      "+OK\r\nfrom " + std::string(1, who) + " " + std::to_string(i) + "\r\n."});
      rest.push_back({"DELE " + std::to_string(i), "+OK"});
    }
    rest.push_back({"QUIT", "+OK"});
    return Session(rest);
  };
  ScriptServer serverA(kittest::Dialogue(dialogue('A')));
  ScriptServer serverB(kittest::Dialogue(dialogue('B')));
  kittest::TempDir dir;
  // Server A's run goes on another thread while B's runs here, both writing into the same
  // directory.
  auto runA = std::async(std::launch::async, [&] {
    return Fetch({serverA.Target(), "kite", "secret", dir.Path().string()});
  });
  auto resultB = Fetch({serverB.Target(), "kite", "secret", dir.Path().string()});
  EXPECT_EQ(runA.get().exitCode, 0);
  EXPECT_EQ(resultB.exitCode, 0);
  std::vector<std::string> names = kittest::ListDir(dir.Path());
  // 30 names means neither run overwrote a file made by the other.
  ASSERT_EQ(names.size(), 2u * kEach);
  std::vector<std::string> contents;
  for (const auto& name : names) contents.push_back(kittest::ReadFile(dir / name));
  // Sorted, because which run took which file number is not fixed.
  std::sort(contents.begin(), contents.end());
  std::vector<std::string> expected;
  for (char who : {'A', 'B'}) {
    for (int i = 1; i <= kEach; ++i)
      expected.push_back("from " + std::string(1, who) + " " + std::to_string(i) + "\r\n");
  }
  std::sort(expected.begin(), expected.end());
  // Each of the 30 messages is stored exactly once, with its bytes intact.
  EXPECT_EQ(contents, expected);
}

}  // namespace
