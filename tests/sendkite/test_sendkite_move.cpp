// Where a sent file goes: on the same file system it is renamed into the
// destination (no copy is written); on another one it is copied and then
// deleted. Either way it arrives whole, and the console reads the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "smtp/SmtpTestKit.h"
#include "support/RunProgram.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using kittest::Exchange;

struct stat StatOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info;
}

TEST(SendkiteMove, RenamedOnOneFileSystemCopiedAcrossTwo) {
  const std::string message = "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n\r\nhello\r\n";
  kittest::TempDir work;
  // /dev/shm is a memory file system: another one than the temporary folder's.
  const fs::path otherFs = "/dev/shm";
  struct Row {
    const char* name;
    fs::path sentParent;
    bool sameFile;  // the sent file is the outbox file itself
  };
  std::vector<Row> rows = {{"same file system", work.Path(), true}};
  if (fs::is_directory(otherFs) && StatOf(otherFs).st_dev != StatOf(work.Path()).st_dev) {
    rows.push_back({"another file system", otherFs, false});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kittest::TempDir outboxDir;
    const fs::path outbox = outboxDir.Path();
    const fs::path sent = row.sentParent / ("kite-sent-" + std::to_string(::getpid()));
    fs::create_directory(sent);
    kittest::WriteFile(outbox / "a.MSG", message);
    const ino_t inode = StatOf(outbox / "a.MSG").st_ino;
    const std::vector<Exchange> dialogue = {{"", "220 kite ESMTP"},
                                            {smtptest::Helo(), "250 kite"},
                                            {"MAIL FROM:<ann@kite.test>", "250 Ok"},
                                            {"RCPT TO:<bob@kite.test>", "250 Ok"},
                                            {"DATA", "354 go"},
                                            {"To: <bob@kite.test>\r\n\r\nhello\r\n.", "250 queued"},
                                            {"QUIT", "221 Bye"}};
    kittest::ScriptServer server(kittest::Dialogue(dialogue));

    auto result =
        kittest::RunProgram(SENDKITE_BIN, {server.Target(), outbox.string(), sent.string()});

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("< 250 queued\nFile copied.\nFile deleted\n> QUIT\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(kittest::ListDir(outbox), std::vector<std::string>{});
    EXPECT_EQ(kittest::ListDir(sent), std::vector<std::string>{"a.MSG"});
    EXPECT_EQ(kittest::ReadFile(sent / "a.MSG"), message);
    EXPECT_EQ(StatOf(sent / "a.MSG").st_ino == inode, row.sameFile);
    fs::remove_all(sent);
  }
}

// The moves of a run are made durable once, after the last of them: the
// outbox directory (and the destination, which the renames changed) is
// flushed to the disk before QUIT, so that a crash cannot bring a moved file
// back into the outbox. Seen in the system calls of a real run (strace).
TEST(SendkiteMove, TheDirectoriesAreFlushedAfterTheLastMove) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed";
  const std::string message = "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n\r\nhello\r\n";
  for (bool deleteMode : {false, true}) {
    SCOPED_TRACE(deleteMode ? "delete mode" : "moved to the sent folder");
    kittest::TempDir work;
    const std::string dir = fs::canonical(work.Path()).string();
    fs::create_directory(work / "outbox");
    fs::create_directory(work / "sent");
    kittest::WriteFile(work / "outbox" / "a.MSG", message);
    kittest::WriteFile(work / "outbox" / "b.MSG", message);
    std::vector<Exchange> dialogue = {{"", "220 kite ESMTP"}, {smtptest::Helo(), "250 kite"}};
    for (int i = 0; i < 2; ++i) {
      dialogue.insert(dialogue.end(), {{"MAIL FROM:<ann@kite.test>", "250 Ok"},
                                       {"RCPT TO:<bob@kite.test>", "250 Ok"},
                                       {"DATA", "354 go"},
                                       {"To: <bob@kite.test>\r\n\r\nhello\r\n.", "250 queued"}});
    }
    dialogue.push_back({"QUIT", "221 Bye"});
    kittest::ScriptServer server(kittest::Dialogue(dialogue));
    const std::string log = dir + "/strace.log";
    std::vector<std::string> args = {
        "-f",        "-qq", "-y", "-o", log, "-e", "trace=fsync,renameat2,unlink,unlinkat,sendto",
        SENDKITE_BIN};
    if (deleteMode) args.push_back("-D");
    args.insert(args.end(), {server.Target(), dir + "/outbox"});
    if (!deleteMode) args.push_back(dir + "/sent");
    kittest::RunOptions options;
    options.timeout = std::chrono::seconds(30);
    // The leak check of a sanitizer build cannot run under a tracer.
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    auto result = kittest::RunProgram(strace, args, options);
    std::vector<std::string> calls;
    {
      std::istringstream in(kittest::ReadFile(log));
      for (std::string line; std::getline(in, line);) calls.push_back(line);
    }
    auto last = [&](const std::string& a, const std::string& b) {
      long found = -1;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].find(a) != std::string::npos && calls[i].find(b) != std::string::npos)
          found = static_cast<long>(i);
      }
      return found;
    };
    if (last("sendto(", "") < 0) GTEST_SKIP() << "strace cannot trace here: " << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(kittest::ListDir(work / "outbox"), std::vector<std::string>{});
    const long moved = deleteMode ? last("unlink", dir + "/outbox/b.MSG")
                                  : last("renameat2(", dir + "/outbox/b.MSG");
    const long quit = last("sendto(", "\"QUIT\\r\\n");
    const long outbox = last("fsync(", "<" + dir + "/outbox>");
    ASSERT_GE(moved, 0);
    EXPECT_GT(outbox, moved);
    EXPECT_LT(outbox, quit);
    if (!deleteMode) {
      const long sent = last("fsync(", "<" + dir + "/sent>");
      EXPECT_GT(sent, moved);
      EXPECT_LT(sent, quit);
    }
  }
}

}  // namespace
