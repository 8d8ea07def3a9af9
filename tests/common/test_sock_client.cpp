// The line client's opening and closing against scripted loopback servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/uKitSockClient.h"
#include "support/Raised.h"
#include "support/ScriptServer.h"

namespace {

using namespace std::chrono_literals;
using kittest::Hangup;
using kittest::Hear;
using kittest::Raised;
using kittest::Say;
using kittest::SayInPieces;
using kittest::ScriptServer;
using kittest::Stall;

class TestClient : public tSockClient {
 public:
  explicit TestClient(const std::string& server, bool failLogin = false, bool failLogout = false)
      : failLogin_(failLogin), failLogout_(failLogout) {
    SetServiceName("pop3");
    SetServer(server);
    // The timeout is set before any opening; tests that expect a timeout lower it again after
    // construction.
    Socket().SetTimeout(2000);
    // Every DoStatus text ends up in statuses in order. That includes the connection steps, each
    // greeting line, login and logout. The tests compare this record whole or by position.
    OnStatus = [this](const std::string& text) { statuses.push_back(text); };
  }
  void Login() override {
    DoStatus("login");
    // The status is reported before the throw, so a refused login still leaves "login" as the last
    // status.
    if (failLogin_) throw Exception("login refused");
  }
  void Logout() override {
    DoStatus("logout");
    // The throw comes before SendLine, so a refused logout sends no "BYE" and the server's
    // transcript stays empty.
    if (failLogout_) throw Exception("logout refused");
    Socket().SendLine("BYE");
  }
  std::vector<std::string> statuses;

 private:
  bool failLogin_;
  bool failLogout_;
};

// The port as the status texts show it: a signed 16-bit number.
std::string Shown(std::uint16_t port) {
  // Ports above 32767 come out negative: port 40000 is cast to -25536, and that is the text
  // returned.
  return std::to_string(static_cast<std::int16_t>(port));
}

// A full opening reports, in order, the two connect lines, the nonblocking line, each greeting
// line prefixed with "< ", then "login". Close then adds "logout", and the server hears the "BYE"
// that Logout sends.
TEST(SockClientOpen, ReportsEachStepThenLogsIn) {
  // The server says its greeting, then Hear takes whatever the client sends, which here is only
  // the BYE.
  ScriptServer server({Say("+OK ready\r\n"), Hear()});
  TestClient client(server.Target());
  client.Open();
  EXPECT_TRUE(client.GetActive());
  client.Close();
  EXPECT_FALSE(client.GetActive());
  std::string port = std::to_string(server.Port());
  std::vector<std::string> expected = {
      "trying to connect to host 127.0.0.1:" + port + " (127.0.0.1:" + Shown(server.Port()) + ")",
      "connected to host 127.0.0.1:" + port + " (127.0.0.1:" + Shown(server.Port()) + ")",
      "Trying to set Socket to nonblocking mode...",
      "< +OK ready",
      "login",
      "logout",
  };
  EXPECT_EQ(client.statuses, expected);
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), "BYE\r\n");
}

// Two greeting lines sent in one write are reported as two statuses. A line split across two
// writes is reported first as the fragment that arrived ("< +OK par") and again as the whole line
// once its end comes.
TEST(SockClientOpen, GreetingLinesAsTheyArrive) {
  struct Row {
    const char* what;
    kittest::Script script;
    std::vector<std::string> greeting;
  } rows[] = {
      {"two lines together", {Say("+OK one\r\n+OK two\r\n")}, {"< +OK one", "< +OK two"}},
      {"one line in two pieces",
       {SayInPieces({"+OK par", "t two\r\n"}, 100ms)},
       {"< +OK par", "< +OK part two"}},
  };
  for (Row& row : rows) {
    ScriptServer server(row.script);
    TestClient client(server.Target());
    client.Open();
    // The first three statuses are the two connect lines and the nonblocking line, and the last is
    // "login". Slicing from begin+3 to end-1 leaves exactly the greeting lines.
    std::vector<std::string> greeting(client.statuses.begin() + 3, client.statuses.end() - 1);
    EXPECT_EQ(greeting, row.greeting) << row.what;
    EXPECT_EQ(client.statuses.back(), "login") << row.what;
  }
}

// An empty server name and an unresolvable name fail before any status. A refused connection fails
// after its single "trying to connect" status, hence the count of 1.
TEST(SockClientOpen, FailuresBeforeAnyConnection) {
  struct Row {
    std::string server;
    std::string failure;
    std::size_t statuses;
  } rows[] = {
      {"", "eSockClient: no hostname specified", 0},
      {"nosuch.invalid", "eSocketErr: Host nosuch.invalid not found.", 0},
      {"127.0.0.1:" + std::to_string(kittest::ClosedPort()),
       "eSocketErr: SockConnect: Connection refused (10061)", 1},
  };
  for (const Row& row : rows) {
    TestClient client(row.server);
    // Raised returns the failure as its class name, a colon and its text, as the rows spell it.
    EXPECT_EQ(Raised([&] { client.Open(); }), row.failure) << row.server;
    EXPECT_EQ(client.statuses.size(), row.statuses) << row.server;
    EXPECT_FALSE(client.GetActive());
  }
}

TEST(SockClientOpen, GreetingThatNeverComesOrEndsTheConnection) {
  struct Row {
    const char* what;
    kittest::Script script;
    std::string failure;
  } rows[] = {
      {"stalled", {Stall()}, "eSocketErr: SockRecv: Connection timed out (10060)"},
      {"closed", {Hangup()}, "eSocketErr: SockRecv: Connection closed by peer"},
  };
  for (Row& row : rows) {
    ScriptServer server(row.script);
    TestClient client(server.Target());
    // Without the shorter timeout, the stalled row would wait out the 2000 set in the constructor.
    client.Socket().SetTimeout(300);
    EXPECT_EQ(Raised([&] { client.Open(); }), row.failure) << row.what;
  }
}

// Open swallows the login failure: the client ends inactive, "login" is its last status, and no
// Logout runs, so no BYE reaches the server.
TEST(SockClientOpen, AFailedLoginClosesTheConnectionQuietly) {
  ScriptServer server({Say("+OK\r\n")});
  TestClient client(server.Target(), /*failLogin=*/true);
  client.Open();
  EXPECT_FALSE(client.GetActive());
  EXPECT_EQ(client.statuses.back(), "login");
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), "");
  // The socket is gone: a second opening fails in every attempt.
  EXPECT_EQ(Raised([&] { client.Open(); }), "eSocketErr: SockConnect: Bad file number (10009)");
}

TEST(SockClientOpen, OpenAfterCloseFails) {
  ScriptServer server({Say("+OK\r\n"), Hear()});
  TestClient client(server.Target());
  client.Open();
  client.Close();
  // Comparing rfind at position 0 with 0 checks only the prefix, leaving the exact system reason
  // open.
  EXPECT_EQ(Raised([&] { client.Open(); }).rfind("eSocketErr: SockConnect: ", 0), 0u);
}

// Close on a client that never opened reports nothing. Destroying a client while it is active
// sends no BYE either, so the server hears nothing from both.
TEST(SockClientClose, NothingIsSentWithoutAnOpening) {
  ScriptServer server({Say("+OK\r\n")});
  {
    TestClient never(server.Target());
    never.Close();
    EXPECT_TRUE(never.statuses.empty());
  }
  {
    TestClient dropped(server.Target());
    dropped.Open();
  }  // destroyed while active: no logout
  ASSERT_TRUE(server.WaitDone());
  EXPECT_EQ(server.Transcript(), "");
}

}  // namespace

namespace {

// A login that fails ends the opening of a run only on a protected
// connection; a plain one is left closed quietly, as Open leaves it.
TEST(SockClientSession, ALoginFailureEndsOnlyAProtectedSession) {
  // The same refused login is run once on a plain connection and once with STARTTLS. Only the
  // second lets the failure reach the caller of OpenSession.
  for (const tSecurity security : {tSecurity::kNone, tSecurity::kStartTls}) {
    ScriptServer server({Say("+OK\r\n")});
    TestClient client(server.Target(), /*failLogin=*/true);
    client.SetSecurity(security, {});
    std::string raised = "nothing raised";
    try {
      client.OpenSession();
    } catch (const Exception& e) {
      raised = e.Message();
    }
    // In both cases the client ends inactive, whether or not the failure was raised.
    EXPECT_EQ(raised, security == tSecurity::kNone ? "nothing raised" : "login refused");
    EXPECT_FALSE(client.GetActive());
  }
}

// A session is closed once, when the run leaves its scope: by Close, whose
// failure goes on to the caller, or, when the run fails, best-effort, and
// the run's failure goes on unchanged.
TEST(SockClientSession, ClosedOnceWhateverEndsTheRun) {
  // The rows cover every pairing of a failing run and a failing logout. When both fail, the run's
  // failure is the one that reaches the catch.
  struct Row {
    const char* what;
    bool runFails, logoutFails;
    std::string raised, transcript;
  } rows[] = {
      {"the run ends normally", false, false, "nothing raised", "BYE\r\n"},
      {"the run fails", true, false, "run failed", "BYE\r\n"},
      {"the farewell fails", false, true, "logout refused", ""},
      {"both fail", true, true, "run failed", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptServer server({Say("+OK\r\n"), Hear()});
    TestClient client(server.Target(), /*failLogin=*/false, row.logoutFails);
    std::string raised = "nothing raised";
    try {
      // The tSession constructor does the opening; the test never calls Open, yet login and logout
      // both happen.
      tSession session(client);
      if (row.runFails) throw Exception("run failed");
      session.Close();
    } catch (const Exception& e) {
      raised = e.Message();
    }
    EXPECT_EQ(raised, row.raised);
    // Exactly one "logout" shows that Close and the session's scope exit never both log out, even
    // when Close threw.
    EXPECT_EQ(std::count(client.statuses.begin(), client.statuses.end(), "logout"), 1);
    // The connection is dropped before the server is awaited, so the transcript is read only after
    // the client side has let go.
    client.DropConnection();
    ASSERT_TRUE(server.WaitDone());
    EXPECT_EQ(server.Transcript(), row.transcript);
  }
}

}  // namespace
