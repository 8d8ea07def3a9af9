// The sender's message file reader on any file: its lines are those of an
// independent splitter (CR LF, CR and LF each end a line; the file ends at its
// end, at a Ctrl-Z that starts a line, or at a Ctrl-Z that only Ctrl-Z bytes
// follow), the same again after Reset, and reading past the end raises; the
// header helpers take any header value apart without a crash, and find the
// plain "<...>" where a value has one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzKit.h"
#include "sendkite/uFileMessage.h"
#include "smtp/uKitSmtpClient.h"

using fuzzkit::Expect;

namespace {

std::vector<std::string> ExpectedLines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string line;
  bool open = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // A Ctrl-Z ends the file at the start of a line, or when only Ctrl-Z
    // bytes follow it; elsewhere it is a byte of the line.
    if (c == '\x1a' && (!open || bytes.find_first_not_of('\x1a', i) == std::string_view::npos)) {
      break;
    }
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      open = false;
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      line += c;
      open = true;
    }
  }
  if (open) lines.push_back(line);
  return lines;
}

std::vector<std::string> ReadAll(tFileMessage& message, std::size_t most) {
  std::vector<std::string> lines;
  while (!message.Eof()) {
    lines.push_back(message.ReadLine());
    Expect(lines.size() <= most, "more lines than the file can hold");
  }
  return lines;
}

// A client that is never connected: only its ExtractAddress is used.
tSmtpClient& AddressParser() {
  static tSmtpClient client;
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An odd first byte puts the input behind a long first line, so that it
  // straddles the reader's first block of 64 KiB (a CR LF may be cut there).
  std::string padded;
  if (size > 0 && (data[0] & 1) != 0) padded = std::string(65536 - data[0] / 2, 'p') + "\n";
  padded.append(reinterpret_cast<const char*>(data), size);
  const std::string_view bytes(padded);
  size = padded.size();
  fuzzkit::MemoryFile file(bytes);
  const std::vector<std::string> expected = ExpectedLines(bytes);
  {
    tFileMessage message(file.Path());
    Expect(ReadAll(message, size + 1) == expected, "the lines of the file");
    try {
      message.ReadLine();
      fuzzkit::Fail("reading past the end does not raise");
    } catch (const eReadError&) {
    }
    message.Reset();
    Expect(ReadAll(message, size + 1) == expected, "the lines again after Reset");
  }

  // Each line as a header value and as a recipient list.
  for (const std::string& line : expected) {
    std::string list = line;
    while (!list.empty()) {
      const std::size_t before = list.size();
      std::string element = NextAddress(list);
      Expect(list.size() < before, "NextAddress shortens the list");
      Expect(element.size() <= before, "an element is part of the list");
      Expect(element.empty() || (static_cast<unsigned char>(element.front()) > 32 &&
                                 static_cast<unsigned char>(element.back()) > 32),
             "an element is trimmed");
    }
    std::string value = line;
    // Without quotes and comments the first "<" and the ">" after it are the address.
    const std::size_t open = line.find('<');
    const bool plainBrackets = open != std::string::npos &&
                               line.find('>', open) != std::string::npos &&
                               line.find_first_of("\"(") == std::string::npos;
    try {
      std::string address = AddressParser().ExtractAddress(value);
      Expect(address.size() >= 2 && address.front() == '<' && address.back() == '>',
             "an address in angle brackets");
      Expect(line.ends_with(value), "the rest is the end of the value");
      Expect(address.find('@') != std::string::npos || line.find(address) != std::string::npos,
             "an address without \"@\" stands in the value with its brackets");
      if (plainBrackets) {
        Expect(address == line.substr(open, line.find('>', open) - open + 1),
               "the first <...> is the address");
      }
    } catch (const eSendMessage&) {
      Expect(!plainBrackets, "a value with <...> and no quotes or comments has an address");
    }
  }
  return 0;
}
