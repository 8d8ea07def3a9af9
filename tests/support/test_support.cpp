// Checks that the test helpers themselves behave, so that a protocol or
// black-box test failing means the program is wrong, not the helper.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"
#include "support/UniqueFd.h"

namespace kittest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain blocking socket client; every read gives up after five seconds.
class TestClient {
 public:
  TestClient(const std::string& host, uint16_t port) {
    bool v6 = host.find(':') != std::string::npos;
    fd_.Reset(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // These limits make a blocking recv or send fail after five seconds instead of hanging on a
    // stalled server.
    timeval limit{5, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int rc;
    if (v6) {
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &addr.sin6_addr);
      rc = ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
      rc = ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    // errno is read right after connect; it is ECONNREFUSED when nothing listens on the port.
    connectError_ = rc == 0 ? 0 : errno;
  }
  explicit TestClient(const ScriptServer& server) : TestClient(server.Host(), server.Port()) {}

  int ConnectError() const { return connectError_; }

  void Send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process. A failed ASSERT returns only from Send.
    ASSERT_EQ(::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // One recv: the bytes that were there, or "" at end of stream. `error` gets
  // errno when recv fails.
  std::string RecvOnce(int* error = nullptr) {
    char buf[4096];
    ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
    // error becomes 0 both for data and for end of stream; a recv that hits the five-second limit
    // fails and sets errno.
    if (error != nullptr) *error = n < 0 ? errno : 0;
    // Failure and end of stream both return "", so callers that need to tell them apart pass
    // `error`.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  // The next line including its LF, or what came before end of stream.
  std::string ReadLine() {
    for (;;) {
      // pending_ keeps what followed the first LF, so two lines that arrive in one recv come back
      // one per call.
      if (size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        return line;
      }
      std::string more = RecvOnce();
      // At end of stream or on error the unfinished remainder is returned and pending_ is left
      // empty.
      if (more.empty()) return std::exchange(pending_, "");
      pending_ += more;
    }
  }

  // True if nothing (no data, no end of stream) arrives within `wait`.
  bool QuietFor(std::chrono::milliseconds wait) {
    pollfd pfd{fd_.Get(), POLLIN, 0};
    // Buffered bytes already count as not quiet. poll returns 0 only on timeout, and end of stream
    // also makes it report readable.
    return pending_.empty() && ::poll(&pfd, 1, static_cast<int>(wait.count())) == 0;
  }

  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
  int connectError_ = 0;
  std::string pending_;
};

// --- ScriptServer -----------------------------------------------------------

TEST(ScriptServerTest, DialogueGetsRepliesAndRecordsExactTranscript) {
  // The greeting has no command, so Dialogue only sends it; the expected transcript holds just the
  // three commands.
  const std::vector<Exchange> exchanges = {
      {"", "220 hi"},
      {"HELO a", "250 ok"},
      {"MAIL FROM:<a@b>", "250 sender"},
      {"QUIT", "221 bye"},
  };
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    // Each pass runs the whole dialogue on IPv4 and then on IPv6.
    ScriptServer server(Dialogue(exchanges), ServerOptions{.ipv6 = ipv6});
    TestClient client(server);
    ASSERT_EQ(client.ConnectError(), 0);
    EXPECT_EQ(client.ReadLine(), "220 hi\r\n");
    client.Send("HELO a\r\n");
    EXPECT_EQ(client.ReadLine(), "250 ok\r\n");
    // Two commands in one write: the second line must wait for the next step.
    client.Send("MAIL FROM:<a@b>\r\nQUIT\r\n");
    EXPECT_EQ(client.ReadLine(), "250 sender\r\n");
    EXPECT_EQ(client.ReadLine(), "221 bye\r\n");
    client.Close();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), ExpectedTranscript(exchanges));
    EXPECT_EQ(server.ConnectionsAccepted(), 1u);
  }
}

TEST(ScriptServerTest, TranscriptKeepsBareLineFeedsAndNulBytes) {
  ScriptServer server({Hear(), Say("1\r\n"), Hear(), Say("2\r\n")});
  TestClient client(server);
  // The explicit length keeps the NUL, which constructing from the literal alone would cut off.
  const std::string second("x\0y\r\n", 5);
  client.Send("bare\n");
  EXPECT_EQ(client.ReadLine(), "1\r\n");
  client.Send(second);
  EXPECT_EQ(client.ReadLine(), "2\r\n");
  client.Close();
  ASSERT_TRUE(server.WaitDone());
  // The bare LF is kept as sent: Hear ends a line at LF, so "bare\n" counts as a full line.
  EXPECT_EQ(server.Transcript(), "bare\n" + second);
}

TEST(ScriptServerTest, SayInPiecesDeliversTheFirstPieceAlone) {
  ScriptServer server({SayInPieces({"25", "0 ok\r\n"}, 500ms)});
  TestClient client(server);
  // The 500 ms gap makes the first recv return "25" on its own.
  EXPECT_EQ(client.RecvOnce(), "25");
  EXPECT_EQ(client.ReadLine(), "0 ok\r\n");
}

TEST(ScriptServerTest, HearUntilReadsUpToTheMarkerLineOnly) {
  ScriptServer server({Say("354 go\r\n"), HearUntil("."), Say("250 queued\r\n"), Hear()});
  TestClient client(server);
  EXPECT_EQ(client.ReadLine(), "354 go\r\n");
  // Lines that merely start with or contain the marker do not end the data.
  const std::string body = "a\r\n..\r\n. \r\n.x\r\n";
  client.Send(body);
  // None of "..", ". " or ".x" equals the marker, so the server stays silent until the real "."
  // line.
  EXPECT_TRUE(client.QuietFor(300ms));
  client.Send(".\r\nQUIT\r\n");
  EXPECT_EQ(client.ReadLine(), "250 queued\r\n");
  client.Close();
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), body + ".\r\nQUIT\r\n");
}

TEST(ScriptServerTest, HearUntilDropRestDiscardsWhatCameWithTheMarker) {
  ScriptServer server({HearUntilDropRest("."), Say("250 queued\r\n"), Hear(), Say("221 bye\r\n")});
  TestClient client(server);
  // All three lines arrive together; the marker step reads "text" and ".", then drops the MAIL
  // line, which stays in the transcript.
  client.Send("text\r\n.\r\nMAIL FROM:<a@b>\r\n");
  EXPECT_EQ(client.ReadLine(), "250 queued\r\n");
  // The command sent with the marker is gone: the next step waits for more.
  EXPECT_TRUE(client.QuietFor(300ms));
  client.Send("QUIT\r\n");
  EXPECT_EQ(client.ReadLine(), "221 bye\r\n");
  client.Close();
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), "text\r\n.\r\nMAIL FROM:<a@b>\r\nQUIT\r\n");
}

TEST(ScriptServerTest, HangupAndResetAreSeenByTheClient) {
  struct Case {
    const char* name;
    Step ending;
    int expectedError;  // 0: end of stream
  };
  // Hangup should give recv an end of stream with error 0; Reset should make recv fail with
  // ECONNRESET.
  for (const Case& c : {Case{"hangup", Hangup(), 0}, Case{"reset", Reset(), ECONNRESET}}) {
    SCOPED_TRACE(c.name);
    ScriptServer server({Say("bye\r\n"), c.ending});
    TestClient client(server);
    EXPECT_EQ(client.ReadLine(), "bye\r\n");
    int error = -1;
    EXPECT_EQ(client.RecvOnce(&error), "");
    EXPECT_EQ(error, c.expectedError);
  }
}

// After the last reply the server records what the client still sends until
// the client closes; only Hangup shows the client an end of stream first.
TEST(ScriptServerTest, KeepsRecordingUntilTheClientCloses) {
  struct Case {
    const char* name;
    std::optional<Step> ending;
    bool clientSeesEnd;
  };
  const Case cases[] = {
      {"script ends", std::nullopt, false},
      {"stall", Stall(), false},
      {"hangup", Hangup(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script = {Hear(), Say("ok\r\n")};
    // An empty optional means the script simply runs out after its reply.
    if (c.ending) script.push_back(*c.ending);
    ScriptServer server(script);
    TestClient client(server);
    client.Send("CMD\r\n");
    EXPECT_EQ(client.ReadLine(), "ok\r\n");
    if (c.clientSeesEnd) {
      EXPECT_EQ(client.RecvOnce(), "");
    } else {
      // Without Hangup the socket must show neither data nor end of stream.
      EXPECT_TRUE(client.QuietFor(300ms));
    }
    // Sent after the script's last reply; the expected transcript shows it is recorded in all
    // three cases.
    client.Send("LATE\r\n");
    client.Close();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), "CMD\r\nLATE\r\n");
  }
}

TEST(ScriptServerTest, ScriptStopsWhenTheClientClosesFirst) {
  ScriptServer server({Say("hi\r\n"), Hear(), Say("never\r\n"), Hear()});
  {
    TestClient client(server);
    EXPECT_EQ(client.ReadLine(), "hi\r\n");
  }
  // Far below the 60 s connection limit: the server noticed the close.
  EXPECT_TRUE(server.WaitDone(10s));
  EXPECT_EQ(server.Transcript(), "");
}

TEST(ScriptServerTest, ConnectionTimeLimitEndsAWaitingScript) {
  // 300 ms from the accept; the Hear step gives up when it passes.
  ScriptServer server({Say("hi\r\n"), Hear()}, ServerOptions{.connectionTimeout = 300ms});
  TestClient client(server);
  EXPECT_EQ(client.ReadLine(), "hi\r\n");
  int error = -1;
  EXPECT_EQ(client.RecvOnce(&error), "");  // the server gave up and closed
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(server.WaitDone());
}

TEST(ScriptServerTest, ServesEachConnectionItsOwnScriptThenRefuses) {
  // Two scripts: the listener closes as soon as the second connection is accepted.
  ScriptServer server(std::vector<Script>{{Say("one\r\n"), Hear()}, {Say("two\r\n"), Hear()}});
  for (const char* name : {"one", "two"}) {
    TestClient client(server);
    EXPECT_EQ(client.ReadLine(), std::string(name) + "\r\n");
    client.Send(std::string(name) + " back\r\n");
  }
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcripts(), (std::vector<std::string>{"one back\r\n", "two back\r\n"}));
  EXPECT_EQ(server.Transcript(), "one back\r\n");
  // The listener closed at the second accept, so this connect is refused.
  TestClient third(server);
  EXPECT_EQ(third.ConnectError(), ECONNREFUSED);
}

// The destructor must not wait for a client or a step: tests end early on failure.
TEST(ScriptServerTest, DestructorReturnsPromptlyWhateverTheScriptIsDoing) {
  struct Case {
    const char* name;
    Script script;
    bool connect;
  };
  const Case cases[] = {
      {"never connected", {Say("hi\r\n")}, false},
      {"waiting for a line", {Hear()}, true},
      {"stalled", {Stall()}, true},
      {"long pause", {Pause(60s)}, true},
      {"long gap between pieces", {SayInPieces({"a", "b"}, 60s)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held in optionals so that the server can be destroyed at a measured point while the client
    // is still connected.
    std::optional<ScriptServer> server(std::in_place, c.script);
    std::optional<TestClient> client;
    if (c.connect) {
      client.emplace(*server);
      ASSERT_EQ(client->ConnectError(), 0);
    }
    Clock::time_point start = Clock::now();
    server.reset();
    // Generous bound; a hang shows as the 60 s step or connection limit.
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

TEST(ScriptServerTest, ClosedPortRefusesConnections) {
  TestClient client("127.0.0.1", ClosedPort());
  EXPECT_EQ(client.ConnectError(), ECONNREFUSED);
}

// --- RunProgram -------------------------------------------------------------

const char* const kShell = "/bin/sh";

TEST(RunProgramTest, CapturesStdoutStderrAndExitCodeSeparately) {
  // In the C++ literal "\\n" becomes the two characters \n, which the shell's printf turns into a
  // newline.
  ProgramResult r = RunProgram(kShell, {"-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 3"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timedOut);
}

TEST(RunProgramTest, ReportsTheSignalThatEndedTheProgram) {
  // The shell sends SIGTERM to itself, so exitCode stays -1 and signal holds SIGTERM.
  ProgramResult r = RunProgram(kShell, {"-c", "kill -TERM $$"});
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_FALSE(r.timedOut);
}

TEST(RunProgramTest, PassesArgumentsUnchangedWithoutAShell) {
  ProgramResult r = RunProgram(
      kShell, {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "'q'", "$HOME", "*", "x\"y"});
  EXPECT_EQ(r.out, "[a b][]['q'][$HOME][*][x\"y]");
}

TEST(RunProgramTest, RunsInTheWorkDir) {
  TempDir dir;
  RunOptions options;
  options.workDir = dir.Path();
  ProgramResult r = RunProgram(kShell, {"-c", "pwd -P"}, options);
  // /tmp may be a symbolic link; pwd -P resolves links, so the expected path is canonicalized too.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.Path()).string() + "\n");
}

// The program sees the test's environment with the extra entries added or
// replacing, each name once.
TEST(RunProgramTest, AddsToTheInheritedEnvironment) {
  RunOptions options;
  options.env = {{"KITE_X", "x y"}, {"PATH", "/nowhere"}};
  // The env program is given as a path, so replacing PATH cannot stop it from running; -0 ends
  // each entry with NUL, so values with spaces split cleanly.
  ProgramResult r = RunProgram("/usr/bin/env", {"-0"}, options);
  ASSERT_EQ(r.exitCode, 0);

  std::vector<std::string> seen;
  // Splits at each NUL; anything after the last NUL is not added.
  for (size_t start = 0, end; (end = r.out.find('\0', start)) != std::string::npos;
       start = end + 1) {
    seen.push_back(r.out.substr(start, end - start));
  }
  std::vector<std::string> expected = {"KITE_X=x y", "PATH=/nowhere"};
  // The inherited environment without the two overridden names, plus the two new entries; a
  // duplicate PATH in the child's output would break the equality.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    if (!text.starts_with("KITE_X=") && !text.starts_with("PATH=")) expected.push_back(text);
  }
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

TEST(RunProgramTest, StdinIsEmpty) {
  RunOptions options;
  options.timeout = 10s;
  // With stdin from /dev/null, cat reads end of file at once and exits 0 with no output.
  ProgramResult r = RunProgram("/bin/cat", {}, options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

TEST(RunProgramTest, TimeLimitKillsTheProgramAndItsChildren) {
  TempDir dir;
  RunOptions options;
  options.workDir = dir.Path();
  options.timeout = 300ms;
  // The background child would leave a mark a second later if it survived.
  ProgramResult r = RunProgram(kShell, {"-c", "(sleep 1; touch mark) & sleep 30"}, options);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  // Waits past the one second after which a surviving child would have created the file.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ListDir(dir.Path()), std::vector<std::string>{});
}

TEST(RunProgramTest, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
  constexpr size_t kSize = 1 << 20;
  RunOptions options;
  options.timeout = 20s;
  // 1 MiB on each stream, stderr entirely before stdout; the run can finish only if both pipes are
  // read while the program runs.
  ProgramResult r = RunProgram(kShell,
                               {"-c",
                                "head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                                "head -c 1048576 /dev/zero | tr '\\0' o"},
                               options);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, std::string(kSize, 'o'));
  EXPECT_EQ(r.err, std::string(kSize, 'e'));
}

TEST(RunProgramTest, KilledAfterKillsOnlyAProgramStillRunning) {
  struct Case {
    const char* script;
    std::chrono::milliseconds delay;
    int exitCode;
    int signal;
  };
  // The sleeping shell is killed at 200 ms; the exiting one ends long before the 10 s delay, so no
  // signal is reported.
  for (const Case& c : {Case{"sleep 30", 200ms, -1, SIGKILL}, Case{"exit 5", 10s, 5, 0}}) {
    SCOPED_TRACE(c.script);
    ProgramResult r = RunProgramKilledAfter(c.delay, kShell, {"-c", c.script});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.timedOut);
  }
}

TEST(RunProgramTest, MissingProgramThrows) {
  EXPECT_THROW(RunProgram("/nonexistent/kite-program", {}), std::system_error);
}

// --- TempDir and file helpers -----------------------------------------------

TEST(TempDirTest, FilesKeepExactBytesAndListingIsSorted) {
  TempDir dir;
  // Thirteen bytes, including CR LF, a bare LF, a NUL, 0x1a and 0xff; the explicit length keeps
  // the NUL.
  const std::string bytes("line\r\nbare\n\0\x1a\xff", 13);
  WriteFile(dir / "FKIT0002.MSG", "a much longer first version");
  WriteFile(dir / "FKIT0002.MSG", bytes);  // replaces, does not append
  WriteFile(dir / "FKIT0001.MSG", "");
  std::filesystem::create_directory(dir / "b");
  EXPECT_EQ(ReadFile(dir / "FKIT0002.MSG"), bytes);
  EXPECT_EQ(ReadFile(dir / "FKIT0001.MSG"), "");
  // The directory "b" is listed too; bytewise order puts the upper-case names before it.
  EXPECT_EQ(ListDir(dir.Path()), (std::vector<std::string>{"FKIT0001.MSG", "FKIT0002.MSG", "b"}));
  EXPECT_THROW(ReadFile(dir / "missing"), std::exception);
}

TEST(TempDirTest, DestructorRemovesTheFolderAndItsContents) {
  std::filesystem::path path;
  {
    TempDir dir;
    path = dir.Path();
    // Nested folders and a file, so the destructor has to remove a tree and not just an empty
    // folder.
    std::filesystem::create_directories(dir / "a" / "b");
    WriteFile(dir / "a" / "b" / "f", "x");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kittest
