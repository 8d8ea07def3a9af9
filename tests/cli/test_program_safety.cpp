// What a hostile server or an unlucky setup cannot make the programs do, seen
// from outside as users run them: drive the terminal with the text it sends,
// have a traffic log written through a symbolic link or left readable to
// others, find a password in memory, or hang in a name lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kittest::Hear;
using kittest::HearUntil;
using kittest::Say;
using kittest::ScriptServer;

const std::string kMessage = "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n\r\nhello\r\n";

class ProgramSafety : public ::testing::Test {
 protected:
  ProgramSafety() {
    fs::create_directory(dir_ / "outbox");
    fs::create_directory(dir_ / "sent");
    fs::create_directory(dir_ / "inbox");
    kittest::WriteFile(dir_ / "outbox" / "A.MSG", kMessage);
  }

  kittest::ProgramResult Run(const char* program, const std::vector<std::string>& args) {
    kittest::RunOptions options;
    options.workDir = dir_.Path();
    options.timeout = 20s;
    return kittest::RunProgram(program, args, options);
  }

  static std::string Target(const ScriptServer& server) {
    return "127.0.0.1:" + std::to_string(server.Port());
  }

  kittest::TempDir dir_;
};

// The bytes that a terminal takes as controls: C0 but TAB and the line end,
// DEL, and C1 (raw, or encoded in UTF-8).
bool HoldsControls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
    if (c >= 0x80 && c <= 0x9F && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0xC2)) {
      return true;
    }
  }
  return false;
}

TEST_F(ProgramSafety, ServerTextReachesTheTerminalEscapedAndTheLogRaw) {
  const std::string fetchReceived =
      "+OK \x1b]0;owned\x07ready\r\n+OK \x1b[2J\r\n+OK Gr\xc3\xbc\xc3\x9f"
      "e \xe2\x82\xac\tok\r\n"
      "+OK 1 5\r\n-ERR no\x9b"
      "1m way\rback\r\n+OK bye\x7f\r\n";
  const std::string sendReceived =
      "220 ready\r\n250 hi \x1b[31mred\r\n550 \x1b[5mbad\xc2\x9b sender\r\n221 bye\r\n";
  struct Row {
    const char* program;
    std::vector<std::string> args;  // the server's address follows the options
    kittest::Script script;
    std::string received;
    std::vector<std::string> shown;  // lines the console must hold
  } rows[] = {
      {FETCHKITE_BIN,
       {"-Rin.log"},
       {Say("+OK \x1b]0;owned\x07ready\r\n"), Hear(), Say("+OK \x1b[2J\r\n"), Hear(),
        Say("+OK Gr\xc3\xbc\xc3\x9f"
            "e \xe2\x82\xac\tok\r\n"),
        Hear(), Say("+OK 1 5\r\n"), Hear(),
        Say("-ERR no\x9b"
            "1m way\rback\r\n"),
        Hear(), Say("+OK bye\x7f\r\n")},
       fetchReceived,
       {"< +OK \\x1b]0;owned\\x07ready", "< +OK \\x1b[2J",
        "< +OK Gr\xc3\xbc\xc3\x9f"
        "e \xe2\x82\xac\tok",  // UTF-8 text and TAB stay
        "< -ERR no\\x9b1m way\\x0dback", "no\\x9b1m way\\x0dback", "< +OK bye\\x7f"}},
      {SENDKITE_BIN,
       {"-Rin.log"},
       {Say("220 ready\r\n"), Hear(), Say("250 hi \x1b[31mred\r\n"), Hear(),
        Say("550 \x1b[5mbad\xc2\x9b sender\r\n"), Hear(), Say("221 bye\r\n")},
       sendReceived,
       {"< 250 hi \\x1b[31mred", "< 550 \\x1b[5mbad\\xc2\\x9b sender",
        "\\x1b[5mbad\\xc2\\x9b sender"}},
  };
  for (Row& row : rows) {
    ScriptServer server(row.script);
    std::vector<std::string> args = row.args;
    args.push_back(Target(server));
    if (row.program == std::string(FETCHKITE_BIN)) {
      args.insert(args.end(), {"kite", "pw", "inbox"});
    } else {
      args.insert(args.end(), {"outbox", "sent"});
    }
    auto result = Run(row.program, args);
    EXPECT_EQ(result.exitCode, 1) << result.out;
    EXPECT_FALSE(HoldsControls(result.out)) << result.out;
    for (const std::string& line : row.shown) {
      EXPECT_NE(result.out.find("\n" + line + "\n"), std::string::npos)
          << row.program << ": no line [" << line << "] in\n"
          << result.out;
    }
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(kittest::ReadFile(dir_ / "in.log"), row.received) << row.program;
    fs::remove(dir_ / "in.log");
  }
}

}  // namespace
