// What keeps a message from being stored twice: one run at a time per
// destination directory and account, and the record of the unique ids (UIDL)
// of the messages stored there that may still be on the server.
//
// Both are hidden files of the destination directory, named after the user
// and the server as given on the command line (the server in lower case;
// characters other than letters, digits and "._+-@:[]" written as %XX):
//   .fetchkite-lock.<user>@<server>  the lock (flock); it stays, empty
//   .fetchkite-uidl.<user>@<server>  the record, when it holds ids
// Neither matches "*.MSG".
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/uKitFiles.h"

// The name of the lock file, or of the record, of user on server.
std::string LockFileName(const std::string& server, const std::string& user);
std::string UidRecordName(const std::string& server, const std::string& user);

// The record: ids of messages stored in the directory that may still be on
// the server (stored, but their deletion not yet committed; or left there by
// the keep mode). It is changed only by the run holding the lock.
class tUidRecord {
 public:
  // The record of user on server in destDir ("" for the current directory,
  // else ending in a separator), read when it is there. A missing file (or
  // directory) is an empty record; a file that cannot be read, or that is no
  // record, raises Exception naming it.
  tUidRecord(std::string destDir, const std::string& server, const std::string& user);
  tUidRecord(const tUidRecord&) = delete;
  tUidRecord& operator=(const tUidRecord&) = delete;

  bool Holds(const std::string& id) const { return ids_.count(id) != 0; }
  std::size_t Size() const { return ids_.size(); }
  const std::string& FileName() const { return fileName_; }

  // Drops every id that is not among present (the server's ids now).
  void KeepOnly(const std::unordered_set<std::string>& present);
  // Drops ids (their deletion was committed).
  void Remove(const std::vector<std::string>& ids);
  // Makes KeepOnly and Remove durable: the record is written anew (a
  // temporary file, synced, renamed over the old one, the directory synced),
  // or removed when empty. Nothing when nothing changed. Raises Exception.
  void Save();
  // Makes the file ready for additions: written anew when it is missing or
  // not in step (as Save does), so that an addition is one write.
  void Prepare();
  // Tells the record that the message of id is about to be stored under name
  // (relative to the directory): a line "id<TAB>name" appended at once, before
  // the file gets that name. A run killed before Append(id) leaves that line:
  // the next run takes the message as stored when the file is there (in a
  // Maildir also moved to cur/ by a mail reader), else as never stored. So no
  // moment of a run leaves a stored message without its id, nor an id without
  // its message. Raises Exception naming the file.
  void Name(const std::string& id, const std::string& name);
  // Adds an id, of a message stored: a line appended to the file at once (or,
  // when the file is not in step, the file written anew). Durable once Flush
  // returns. Raises Exception naming the file.
  void Append(const std::string& id);
  // Takes back Name(id) when the file did not get the name.
  void Forget(const std::string& id);
  void Flush();
  // Append for each id, then Flush.
  void Add(const std::vector<std::string>& ids);

 private:
  void Rewrite();
  void OpenForAppending();
  void WriteLine(const std::string& line);
  // Whether the file a line "id<TAB>name" names is there.
  bool Stored(const std::string& name);
  [[noreturn]] void Failed(const kit::platform::FileStatus& status) const;

  std::string dir_;
  std::string name_;
  std::string fileName_;  // as the user gave the directory
  std::unordered_set<std::string> ids_;
  std::unordered_map<std::string, std::string> naming_;  // ids named, not yet added
  std::optional<std::unordered_set<std::string>> read_;  // a Maildir's cur/, read once
  bool exists_ = false;                                  // the file is on the disk
  bool changed_ = false;                                 // ids were dropped since it was written
  kit::platform::File append_;                           // open for appending while in step
};
