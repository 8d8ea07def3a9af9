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
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/uKitFiles.h"
#include "pop3/uKitPop3Client.h"

// The downloader's message sink: one message on its way into its file.
class tFileMessage : public tPop3Message {
 public:
  // Creates the temporary file in destDir ("" for the current directory, else
  // ending in a separator). Raises Exception naming the file when it cannot.
  explicit tFileMessage(std::string destDir);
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
  // name; raises Exception when any step fails (a failure other than a taken
  // name ends the search, naming the file). The name is durable once
  // SyncStoredNames has run. firstFree, when given, is where the search for a
  // free number starts, and becomes the number after the one taken.
  void Store(std::int32_t* firstFree = nullptr);

  // The file's name as the user gave its directory: the temporary name while
  // the message is written, the numbered name once it is stored.
  const std::string& FileName() const { return fileName_; }

 private:
  void Flush();
  [[noreturn]] void WriteFailed();

  std::string destDir_;
  std::string fileName_;
  kit::platform::NewFile file_;
  std::string buffer_;
  std::size_t size_ = 0;
};

// Makes the names of the messages stored in destDir durable; raises Exception
// naming the directory when that fails.
void SyncStoredNames(const std::string& destDir);
