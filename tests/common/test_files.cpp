// The platform's file services: a new file published under a name that
// replaces nothing, and the codes of failures.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/uKitFiles.h"
#include "support/TempDir.h"

namespace {

namespace files = kit::platform;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// A new file in dir holding text, not yet published.
void Written(files::NewFile& file, const fs::path& dir, const std::string& text) {
  ASSERT_TRUE(file.Create(dir.string(), ".tmp-").Ok());
  ASSERT_TRUE(file.Write(text.data(), text.size()).Ok());
  ASSERT_TRUE(file.Sync().Ok());
}

TEST(NewFile, AppearsOnlyCompleteUnderAFreeName) {
  struct Row {
    const char* what;
    Names present;      // files there before, each holding "old"
    Names tried;        // the names Publish is given, in turn
    std::string taken;  // the name it gets; "" for none
    bool syncDirectory;
  } rows[] = {
      {"a free name", {}, {"A.MSG"}, "A.MSG", true},
      {"a taken name, then a free one", {"A.MSG"}, {"A.MSG", "B.MSG"}, "B.MSG", false},
      {"a name is taken as it stands", {}, {"a\\b.MSG"}, "a\\b.MSG", true},
      {"only taken names", {"A.MSG"}, {"A.MSG"}, "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kittest::TempDir dir;
    for (const std::string& name : row.present) kittest::WriteFile(dir / name, "old");
    {
      files::NewFile file;
      Written(file, dir.Path(), "new\r\n");
      EXPECT_EQ(kittest::ListDir(dir.Path()), row.present);  // nothing shows while it is written
      std::string taken;
      for (const std::string& name : row.tried) {
        const files::FileStatus status = file.Publish(name, row.syncDirectory);
        if (status.Ok()) {
          taken = name;
          break;
        }
        EXPECT_EQ(status.code, files::kFileExists) << name;
      }
      EXPECT_EQ(taken, row.taken);
    }
    Names expected = row.present;
    if (!row.taken.empty()) expected.push_back(row.taken);
    std::sort(expected.begin(), expected.end());
    // No temporary file is left, and nothing present was replaced.
    EXPECT_EQ(kittest::ListDir(dir.Path()), expected);
    for (const std::string& name : row.present) EXPECT_EQ(kittest::ReadFile(dir / name), "old");
    if (!row.taken.empty()) {
      EXPECT_EQ(kittest::ReadFile(dir / row.taken), "new\r\n");
    }
  }
}

TEST(NewFile, FailuresNameTheTemporaryFileOrLeaveTheNameFree) {
  kittest::TempDir dir;
  {
    files::NewFile file;
    const files::FileStatus status = file.Create((dir / "missing").string(), ".tmp-");
    EXPECT_EQ(status.code, files::kFileNotFound);
    EXPECT_EQ(file.TempName().rfind(".tmp-", 0), 0u);
    EXPECT_EQ(file.TempName().size(), 11u);
  }
  {
    // The directory goes away before the file is published.
    fs::create_directory(dir / "gone");
    files::NewFile file;
    Written(file, dir / "gone", "x");
    fs::remove(dir / "gone");
    EXPECT_EQ(file.Publish("A.MSG", true).code, files::kFileNotFound);
  }
  EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
}

TEST(FileStatus, ClassicCodesAndOtherFailuresApart) {
  kittest::TempDir dir;
  fs::create_directory(dir / "folder");
  // A socket in the file system cannot be opened as a file: a failure
  // without a classic code.
  const std::string socketPath = (dir / "socket").string();
  const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(unixSocket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  struct Row {
    std::string path;
    int code;
  } rows[] = {
      {(dir / "missing").string(), files::kFileNotFound},
      {(dir / "folder").string(), files::kAccessDenied},
      {socketPath, files::kSystemError + ENXIO},
  };
  for (const Row& row : rows) {
    files::File file;
    EXPECT_EQ(files::File::OpenRead(row.path, file).code, row.code) << row.path;
  }
  ::close(unixSocket);
}

}  // namespace

namespace {

// A run lock is held by one holder at a time (each take opens the file or
// directory anew, as another process would), is free again when its holder
// goes, and a lock file goes with its holder.
TEST(RunLock, OneHolderAtATime) {
  kittest::TempDir dir;
  const std::string path = dir.Path().string();
  {
    files::RunLock first;
    files::RunLock second;
    ASSERT_TRUE(files::RunLock::LockFile(path, ".lock", first).Ok());
    EXPECT_EQ(files::RunLock::LockFile(path, ".lock", second).code, files::kLockTaken);
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(kittest::ListDir(dir.Path()), (Names{".lock"}));
    first.Release();
    EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
    ASSERT_TRUE(files::RunLock::LockFile(path, ".lock", second).Ok());
  }
  EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
  // A lock file left behind (its holder died) is taken over.
  kittest::WriteFile(dir / ".lock", "");
  {
    files::RunLock lock;
    EXPECT_TRUE(files::RunLock::LockFile(path, ".lock", lock).Ok());
  }
  // The directory's own lock needs no file, nor the right to write there.
  fs::permissions(dir.Path(), fs::perms::owner_read | fs::perms::owner_exec);
  {
    files::RunLock first;
    files::RunLock second;
    ASSERT_TRUE(files::RunLock::LockDirectory(path, first).Ok());
    EXPECT_EQ(files::RunLock::LockDirectory(path, second).code, files::kLockTaken);
    first = files::RunLock();
    EXPECT_TRUE(files::RunLock::LockDirectory(path, second).Ok());
  }
  fs::permissions(dir.Path(), fs::perms::owner_all);
  EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
  // A lock name that is no regular file is refused, not waited on.
  fs::create_directory(dir / ".dir");
  files::RunLock lock;
  EXPECT_EQ(files::RunLock::LockFile(path, ".dir", lock).code, files::kAccessDenied);
}

// A file published in place of another replaces it whole.
TEST(NewFile, PublishReplacingTakesThePlaceOfTheOldFile) {
  kittest::TempDir dir;
  kittest::WriteFile(dir / "state", "old");
  files::NewFile file;
  Written(file, dir.Path(), "new");
  ASSERT_TRUE(file.PublishReplacing("state").Ok());
  EXPECT_EQ(kittest::ReadFile(dir / "state"), "new");
  EXPECT_EQ(kittest::ListDir(dir.Path()), (Names{"state"}));
}

}  // namespace
