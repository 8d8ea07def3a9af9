#include "sendkite/uFileMessage.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace {
constexpr std::size_t kBlockSize = 64 * 1024;
constexpr char kCtrlZ = 26;
// The classic "file not open" code, for a read after a failed reopen.
constexpr int kFileNotOpen = 103;

[[noreturn]] void RaiseInOut(const kit::platform::FileStatus& status) {
  throw EInOutError(InOutErrorText(status.code));
}
}  // namespace

tFileMessage::tFileMessage(const std::string& path)
    : tFileMessage(kit::platform::SystemPath{kit::platform::NativePath(path)}) {}

tFileMessage::tFileMessage(kit::platform::SystemPath path)
    : path_(std::move(path)), buffer_(kBlockSize) {
  Open();
}

tFileMessage::~tFileMessage() = default;

void tFileMessage::Open() {
  kit::platform::FileStatus status = kit::platform::File::OpenRead(path_, file_);
  if (!status.Ok()) RaiseInOut(status);
  next_ = end_ = 0;
  ended_ = false;
}

void tFileMessage::Close() {
  kit::platform::FileStatus status = file_.Close();
  if (!status.Ok()) RaiseInOut(status);
}

void tFileMessage::Reset() {
  Close();
  Open();
}

bool tFileMessage::Fill() {
  if (ended_) return false;
  if (!file_.IsOpen()) RaiseInOut({kFileNotOpen, "file not open"});
  std::size_t count = 0;
  kit::platform::FileStatus status = file_.Read(buffer_.data(), buffer_.size(), count);
  if (!status.Ok()) RaiseInOut(status);
  next_ = 0;
  end_ = count;
  if (count == 0) ended_ = true;
  return count > 0;
}

bool tFileMessage::Eof() {
  if (next_ == end_ && !Fill()) return true;
  // Eof is asked at the start of a line, where a Ctrl-Z ends the file
  // whatever follows it.
  if (buffer_[next_] == kCtrlZ) {
    ended_ = true;
    next_ = end_ = 0;
    return true;
  }
  return false;
}

std::string tFileMessage::ReadLine() {
  std::string line;
  ReadLineInto(line);
  return line;
}

bool tFileMessage::OnlyCtrlZToTheEnd(std::size_t& run) {
  run = 0;
  for (;;) {
    if (next_ == end_ && !Fill()) return true;
    if (buffer_[next_] != kCtrlZ) return false;
    ++run;
    ++next_;
  }
}

void tFileMessage::ReadLineInto(std::string& line) {
  if (Eof()) throw eReadError("Tried to read beyond end of file.");
  line.clear();
  for (;;) {
    if (next_ == end_ && !Fill()) return;
    const char* start = buffer_.data() + next_;
    const char* stop = buffer_.data() + end_;
    const char* p = start;
    while (p != stop && *p != '\r' && *p != '\n' && *p != kCtrlZ) ++p;
    line.append(start, p);
    next_ = static_cast<std::size_t>(p - buffer_.data());
    if (p == stop) continue;
    if (*p == kCtrlZ) {
      // Inside a line a Ctrl-Z is an ordinary byte (binary content), unless
      // only Ctrl-Z bytes follow it: a DOS end-of-file mark or its padding.
      std::size_t run = 0;
      if (OnlyCtrlZToTheEnd(run)) {
        ended_ = true;
        next_ = end_ = 0;
        return;
      }
      line.append(run, kCtrlZ);
      continue;
    }
    ++next_;
    if (*p == '\r') {
      // A CR LF pair may straddle two blocks.
      if (next_ == end_) Fill();
      if (next_ < end_ && buffer_[next_] == '\n') ++next_;
    }
    return;
  }
}

bool tFileMessage::HasEightBitBytes() {
  kit::platform::File file;
  kit::platform::FileStatus status = kit::platform::File::OpenRead(path_, file);
  if (!status.Ok()) RaiseInOut(status);
  std::vector<char> block(kBlockSize);
  for (;;) {
    std::size_t count = 0;
    status = file.Read(block.data(), block.size(), count);
    if (!status.Ok()) RaiseInOut(status);
    // The whole file, Ctrl-Z or not: a Ctrl-Z inside a line does not end the
    // message, and bytes after the end mark only announce 8BITMIME needlessly.
    const char* start = block.data();
    const char* end = start + count;
    // The high bits of eight bytes at a time, ORed together.
    std::uint64_t bits = 0;
    const char* p = start;
    for (; end - p >= 8; p += 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      bits |= word;
    }
    for (; p != end; ++p) bits |= static_cast<unsigned char>(*p);
    if ((bits & 0x8080808080808080ULL) != 0) return true;
    if (count == 0) return false;
  }
}
