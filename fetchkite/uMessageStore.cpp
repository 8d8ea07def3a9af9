#include "fetchkite/uMessageStore.h"

#include <utility>

#include "common/uKitExceptions.h"
#include "common/uKitStrings.h"

namespace files = kit::platform;

namespace {
// Lines are gathered into writes of this size: a large message is streamed
// with few system calls and with memory that does not grow with it.
constexpr std::size_t kWriteBuffer = 64 * 1024;
// The temporary file's name: hidden, and not matched by "*.MSG".
constexpr const char* kTempPrefix = ".fkit-";
}  // namespace

tFileMessage::tFileMessage(std::string destDir) : destDir_(std::move(destDir)) {
  files::FileStatus status = file_.Create(destDir_, kTempPrefix);
  fileName_ = destDir_ + file_.TempName();
  if (!status.Ok()) throw Exception("Error creating file " + fileName_ + ": " + status.text);
}

void tFileMessage::WriteFailed() {
  buffer_.clear();
  throw Exception("Error writing file " + fileName_ + ".");
}

void tFileMessage::Flush() {
  if (buffer_.empty()) return;
  if (!file_.Write(buffer_.data(), buffer_.size()).Ok()) WriteFailed();
  buffer_.clear();
}

void tFileMessage::WriteLine(const std::string& line) {
  WritePiece(line, true);
}

void tFileMessage::WritePiece(std::string_view piece, bool ends) {
  // The buffer is taken with the first line: many sinks may wait at once.
  if (buffer_.capacity() < kWriteBuffer) buffer_.reserve(kWriteBuffer);
  const std::size_t adds = piece.size() + (ends ? 2 : 0);
  if (buffer_.size() + adds > kWriteBuffer) Flush();
  if (adds > kWriteBuffer) {
    // A piece longer than the buffer goes out directly.
    if (!file_.Write(piece.data(), piece.size()).Ok()) WriteFailed();
  } else {
    buffer_ += piece;
  }
  if (ends) buffer_ += "\r\n";
  size_ += adds;
}

void tFileMessage::StartWriteBack() {
  Flush();
  buffer_ = std::string();  // nothing more is written: the memory goes back
  file_.StartWriteBack();
}

void tFileMessage::Store(std::int32_t* firstFree) {
  Flush();
  if (!file_.Sync().Ok()) WriteFailed();
  // The lowest free number, from *firstFree on: in a run that stores many
  // messages every number below the last one taken was found taken already,
  // so each search is short (a name freed meanwhile is filled by the next run).
  std::int32_t n = firstFree != nullptr ? *firstFree : 0;
  for (;; ++n) {
    const std::string name = "FKIT" + ZeroPad4(n) + ".MSG";
    // The directory is flushed once for all the run's files (SyncStoredNames).
    files::FileStatus status = file_.Publish(name, /*syncDirectory=*/false);
    if (status.Ok()) {
      fileName_ = destDir_ + name;
      break;
    }
    // Any failure but a taken name ends the search.
    if (status.code != files::kFileExists) {
      throw Exception("Error creating file " + destDir_ + name + ": " + status.text);
    }
  }
  if (firstFree != nullptr) *firstFree = n + 1;
  buffer_ = std::string();
}

void SyncStoredNames(const std::string& destDir) {
  files::FileStatus status = files::SyncDirectory(destDir);
  if (!status.Ok()) {
    throw Exception("Error writing directory " + (destDir.empty() ? std::string(".") : destDir) +
                    ": " + status.text);
  }
}
