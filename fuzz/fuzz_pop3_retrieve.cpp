// RETR on any message body from the server: the sink receives exactly the
// CR LF lines up to the line ".", with one leading dot removed from each; a
// sink that fails on line k has lines 1 to k, its failure comes after the
// whole message, and the next command gets its own reply.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/uKitExceptions.h"
#include "fuzz/FuzzKit.h"
#include "pop3/uKitPop3Client.h"
#include "support/FaultServer.h"

using fuzzkit::Expect;

namespace {

KIT_DECLARE_EXCEPTION(eSinkFull, Exception);

class Sink : public tPop3Message {
 public:
  explicit Sink(std::size_t failOn) : failOn_(failOn) {}
  void WriteLine(const std::string& line) override {
    Expect(failed_ == false, "no line after the sink failed");
    lines.push_back(line);
    if (lines.size() == failOn_) {
      failed_ = true;
      throw eSinkFull("full");
    }
  }
  std::vector<std::string> lines;

 private:
  std::size_t failOn_;
  bool failed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t failOn = data[0] % 16;  // 0: the sink never fails
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string wire = body + "\r\n.\r\n";

  // What the sink must get: the lines up to ".", unstuffed.
  std::string rest;
  std::vector<std::string> lines = fuzzkit::SplitCrLf(wire, &rest);
  std::vector<std::string> expected;
  std::size_t used = 0;
  for (const std::string& line : lines) {
    ++used;
    if (line == ".") break;
    expected.push_back(!line.empty() && line[0] == '.' ? line.substr(1) : line);
  }
  const bool whole = used == lines.size();  // the body holds no end of its own

  fuzzkit::Answers answers({{"", "+OK ready"},
                            {"USER", "+OK"},
                            {"PASS", "+OK"},
                            {"RETR", "+OK\r\n" + body + "\r\n."},
                            {"DELE", "+OK deleted"},
                            {"QUIT", "+OK"}});
  kittest::FaultServer server(answers, {}, std::chrono::seconds(30), fuzzkit::SharedListener());
  tPop3Client client(server.Target(), "kite", "secret");
  client.Socket().SetTimeout(5000);
  client.Open();
  Expect(client.GetActive(), "the session opens");
  Sink sink(failOn);
  bool failed = false;
  try {
    client.RetrieveMessage(1, sink);
  } catch (const eSinkFull&) {
    failed = true;
  }
  if (failOn == 0 || failOn > expected.size()) {
    Expect(!failed && sink.lines == expected, "the message's lines, unstuffed");
  } else {
    Expect(failed && sink.lines == std::vector<std::string>(
                                       expected.begin(),
                                       expected.begin() + static_cast<std::ptrdiff_t>(failOn)),
           "the lines up to the failure, then the failure");
  }
  if (whole) {
    client.DeleteMessage(1);  // raises unless it gets its own reply
    client.Close();
  }
  return 0;
}
