// Where a sent file goes: on the same file system it is renamed into the
// destination (no copy is written); on another one it is copied and then
// deleted. Either way it arrives whole, and the console reads the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

    auto result = kittest::RunProgram(SENDKITE_BIN,
                                      {smtptest::Target(server), outbox.string(), sent.string()});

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

}  // namespace
