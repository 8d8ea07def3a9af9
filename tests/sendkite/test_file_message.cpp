// The sender's message file reader: where lines end, where the file ends, and
// what a file that cannot be read raises.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sendkite/uFileMessage.h"
#include "support/Raised.h"
#include "support/TempDir.h"

namespace {

using kittest::Raised;

std::vector<std::string> ReadAll(tFileMessage& message) {
  std::vector<std::string> lines;
  while (!message.Eof()) lines.push_back(message.ReadLine());
  return lines;
}

TEST(FileMessage, LinesAndEndOfFile) {
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::string longLine(2000, 'L');
  // The reader takes the file in blocks of 64 KiB: these put a CR LF pair and a
  // line across the block boundaries.
  const std::string toBoundary(64 * 1024 - 1, 'b');
  const std::string overBlocks(200000, 'o');
  const std::string z = "\x1a";
  // A run of Ctrl-Z bytes across the reader's 64 KiB block boundary.
  const std::string zBoundary(64 * 1024 - 2, 'b');
  const Row rows[] = {
      {"empty file", "", {}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"no line end at the end", "a\r\nb", {"a", "b"}},
      {"LF alone", "a\nb\n", {"a", "b"}},
      {"CR alone", "a\rb\r", {"a", "b"}},
      {"empty lines", "a\r\n\r\nb\n\nc\r\rd", {"a", "", "b", "", "c", "", "d"}},
      {"LF then CR LF", "a\n\r\nb", {"a", "", "b"}},
      {"Ctrl-Z alone", "\x1a", {}},
      {"other control characters are kept",
       std::string("a\0b\tc\x1b", 6) + "\r\n",
       {std::string("a\0b\tc\x1b", 6)}},
      {"a 2000-character line", longLine + "\r\nnext", {longLine, "next"}},
      {"CR LF split by a block boundary", toBoundary + "\r\nx", {toBoundary, "x"}},
      {"a line over several blocks", overBlocks + "\nx", {overBlocks, "x"}},
      // A Ctrl-Z ends the file at the start of a line, or when only Ctrl-Z bytes
      // follow it; anywhere else it is a byte of its line (raw binary content).
      {"at the start of a line, junk after it", "a\r\nb\r\n" + z + "GARBAGE\r\nmore", {"a", "b"}},
      {"at the start of a line, nothing after it", "a\r\n" + z, {"a"}},
      {"inside a line with text after it", "a\r\nbc" + z + "de\r\nf", {"a", "bc" + z + "de", "f"}},
      {"several inside a line, then text", "bc" + z + z + z + "de", {"bc" + z + z + z + "de"}},
      {"inside a line, then its line end", "bc" + z + "\r\nd", {"bc" + z, "d"}},
      {"right after the last character", "a\r\nlast" + z, {"a", "last"}},
      {"padding of several after the last character", "a\r\nlast" + z + z + z + z, {"a", "last"}},
      {"padding after the last line end", "a\r\n" + z + z + z, {"a"}},
      {"inside a header line",
       "Subject: x" + z + "y\r\n\r\nbody",
       {"Subject: x" + z + "y", "", "body"}},
      {"a run across a block boundary, then text",
       zBoundary + z + z + z + "tail",
       {zBoundary + z + z + z + "tail"}},
      {"a run across a block boundary to the end", zBoundary + z + z + z + z, {zBoundary}},
  };
  kittest::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kittest::WriteFile(dir / "m.MSG", row.bytes);
    tFileMessage message((dir / "m.MSG").string());
    EXPECT_EQ(ReadAll(message), row.lines);
    EXPECT_EQ(Raised([&] { message.ReadLine(); }), "eReadError: Tried to read beyond end of file.");
    message.Reset();
    EXPECT_EQ(ReadAll(message), row.lines) << "again after Reset";
  }
}

TEST(FileMessage, ResetStartsAgainAtTheFirstLine) {
  kittest::TempDir dir;
  kittest::WriteFile(dir / "m.MSG", "one\r\ntwo\r\nthree\r\n");
  tFileMessage message((dir / "m.MSG").string());
  EXPECT_EQ(message.ReadLine(), "one");
  EXPECT_EQ(message.ReadLine(), "two");
  message.Reset();
  EXPECT_EQ(ReadAll(message), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(FileMessage, EightBitBytesAreFoundAnywhereInTheFile) {
  struct Row {
    const char* name;
    std::string bytes;
    bool eightBit;
  };
  const std::string block(64 * 1024, 'a');
  const Row rows[] = {
      {"empty file", "", false},
      {"seven-bit text, DEL included", "From: <a@x>\r\n\r\nplain ~\x7f\r\n", false},
      {"a byte above 127 in the first line", "From: J\xf6rg <j@x>\r\n", true},
      {"a byte above 127 in a later block", block + block + "\r\nsch\xc3\xb6n\r\n", true},
      // That Ctrl-Z is inside a line, so the byte after it is sent.
      {"a byte above 127 after a Ctrl-Z inside a line", block + "\r\nend\x1a\xff", true},
  };
  kittest::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kittest::WriteFile(dir / "m.MSG", row.bytes);
    tFileMessage message((dir / "m.MSG").string());
    tFileMessage unscanned((dir / "m.MSG").string());
    if (!row.bytes.empty()) {
      EXPECT_EQ(message.ReadLine(), unscanned.ReadLine());
    }
    EXPECT_EQ(message.HasEightBitBytes(), row.eightBit);
    // The scan leaves the reading where it was.
    EXPECT_EQ(ReadAll(message), ReadAll(unscanned));
  }
}

TEST(FileMessage, FileThatCannotBeOpened) {
  kittest::TempDir dir;
  std::filesystem::create_directory(dir / "sub.MSG");
  kittest::WriteFile(dir / "m.MSG", "x");
  struct Row {
    std::string path;
    std::string raised;
  };
  const Row rows[] = {
      {(dir / "missing.MSG").string(), "EInOutError: File not found"},
      {(dir / "sub.MSG").string(), "EInOutError: File access denied"},
      {(dir / "m.MSG" / "x").string(), "EInOutError: Invalid filename"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(Raised([&] { tFileMessage message(row.path); }), row.raised);
  }
}

}  // namespace
