// Platform layer: the file services both programs use. Everything POSIX about
// files lives behind this header. Paths may separate directories with "\" or "/".
// Failures are returned as a file system error code in the classic numbering
// (2 file not found, 3 invalid name or path, 4 too many open files, 5 access
// denied, 101 disk full; other codes as the system gives them) plus the
// system's own description.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kit::platform {

inline constexpr int kFileNotFound = 2;
inline constexpr int kInvalidName = 3;
inline constexpr int kTooManyOpenFiles = 4;
inline constexpr int kAccessDenied = 5;
inline constexpr int kDiskFull = 101;
inline constexpr int kFileExists = 80;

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
  // Creates a new empty file for writing; fails with kFileExists when the name is taken.
  static FileStatus CreateNew(std::string_view path, File& file);
  // Creates a new file for writing in dir. Where the file system allows, the
  // file has no name until it is linked (LinkNoReplace from LinkSource), so
  // that nothing is left behind when the process dies first; elsewhere it is
  // named from prefix and six random letters. That name is written to name
  // (for a nameless file as its label in messages; on a failure too).
  static FileStatus CreateTemp(std::string_view dir, std::string_view prefix, std::string& name,
                               File& file);
  // Opens a log for appending, creating the file readable by its owner only
  // if missing; never through a symbolic link (the last part of the path), and
  // only a regular file (a pipe or a device is refused without waiting for
  // it). othersMayRead tells whether an existing file may be read by other
  // users: a group or other read permission bit, or another owner
  // (foreignOwner).
  static FileStatus OpenLog(std::string_view path, File& file, bool& othersMayRead,
                            bool& foreignOwner);

  bool IsOpen() const { return handle_ >= 0; }
  // Whether the open file was created without a name (CreateTemp).
  bool Nameless() const { return nameless_; }
  // A path that names the open file for LinkNoReplace.
  std::string LinkSource() const;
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
  friend FileStatus ReadSmallFile(std::string_view, char*, std::size_t, std::size_t&, bool&);
  int handle_ = -1;
  bool nameless_ = false;
};

// Names in dir that match pattern ("*" and "?" wildcards, letter case not
// significant), of every kind of entry, sorted by name. A missing directory
// gives no names.
std::vector<std::string> FindFiles(std::string_view dir, std::string_view pattern);

// Gives the existing file from (a path, or an open file's LinkSource) a
// further name, failing with kFileExists when the name is taken.
FileStatus LinkNoReplace(std::string_view from, std::string_view to);
FileStatus LinkNoReplace(std::string_view from, const SystemPath& to);
// Renames, failing with kFileExists when the target name is taken.
FileStatus RenameNoReplace(const SystemPath& from, const SystemPath& to);
// Deletes a file; a read-only file (no write permission bit at all) is refused.
FileStatus DeleteFile(std::string_view path);
FileStatus DeleteFile(const SystemPath& path);
// Whether path is a regular file without any write permission bit: one that
// DeleteFile refuses.
bool IsReadOnlyFile(const SystemPath& path);
// Whether dir is a directory whose names can be listed and whose files can be
// opened, and with forWriting also created and removed; when not, the reason
// (a missing directory, not a directory, no access, a read-only file system).
FileStatus CheckDirectory(std::string_view dir, bool forWriting);
// Flushes a directory's entries to the disk.
FileStatus SyncDirectory(std::string_view dir);
bool IsDirectory(std::string_view path);
bool PathExists(std::string_view path);
// Reads a small regular file whole into buffer (no other copy is made: it
// may hold a secret), its length into size. A file larger than capacity fails
// (code kInvalidName, "file too large"). othersMayRead tells whether users
// other than the owner may read it (a group or other read permission bit is
// set).
FileStatus ReadSmallFile(std::string_view path, char* buffer, std::size_t capacity,
                         std::size_t& size, bool& othersMayRead);
// The directory part of a path ("." when it has none).
std::string DirectoryOf(std::string_view path);

}  // namespace kit::platform
