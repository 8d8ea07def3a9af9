// The sender's message file reader: where lines end, where the file ends, and
// what a file that cannot be read raises.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sendkite/uFileMessage.h"
#include "support/TempDir.h"

namespace {

std::vector<std::string> ReadAll(tFileMessage& message) {
  std::vector<std::string> lines;
  while (!message.Eof()) lines.push_back(message.ReadLine());
  return lines;
}

std::string ReadPastEnd(tFileMessage& message) {
  try {
    message.ReadLine();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "nothing raised";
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
  const Row rows[] = {
      {"empty file", "", {}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"no line end at the end", "a\r\nb", {"a", "b"}},
      {"LF alone", "a\nb\n", {"a", "b"}},
      {"CR alone", "a\rb\r", {"a", "b"}},
      {"empty lines", "a\r\n\r\nb\n\nc\r\rd", {"a", "", "b", "", "c", "", "d"}},
      {"LF then CR LF", "a\n\r\nb", {"a", "", "b"}},
      {"Ctrl-Z after the last line", "a\r\nb\r\n\x1aGARBAGE\r\nmore", {"a", "b"}},
      {"Ctrl-Z inside a line",
       "a\r\nbc\x1a"
       "de\r\n",
       {"a", "bc"}},
      {"Ctrl-Z alone", "\x1a", {}},
      {"other control characters are kept",
       std::string("a\0b\tc\x1b", 6) + "\r\n",
       {std::string("a\0b\tc\x1b", 6)}},
      {"a 2000-character line", longLine + "\r\nnext", {longLine, "next"}},
      {"CR LF split by a block boundary", toBoundary + "\r\nx", {toBoundary, "x"}},
      {"a line over several blocks", overBlocks + "\nx", {overBlocks, "x"}},
  };
  kittest::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kittest::WriteFile(dir / "m.MSG", row.bytes);
    tFileMessage message((dir / "m.MSG").string());
    EXPECT_EQ(ReadAll(message), row.lines);
    EXPECT_EQ(ReadPastEnd(message), "eReadError: Tried to read beyond end of file.");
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

TEST(FileMessage, EightBitBytesAreFoundUpToTheEndOfTheMessage) {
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
      {"a byte above 127 only after Ctrl-Z", block + "\r\nend\x1a\xff", false},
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
    try {
      tFileMessage message(row.path);
      ADD_FAILURE() << "opened";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.ClassName()) + ": " + e.Message(), row.raised);
    }
  }
}

}  // namespace
