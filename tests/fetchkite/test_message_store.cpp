// The message store: numbered names, complete files only, no collisions.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fetchkite/uMessageStore.h"
#include "support/FileSizeLimit.h"
#include "support/Raised.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using kittest::Raised;

// Builds the destination string the store takes: the temporary directory followed by a backslash,
// so the store puts its file names straight after it.
std::string Dest(const kittest::TempDir& dir) {
  return dir.Path().string() + "\\";
}

// Stores one message of the given lines and returns its file's base name.
std::string Store(const std::string& destDir, const std::vector<std::string>& lines) {
  // The message is created against the destination before any line is written; a destination that
  // cannot take a file already fails here.
  tFileMessage message(destDir);
  for (const auto& line : lines) message.WriteLine(line);
  message.Store();
  // FileName is read after Store, so it holds the final numbered name; NativePath turns it into a
  // path whose base name the callers compare.
  return fs::path(kit::platform::NativePath(message.FileName())).filename().string();
}

// Each row starts from a fresh directory holding the listed entries, stores two messages one after
// the other and checks that both take the lowest free numbers.
TEST(MessageStore, TakesTheLowestFreeNumber) {
  struct Row {
    const char* what;
    std::vector<std::string> present;
    std::vector<std::string> next;  // the names of the next two messages
  } rows[] = {
      {"empty directory", {}, {"FKIT0000.MSG", "FKIT0001.MSG"}},
      {"gaps filled first", {"FKIT0000.MSG", "FKIT0002.MSG"}, {"FKIT0001.MSG", "FKIT0003.MSG"}},
      {"a directory takes its name", {"FKIT0000.MSG/"}, {"FKIT0001.MSG", "FKIT0002.MSG"}},
      {"other names do not count",
       {"FKIT0000.TXT", "fkit0000.msg", "FKIT000.MSG"},
       {"FKIT0000.MSG", "FKIT0001.MSG"}},
  };
  // A fresh TempDir per row keeps the numbers one row takes from leaking into the next.
  for (const Row& row : rows) {
    kittest::TempDir dir;
    for (const std::string& name : row.present) {
      // A trailing slash marks an entry to be made as a directory; any other name becomes a file
      // whose content is checked afterwards.
      if (name.back() == '/')
        fs::create_directory(dir / name.substr(0, name.size() - 1));
      else
        kittest::WriteFile(dir / name, "old " + name);
    }
    // The second store must skip the number the first one took: with FKIT0000 and FKIT0002
    // present, the first gets FKIT0001 and the second FKIT0003.
    EXPECT_EQ(Store(Dest(dir), {"first"}), row.next[0]) << row.what;
    EXPECT_EQ(Store(Dest(dir), {"second"}), row.next[1]) << row.what;
    // Each stored line ends in CR LF, so a one-line message holds exactly its text plus those two
    // bytes.
    EXPECT_EQ(kittest::ReadFile(dir / row.next[0]), "first\r\n") << row.what;
    EXPECT_EQ(kittest::ReadFile(dir / row.next[1]), "second\r\n") << row.what;
    for (const std::string& name : row.present) {  // nothing replaced
      if (name.back() != '/') {
        EXPECT_EQ(kittest::ReadFile(dir / name), "old " + name);
      }
    }
    // The count counts directories too; exactly two new entries means no temporary file was left
    // next to the stored messages.
    EXPECT_EQ(kittest::ListDir(dir.Path()).size(), row.present.size() + 2) << row.what;
  }
}

TEST(MessageStore, FiveDigitsAfterFKIT9999) {
  kittest::TempDir dir;
  // Fills every four-digit number, FKIT0000 to FKIT9999, 10000 empty files, so no four-digit name
  // is free.
  for (int n = 0; n <= 9999; ++n) {
    char name[16];
    // The %04d width is a minimum, so 9999 prints as four digits and 10000 would print as five.
    std::snprintf(name, sizeof name, "FKIT%04d.MSG", n);
    kittest::WriteFile(dir / name, "");
  }
  // With every four-digit name taken, the search goes on to 10000 and the name grows a fifth
  // digit.
  EXPECT_EQ(Store(Dest(dir), {"x"}), "FKIT10000.MSG");
}

TEST(MessageStore, FileBytesAreTheLinesWithCrLf) {
  const std::string longLine(200 * 1024, 'z');  // longer than the write buffer
  struct Row {
    const char* what;
    std::vector<std::string> lines;
    std::string bytes;
  } rows[] = {
      {"empty message", {}, ""},
      {"three lines, the second empty", {"one", "", "three"}, "one\r\n\r\nthree\r\n"},
      {"8-bit bytes and lone CR/LF kept", {"\xE9\xFF\x01", "a\rb\n"}, "\xE9\xFF\x01\r\na\rb\n\r\n"},
      {"a line longer than the buffer", {"a", longLine, "b"}, "a\r\n" + longLine + "\r\nb\r\n"},
  };
  // Each row stores its message into its own directory, so every file is checked alone.
  for (const Row& row : rows) {
    kittest::TempDir dir;
    std::string name = Store(Dest(dir), row.lines);
    EXPECT_EQ(kittest::ReadFile(dir / name), row.bytes) << row.what;
  }
  // Many lines that cross the buffer's edges.
  kittest::TempDir dir;
  std::vector<std::string> lines;
  std::string bytes;
  // Line lengths cycle 0 to 96 and letters a to z; 30000 lines are 309 full cycles of 4656 bytes
  // plus lengths 0 to 26 (351 bytes), 1439055 bytes of text, plus 60000 for CR LF, 1499055 in all.
  for (int i = 0; i < 30000; ++i) {
    lines.push_back(std::string(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26)));
    bytes += lines.back() + "\r\n";
  }
  EXPECT_EQ(kittest::ReadFile(dir / Store(Dest(dir), lines)), bytes);
}

// A message that is destroyed without Store must leave the directory as it found it.
TEST(MessageStore, NothingIsLeftOfAMessageThatWasNotStored) {
  kittest::TempDir dir;
  {
    tFileMessage message(Dest(dir));
    message.WriteLine("partial");
    // No file that "*.MSG" matches while the message is written.
    for (const std::string& name : kittest::ListDir(dir.Path()))
      EXPECT_NE(fs::path(name).extension(), ".MSG") << name;
  }
  // Past the block the message's destructor has run, and the directory must be empty again.
  EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
}

// Two messages are open in the same directory at the same time, and they are stored in the reverse
// of the order they were created in.
TEST(MessageStore, TwoMessagesWrittenAtOnceGetTheirOwnFiles) {
  kittest::TempDir dir;
  tFileMessage first(Dest(dir));
  tFileMessage second(Dest(dir));
  first.WriteLine("from the first");
  second.WriteLine("from the second");
  // Numbers go out when Store runs, not at construction, so the message stored first takes
  // FKIT0000.
  second.Store();
  first.Store();
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0000.MSG"), "from the second\r\n");
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0001.MSG"), "from the first\r\n");
  // Exactly the two stored files remain: neither message left a temporary file behind.
  EXPECT_EQ(kittest::ListDir(dir.Path()),
            (std::vector<std::string>{"FKIT0000.MSG", "FKIT0001.MSG"}));
}

TEST(MessageStore, CreationFailuresNameTheFile) {
  kittest::TempDir dir;
  const std::string missing = dir.Path().string() + "\\missing\\";
  // The constructor itself creates a file in the destination, so a missing directory already fails
  // at construction.
  std::string failure = Raised([&] { tFileMessage message(missing); });
  // rfind at position 0 checks only the prefix: the failing name is the destination followed by
  // ".fkit-" and then some unspecified rest.
  EXPECT_EQ(failure.rfind("Exception: Error creating file " + missing + ".fkit-", 0), 0u)
      << failure;
  EXPECT_NE(failure.find("No such file or directory"), std::string::npos) << failure;

  // A failure other than a taken name ends the number search at once: here
  // the directory is gone by the time the written message is to get its name.
  fs::create_directory(dir / "gone");
  const std::string gone = dir.Path().string() + "\\gone\\";
  tFileMessage message(gone);
  message.WriteLine("x");
  fs::remove(dir / "gone");
  // The exception names FKIT0000.MSG, so the search stopped at the first number it tried rather
  // than moving on to FKIT0001.
  EXPECT_EQ(Raised([&] { message.Store(); }),
            "Exception: Error creating file " + gone + "FKIT0000.MSG: No such file or directory");
}

using kittest::FileSizeLimit;

// The file size limit is declared after the message, so it is lifted before the message's
// destructor runs.
TEST(MessageStore, AFailedWriteRaisesAndLeavesNothing) {
  kittest::TempDir dir;
  std::string fileName;
  std::string failure;
  {
    tFileMessage message(Dest(dir));
    // The name is taken before Store, while it is still the temporary one, because that is the
    // file the write error names.
    fileName = message.FileName();
    FileSizeLimit limit(100 * 1024);
    failure = Raised([&] {
      // 5000 lines of 99 bytes plus CR LF come to 505000 bytes, far past the 102400-byte limit, so
      // a write must fail at some point before Store returns.
      for (int i = 0; i < 5000; ++i) message.WriteLine(std::string(99, 'w'));
      message.Store();
    });
  }
  EXPECT_EQ(failure, "Exception: Error writing file " + fileName + ".");
  // Neither the temporary file nor any numbered file survives the failed message.
  EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
}

}  // namespace

namespace {

// A message on its way has no name in the folder, so that a run killed while
// it writes leaves nothing behind (the kill tests show it against Dovecot).
TEST(MessageStore, AMessageBeingWrittenHasNoName) {
  kittest::TempDir dir;
  {
    tFileMessage message(Dest(dir));
    message.WriteLine(std::string(200000, 'w'));
    // Before Store the directory listing shows nothing, even though 200000 bytes have already been
    // written.
    EXPECT_TRUE(kittest::ListDir(dir.Path()).empty());
    message.Store();
    EXPECT_EQ(kittest::ListDir(dir.Path()), std::vector<std::string>{"FKIT0000.MSG"});
  }
  // The content is checked after the message has gone out of scope, so destroying a stored message
  // leaves its file in place.
  EXPECT_EQ(kittest::ReadFile(dir / "FKIT0000.MSG"), std::string(200000, 'w') + "\r\n");
}

}  // namespace

namespace {

// A Maildir: messages go into new/ under unique names, written in tmp/.
std::string MaildirDest(const kittest::TempDir& dir) {
  return (dir / "Maildir").string() + "/";
}

// A missing directory counts as empty, so tmp/, new/ and cur/ can be checked in rows where they
// were never made.
std::vector<std::string> Entries(const fs::path& path) {
  return fs::exists(path) ? kittest::ListDir(path) : std::vector<std::string>{};
}

// Stores one message of the given lines into the Maildir and returns its name
// in new/.
std::string StoreInMaildir(const std::string& maildir, const std::vector<std::string>& lines) {
  // The second argument of tDestination is set to true here, and the parent check below expects
  // the stored file to land under new/ of that directory.
  tFileMessage message(tDestination(maildir, true));
  for (const auto& line : lines) message.WriteLine(line);
  message.Store();
  const fs::path path(message.FileName());
  EXPECT_EQ(path.parent_path(), fs::path(maildir + "new")) << message.FileName();
  return path.filename().string();
}

TEST(MaildirStore, PrepareCreatesWhatIsMissingAndKeepsWhatIsThere) {
  struct Row {
    const char* what;
    std::vector<std::string> present;  // below the Maildir; "x/" a directory
  } rows[] = {
      {"no Maildir at all", {}},
      {"an empty directory", {"/"}},
      {"new/ missing", {"cur/", "tmp/", "cur/old:2,S"}},
      {"complete, with mail", {"cur/", "new/", "tmp/", "new/1.M1P1.host", "dovecot-uidlist"}},
  };
  for (const Row& row : rows) {
    kittest::TempDir dir;
    const fs::path maildir = dir / "Maildir";
    for (const std::string& name : row.present) {
      if (name.back() == '/') {
        // The row entry "/" leaves an empty name after the slash is cut, so this creates only the
        // Maildir itself.
        fs::create_directories(maildir / name.substr(0, name.size() - 1));
      } else {
        kittest::WriteFile(maildir / name, "old " + name);
      }
    }
    PrepareMaildir(MaildirDest(dir));
    // The empty part checks the Maildir itself, then its three subdirectories.
    for (const char* part : {"", "cur", "new", "tmp"}) {
      const fs::path path = maildir / part;
      ASSERT_TRUE(fs::is_directory(path)) << row.what << ": " << path;
    }
    for (const char* part : {"cur", "new", "tmp"}) {  // made here: the owner's only
      if (std::find(row.present.begin(), row.present.end(), std::string(part) + "/") ==
          row.present.end()) {
        // Only directories that PrepareMaildir made are checked; each must have owner read, write
        // and execute and nothing for group or others.
        EXPECT_EQ(fs::status(maildir / part).permissions() & fs::perms::all, fs::perms::owner_all)
            << row.what << ": " << part;
      }
    }
    for (const std::string& name : row.present) {
      if (name.back() != '/') {
        EXPECT_EQ(kittest::ReadFile(maildir / name), "old " + name);
      }
    }
    // After a store into the prepared Maildir, tmp/ must be empty again.
    StoreInMaildir(MaildirDest(dir), {"x"});
    EXPECT_EQ(Entries(maildir / "tmp").size(), 0u) << row.what;
  }
}

TEST(MaildirStore, PrepareRefusesWhatCannotBeAMaildir) {
  kittest::TempDir dir;
  kittest::WriteFile(dir / "file", "not a directory");
  fs::create_directory(dir / "half");
  kittest::WriteFile(dir / "half" / "new", "a file where new/ belongs");
  const std::string base = dir.Path().string();
  struct Row {
    std::string maildir;
    std::string failure;
  } rows[] = {
      // The directories above the Maildir are never made: a typing error there
      // would hide the mail.
      {base + "/missing/Maildir/", "Exception: Error creating directory " + base +
                                       "/missing/Maildir/: No such file or directory"},
      {base + "/file/",
       "Exception: Error using directory " + base + "/file/ as a Maildir: Not a directory"},
      {base + "/half/",
       "Exception: Error using directory " + base + "/half/new/ as a Maildir: Not a directory"},
  };
  for (const Row& row : rows) {
    // Each path must fail with exactly the given text, whether the Maildir, a parent or one
    // subdirectory is at fault.
    EXPECT_EQ(Raised([&] { PrepareMaildir(row.maildir); }), row.failure);
  }
  // The failed attempt under missing/ created nothing there.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(MaildirStore, FileHoldsTheLinesWithLfUnderAUniqueName) {
  struct Row {
    const char* what;
    std::vector<std::string> lines;
    std::string bytes;
  } rows[] = {
      {"empty message", {}, ""},
      {"three lines, the second empty", {"one", "", "three"}, "one\n\nthree\n"},
      {"8-bit bytes and a lone CR kept", {"\xE9\xFF\x01", "a\rb"}, "\xE9\xFF\x01\na\rb\n"},
      {"a line longer than the buffer",
       {"a", std::string(200 * 1024, 'z'), "b"},
       "a\n" + std::string(200 * 1024, 'z') + "\nb\n"},
  };
  kittest::TempDir dir;
  // All rows share one Maildir, so four messages with distinct names must live side by side in
  // new/.
  PrepareMaildir(MaildirDest(dir));
  std::vector<std::string> names;
  for (const Row& row : rows) {
    const std::string name = StoreInMaildir(MaildirDest(dir), row.lines);
    const fs::path file = dir / "Maildir" / "new" / name;
    EXPECT_EQ(kittest::ReadFile(file), row.bytes) << row.what;
    // Time, unique part and host; the size and the size with CR LF line ends,
    // which Dovecot believes without reading the file.
    std::smatch parts;
    // S= is the byte count on disk; W= adds one byte per line for the CR each LF would gain:
    // "one", "" and "three" give S=11 and W=14.
    ASSERT_TRUE(std::regex_match(
        name, parts,
        std::regex(
            R"([0-9]{10,}\.M[0-9]{1,6}P[0-9]+R[0-9a-f]{16}\.[^/:,]+,S=([0-9]+),W=([0-9]+))")))
        << name;
    EXPECT_EQ(parts[1], std::to_string(row.bytes.size())) << row.what;
    EXPECT_EQ(parts[2], std::to_string(row.bytes.size() + row.lines.size())) << row.what;
    // A stored message file is readable and writable by its owner only.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    names.push_back(name);
  }
  EXPECT_EQ(Entries(dir / "Maildir" / "new").size(), names.size());
  EXPECT_TRUE(Entries(dir / "Maildir" / "tmp").empty());
  EXPECT_TRUE(Entries(dir / "Maildir" / "cur").empty());
}

TEST(MaildirStore, HostPartEscapesWhatWouldCutTheName) {
  const std::pair<std::string, std::string> rows[] = {
      {"mail.kite.test", "mail.kite.test"},
      {"a/b:c,d", "a\\057b\\072c\\054d"},
      {"", "localhost"},
  };
  // Each of '/', ':' and ',' becomes a backslash followed by three octal digits of its code; an
  // empty host name becomes "localhost".
  for (const auto& [host, part] : rows) EXPECT_EQ(MaildirHost(host), part) << host;
}

TEST(MaildirStore, AMessageNotStoredLeavesNothing) {
  kittest::TempDir dir;
  PrepareMaildir(MaildirDest(dir));
  std::string tempName;
  std::string failure;
  {
    tFileMessage message(tDestination(MaildirDest(dir), true));
    tempName = message.FileName();
    // While it is being written, a Maildir message lives in tmp/ under the name that FileName
    // reports.
    EXPECT_EQ(fs::path(tempName).parent_path(), dir / "Maildir" / "tmp");
    FileSizeLimit limit(100 * 1024);
    failure = Raised([&] {
      for (int i = 0; i < 5000; ++i) message.WriteLine(std::string(99, 'w'));
      message.Store();
    });
  }
  // The write error names the temporary file in tmp/, not a name in new/.
  EXPECT_EQ(failure, "Exception: Error writing file " + tempName + ".");
  {
    // A second message, dropped without Store, must remove its own file in tmp/ as well.
    tFileMessage message(tDestination(MaildirDest(dir), true));
    message.WriteLine("dropped");
  }
  // Neither the failed message nor the dropped one leaves anything in any of the three
  // directories.
  for (const char* part : {"cur", "new", "tmp"}) {
    EXPECT_TRUE(Entries(dir / "Maildir" / part).empty()) << part;
  }
}

}  // namespace
