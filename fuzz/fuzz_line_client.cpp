// The line client on any bytes from a server, arriving in pieces of any size:
// ReceiveLine returns exactly the CR LF terminated lines, whole and in order,
// and never a part as a complete line. The SMTP client then reads the same
// kind of bytes as its replies: every reply is the run of lines up to the
// first one without "-" after its code, and its code is tested on that line;
// a greeting that is not 2xx ends the session with the greeting's text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/uKitSockClient.h"
#include "fuzz/FuzzKit.h"
#include "smtp/uKitSmtpClient.h"

using fuzzkit::Expect;

namespace {

// A client that reads nothing by itself.
class LineClient : public tSockClient {
 public:
  explicit LineClient(const std::string& target) { SetServer(target); }
  void Login() override {}
  void Logout() override {}

 protected:
  void ReadGreeting() override {}
};

class ReplyClient : public tSmtpClient {
 public:
  using tSmtpClient::CommandReply;
  using tSmtpClient::tSmtpClient;
};

// The replies in lines: each ends with the first line that does not continue.
std::vector<std::vector<std::string>> Replies(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> replies(1);
  for (const std::string& line : lines) {
    replies.back().push_back(line);
    if (line.size() < 4 || line[3] != '-') replies.emplace_back();
  }
  replies.pop_back();  // the unfinished last one
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> lines = fuzzkit::SplitCrLf(bytes);

  {
    fuzzkit::RawPeer peer(bytes, piece);
    LineClient client(peer.Target());
    client.Socket().SetTimeout(5000);
    client.Connect();
    std::vector<std::string> got;
    std::string line;
    try {
      for (std::size_t calls = 0; calls <= 2 * size + 2; ++calls) {
        if (client.Socket().ReceiveLine(line)) got.push_back(line);
      }
      fuzzkit::Fail("the end of the stream was never reported");
    } catch (const eSocketErr&) {
    }
    Expect(got == lines, "ReceiveLine gives the CR LF lines");
  }

  const std::vector<std::vector<std::string>> replies = Replies(lines);
  fuzzkit::RawPeer peer(bytes, piece);
  ReplyClient client(peer.Target());
  client.Socket().SetTimeout(5000);
  std::vector<std::string> greeting;
  client.OnStatus = [&greeting](const std::string& text) {
    if (text.rfind("< ", 0) == 0) greeting.push_back(text.substr(2));
  };
  try {
    client.Connect();
  } catch (const eSmtp& refused) {
    // A greeting that is not 2xx ends the session (after QUIT).
    Expect(!replies.empty() && !replies[0].back().starts_with('2'),
           "only a greeting that is not 2xx is refused");
    const std::string& last = replies[0].back();
    Expect(refused.Message() == (last.size() > 4 ? last.substr(4, 251) : ""),
           "the refusal carries the greeting from its fifth character");
    Expect(!client.GetActive(), "a refused session is closed");
    return 0;
  } catch (const eSocketErr&) {
    Expect(replies.empty(), "a greeting that is there is read");
    return 0;
  }
  Expect(!replies.empty(), "a greeting is read only when there is one");
  Expect(replies[0].back().rfind('2', 0) == 0, "a greeting that is not 2xx is refused");
  for (std::size_t i = 0; i < greeting.size(); ++i) {
    // A status text is cut to 255 characters, "< " included.
    Expect(i < replies[0].size() && greeting[i] == replies[0][i].substr(0, 253),
           "the greeting's lines");
  }
  Expect(greeting.size() == replies[0].size(), "the greeting is one reply");
  for (std::size_t next = 1; client.GetActive(); ++next) {
    try {
      std::vector<std::string> reply = client.CommandReply("NOOP", "250");
      Expect(next < replies.size() && reply == replies[next], "a reply is its lines");
      Expect(reply.back().rfind("250", 0) == 0, "an accepted reply has the code");
    } catch (const eSmtp& refused) {
      Expect(next < replies.size(), "a reply that is not there is refused");
      const std::string& last = replies[next].back();
      Expect(last.rfind("250", 0) != 0, "a reply with the code is accepted");
      Expect(refused.Message() == (last.size() > 4 ? last.substr(4, 251) : ""),
             "the refusal carries the reply from its fifth character");
    } catch (const eSocketErr&) {
      Expect(next >= replies.size(), "a reply that is there is read");
      break;
    }
  }
  return 0;
}
