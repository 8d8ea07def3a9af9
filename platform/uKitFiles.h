// Platform layer: the file services both programs use. Everything POSIX about
// files lives behind this header. Paths may separate directories with "\" or "/".
// Failures are returned as a file system error code in the classic numbering
// (2 file not found, 3 invalid name or path, 4 too many open files, 5 access
// denied, 80 file exists, 101 disk full; a failure without a classic code is
// kSystemError + the system's error number) plus the system's own description.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kit::platform {

// The codes of a FileStatus.
enum : int {
  kFileNotFound = 2,
  kInvalidName = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kLockTaken = 33,  // another process holds the lock
  kFileExists = 80,
  kDiskFull = 101,
  kSystemError = 1000,  // + the system's error number
};

struct FileStatus {
  int code = 0;      // 0: success
  std::string text;  // the system's description of a failure
  bool Ok() const { return code == 0; }
};

// The path as the system wants it: every "\" becomes "/".
std::string NativePath(std::string_view path);

// A path that the system takes as it stands: no "\" in it becomes "/". The
// file services take one where a path ends in a name found in a directory.
struct SystemPath {
  std::string text;
};
// The path of the entry `name` of the directory `dir`: the directory as the
// user writes it (its "\" become "/"), the name exactly as the directory
// holds it, "\" included. A name is never taken for a path: it cannot lead
// out of its directory.
SystemPath EntryPath(std::string_view dir, std::string_view name);

// An open file; move-only, closed by its destructor.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing regular file for reading (a directory is refused).
  static FileStatus OpenRead(std::string_view path, File& file);
  static FileStatus OpenRead(const SystemPath& path, File& file);
  // This process's standard input, as a File of its own (a duplicate of it).
  static FileStatus OpenStandardInput(File& file);
  // Opens a log for appending, creating the file readable by its owner only
  // if missing; never through a symbolic link (the last part of the path), and
  // only a regular file (a pipe or a device is refused without waiting for
  // it). othersMayRead tells whether an existing file may be read by other
  // users: a group or other read permission bit, or another owner
  // (foreignOwner).
  static FileStatus OpenLog(std::string_view path, File& file, bool& othersMayRead,
                            bool& foreignOwner);

  bool IsOpen() const { return handle_ >= 0; }
  // Reads up to max bytes; count 0 at the end of the file.
  FileStatus Read(void* buffer, std::size_t max, std::size_t& count);
  // Writes all bytes.
  FileStatus Write(const void* bytes, std::size_t count);
  // Flushes the file's data to the disk.
  FileStatus Sync();
  // Starts writing the file's data to the disk without waiting for it, so that
  // a later Sync of several such files costs about one flush, not one each.
  void StartWriteBack();
  FileStatus Close();

 private:
  friend class NewFile;
  friend class RunLock;
  friend FileStatus ReadSmallFile(std::string_view, char*, std::size_t, std::size_t&, bool&);
  int handle_ = -1;
};

// A new file that appears in its directory only complete, under a name that
// replaces nothing. It is written without a name where the file system
// allows (nothing is left of it when the process dies first), elsewhere
// under a temporary name; Sync puts its data on the disk, and Publish then
// links it under its name. A file that was not published is removed when
// the object goes.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Creates the file in dir ("" for the current directory). The temporary
  // name is tempPrefix and six random letters (a name for messages too when
  // the file has none, and also when the creation fails).
  FileStatus Create(std::string_view dir, std::string_view tempPrefix);
  const std::string& TempName() const { return tempName_; }
  // Gives the file the mode 0600 (readable and writable by its owner only),
  // whatever the umask left of it.
  FileStatus OwnerOnly();
  FileStatus Write(const void* bytes, std::size_t count) { return file_.Write(bytes, count); }
  void StartWriteBack() { file_.StartWriteBack(); }
  // Flushes the data to the disk; due before Publish.
  FileStatus Sync() { return file_.Sync(); }
  // Gives the synced file the name `name` (taken as it stands, see
  // EntryPath) in its directory and closes it; with syncDirectory the new
  // name is flushed to the disk too (else the caller does it, for many files
  // at once, with SyncDirectory). A name that is taken fails with
  // kFileExists, and another name may be tried; after any other failure the
  // name is not taken either.
  FileStatus Publish(std::string_view name, bool syncDirectory);
  // As Publish, but the name may be taken: the file then replaces the one
  // under it in one step (a crash leaves either file whole), and the new name
  // is always flushed to the disk. For a file that stands for a state, not for
  // a message.
  FileStatus PublishReplacing(std::string_view name);
  // The same, under a name in dir, another directory of the same file system
  // (a Maildir's message is written in its tmp/ and published in its new/).
  FileStatus PublishIn(std::string_view dir, std::string_view name, bool syncDirectory);

 private:
  File file_;
  std::string dir_;  // native, with its separator; empty for the current directory
  std::string tempName_;
  bool created_ = false;
  bool nameless_ = false;
  bool published_ = false;
};

// A lock that one process at a time holds (flock): it is dropped when the
// object goes, and by the kernel when the process dies, so a killed run never
// blocks the next one. Move-only.
class RunLock {
 public:
  RunLock() = default;
  ~RunLock();
  RunLock(RunLock&& other) noexcept = default;
  RunLock& operator=(RunLock&& other) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock of the directory dir itself ("" for the current one): it
  // needs no file there, so a directory that may only be read is locked too.
  static FileStatus LockDirectory(std::string_view dir, RunLock& lock);
  // Takes the lock of the file `name` in dir, creating it (readable by its
  // owner only) when missing. The holder removes the file when it drops the
  // lock; one left by a process that died is taken over. A file removed by
  // its holder between another's open and lock is noticed, and the other
  // tries again with the new one.
  static FileStatus LockFile(std::string_view dir, std::string_view name, RunLock& lock);
  // Both fail with kLockTaken, without waiting, when another holds the lock.

  bool Held() const { return file_.IsOpen(); }
  // Drops the lock (removing its file, if it has one).
  void Release();

 private:
  static FileStatus Take(int fd, RunLock& lock);
  File file_;
  std::string path_;  // the lock file's, to remove; empty for a directory
};

// Names in dir that match pattern ("*" and "?" wildcards, letter case not
// significant), of every kind of entry, sorted by name. A missing directory
// gives no names.
std::vector<std::string> FindFiles(std::string_view dir, std::string_view pattern);
// Whether dir holds an entry called name (of any kind; a link is not followed).
bool EntryExists(std::string_view dir, std::string_view name);

// Renames, failing with kFileExists when the target name is taken.
FileStatus RenameNoReplace(const SystemPath& from, const SystemPath& to);
// Deletes a file; a read-only file (no write permission bit at all) is refused.
FileStatus DeleteFile(const SystemPath& path);
// Whether path is a regular file without any write permission bit: one that
// DeleteFile refuses.
bool IsReadOnlyFile(const SystemPath& path);
// Whether dir is a directory whose names can be listed and whose files can be
// opened, and with forWriting also created and removed; when not, the reason
// (a missing directory, not a directory, no access, a read-only file system).
FileStatus CheckDirectory(std::string_view dir, bool forWriting);
// Creates dir and the directories above it that are missing, each readable
// by its owner only; a directory that is there already is left as it is.
FileStatus MakeDirectories(std::string_view dir);
// Creates the directory dir, readable by its owner only (mode 0700); one that
// exists fails with kFileExists, a missing parent with kFileNotFound.
FileStatus MakeDirectory(std::string_view dir);
// Flushes a directory's entries to the disk.
FileStatus SyncDirectory(std::string_view dir);
// Reads a small regular file whole into buffer (no other copy is made: it
// may hold a secret), its length into size. A file larger than capacity fails
// (code kInvalidName, "file too large"). othersMayRead tells whether users
// other than the owner may read it (a group or other read permission bit is
// set).
FileStatus ReadSmallFile(std::string_view path, char* buffer, std::size_t capacity,
                         std::size_t& size, bool& othersMayRead);

}  // namespace kit::platform
