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

// The last part of a native path.
std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

tFileMessage::tFileMessage(std::string destDir) : destDir_(std::move(destDir)) {
  std::string created;
  files::FileStatus status = files::File::CreateTemp(destDir_, kTempPrefix, created, handle_);
  fileName_ = destDir_ + BaseName(created);
  if (!status.Ok()) throw Exception("Error creating file " + fileName_ + ": " + status.text);
  tempPath_ = created;
  named_ = !handle_.Nameless();
}

tFileMessage::~tFileMessage() {
  if (!stored_) {
    handle_.Close();
    if (named_) files::DeleteFile(tempPath_);
  }
}

void tFileMessage::WriteFailed() {
  buffer_.clear();
  throw Exception("Error writing file " + fileName_ + ".");
}

void tFileMessage::Flush() {
  if (buffer_.empty()) return;
  if (!handle_.Write(buffer_.data(), buffer_.size()).Ok()) WriteFailed();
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
    if (!handle_.Write(piece.data(), piece.size()).Ok()) WriteFailed();
  } else {
    buffer_ += piece;
  }
  if (ends) buffer_ += "\r\n";
  size_ += adds;
}

void tFileMessage::StartWriteBack() {
  Flush();
  buffer_ = std::string();  // nothing more is written: the memory goes back
  handle_.StartWriteBack();
}

void tFileMessage::Store(std::int32_t* firstFree) {
  Flush();
  if (!handle_.Sync().Ok()) WriteFailed();
  // A nameless file is linked while it is open.
  std::string stored = CreateNumberedFile(destDir_ + "FKIT", ".MSG",
                                          named_ ? tempPath_ : handle_.LinkSource(), firstFree);
  if (!handle_.Close().Ok()) {
    files::DeleteFile(stored);
    WriteFailed();
  }
  fileName_ = stored;
  stored_ = true;
  // The message has its name now; a temporary name left over is only clutter.
  if (named_) files::DeleteFile(tempPath_);
  buffer_ = std::string();
}

void SyncStoredNames(const std::string& destDir) {
  files::FileStatus status = files::SyncDirectory(destDir);
  if (!status.Ok()) {
    throw Exception("Error writing directory " + (destDir.empty() ? std::string(".") : destDir) +
                    ": " + status.text);
  }
}

files::FileStatus CreateNewFile(const std::string& name, const std::string& from) {
  return files::LinkNoReplace(from, name);
}

std::string CreateNumberedFile(const std::string& prefix, const std::string& suffix,
                               const std::string& from, std::int32_t* firstFree) {
  for (std::int32_t n = firstFree != nullptr ? *firstFree : 0;; ++n) {
    std::string name = prefix + ZeroPad4(n) + suffix;
    files::FileStatus status = CreateNewFile(name, from);
    if (status.Ok()) {
      if (firstFree != nullptr) *firstFree = n + 1;
      return name;
    }
    if (status.code != files::kFileExists) {
      throw Exception("Error creating file " + name + ": " + status.text);
    }
  }
}

std::string StoreMessage(tPop3Client& client, const std::string& destDir, std::int32_t number,
                         std::int32_t* firstFree) {
  tFileMessage message(destDir);
  client.RetrieveMessage(number, message);
  message.Store(firstFree);
  return message.FileName();
}
