// sendkite-enqueue as mail programs run it: the message on standard input,
// silent with exit 0 once it is queued, a sysexits code and one line on
// standard error when not, and a send command started without waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempDir.h"

namespace {

using kittest::ListDir;
using kittest::ProgramResult;
using kittest::ReadFile;
using kittest::TempDir;
using kittest::WriteFile;

// Runs the program in dir with the file dir/input on its standard input.
ProgramResult Enqueue(const TempDir& dir, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}) {
  // The shell's $0 becomes the program's path and $@ the args. exec replaces the shell, so the
  // exit code and stderr are the program's own, and input is opened relative to workDir.
  std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" < input", ENQUEUE_BIN};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  kittest::RunOptions options;
  options.workDir = dir.Path();
  options.env = env;
  // emplace keeps any value the caller already gave, so these empty values apply only to variables
  // the row leaves unset.
  options.env.emplace("KITE_SEND_COMMAND", "");
  options.env.emplace("KITE_OUTBOX", "");
  options.timeout = std::chrono::seconds(20);
  return kittest::RunProgram("/bin/sh", shellArgs, options);
}

// Waits (at most 20 s) until path exists.
bool AwaitFile(const std::filesystem::path& path) {
  // 2000 polls of 10 ms each make the 20 s bound.
  for (int i = 0; i < 2000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(EnqueueProgram, ExitCodesAndTexts) {
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    int exitCode;
    std::string err;  // standard error
    std::size_t queued;
  };
  const std::string message = "From: Ann <ann@x>\nTo: bob@y\n\nhi\n";
  // The exit codes follow sysexits: 64 for a bad command line, 65 for bad message data, 73 when no
  // file can be made in the outbox. Only the queued rows leave a file.
  const Row rows[] = {
      {"queued", message, {"--outbox=out", "-oi", "bob@y"}, 0, "", 1},
      {"queued, the outbox from KITE_OUTBOX", message, {"-t"}, 0, "", 1},
      {"an unknown option",
       message,
       {"--outbox=out", "-X", "bob@y"},
       64,
       "sendkite-enqueue: unknown option -X (see --help); nothing was queued\n",
       0},
      {"no outbox",
       message,
       {"--outbox=", "bob@y"},
       64,
       "sendkite-enqueue: no outbox: give --outbox=<dir> or set KITE_OUTBOX (see --help); "
       "nothing was queued\n",
       0},
      {"a Ctrl-Z",
       message + "\x1a",
       {"bob@y"},
       65,
       "sendkite-enqueue: the message holds a Ctrl-Z at the start of line 5, which would end its "
       "message file there; nothing was queued\n",
       0},
      {"a missing outbox",
       message,
       {"--outbox=missing", "bob@y"},
       73,
       "sendkite-enqueue: cannot queue into the outbox missing: No such file or directory\n",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::filesystem::create_directory(dir / "out");
    WriteFile(dir / "input", row.input);
    // KITE_OUTBOX=out, relative to the working directory, serves the rows without --outbox; an
    // empty --outbox= is refused instead of falling back to it.
    const ProgramResult result = Enqueue(dir, row.args, {{"KITE_OUTBOX", "out"}});
    EXPECT_EQ(result.exitCode, row.exitCode);
    EXPECT_EQ(result.err, row.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(ListDir(dir / "out").size(), row.queued);
  }
}

TEST(EnqueueProgram, KilledWhileWritingLeavesNothing) {
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  // More than one block of the message is written, then the input stalls.
  const std::string script =
      "(printf 'From: a@x\\n\\n'; head -c 300000 /dev/zero | tr '\\0' x; sleep 30) | "
      "exec \"$0\" --outbox=out b@y";
  kittest::RunOptions options;
  options.workDir = dir.Path();
  // The pipe delivers the header and 300000 bytes, then stays open through the sleep. So the
  // program is still reading, with part of the message taken in, when the kill comes at one
  // second; the outbox must then hold no file, whole or partial.
  const ProgramResult result = kittest::RunProgramKilledAfter(
      std::chrono::milliseconds(1000), "/bin/sh", {"-c", script, ENQUEUE_BIN}, options);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_TRUE(ListDir(dir / "out").empty());
}

TEST(EnqueueProgram, HelpAndVersion) {
  TempDir dir;
  WriteFile(dir / "input", "");
  const ProgramResult help = Enqueue(dir, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("usage: sendkite-enqueue [options] [--] <recipient>...\n", 0), 0u);
  const ProgramResult version = Enqueue(dir, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "sendkite-enqueue " KITE_VERSION_TEXT "\n");
}

TEST(EnqueueProgram, TheSendCommandRunsDetachedWithItsOutputInTheLog) {
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  WriteFile(dir / "input", "From: a@x\n\nhi\n");
  // The command waits for a file the test writes only after the program has
  // ended: a program that waited for it would never end.
  const std::string command =
      "while [ ! -e go ]; do sleep 0.01; done; echo \"outbox $KITE_OUTBOX\"; echo oops >&2; "
      "ls \"$KITE_OUTBOX\" > listed";
  // The command waits for a file named go, which is written only after this call returns. A
  // program that waited for its command would run into the 20 s timeout, which the ASSERT below
  // catches.
  const ProgramResult result =
      Enqueue(dir, {"--outbox=out", "--send-log=logs/send.log", "--send-command", command, "b@y"});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  WriteFile(dir / "go", "");
  ASSERT_TRUE(AwaitFile(dir / "listed"));
  const std::vector<std::string> queued = ListDir(dir / "out");
  ASSERT_EQ(queued.size(), 1u);
  // The listing matches the queued name, so the command ran in the working directory after the
  // file was in the outbox.
  EXPECT_EQ(ReadFile(dir / "listed"), queued[0] + "\n");
  // The log: a line that names the file and the command, then its output.
  std::string log;
  // The detached command writes the log on its own schedule, so the log is read again every 10 ms,
  // up to 2000 times, until the command's stderr line appears.
  for (int i = 0; i < 2000 && log.find("oops\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = ReadFile(dir / "logs" / "send.log");
  }
  EXPECT_EQ(log.rfind("sendkite-enqueue: ", 0), 0u) << log;
  EXPECT_NE(log.find(": queued " + queued[0] + ", starting: " + command + "\n"), std::string::npos)
      << log;
  // The command sees KITE_OUTBOX as the relative path it was given, and its stdout and stderr both
  // land in the log after the program's own line.
  EXPECT_NE(log.find("\noutbox out\noops\n"), std::string::npos) << log;
}

TEST(EnqueueProgram, SendCommandThatCannotStartStillQueues) {
  TempDir dir;
  std::filesystem::create_directory(dir / "out");
  WriteFile(dir / "input", "From: a@x\n\nhi\n");
  std::filesystem::create_directory(dir / "log-is-a-dir");
  // A directory as the log path makes starting the command fail. The message stays queued, the
  // exit code stays 0, and one line on stderr reports the failure.
  const ProgramResult result =
      Enqueue(dir, {"--outbox=out", "--send-log=log-is-a-dir", "--send-command=true", "b@y"});
  EXPECT_EQ(result.exitCode, 0);
  const std::vector<std::string> queued = ListDir(dir / "out");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(result.err, "sendkite-enqueue: queued as " + queued[0] +
                            ", but the send command could not be started: log-is-a-dir: Is a "
                            "directory\n");
}

}  // namespace
