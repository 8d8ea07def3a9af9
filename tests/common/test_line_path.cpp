// The socket's data path over a real loopback connection: the test holds the
// peer end and feeds or reads raw bytes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/uKitSocket.h"
#include "support/Loopback.h"
#include "support/Raised.h"

namespace {

using kittest::Raised;

// Each test gets a tSocket connected over loopback, while the test holds the accepted far end in
// peer_ and can write raw bytes into it, read from it or close it. socket_ is built before SetUp
// runs, and each test starts with a fresh connection.
class LinePath : public ::testing::Test {
 protected:
  // The order matters: the socket connects to the listener's port first, then poll waits up to
  // 2000 ms for the pending connection, and only then does accept take it. If no connection
  // arrives in time, the ASSERT ends the test.
  void SetUp() override {
    kittest::UniqueFd listener = kittest::ListenOnLoopback();
    SockAddrIn target{};
    target.family = 2;
    // The listener's port goes through htons before it is stored, so the address holds it in
    // network byte order.
    target.port = htons(kittest::LocalPort(listener.Get()));
    target.addr = {127, 0, 0, 1};
    socket_.SetTimeout(2000);
    socket_.SockConnect(target);
    pollfd waiting{listener.Get(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 2000), 1);
    peer_ = ::accept(listener.Get(), nullptr, nullptr);
    ASSERT_GE(peer_, 0);
  }
  // peer_ is closed only while it is non-negative. PeerCloses sets it to -1, so a test that
  // already closed the peer does not close it a second time.
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
  }

  // MSG_NOSIGNAL keeps a send to a closed connection from raising SIGPIPE in the test process. The
  // assertion needs the whole string to go in one send call, so a short send fails the test.
  void PeerSends(const std::string& bytes) {
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything the peer can read within a short, bounded wait.
  std::string PeerReads() {
    std::string got;
    pollfd entry{peer_, POLLIN, 0};
    char buffer[4096];
    // Reading stops after 200 ms with nothing readable, or when recv returns 0 or an error. An
    // empty result therefore means nothing arrived in that window, which the tests use to show
    // that nothing left the socket.
    while (::poll(&entry, 1, 200) == 1) {
      ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  void PeerCloses() {
    ::close(peer_);
    peer_ = -1;
  }
  tSocket socket_{2, 1, 6};
  int peer_ = -1;
};

// The file is read whole in binary mode, so CR LF pairs are compared byte for byte.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// "a\r\nb\r\nc" arrives in one receive. Line "b" must come from what is already buffered: with the
// timeout cut to 100 ms, a real receive would time out and raise. The leftover "c" joins the later
// "d\r\n" to give "cd", and after that nothing is buffered, so DataReady is false.
TEST_F(LinePath, SeveralLinesOfOneReceiveComeOnePerCallWithoutReceivingAgain) {
  PeerSends("a\r\nb\r\nc");
  std::string line;
  EXPECT_TRUE(socket_.ReceiveLine(line));
  EXPECT_EQ(line, "a");
  EXPECT_TRUE(socket_.DataReady());
  // Nothing more arrives: a receive here would run into the timeout.
  socket_.SetTimeout(100);
  EXPECT_TRUE(socket_.ReceiveLine(line));
  EXPECT_EQ(line, "b");
  socket_.SetTimeout(2000);
  PeerSends("d\r\n");
  EXPECT_TRUE(socket_.ReceiveLine(line));
  EXPECT_EQ(line, "cd");
  EXPECT_FALSE(socket_.DataReady());
}

// With no CR LF yet, ReceiveLine returns false, hands back the partial text "x\r" as it is and
// keeps it buffered. The kept CR and the LF that arrives later together end the line "x".
TEST_F(LinePath, AnIncompleteLineIsReturnedAndKept) {
  PeerSends("x\r");
  std::string line;
  EXPECT_FALSE(socket_.ReceiveLine(line));
  EXPECT_EQ(line, "x\r");
  EXPECT_TRUE(socket_.DataReady());
  PeerSends("\ny\r\n");
  EXPECT_TRUE(socket_.ReceiveLine(line));
  EXPECT_EQ(line, "x");
  EXPECT_TRUE(socket_.ReceiveLine(line));
  EXPECT_EQ(line, "y");
}

// A lone CR or LF stays inside the line, bytes with the high bit set pass unchanged, a bare CR LF
// gives "", and a 252-byte line comes whole.
TEST_F(LinePath, OnlyCrLfEndsALine) {
  struct Row {
    std::string sent;
    std::string line;
  } rows[] = {
      {"\r\n", ""},
      {"a\rb\r\n", "a\rb"},
      {"a\nb\r\n", "a\nb"},
      {"\x01\xff\x80 8-bit\r\n", "\x01\xff\x80 8-bit"},
      {std::string(252, 'p') + "\r\n", std::string(252, 'p')},
  };
  for (const Row& row : rows) {
    PeerSends(row.sent);
    std::string line;
    EXPECT_TRUE(socket_.ReceiveLine(line));
    EXPECT_EQ(line, row.line);
  }
}

// The 'M' in the middle makes a line joined in the wrong order or with a piece lost compare
// unequal. The sender runs on its own thread because a 1 MiB send can block until the client
// reads. The "next" that follows shows that bytes after the line end are kept for the next call.
TEST_F(LinePath, LongLinesAreDeliveredWhole) {
  for (std::size_t size : {std::size_t{300}, std::size_t{100 * 1024}, std::size_t{1024 * 1024}}) {
    std::string body(size, 'L');
    body[size / 2] = 'M';
    std::thread sender([&] { PeerSends(body + "\r\nnext\r\n"); });
    std::string line;
    // Each false return carries only part of the line, so the loop keeps calling until ReceiveLine
    // returns true with the whole line.
    while (!socket_.ReceiveLine(line)) {
    }
    sender.join();
    EXPECT_EQ(line, body);
    EXPECT_TRUE(socket_.ReceiveLine(line));
    EXPECT_EQ(line, "next");
  }
}

// The text has no line end and is 1024 bytes longer than kMaxLineLength. Raised returns the text
// of the exception thrown from the receive loop. The sender's send result is not checked.
TEST_F(LinePath, ALineBeyondTheBoundIsAClearFailure) {
  std::string huge(tSocket::kMaxLineLength + 1024, 'h');
  std::thread sender([&] { ::send(peer_, huge.data(), huge.size(), MSG_NOSIGNAL); });
  std::string line;
  std::string message = Raised([&] {
    while (!socket_.ReceiveLine(line)) {
    }
  });
  PeerCloses();
  sender.join();
  EXPECT_EQ(message, "eSocketErr: SockRecv: Message too long (10040)");
}

// Message text has no line limit: a long line comes in bounded pieces that
// join to the line, byte for byte, whatever the receives bring.
TEST_F(LinePath, ALineOfAnyLengthComesInBoundedPieces) {
  // The rows sit at the edges of kLinePiece: a line of exactly one piece, one byte more, a CR that
  // is the last byte of a piece but is followed by 'x', and a CR LF split across two sends just
  // after a piece's CR.
  const std::size_t piece = tSocket::kLinePiece;
  struct Row {
    const char* what;
    std::vector<std::string> sent;  // sent one after another, each awaited
    std::vector<std::string> lines;
  } rows[] = {
      {"short lines come whole", {"a\r\n\r\nb\r\n"}, {"a", "", "b"}},
      {"a line of one piece", {std::string(piece, 'p') + "\r\n"}, {std::string(piece, 'p')}},
      {"a line of a piece and a byte",
       {std::string(piece + 1, 'q') + "\r\n"},
       {std::string(piece + 1, 'q')}},
      {"a CR of the text at the end of a piece",
       {std::string(piece - 1, 'c') + "\rx\r\n"},
       {std::string(piece - 1, 'c') + "\rx"}},
      {"the line end split after a piece's CR",
       {std::string(piece - 1, 'd') + "\r", "\nnext\r\n"},
       {std::string(piece - 1, 'd'), "next"}},
      {"lone CR and LF inside a long line",
       {std::string(piece, 'e') + "\n\r" + std::string(piece, 'f') + "\r\n"},
       {std::string(piece, 'e') + "\n\r" + std::string(piece, 'f')}},
      {"20 MiB in one line", {std::string(20 << 20, 'g') + "\r\n"}, {std::string(20 << 20, 'g')}},
  };
  // Each row's sends come from a thread with 20 ms between them, so each lands in its own receive.
  // kNone means nothing yet and is skipped. Every other part must be at most one piece and is
  // appended, and kEnd closes the current line. All rows share one connection, so DataReady must
  // end false each time.
  for (const Row& row : rows) {
    std::thread sender([&] {
      for (const std::string& bytes : row.sent) {
        PeerSends(bytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<std::string> lines;
    std::string line;
    std::string part;
    while (lines.size() < row.lines.size()) {
      tSocket::tLinePart got = socket_.ReceiveLinePart(part);
      if (got == tSocket::tLinePart::kNone) continue;
      EXPECT_LE(part.size(), piece) << row.what;
      line += part;
      if (got == tSocket::tLinePart::kEnd) {
        lines.push_back(line);
        line.clear();
      }
    }
    sender.join();
    EXPECT_EQ(lines, row.lines) << row.what;
    EXPECT_FALSE(socket_.DataReady()) << row.what;
  }
}

// What came on a connection that is dropped is never read as part of
// another: the unread text and the queued lines go with it, and the data
// path says so at once.
TEST_F(LinePath, ClosingDropsWhatWasReceivedAndQueued) {
  // "stale reply" is left buffered and a line is queued before SockClose. After the close,
  // DataReady is false at once, and every receive, wait, queue or send raises "not connected".
  PeerSends("first\r\nstale reply\r\n");
  std::string line;
  ASSERT_TRUE(socket_.ReceiveLine(line));
  socket_.QueueLine("never sent");
  socket_.SockClose();
  EXPECT_FALSE(socket_.DataReady());
  EXPECT_EQ(Raised([&] { socket_.ReceiveLine(line); }),
            "eSocketErr: SockRecv: Socket is not connected (10057)");
  EXPECT_EQ(Raised([&] { socket_.ReceiveLinePart(line); }),
            "eSocketErr: SockRecv: Socket is not connected (10057)");
  EXPECT_EQ(Raised([&] { socket_.WaitForData(10); }),
            "eSocketErr: SockRecv: Socket is not connected (10057)");
  EXPECT_EQ(Raised([&] { socket_.QueueLine("x"); }),
            "eSocketErr: SockSend: Socket is not connected (10057)");
  EXPECT_EQ(Raised([&] { socket_.SendLine("x"); }),
            "eSocketErr: SockSend: Socket is not connected (10057)");
  // The raising ReceiveLine and ReceiveLinePart calls left line as it was. The empty PeerReads
  // shows the queued line never went out.
  EXPECT_EQ(line, "first");
  EXPECT_EQ(PeerReads(), "");
}

// After the peer closes, the first ReceiveLine returns the buffered "partial" as an incomplete
// line. The next call raises instead of returning false with empty text again and again.
// IsConnected stays true until SockClose.
TEST_F(LinePath, PeerCloseRaisesInsteadOfEndlessEmptyLines) {
  PeerSends("partial");
  PeerCloses();
  std::string line;
  EXPECT_FALSE(socket_.ReceiveLine(line));
  EXPECT_EQ(line, "partial");
  EXPECT_TRUE(socket_.IsConnected());
  EXPECT_EQ(Raised([&] { socket_.ReceiveLine(line); }),
            "eSocketErr: SockRecv: Connection closed by peer");
  EXPECT_TRUE(socket_.IsConnected());
  socket_.SockClose();
  EXPECT_FALSE(socket_.IsConnected());
  socket_.SockClose();  // a second close does nothing
}

// With a 50 ms socket timeout and nothing sent, both ReceiveLine and WaitForData raise the
// timed-out error.
TEST_F(LinePath, WaitsAreBoundedByTheTimeout) {
  socket_.SetTimeout(50);
  std::string line;
  EXPECT_EQ(Raised([&] { socket_.ReceiveLine(line); }),
            "eSocketErr: SockRecv: Connection timed out (10060)");
  EXPECT_EQ(Raised([&] { socket_.WaitForData(10); }),
            "eSocketErr: SockRecv: Connection timed out (10060)");
}

// WaitForData returns once data arrives, about 20 ms in, and not at the end of its 60,000
// interval.
TEST_F(LinePath, WaitForDataWakesWhenDataArrives) {
  EXPECT_FALSE(socket_.DataReady());
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PeerSends("late\r\n");
  });
  socket_.WaitForData(60 * 1000);  // a blind sleep of the interval would take a minute
  sender.join();
  EXPECT_TRUE(socket_.DataReady());
}

// Every SendLine adds CR LF, so the empty line goes out as a bare CR LF.
TEST_F(LinePath, SendLineSendsTheTextAndCrLf) {
  socket_.SendLine("QUIT");
  socket_.SendLine("");
  EXPECT_EQ(PeerReads(), "QUIT\r\n\r\n");
}

// Queued lines stay back until Flush, or until the next SendLine, which sends them ahead of its
// own line. A 100 KiB queued line is sent with no flush.
TEST_F(LinePath, QueuedLinesLeaveTogetherOnFlushOrWithTheNextSentLine) {
  socket_.QueueLine("one");
  socket_.QueueLine("");
  EXPECT_EQ(PeerReads(), "");
  socket_.Flush();
  EXPECT_EQ(PeerReads(), "one\r\n\r\n");
  socket_.QueueLine("two");
  socket_.SendLine(".");
  EXPECT_EQ(PeerReads(), "two\r\n.\r\n");
  std::string big(100 * 1024, 'b');
  socket_.QueueLine(big);  // a large backlog goes out without a flush
  EXPECT_EQ(PeerReads(), big + "\r\n");
}

// A send just after the peer closes can still succeed into the socket buffer, so the loop tries up
// to 50 times, 10 ms apart. It must end with the broken-pipe exception rather than a signal.
TEST_F(LinePath, SendToAClosedPeerIsABrokenPipeNotACrash) {
  PeerCloses();
  std::string message = Raised([&] {
    for (int i = 0; i < 50; ++i) {
      socket_.SendLine("NOOP");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_EQ(message, "eSocketErr: SockSend: Broken pipe (10032)");
}

// The read log holds exactly the received bytes, including the incomplete "tw". The write log
// keeps its earlier "before" and gets SendLine's second argument, the masked text, while the peer
// gets the real one. The read log is made with mode 0600.
TEST_F(LinePath, TrafficLogsHoldTheRawBytesAndStayPrivate) {
  char dir[] = "/tmp/kitelogXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string readLog = std::string(dir) + "/in.log";
  std::string writeLog = std::string(dir) + "/out.log";
  {
    std::ofstream existing(writeLog, std::ios::binary);
    existing << "before\r\n";
  }
  socket_.OpenReadLog(readLog);
  socket_.OpenWriteLog(writeLog);
  socket_.SendLine("QUIT");
  socket_.SendLine("PASS secret", "PASS ****************");
  PeerSends("one\r\ntw");
  std::string line;
  socket_.ReceiveLine(line);
  EXPECT_EQ(ReadAll(readLog), "one\r\ntw");
  EXPECT_EQ(ReadAll(writeLog), "before\r\nQUIT\r\nPASS ****************\r\n");
  EXPECT_EQ(PeerReads(), "QUIT\r\nPASS secret\r\n");
  struct stat info {};
  ASSERT_EQ(::stat(readLog.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::remove(readLog.c_str());
  std::remove(writeLog.c_str());
  ::rmdir(dir);
}

// The raised message must name the path that could not be opened.
TEST_F(LinePath, ALogThatCannotBeOpenedIsAClearFailure) {
  std::string raised = Raised([&] { socket_.OpenReadLog("/nonexistent-dir/in.log"); });
  EXPECT_NE(raised.find("/nonexistent-dir/in.log"), std::string::npos) << raised;
}

// The message after the close is checked only by its prefix, since the rest comes from the
// platform.
TEST_F(LinePath, TheLocalNameNeedsAnOpenSocket) {
  EXPECT_EQ(socket_.LocalHostName(), "localhost");
  socket_.SockClose();
  std::string message = Raised([&] { socket_.LocalHostName(); });
  EXPECT_EQ(message.rfind("eSocketErr: SockGetSockName: ", 0), 0u) << message;
}

// ServicePort gives ports in network order, as the htons comparisons show. It takes a numeric
// string as the port itself and gives 0xFFFF for an unknown name. PortToHost turns 0xFFFF into -1.
// HostNameOf gives "hostname not found" for an address with no name.
TEST(SocketConversions, AddressesPortsAndNames) {
  EXPECT_EQ(tSocket::AddressText({10, 0, 0, 255}), "10.0.0.255");
  EXPECT_EQ(tSocket::AddressText({0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(tSocket::PortToHost(htons(25)), 25);
  EXPECT_EQ(tSocket::PortToHost(htons(110)), 110);
  EXPECT_EQ(tSocket::PortToHost(0xFFFF), -1);
  EXPECT_EQ(tSocket::ServicePort("smtp", "tcp"), htons(25));
  EXPECT_EQ(tSocket::ServicePort("pop3", "tcp"), htons(110));
  EXPECT_EQ(tSocket::ServicePort("2525", "tcp"), htons(2525));
  EXPECT_EQ(tSocket::ServicePort("no-such-service", "tcp"), 0xFFFF);
  Ipv4Address address{};
  EXPECT_TRUE(tSocket::HostAddress("127.0.0.1", address));
  EXPECT_EQ(tSocket::AddressText(address), "127.0.0.1");
  EXPECT_FALSE(tSocket::HostAddress("nosuch.invalid", address));
  EXPECT_EQ(tSocket::HostNameOf({127, 0, 0, 1}), "localhost");
  EXPECT_EQ(tSocket::HostNameOf({192, 0, 2, 7}), "hostname not found");
}

// After SockClose, setting false again matches the last mode and raises nothing. Switching to true
// reaches the closed descriptor and raises, which shows the mode is remembered and only a change
// goes to the platform.
TEST(SocketModes, OnlyAChangeOfModeAsksThePlatform) {
  tSocket socket(2, 1, 6);
  socket.SockSetBlockingIo(true);
  socket.SockSetBlockingIo(false);
  socket.SockSetBlockingIo(false);
  socket.SockClose();
  // With the socket gone, only a real change reaches the platform and fails.
  socket.SockSetBlockingIo(false);
  EXPECT_EQ(Raised([&] { socket.SockSetBlockingIo(true); }),
            "eSocketErr: SockSetBlockingIo: Bad file number (10009)");
}

}  // namespace
