// The message store: every retrieved message goes into a file of its own,
// FKITnnnn.MSG in the destination directory, under the lowest free number.
//
// A message file appears under its number only complete: the message is
// written as a kit::platform::NewFile in that directory (a temporary name, if
// the file system needs one, is one that "*.MSG" does not match) and then
// published under the first free numbered name. So no file is ever replaced,
// two downloaders storing into one directory never collide, and a retrieval
// that fails leaves nothing behind. The new names are made durable together,
// by SyncStoredNames, before the server is told to end the session (only
// then does it remove the messages marked for deletion).
//
// A Maildir destination takes each message the same way into its new/ folder,
// where mail readers find it at once: the file is written in tmp/ (without a
// name where the file system allows), synced, and linked into new/ under a
// unique Maildir name. Its lines end in LF, as Maildir readers expect of a
// file (a POP3 server that serves it adds the CR again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/uKitFiles.h"
#include "pop3/uKitPop3Client.h"

// Told the name a stored message is about to get (see tFileMessage::Store).
using tNaming = std::function<void(const std::string& name)>;

// Where the messages go: numbered files in Dir, or with Maildir the Maildir
// Dir. Dir is "" for the current directory, else it ends in a separator.
struct tDestination {
  // Not explicit: a directory alone is a destination of numbered files.
  tDestination(std::string dir = std::string(), bool maildir = false)
      : Dir(std::move(dir)), Maildir(maildir) {}
  std::string Dir;
  bool Maildir;
};

// Makes dir (ending in a separator) a Maildir that the run can store into:
// the directory and its cur/, new/ and tmp/ are created (mode 0700) where
// they are missing, the directories above it never. Raises Exception naming
// the directory that is missing and cannot be created, or cannot be written.
void PrepareMaildir(const std::string& dir);

// A unique name for a message file in a Maildir's new/ folder: the time,
// a part unique on this host (the microseconds, the process id and 64 random
// bits), the host's part, then the file's size and its size with CR LF line
// ends (",S=" and ",W=", which Dovecot takes instead of reading the file).
std::string MaildirName(std::size_t size, std::size_t sizeWithCrLf);
// The host's part of a Maildir name: the host name with "/", ":" and ","
// written as octal escapes ("\057"), as they would cut the name; "localhost"
// for a host without a name.
std::string MaildirHost(std::string_view host);

// The downloader's message sink: one message on its way into its file.
class tFileMessage : public tPop3Message {
 public:
  // Creates the temporary file in the destination (a Maildir's tmp/). Raises
  // Exception naming the file when it cannot.
  explicit tFileMessage(tDestination dest);
  // A message that was not stored leaves nothing behind.
  ~tFileMessage() override = default;
  tFileMessage(const tFileMessage&) = delete;
  tFileMessage& operator=(const tFileMessage&) = delete;

  // Adds the line and CR LF; raises Exception "Error writing file <name>." when
  // the data cannot be written.
  void WriteLine(const std::string& line) override;
  // Adds the piece, and CR LF when it ends its line: a line of any length goes
  // to the file as it comes, without being gathered in memory.
  void WritePiece(std::string_view piece, bool ends) override;
  // Writes out what is buffered and starts writing the file to the disk
  // without waiting: the Store of several messages written this way then
  // costs about one flush to the disk instead of one per message.
  void StartWriteBack();
  // Bytes written so far.
  std::size_t Size() const { return size_; }
  // Flushes the message to the disk and gives it the first free numbered
  // name (in a Maildir: a new unique name in new/); raises Exception when
  // any step fails (a failure other than a taken name ends the search,
  // naming the file). The name is durable once SyncStoredNames has run.
  // firstFree, when given, is where the search for a free number starts, and
  // becomes the number after the one taken. naming, when given, is told each
  // name (relative to the destination: "FKIT0003.MSG", "new/<unique>") just
  // before the file is linked under it, and only a name that is free then;
  // what it raises ends the store, with the file left without a name.
  void Store(std::int32_t* firstFree = nullptr, const tNaming& naming = {});

  // The file's name as the user gave its directory: the temporary name while
  // the message is written, the numbered name once it is stored.
  const std::string& FileName() const { return fileName_; }

 private:
  void Flush();
  void StoreInMaildir(const tNaming& naming);
  [[noreturn]] void WriteFailed();

  tDestination dest_;
  std::string fileName_;
  kit::platform::NewFile file_;
  std::string buffer_;
  std::size_t size_ = 0;
  std::size_t lines_ = 0;
};

// Makes the names of the messages stored in the destination durable; raises
// Exception naming the directory when that fails.
void SyncStoredNames(const tDestination& dest);
