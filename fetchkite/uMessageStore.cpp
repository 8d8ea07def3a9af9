#include "fetchkite/uMessageStore.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "common/uKitExceptions.h"
#include "common/uKitStrings.h"
#include "platform/uKitSystem.h"

namespace files = kit::platform;

namespace {
// Lines are gathered into writes of this size: a large message is streamed
// with few system calls and with memory that does not grow with it.
constexpr std::size_t kWriteBuffer = 64 * 1024;
// The temporary file's name: hidden, and not matched by "*.MSG".
constexpr const char* kTempPrefix = ".fkit-";
// Tries for a free Maildir name: each name is new, so a second one taken
// means something else is wrong.
constexpr int kMaildirNameTries = 10;

std::string MaildirPart(const std::string& dir, const char* part) {
  return dir + part + "/";
}

// The directory that holds dir (which ends in a separator).
std::string ParentOf(const std::string& dir) {
  std::string path = files::NativePath(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();  // the current directory
  return path.substr(0, slash + 1);
}

// Makes sure dir is a directory the run can write into; creates it when it is
// missing. True when it was created.
bool UseDirectory(const std::string& dir) {
  files::FileStatus status = files::CheckDirectory(dir, /*forWriting=*/true);
  if (status.Ok()) return false;
  if (status.code == files::kFileNotFound) {
    status = files::MakeDirectory(dir);
    if (status.Ok()) return true;
    if (status.code == files::kFileExists) status = files::CheckDirectory(dir, true);  // a race
    if (status.Ok()) return false;
    throw Exception("Error creating directory " + dir + ": " + status.text);
  }
  throw Exception("Error using directory " + dir + " as a Maildir: " + status.text);
}

void SyncCreated(const std::string& dir) {
  files::FileStatus status = files::SyncDirectory(dir);
  if (!status.Ok()) {
    throw Exception("Error writing directory " + (dir.empty() ? std::string(".") : dir) + ": " +
                    status.text);
  }
}

}  // namespace

void PrepareMaildir(const std::string& dir) {
  // The new directories reach the disk before any message is put into them.
  if (UseDirectory(dir)) SyncCreated(ParentOf(dir));
  bool created = false;
  for (const char* part : {"tmp", "new", "cur"}) created |= UseDirectory(MaildirPart(dir, part));
  if (created) SyncCreated(dir);
}

std::string MaildirHost(std::string_view host) {
  std::string part;
  for (char c : host) {
    switch (c) {
      case '/':
        part += "\\057";
        break;
      case ':':
        part += "\\072";
        break;
      case ',':
        part += "\\054";
        break;
      default:
        part += c;
    }
  }
  return part.empty() ? "localhost" : part;
}

std::string MaildirName(std::size_t size, std::size_t sizeWithCrLf) {
  const std::string host = MaildirHost(files::LocalHostName());
  const files::PreciseTime now = files::PreciseNow();
  char unique[96];
  std::snprintf(unique, sizeof unique, "%lld.M%ldP%ldR%016" PRIx64 ".",
                static_cast<long long>(now.seconds), now.microseconds, files::ProcessId(),
                files::RandomNumber());
  return unique + host + ",S=" + std::to_string(size) + ",W=" + std::to_string(sizeWithCrLf);
}

tFileMessage::tFileMessage(tDestination dest) : dest_(std::move(dest)) {
  const std::string dir = dest_.Maildir ? MaildirPart(dest_.Dir, "tmp") : dest_.Dir;
  files::FileStatus status = file_.Create(dir, kTempPrefix);
  fileName_ = dir + file_.TempName();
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
  const std::size_t adds = piece.size() + (ends ? (dest_.Maildir ? 1 : 2) : 0);
  if (buffer_.size() + adds > kWriteBuffer) Flush();
  if (adds > kWriteBuffer) {
    // A piece longer than the buffer goes out directly.
    if (!file_.Write(piece.data(), piece.size()).Ok()) WriteFailed();
  } else {
    buffer_ += piece;
  }
  if (ends) {
    // A Maildir file's lines end in LF alone.
    buffer_ += dest_.Maildir ? "\n" : "\r\n";
    ++lines_;
  }
  size_ += adds;
}

void tFileMessage::StartWriteBack() {
  Flush();
  buffer_ = std::string();  // nothing more is written: the memory goes back
  file_.StartWriteBack();
}

void tFileMessage::Store(std::int32_t* firstFree, const tNaming& naming) {
  Flush();
  if (!file_.Sync().Ok()) WriteFailed();
  if (dest_.Maildir) {
    StoreInMaildir(naming);
    return;
  }
  // The lowest free number, from *firstFree on: in a run that stores many
  // messages every number below the last one taken was found taken already,
  // so each search is short (a name freed meanwhile is filled by the next run).
  std::int32_t n = firstFree != nullptr ? *firstFree : 0;
  for (;; ++n) {
    const std::string name = "FKIT" + ZeroPad4(n) + ".MSG";
    if (naming) {
      // Only a free name is told: one told and then found taken would stand
      // for another message.
      if (files::EntryExists(dest_.Dir, name)) continue;
      naming(name);
    }
    // The directory is flushed once for all the run's files (SyncStoredNames).
    files::FileStatus status = file_.Publish(name, /*syncDirectory=*/false);
    if (status.Ok()) {
      fileName_ = dest_.Dir + name;
      break;
    }
    // Any failure but a taken name ends the search.
    if (status.code != files::kFileExists) {
      throw Exception("Error creating file " + dest_.Dir + name + ": " + status.text);
    }
  }
  if (firstFree != nullptr) *firstFree = n + 1;
  buffer_ = std::string();
}

void tFileMessage::StoreInMaildir(const tNaming& naming) {
  const std::string newDir = MaildirPart(dest_.Dir, "new");
  for (int attempt = 1;; ++attempt) {
    const std::string name = MaildirName(size_, size_ + lines_);
    if (naming) {
      if (files::EntryExists(newDir, name) && attempt < kMaildirNameTries) continue;
      naming("new/" + name);
    }
    files::FileStatus status = file_.PublishIn(newDir, name, /*syncDirectory=*/false);
    if (status.Ok()) {
      fileName_ = newDir + name;
      break;
    }
    if (status.code != files::kFileExists || attempt == kMaildirNameTries) {
      throw Exception("Error creating file " + newDir + name + ": " + status.text);
    }
  }
  buffer_ = std::string();
}

void SyncStoredNames(const tDestination& dest) {
  SyncCreated(dest.Maildir ? MaildirPart(dest.Dir, "new") : dest.Dir);
}
