#include "enqueue/uQueueFile.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include "common/uKitConsole.h"
#include "common/uKitStrings.h"
#include "smtp/uKitMailHeaders.h"

namespace files = kit::platform;

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
// At the start of a line it ends a message file: whatever follows is lost.
constexpr char kCtrlZ = 26;
// The queued file's name while it is written, where it cannot be nameless;
// "*.MSG" never matches it.
constexpr const char* kTempPrefix = ".sendkite-enqueue-";

bool IsContinuation(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 32 || byte == 127;
  });
}

// Whether line begins with prefix, letter case not significant.
bool BeginsWith(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && UpperCase(line.substr(0, prefix.size())) == prefix;
}

// The lines of the message on the input: a line ends at LF, at CR LF or at a
// CR alone (each becomes CR LF in the file).
class tInputLines {
 public:
  explicit tInputLines(files::File& input) : input_(input), buffer_(kBlockSize) {}

  // The next line, without its end, into line; false at the end of the input.
  bool Next(std::string& line) {
    if (next_ == end_ && !Fill()) return false;
    if (buffer_[next_] == kCtrlZ) {
      throw eEnqueue(kExDataErr,
                     "the message holds a Ctrl-Z at the start of line " +
                         std::to_string(number_ + 1) +
                         ", which would end its message file there; nothing was queued");
    }
    ++number_;
    line.clear();
    for (;;) {
      if (next_ == end_ && !Fill()) return true;  // the last line, without an end
      const char* start = buffer_.data() + next_;
      const char* stop = buffer_.data() + end_;
      const char* p = start;
      while (p != stop && *p != '\r' && *p != '\n') ++p;
      line.append(start, p);
      next_ = static_cast<std::size_t>(p - buffer_.data());
      if (p == stop) continue;
      ++next_;
      if (*p == '\r') {
        // A CR LF pair may straddle two blocks.
        if (next_ == end_) Fill();
        if (next_ < end_ && buffer_[next_] == '\n') ++next_;
      }
      return true;
    }
  }

 private:
  bool Fill() {
    if (ended_) return false;
    std::size_t count = 0;
    const files::FileStatus status = input_.Read(buffer_.data(), buffer_.size(), count);
    if (!status.Ok()) throw eEnqueue(kExIoErr, "cannot read the message: " + status.text);
    next_ = 0;
    end_ = count;
    ended_ = count == 0;
    return count > 0;
  }

  files::File& input_;
  std::vector<char> buffer_;
  std::size_t next_ = 0;  // buffer_[next_, end_) is read but not yet returned
  std::size_t end_ = 0;
  bool ended_ = false;
  std::size_t number_ = 0;  // lines returned so far
};

// The message file being written, in blocks.
class tQueueFile {
 public:
  explicit tQueueFile(const std::string& outbox) : outbox_(outbox) {
    files::FileStatus status = files::CheckDirectory(outbox, true);
    if (status.Ok()) status = file_.Create(outbox, kTempPrefix);
    if (status.Ok()) status = file_.OwnerOnly();
    if (!status.Ok()) {
      throw eEnqueue(kExCantCreat, "cannot queue into the outbox " + outbox + ": " + status.text);
    }
  }

  void Line(std::string_view line) {
    pending_.append(line).append("\r\n");
    if (pending_.size() >= kBlockSize) Flush();
  }

  // Syncs the file and publishes it under a free name; returns that name.
  std::string Publish() {
    Flush();
    Check(file_.Sync());
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const std::string name = QueueFileName(files::PreciseNow(), files::ProcessId());
      const files::FileStatus status = file_.Publish(name, /*syncDirectory=*/true);
      if (status.Ok()) return name;
      if (status.code != files::kFileExists) Check(status);
      // Taken within the same microsecond: the next one gives another name.
      std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    throw eEnqueue(kExCantCreat, "cannot queue into the outbox " + outbox_ + ": no free name");
  }

 private:
  void Flush() {
    Check(file_.Write(pending_.data(), pending_.size()));
    pending_.clear();
  }

  void Check(const files::FileStatus& status) {
    if (status.Ok()) return;
    // A full disk may have room later; the caller keeps the message.
    throw eEnqueue(status.code == files::kDiskFull ? kExTempFail : kExIoErr,
                   "cannot write the message into the outbox " + outbox_ + ": " + status.text);
  }

  std::string outbox_;
  files::NewFile file_;
  std::string pending_;
};

// Adds the addresses of a list to out, without repeats; an element that is
// no address raises eEnqueue with code.
void AddAddresses(std::string list, std::vector<std::string>& out, int code) {
  while (!list.empty()) {
    const std::string element = NextAddress(list);
    if (element.empty()) continue;
    std::size_t end = 0;
    const std::optional<std::string> address = AddressIn(element, end);
    // "<>" is a sender's address only: no recipient has it.
    if (!address || HasControl(*address) || *address == "<>") {
      throw eEnqueue(code, "not an address: " + VisibleText(element));
    }
    if (std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  }
}

}  // namespace

tEnvelopeAddresses EnvelopeOf(const tEnqueueSettings& settings,
                              const std::vector<std::string>& header) {
  // The header's fields, unfolded as sendkite unfolds them.
  std::vector<std::string> fields;
  for (const std::string& line : header) {
    if (IsContinuation(line) && !fields.empty()) {
      fields.back().append(1, ' ').append(TrimControl(line));
    } else {
      fields.push_back(line);
    }
  }
  auto valueOf = [](const std::string& field) { return field.substr(field.find(':') + 1); };

  tEnvelopeAddresses envelope;
  for (const std::string& list : settings.Recipients) {
    AddAddresses(list, envelope.Recipients, kExUsage);
  }
  if (settings.RecipientsFromHeader) {
    for (const std::string& field : fields) {
      if (IsHeaderNamed(field, "To") || IsHeaderNamed(field, "Cc") || IsHeaderNamed(field, "Bcc")) {
        AddAddresses(valueOf(field), envelope.Recipients, kExDataErr);
      }
    }
  }
  if (envelope.Recipients.empty()) {
    throw eEnqueue(settings.RecipientsFromHeader ? kExDataErr : kExUsage,
                   settings.RecipientsFromHeader
                       ? "no recipients: the message's To:, Cc: and Bcc: headers name nobody"
                       : "no recipients");
  }

  std::size_t end = 0;
  std::optional<std::string> sender;
  if (settings.Sender) {
    // An empty sender is the null sender of notices that must not bounce.
    sender = settings.Sender->empty() ? std::string("<>") : AddressIn(*settings.Sender, end);
    if (!sender || HasControl(*sender)) {
      throw eEnqueue(kExUsage, "-f: not an address: " + VisibleText(*settings.Sender));
    }
  } else {
    const auto from = std::find_if(fields.begin(), fields.end(), [](const std::string& field) {
      return IsHeaderNamed(field, "From");
    });
    if (from != fields.end()) sender = AddressIn(valueOf(*from), end);
    if (!sender || HasControl(*sender)) {
      throw eEnqueue(kExDataErr,
                     "no sender: the message has no From: header with an address; give "
                     "-f<address>");
    }
  }
  envelope.Sender = *sender;
  return envelope;
}

std::string QueueFileName(const files::PreciseTime& now, long processId) {
  const std::tm utc = files::ToUtc(now.seconds);
  char name[64];
  std::snprintf(name, sizeof name, "%04d%02d%02d-%02d%02d%02d.%06ld-%010ld.MSG", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.microseconds,
                processId);
  return name;
}

std::string QueueMessage(files::File& input, const tEnqueueSettings& settings) {
  tInputLines lines(input);
  std::vector<std::string> header;
  std::string line;
  bool body = false;  // the empty line that ends the header part was read
  while (lines.Next(line)) {
    if (line.empty()) {
      body = true;
      break;
    }
    header.push_back(line);
  }
  // What would make sendkite read the message otherwise than it came.
  if (!header.empty() && IsContinuation(header.front())) {
    throw eEnqueue(kExDataErr, "the message begins with a folded line; nothing was queued");
  }
  if (!header.empty() && BeginsWith(header.front(), "X-KITE-ENVELOPE-TO: ")) {
    throw eEnqueue(kExDataErr,
                   "the message begins with an X-Kite-Envelope-To: header; nothing was queued");
  }
  const tEnvelopeAddresses envelope = EnvelopeOf(settings, header);

  tQueueFile file(settings.Outbox);
  file.Line("From: " + envelope.Sender);
  for (const std::string& recipient : envelope.Recipients) {
    file.Line("X-Kite-Envelope-To: " + recipient);
  }
  for (const std::string& headerLine : header) file.Line(headerLine);
  // An empty message is an empty header part: the file never ends inside
  // its envelope.
  if (body || header.empty()) file.Line("");
  if (body) {
    while (lines.Next(line)) file.Line(line);
  }
  return file.Publish();
}
