// SendMessage on any message file, against a loopback SMTP server that takes
// everything. Whatever the file holds, the run ends without a crash, and a
// message the server accepted is exactly the file's text from the first
// recipient header on, without the Bcc lines of the header part, with leading
// dots doubled, after the headers it lacks (the sender header as From:, a
// Date:, a Message-ID:): nothing cut, joined, reordered or sent twice. In the
// envelope form the envelope headers after the sender header are not part of
// the text.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/uKitExceptions.h"
#include "fuzz/FuzzKit.h"
#include "sendkite/uFileMessage.h"
#include "smtp/uKitSmtpClient.h"
#include "support/FaultServer.h"

using fuzzkit::Expect;

namespace {

bool IsContinuation(const std::string& line) {
  return line.starts_with(' ') || line.starts_with('\t');
}

// Whether line begins with name (given in capitals), in any letter case.
bool Begins(std::string_view line, std::string_view name) {
  return line.size() >= name.size() &&
         std::equal(name.begin(), name.end(), line.begin(), [](char capital, char c) {
           return c == capital || (c >= 'a' && c <= 'z' && c - 'a' + 'A' == capital);
         });
}

// Whether line is a header of this name, in any letter case.
bool Named(const std::string& line, std::string_view name) {
  std::size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string field = line.substr(0, colon);
  while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.pop_back();
  return field.size() == name.size() && Begins(field, name);
}

const std::string kDate = "Date: Thu, 01 Jan 2026 12:00:00 +0100";
const std::string kMessageId = "Message-ID: <1@fuzz.test>";

// Fixed added headers, so that the accepted text can be compared.
class Client : public tSmtpClient {
 public:
  using tSmtpClient::tSmtpClient;

 protected:
  std::string DateHeader() override { return kDate; }
  std::string MessageIdHeader() override { return kMessageId; }
};

// The text a server must receive for a message of these lines.
std::string ExpectedText(const std::vector<std::string>& lines) {
  std::size_t i = 1;
  while (i < lines.size() && IsContinuation(lines[i])) ++i;  // the sender header
  const std::size_t sender = i;
  while (i < lines.size() && Begins(lines[i], "X-KITE-ENVELOPE-TO: ")) {  // the envelope headers
    ++i;
    while (i < lines.size() && IsContinuation(lines[i])) ++i;
  }
  bool hasFrom = false, hasDate = false, hasId = false;
  for (std::size_t k = i; k < lines.size() && !lines[k].empty(); ++k) {
    if (IsContinuation(lines[k])) continue;
    hasFrom = hasFrom || Named(lines[k], "FROM");
    hasDate = hasDate || Named(lines[k], "DATE");
    hasId = hasId || Named(lines[k], "MESSAGE-ID");
  }
  std::string text;
  for (std::size_t k = 0; k < sender && !hasFrom; ++k) text += lines[k] + "\r\n";
  if (!hasDate) text += kDate + "\r\n";
  if (!hasId) text += kMessageId + "\r\n";
  bool header = true;
  bool blind = false;
  for (; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (header) {
      if (line.empty()) {
        header = false;
        blind = false;
      } else if (!(blind && IsContinuation(line))) {
        blind = Begins(line, "BCC: ");
      }
      if (blind) continue;
    }
    text += (!line.empty() && line[0] == '.' ? "." : "") + line + "\r\n";
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzzkit::MemoryFile file(bytes);
  std::vector<std::string> lines;
  {
    tFileMessage reader(file.Path());
    while (!reader.Eof()) lines.push_back(reader.ReadLine());
  }

  kittest::SmtpResponder smtp;
  {
    kittest::FaultServer server(smtp, {}, std::chrono::seconds(30), fuzzkit::SharedListener());
    Client client(server.Target());
    client.Socket().SetTimeout(5000);
    client.Open();
    Expect(client.GetActive(), "the session opens");
    try {
      tFileMessage message(file.Path());
      client.SendMessage(message);
    } catch (const Exception&) {
      // Refused or unreadable: the checks below still hold.
    }
    if (client.GetActive()) client.Close();
    server.WaitDone();
  }
  const std::vector<std::string> accepted = smtp.Accepted();
  Expect(accepted.size() <= 1, "one message accepted at most");
  if (!accepted.empty()) {
    Expect(!lines.empty() && Begins(lines[0], "FROM: "), "accepted without a sender header");
    Expect(accepted[0] == ExpectedText(lines), "the accepted text is the message");
  }
  return 0;
}
