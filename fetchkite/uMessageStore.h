// The message store: every retrieved message goes into a file of its own,
// FKITnnnn.MSG in the destination directory, under the lowest free number.
//
// A message file appears under its number only complete: the message is written
// to a temporary file in the same directory (one without a name where the file
// system allows, so that a killed run leaves nothing; else a name that "*.MSG"
// does not match), flushed to the disk, and then given the first free numbered
// name by an operation that fails when the name exists. So no file is ever replaced,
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
  // Removes the temporary file unless the message was stored.
  ~tFileMessage() override;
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
  // name; raises Exception when any step fails. The name is durable once
  // SyncStoredNames has run.
  // firstFree, when given, is where the search for a free number starts, and
  // becomes the number after the one taken (see CreateNumberedFile).
  void Store(std::int32_t* firstFree = nullptr);

  // The file's name as the user gave its directory: the temporary name while
  // the message is written, the numbered name once it is stored.
  const std::string& FileName() const { return fileName_; }

 private:
  void Flush();
  [[noreturn]] void WriteFailed();

  std::string destDir_;
  std::string fileName_;
  std::string tempPath_;  // the temporary name, if the file has one (named_)
  bool named_ = true;
  kit::platform::File handle_;
  std::string buffer_;
  std::size_t size_ = 0;
  bool stored_ = false;
};

// Gives the written file `from` the name `name`; fails with kFileExists, leaving
// everything as it was, when the name is taken.
kit::platform::FileStatus CreateNewFile(const std::string& name, const std::string& from);

// Gives the file `from` the name prefix + ZeroPad4(n) + suffix for the lowest n
// whose name is free, and returns that name. Any failure other than a taken
// name ends the search with an Exception naming the file. With firstFree the
// search starts at *firstFree instead of 0, and *firstFree becomes n + 1: in
// a run that stores many messages, every number below the last one taken was
// found taken already, so each search is short instead of going over every
// earlier file again (a name freed meanwhile is filled by the next run).
std::string CreateNumberedFile(const std::string& prefix, const std::string& suffix,
                               const std::string& from, std::int32_t* firstFree = nullptr);

// Makes the names of the messages stored in destDir durable; raises Exception
// naming the directory when that fails.
void SyncStoredNames(const std::string& destDir);

// Retrieves message `number` into a new numbered file of destDir and returns
// the file's name. Raises what creating, retrieving, writing or storing raises;
// then no file is left behind.
std::string StoreMessage(tPop3Client& client, const std::string& destDir, std::int32_t number,
                         std::int32_t* firstFree = nullptr);
