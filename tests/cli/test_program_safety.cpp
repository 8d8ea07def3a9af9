// What a hostile server or an unlucky setup cannot make the programs do, seen
// from outside as users run them: drive the terminal with the text it sends,
// have a traffic log written through a symbolic link or left readable to
// others, find a password in memory, or hang in a name lookup.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/uKitSasl.h"
#include "support/ProgramFixture.h"
#include "support/ProgramTexts.h"
#include "support/RunProgram.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"
#include "support/UniqueFd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kittest::Hear;
using kittest::HearUntil;
using kittest::Say;
using kittest::ScriptServer;
using kittest::StartTls;

const std::string kMessage = "From: <ann@kite.test>\r\nTo: <bob@kite.test>\r\n\r\nhello\r\n";

class ProgramSafety : public kittest::ProgramFixture {
 protected:
  ProgramSafety() : ProgramFixture(kMessage) {}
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
      "+OK 1 5\r\n-ERR\r\n-ERR no\x9b"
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
        Hear(), Say("+OK 1 5\r\n"), Hear(), Say("-ERR\r\n"), Hear(),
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
    args.push_back(server.Target());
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

TEST_F(ProgramSafety, TrafficLogsAreOursAlone) {
  const std::string received = "+OK ready\r\n+OK\r\n+OK\r\n+OK 0 0\r\n+OK bye\r\n";
  const fs::path log = dir_ / "pop.log";
  const fs::path victim = dir_ / "victim";
  struct Row {
    const char* what;
    std::function<void()> prepare;
    std::string option;  // -R or -W
    bool connects;
    std::string said;    // the warning after the banner, or the failure's message
    std::string before;  // what the log held
  } rows[] = {
      {"a symbolic link", [&] { fs::create_symlink(victim, log); }, "-R", false,
       "cannot open log file pop.log: it is a symbolic link, which is not followed", ""},
      {"a symbolic link, send log", [&] { fs::create_symlink(victim, log); }, "-W", false,
       "cannot open log file pop.log: it is a symbolic link, which is not followed", ""},
      {"a pipe", [&] { ::mkfifo(log.c_str(), 0600); }, "-R", false,
       "cannot open log file pop.log: it is not a regular file", ""},
      {"readable by others",
       [&] {
         kittest::WriteFile(log, "old\r\n");
         ::chmod(log.c_str(), 0640);
       },
       "-R", true,
       "Warning: other users may read the log file pop.log (make it private: chmod 600 pop.log)",
       "old\r\n"},
      {"private",
       [&] {
         kittest::WriteFile(log, "old\r\n");
         ::chmod(log.c_str(), 0600);
       },
       "-R", true, "", "old\r\n"},
      {"another owner's (as root)",
       [&] {
         kittest::WriteFile(log, "old\r\n");
         ::chmod(log.c_str(), 0600);
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       },
       "-R", true, "Warning: the log file pop.log belongs to another user, who may read it",
       "old\r\n"},
      {"new", [] {}, "-R", true, "", ""},
  };
  for (Row& row : rows) {
    if (std::string(row.what).ends_with("(as root)") && ::geteuid() != 0) continue;
    kittest::WriteFile(victim, "untouched");
    row.prepare();
    ScriptServer server({Say("+OK ready\r\n"), Hear(), Say("+OK\r\n"), Hear(), Say("+OK\r\n"),
                         Hear(), Say("+OK 0 0\r\n"), Hear(), Say("+OK bye\r\n")});
    auto result = Run(FETCHKITE_BIN, {row.option + "pop.log", server.Target(), "kite", "pw"});
    if (row.connects) {
      EXPECT_EQ(result.exitCode, 0) << row.what << "\n" << result.out;
      const std::string warning = row.said.empty() ? "" : row.said + "\n";
      EXPECT_EQ(result.out.rfind(kittest::kFetchkiteBanner + warning + "trying to connect", 0), 0u)
          << row.what << "\n"
          << result.out;
      ASSERT_TRUE(server.WaitDone()) << row.what;
      EXPECT_EQ(kittest::ReadFile(log), row.before + received) << row.what;
      if (row.before.empty()) {
        EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << row.what;
      }
    } else {
      EXPECT_EQ(result.exitCode, 1) << row.what;
      EXPECT_EQ(result.out, kittest::kFetchkiteBanner + kittest::Report("Exception", row.said))
          << row.what;
      EXPECT_EQ(server.ConnectionsAccepted(), 0u) << row.what;
    }
    EXPECT_EQ(kittest::ReadFile(victim), "untouched") << row.what;
    fs::remove(log);
  }
}

// A name server that takes every query on a loopback address of its own and
// never answers; empty when no address could be had.
class SilentNameServer {
 public:
  SilentNameServer() {
    for (int x = 1; x < 100 && address_.empty(); ++x) {
      kittest::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      const std::string address = "127.53." + std::to_string(x) + ".1";
      ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
      if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
        socket_ = std::move(socket);
        address_ = address;
      }
    }
  }
  const std::string& Address() const { return address_; }

 private:
  kittest::UniqueFd socket_;
  std::string address_;
};

// The programs run with the system's resolver pointed at a name server that
// never answers (its own resolv.conf, nsswitch.conf and hosts, bind-mounted in
// a mount namespace of the run), and with a resolver that would wait minutes:
// every lookup, forward or reverse, must end within -T.
TEST_F(ProgramSafety, NameLookupsEndWithinTheTimeout) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) {
    GTEST_SKIP() << "a mount namespace of its own needs root and unshare";
  }
  SilentNameServer nameServer;
  ASSERT_FALSE(nameServer.Address().empty());
  kittest::WriteFile(dir_ / "resolv.conf",
                     "nameserver " + nameServer.Address() + "\noptions timeout:30 attempts:3\n");
  kittest::WriteFile(dir_ / "nsswitch.conf", "hosts: files dns\n");
  kittest::WriteFile(dir_ / "hosts", "# 127.0.0.1 has no name here\n");
  struct Row {
    const char* program;
    std::vector<std::string> args;  // "127.0.0.1:" gets the server's port
    kittest::Script script;
    int exitCode;
    std::string said;
  } rows[] = {
      {SENDKITE_BIN,
       {"mail.kite.test", "outbox", "sent"},
       {},
       1,
       "Host mail.kite.test not found: Connection timed out (10060)\n"},
      {FETCHKITE_BIN,
       {"pop.kite.test", "kite", "pw", "inbox"},
       {},
       1,
       "Host pop.kite.test not found: Connection timed out (10060)\n"},
      // The reverse lookup of the local address for HELO: the address stands in.
      {SENDKITE_BIN,
       {"127.0.0.1:", "outbox", "sent"},
       {Say("220 ready\r\n"), Hear(), Say("250 hello\r\n"), Hear(), Say("250 ok\r\n"), Hear(),
        Say("250 ok\r\n"), Hear(), Say("354 go\r\n"), HearUntil("."), Say("250 queued\r\n"), Hear(),
        Say("221 bye\r\n")},
       0,
       "> HELO [127.0.0.1]\n< 250 hello\n"},
  };
  for (Row& row : rows) {
    ScriptServer server(row.script);
    std::vector<std::string> args = {"--mount",
                                     "--",
                                     "/bin/sh",
                                     "-c",
                                     "mount --bind \"$1\"/resolv.conf /etc/resolv.conf && "
                                     "mount --bind \"$1\"/nsswitch.conf /etc/nsswitch.conf && "
                                     "mount --bind \"$1\"/hosts /etc/hosts && shift && exec \"$@\"",
                                     "sh",
                                     dir_.Path().string(),
                                     row.program,
                                     "-T2"};
    for (std::string arg : row.args) {
      if (arg.ends_with(":")) arg += std::to_string(server.Port());
      args.push_back(arg);
    }
    auto result = Run("/usr/bin/unshare", args);  // killed after 20 s: the resolver takes minutes
    EXPECT_FALSE(result.timedOut) << row.program << " " << row.args[0];
    EXPECT_EQ(result.exitCode, row.exitCode) << result.out << result.err;
    EXPECT_NE(result.out.find(row.said), std::string::npos) << result.out << result.err;
  }
  EXPECT_EQ(kittest::ListDir(dir_ / "sent"), std::vector<std::string>{"A.MSG"});
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The running process whose arguments hold both texts; 0 when there is none.
pid_t FindProcess(const std::string& program, const std::string& marker) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string arguments = ReadText(entry.path() / "cmdline");
    if (arguments.find(program) != std::string::npos &&
        arguments.find(marker) != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// The places in the memory of process pid that hold needle: "mapping +offset".
std::vector<std::string> MemoryHolding(pid_t pid, const std::string& needle) {
  std::vector<std::string> found;
  const std::string proc = "/proc/" + std::to_string(pid);
  kittest::UniqueFd memory(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!memory.Valid()) {
    return {"cannot read the memory: " + std::string(std::strerror(errno))};
  }
  std::istringstream maps(ReadText(proc + "/maps"));
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    // The huge mappings of a sanitizer's shadow memory hold no data of the
    // program's own.
    if (perms[0] != 'r' || line.find("[vvar]") != std::string::npos ||
        line.find("[vsyscall]") != std::string::npos || end - start > (1ul << 30)) {
      continue;
    }
    std::string bytes(end - start, '\0');
    ssize_t got = ::pread(memory.Get(), bytes.data(), bytes.size(), static_cast<off_t>(start));
    if (got <= 0) continue;
    bytes.resize(static_cast<std::size_t>(got));
    for (auto at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
      found.push_back(line.substr(line.rfind(' ') + 1) + " +" + std::to_string(at));
    }
  }
  return found;
}

// While the server waits for the command after the login, nothing in the
// program's memory holds the password or the token, in clear or as it was
// sent (base64 of AUTH PLAIN, "PASS ..."), and no core dump can be taken.
TEST_F(ProgramSafety, SecretsLeaveNoTraceInMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root";
  const std::string shortPassword = "Kp-7f3a9c-x";  // kept inside a short string object
  const std::string longPassword = "Kite-Long-Password-0123456789-abcdef";
  auto plain = [](const std::string& password) {
    return Base64Encode(std::string("\0kite\0", 6) + password);
  };
  int files = 0;
  auto secretFile = [&](const std::string& password) {
    const fs::path file = dir_ / ("secret" + std::to_string(++files) + ".txt");
    kittest::WriteFile(file, password + "\n");
    ::chmod(file.c_str(), 0600);
    return "-K" + file.string();
  };
  const kittest::ServerOptions tls = Options(false);
  const kittest::ServerOptions implicitTls = Options(true);
  struct Row {
    const char* what;
    const char* program;
    std::vector<std::string> args;  // "localhost:" gets the server's port
    kittest::Script script;         // ends waiting for the command after the login
    kittest::ServerOptions options;
    std::string next;  // that command
    std::vector<std::string> secrets;
  } rows[] = {
      {"fetchkite, USER and PASS",
       FETCHKITE_BIN,
       {"localhost:", "kite", shortPassword},
       {Say("+OK ready\r\n"), Hear(), Say("+OK\r\n"), Hear(), Say("+OK\r\n"), Hear()},
       {},
       "STAT\r\n",
       {shortPassword}},
      {"fetchkite, the password from a file",
       FETCHKITE_BIN,
       {secretFile(longPassword), "localhost:", "kite", "-"},
       {Say("+OK ready\r\n"), Hear(), Say("+OK\r\n"), Hear(), Say("+OK\r\n"), Hear()},
       {},
       "STAT\r\n",
       {longPassword, "PASS " + longPassword}},
      {"fetchkite, AUTH PLAIN over TLS",
       FETCHKITE_BIN,
       {"-Stls", "-APLAIN", "-C" + pki_.caFile, secretFile(longPassword), "localhost:", "kite",
        "-"},
       {Say("+OK ready\r\n"), Hear(), Say("+ \r\n"), Hear(), Say("+OK\r\n"), Hear()},
       implicitTls,
       "STAT\r\n",
       {longPassword, plain(longPassword)}},
      {"sendkite, AUTH PLAIN after STARTTLS",
       SENDKITE_BIN,
       {"-Sstarttls", "-Ukite", "-C" + pki_.caFile, secretFile(shortPassword),
        "localhost:", "outbox", "sent"},
       {Say("220 ready\r\n"), Hear(), Say("250-hi\r\n250 STARTTLS\r\n"), Hear(),
        Say("220 go ahead\r\n"), StartTls(), Hear(), Say("250-hi\r\n250 AUTH PLAIN\r\n"), Hear(),
        Say("235 accepted\r\n"), Hear()},
       tls,
       "MAIL FROM",
       {shortPassword, plain(shortPassword)}},
  };
  for (Row& row : rows) {
    row.script.push_back(kittest::Stall());
    ScriptServer server(row.script, row.options);
    const std::string target = "localhost:" + std::to_string(server.Port());
    std::vector<std::string> args;
    for (const std::string& arg : row.args) args.push_back(arg == "localhost:" ? target : arg);
    auto run = std::async(std::launch::async, [&] { return Run(row.program, args); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server.Transcript().find(row.next) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(server.Transcript().find(row.next), std::string::npos) << row.what;
    const pid_t pid = FindProcess(row.program, target);
    ASSERT_NE(pid, 0) << row.what;
    // The search sees the memory: it finds a text the program always holds.
    EXPECT_FALSE(MemoryHolding(pid, " has occured. Message:").empty()) << row.what;
    for (const std::string& secret : row.secrets) {
      // A freed buffer loses its first bytes to the allocator's bookkeeping:
      // the rest of a long secret is looked for too.
      for (const std::string& part : {secret, secret.size() >= 28 ? secret.substr(16) : secret}) {
        EXPECT_EQ(MemoryHolding(pid, part), std::vector<std::string>{})
            << row.what << ": [" << part << "]";
      }
    }
    const std::string limits = ReadText("/proc/" + std::to_string(pid) + "/limits");
    EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
        << row.what << "\n"
        << limits;
    ::kill(pid, SIGKILL);
    run.get();
  }
}

}  // namespace
