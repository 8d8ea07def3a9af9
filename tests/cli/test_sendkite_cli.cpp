// The sender's command line: what each argument list is taken as, and what the
// program prints and returns for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sendkite/uSendkiteOptions.h"
#include "support/ProgramTexts.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

// Each row holds one argument list and the settings expected from it. Fields after accepted matter
// only for accepted rows and default to empty or false.
struct Row {
  std::vector<std::string> args;
  bool accepted;
  std::string server = {}, source = {}, dest = {};
  bool deleteMode = false;
  std::string readLog = {}, writeLog = {};
};

TEST(SendkiteCommandLine, EachArgumentListIsTakenAsExpected) {
  // With -D, the destination stays empty. Otherwise it gets a trailing backslash, added only if
  // missing. A destination given together with -D is refused, and an unknown option such as -X or
  // a bare "-" is ignored. Of two -R options the later one wins, and -D with trailing characters
  // still means delete. Option letters are case-insensitive, and the log name is trimmed of
  // surrounding whitespace and control bytes.
  const Row rows[] = {
      {{}, false},
      {{"-D"}, false},
      {{"-D", "server", "outbox"}, true, "server", "outbox", "", true},
      {{"-d", "server", "outbox"}, true, "server", "outbox", "", true},
      {{"server", "outbox", "sent"}, true, "server", "outbox", "sent\\", false},
      {{"server", "outbox", "sent\\"}, true, "server", "outbox", "sent\\", false},
      // An empty directory argument is the current directory, not the root.
      {{"server", "outbox", ""}, true, "server", "outbox", "", false},
      {{"server", "outbox", "-D"}, true, "server", "outbox", "-D\\", false},
      {{"-D", "server", "outbox", "sent"}, false},
      {{"server", "outbox"}, false},
      {{"server", "outbox", "sent", "more"}, false},
      {{"-X", "server", "outbox", "sent"}, true, "server", "outbox", "sent\\", false},
      {{"-", "server", "outbox", "sent"}, true, "server", "outbox", "sent\\", false},
      {{"-Rone.log", "-Rtwo.log", "server", "outbox", "sent"},
       true,
       "server",
       "outbox",
       "sent\\",
       false,
       "two.log"},
      {{"-R", "server", "outbox", "sent"}, true, "server", "outbox", "sent\\", false, ""},
      {{"-Dxyz", "server", "outbox"}, true, "server", "outbox", "", true},
      {{"-w\t out.log \x01", "-r in.log", "s", "o", "d"},
       true,
       "s",
       "o",
       "d\\",
       false,
       "in.log",
       "out.log"},
  };
  for (const Row& row : rows) {
    std::string line;
    // Bracketing each argument makes empty arguments and embedded whitespace visible in failure
    // messages.
    for (const auto& a : row.args) line += "[" + a + "]";
    auto settings = ParseCommandLine(row.args);
    ASSERT_EQ(settings.has_value(), row.accepted) << line;
    // A refused row has no settings to compare, so the check moves on.
    if (!settings) continue;
    EXPECT_EQ(settings->SmtpServer, row.server) << line;
    EXPECT_EQ(settings->SourceDir, row.source) << line;
    EXPECT_EQ(settings->DestDir, row.dest) << line;
    EXPECT_EQ(settings->DeleteMode, row.deleteMode) << line;
    EXPECT_EQ(settings->ReadLogFile, row.readLog) << line;
    EXPECT_EQ(settings->WriteLogFile, row.writeLog) << line;
  }
}

const std::string& kBanner = kittest::kSendkiteBanner;

// The usage text must match character for character and is followed at once by kSecureUsage.
const std::string kUsage =
    "usage:\n"
    "\n"
    "Sendkite [options] <smtp server> <sourcedir> [<destdir>]\n"
    "where\n"
    "<smtp server> = name of the smtp server\n"
    "<sourcedir>   = directory from which to send *.MSG files\n"
    "<destdir>     = directory to which to save sent MSG files (see -D option)\n"
    "options:\n"
    "  -R<readlogfile>  = write all incoming data to <readlogfile>\n"
    "  -W<writelogfile> = write all outgoing data to <writelogfile>\n"
    "  -D          = delete all sent MSG files\n"
    "Either the -D option or the <destdir> paramter must be specified.\n";
// The lines for protected connections and pipelining, after the specified ones.
const std::string kSecureUsage =
    "  -S<mode>      = starttls: STARTTLS after EHLO; tls: TLS from the start (465)\n"
    "  -C<cafile>    = trust the certificates in <cafile> instead of the system's\n"
    "  -F<sha256>    = trust the one server certificate with this SHA-256 fingerprint,\n"
    "                  whatever its issuer and names; with -C it must pass both checks\n"
    "  -U<user>      = log in with SMTP AUTH as <user> (needs -S and -K)\n"
    "  -A<mechanism> = AUTH mechanism: PLAIN, LOGIN, SCRAM-SHA-256 or XOAUTH2 (token)\n"
    "  -K<file>      = read the password (or XOAUTH2 token) from <file>\n"
    "  -E<command>   = take the password (or token) from the first line <command> prints\n"
    "  -T<seconds>   = give up any wait after <seconds> (0: never; default 300)\n"
    "  -P            = pipeline commands when the server supports it\n";

TEST(SendkiteProgram, UsageTextAndExitCode) {
  // Three lists that parsing refuses: an empty list, -D with no server or directory, and a server
  // and source with neither -D nor a destination.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-D"}, {"server", "outbox"}}) {
    auto result = kittest::RunProgram(SENDKITE_BIN, args);
    EXPECT_EQ(result.exitCode, 2);
    // A refused command line prints the banner and the full usage and exits with status 2.
    EXPECT_EQ(result.out, kBanner + kUsage + kSecureUsage);
  }
}

TEST(SendkiteProgram, NothingToSendMakesNoConnection) {
  kittest::TempDir dir;
  // An unreachable server: any connection attempt would show as a failure.
  auto result = kittest::RunProgram(SENDKITE_BIN, {"-D", "nosuch.invalid", dir.Path().string()});
  // With an empty source directory, the program exits 0 after a single notice, so it looks for
  // messages before connecting.
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, kBanner + "No messages to send, terminating.\n\n");
}

}  // namespace
