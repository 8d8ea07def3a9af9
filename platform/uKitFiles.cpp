// POSIX implementation of the file services.
#include "platform/uKitFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace kit::platform {
namespace {

// A default status, the one that status.Ok() accepts in the callers below.
FileStatus Ok() {
  return {};
}

// Maps an errno value onto the kit's codes, with the strerror text as message; an errno not listed
// becomes kSystemError + e, so EIO turns into kSystemError + EIO and the raw value stays
// recoverable by subtraction.
FileStatus Fail(int e) {
  int code = 0;
  switch (e) {
    case ENOENT:
      code = kFileNotFound;
      break;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
    case EINVAL:
      code = kInvalidName;
      break;
    case EMFILE:
    case ENFILE:
      code = kTooManyOpenFiles;
      break;
    case EACCES:
    case EPERM:
    // EISDIR counts as access denied; OpenRead and DeleteFile raise it themselves for a directory.
    case EISDIR:
    case EROFS:
    case ETXTBSY:
      code = kAccessDenied;
      break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      code = kDiskFull;
      break;
    case EEXIST:
      code = kFileExists;
      break;
    default:
      code = kSystemError + e;
      break;
  }
  return {code, std::strerror(e)};
}

// Only a regular file with no write bit for anyone is read-only; a directory or other kind never
// is.
bool IsReadOnlyMode(mode_t mode) {
  return S_ISREG(mode) && (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Retries only on EINTR, and always adds O_CLOEXEC so no descriptor is passed on across exec.
int OpenRetry(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

// Turns each backslash into a slash; nothing else is changed.
std::string NativePath(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// A slash is added only between a non-empty directory and the name: "logs\\" and "a" give
// "logs/a", an empty directory gives the bare name.
SystemPath EntryPath(std::string_view dir, std::string_view name) {
  std::string path = NativePath(dir);
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return {path};
}

File::~File() {
  Close();
}

// The source is left at -1, so its destructor's Close does nothing.
File::File(File&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileStatus File::OpenRead(std::string_view path, File& file) {
  return OpenRead(SystemPath{NativePath(path)}, file);
}

// A directory opens read-only on POSIX, so fstat catches it; if fstat itself fails the descriptor
// is kept.
FileStatus File::OpenRead(const SystemPath& path, File& file) {
  int fd = OpenRetry(path.text, O_RDONLY, 0);
  if (fd < 0) return Fail(errno);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    ::close(fd);
    return Fail(EISDIR);
  }
  // Assigning a fresh File first closes whatever file held before.
  file = File();
  file.handle_ = fd;
  return Ok();
}

FileStatus File::OpenStandardInput(File& file) {
  // A duplicate, so that closing this File leaves the process's standard input open.
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(errno);
  file = File();
  file.handle_ = fd;
  return Ok();
}

FileStatus File::OpenLog(std::string_view path, File& file, bool& othersMayRead,
                         bool& foreignOwner) {
  // Both outputs are cleared first, so every failure returns them false.
  othersMayRead = foreignOwner = false;
  // O_NONBLOCK: opening a pipe that nobody reads would wait for ever.
  int fd =
      OpenRetry(NativePath(path), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return {kInvalidName, "it is a symbolic link, which is not followed"};
    // ENXIO is what a write-only, non-blocking open of a pipe without a reader gives.
    if (errno == ENXIO) return {kAccessDenied, "it is not a regular file"};  // a pipe, unread
    return Fail(errno);
  }
  // opened owns the descriptor from here, so the early returns below close it.
  File opened;
  opened.handle_ = fd;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail(errno);
  if (!S_ISREG(info.st_mode)) return {kAccessDenied, "it is not a regular file"};
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A log owned by another user counts as readable by others whatever its mode bits say.
  foreignOwner = info.st_uid != ::geteuid();
  othersMayRead = foreignOwner || (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
  file = std::move(opened);
  return Ok();
}

// One read: count may be less than max, and 0 means end of file.
FileStatus File::Read(void* buffer, std::size_t max, std::size_t& count) {
  for (;;) {
    ssize_t n = ::read(handle_, buffer, max);
    if (n >= 0) {
      count = static_cast<std::size_t>(n);
      return Ok();
    }
    if (errno != EINTR) return Fail(errno);
  }
}

// Loops over partial writes; a write that takes nothing is reported as disk full so the loop
// cannot spin.
FileStatus File::Write(const void* bytes, std::size_t count) {
  const char* next = static_cast<const char*>(bytes);
  while (count > 0) {
    ssize_t n = ::write(handle_, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    if (n == 0) return Fail(ENOSPC);
    next += n;
    count -= static_cast<std::size_t>(n);
  }
  return Ok();
}

FileStatus File::Sync() {
  if (::fsync(handle_) < 0) return Fail(errno);
  return Ok();
}

void File::StartWriteBack() {
  // Only a hint: a failure shows in the Sync that follows.
  if (handle_ >= 0) ::sync_file_range(handle_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// The handle is cleared before the result is looked at, so a second Close is a no-op; EINTR from
// close counts as success.
FileStatus File::Close() {
  if (handle_ < 0) return Ok();
  int rc = ::close(handle_);
  handle_ = -1;
  if (rc < 0 && errno != EINTR) return Fail(errno);
  return Ok();
}

// A nameless file disappears on its own when closed; only a named, unpublished temporary needs
// removing.
NewFile::~NewFile() {
  if (created_ && !published_ && !nameless_) {
    file_.Close();
    ::unlink((dir_ + tempName_).c_str());
  }
}

// Tries a nameless O_TMPFILE file first and falls back to a named one with O_EXCL; a name is
// generated either way because PublishReplacing needs one. pick draws 0 to 35, one of the 36
// letters, as sizeof counts the terminator.
FileStatus NewFile::Create(std::string_view dir, std::string_view tempPrefix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<int> pick(0, sizeof kLetters - 2);
  auto nextName = [&] {
    tempName_ = tempPrefix;
    for (int i = 0; i < 6; ++i) tempName_ += kLetters[pick(random)];
  };
  dir_ = NativePath(dir);
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
  const std::string where = dir_.empty() ? std::string(".") : dir_;
  // A nameless file is linked through /proc, so it needs /proc.
  if (::access("/proc/self/fd", F_OK) == 0) {
    const int fd = OpenRetry(where, O_TMPFILE | O_WRONLY, 0600);
    // errno is saved before nextName, which could overwrite it.
    const int e = errno;
    nextName();
    if (fd >= 0) {
      file_.handle_ = fd;
      created_ = nameless_ = true;
      return Ok();
    }
    // Only a file system (or kernel) without nameless files takes the named way.
    if (e != EOPNOTSUPP && e != EISDIR) return Fail(e);
  }
  // O_EXCL makes a name already taken fail with EEXIST; after 100 such names Create gives up with
  // EEXIST.
  for (int attempt = 0; attempt < 100; ++attempt) {
    nextName();
    const int fd = OpenRetry(dir_ + tempName_, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      file_.handle_ = fd;
      created_ = true;
      return Ok();
    }
    if (errno != EEXIST) return Fail(errno);
  }
  return Fail(EEXIST);
}

// Sets the mode to exactly 0600 on the open descriptor.
FileStatus NewFile::OwnerOnly() {
  if (::fchmod(file_.handle_, 0600) < 0) return Fail(errno);
  return Ok();
}

FileStatus NewFile::Publish(std::string_view name, bool syncDirectory) {
  return PublishIn(dir_, name, syncDirectory);
}

// linkat never replaces: an existing target fails with EEXIST. If the close or the directory sync
// then fails, the new name is removed and published_ stays false, so the destructor still removes
// a named temporary.
FileStatus NewFile::PublishIn(std::string_view dir, std::string_view name, bool syncDirectory) {
  const SystemPath target = EntryPath(dir, name);
  // Following the link makes /proc/self/fd/N stand for the open file itself.
  const std::string from =
      nameless_ ? "/proc/self/fd/" + std::to_string(file_.handle_) : dir_ + tempName_;
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, target.text.c_str(), AT_SYMLINK_FOLLOW) < 0) {
    return Fail(errno);
  }
  FileStatus status = file_.Close();
  if (status.Ok() && syncDirectory) status = SyncDirectory(dir);
  if (!status.Ok()) {
    ::unlink(target.text.c_str());
    return status;
  }
  published_ = true;
  // The file has its name now; a temporary name left over is only clutter.
  if (!nameless_) ::unlink(from.c_str());
  return Ok();
}

// The search for '/' starts at index 1, so "/a/b" makes "/a" then "/a/b" and never an empty first
// part; EEXIST is tolerated on the way, and the final stat confirms the whole path is a directory,
// since EEXIST can also mean a file.
FileStatus MakeDirectories(std::string_view dir) {
  const std::string path = NativePath(dir);
  // Each directory on the way, from the top down.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string part = path.substr(0, end);
    if (!part.empty() && ::mkdir(part.c_str(), 0700) < 0 && errno != EEXIST) return Fail(errno);
    if (end == std::string::npos) break;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) < 0) return Fail(errno);
  if (!S_ISDIR(info.st_mode)) return Fail(ENOTDIR);
  return Ok();
}

RunLock::~RunLock() {
  Release();
}

RunLock& RunLock::operator=(RunLock&& other) noexcept {
  if (this != &other) {
    Release();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
  }
  return *this;
}

// path_ is set only by LockFile, so a directory lock is closed and never removed.
void RunLock::Release() {
  // Removed while still held: whoever opened it meanwhile finds it gone.
  if (file_.IsOpen() && !path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  file_.Close();
}

// Takes the descriptor in every case: on failure File closes it. A negative fd means the open
// failed and errno is still its error; LOCK_NB makes a lock held elsewhere fail at once, and the
// old lock is released only after the new one is held.
FileStatus RunLock::Take(int fd, RunLock& lock) {
  if (fd < 0) return Fail(errno);
  File file;
  file.handle_ = fd;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EWOULDBLOCK) return {kLockTaken, "another process holds the lock"};
    if (errno != EINTR) return Fail(errno);
  }
  lock.Release();
  lock.file_ = std::move(file);
  return Ok();
}

FileStatus RunLock::LockDirectory(std::string_view dir, RunLock& lock) {
  const std::string native = dir.empty() ? std::string(".") : NativePath(dir);
  return Take(OpenRetry(native, O_RDONLY | O_DIRECTORY, 0), lock);
}

// After each flock the held descriptor's device and inode are compared with what the name points
// to now; on a mismatch taken, whose path_ is still empty, closes without removing anything and
// the open is tried again, at most 100 times.
FileStatus RunLock::LockFile(std::string_view dir, std::string_view name, RunLock& lock) {
  const std::string path = EntryPath(dir, name).text;
  // A holder that removes the file just after this open leaves a lock on a
  // file without a name: taken, it is checked against the name and dropped.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Never through a symbolic link, never a pipe: O_NONBLOCK keeps the open
    // of one from waiting.
    const int fd = OpenRetry(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    // A failed open is left to Take, which reports its errno.
    if (fd >= 0) {
      struct stat info {};
      if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return {kAccessDenied, "it is not a regular file"};
      }
    }
    RunLock taken;
    FileStatus status = Take(fd, taken);
    if (!status.Ok()) return status;
    struct stat held {};
    struct stat named {};
    if (::fstat(taken.file_.handle_, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      taken.path_ = path;
      lock = std::move(taken);
      return Ok();
    }
  }
  return {kLockTaken, "the lock file keeps changing"};
}

// rename replaces an existing target in one step; the directory is always synced afterwards.
FileStatus NewFile::PublishReplacing(std::string_view name) {
  const SystemPath target = EntryPath(dir_, name);
  const std::string temp = dir_ + tempName_;
  if (nameless_) {
    // rename needs a name to move: the file gets its temporary one first.
    const std::string from = "/proc/self/fd/" + std::to_string(file_.handle_);
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) < 0) {
      return Fail(errno);
    }
    nameless_ = false;  // from here on the destructor removes the temporary name
  }
  // If rename fails, nameless_ is already false, so the destructor removes the temporary name.
  if (::rename(temp.c_str(), target.text.c_str()) < 0) return Fail(errno);
  published_ = true;
  FileStatus status = file_.Close();
  if (status.Ok()) status = SyncDirectory(dir_);
  return status;
}

// lstat, so a symbolic link counts as an entry even when its target is missing.
bool EntryExists(std::string_view dir, std::string_view name) {
  struct stat info {};
  return ::lstat(EntryPath(dir, name).text.c_str(), &info) == 0;
}

// Matching ignores letter case; a directory that cannot be opened gives an empty list, the same as
// no match, and names are sorted by byte value.
std::vector<std::string> FindFiles(std::string_view dir, std::string_view pattern) {
  std::vector<std::string> names;
  std::string native = dir.empty() ? std::string(".") : NativePath(dir);
  DIR* handle = ::opendir(native.c_str());
  if (handle == nullptr) return names;
  std::string glob(pattern);
  while (dirent* entry = ::readdir(handle)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (::fnmatch(glob.c_str(), entry->d_name, FNM_CASEFOLD) == 0)
      names.emplace_back(entry->d_name);
  }
  ::closedir(handle);
  std::sort(names.begin(), names.end());
  return names;
}

// An existing target fails with EEXIST, which Fail reports as kFileExists.
FileStatus RenameNoReplace(const SystemPath& from, const SystemPath& to) {
  if (::renameat2(AT_FDCWD, from.text.c_str(), AT_FDCWD, to.text.c_str(), RENAME_NOREPLACE) < 0) {
    return Fail(errno);
  }
  return Ok();
}

// lstat, so a symbolic link itself is removed, not its target; a directory or a read-only file is
// refused.
FileStatus DeleteFile(const SystemPath& path) {
  const std::string& native = path.text;
  struct stat info {};
  if (::lstat(native.c_str(), &info) < 0) return Fail(errno);
  if (S_ISDIR(info.st_mode)) return Fail(EISDIR);
  if (IsReadOnlyMode(info.st_mode)) {
    return Fail(EACCES);  // a read-only file is kept, as users expect of it
  }
  if (::unlink(native.c_str()) < 0) return Fail(errno);
  return Ok();
}

// False also when the entry cannot be examined or does not exist.
bool IsReadOnlyFile(const SystemPath& path) {
  struct stat info {};
  return ::lstat(path.text.c_str(), &info) == 0 && IsReadOnlyMode(info.st_mode);
}

FileStatus CheckDirectory(std::string_view dir, bool forWriting) {
  const std::string native = dir.empty() ? std::string(".") : NativePath(dir);
  struct stat info {};
  if (::stat(native.c_str(), &info) < 0) return Fail(errno);
  if (!S_ISDIR(info.st_mode)) return Fail(ENOTDIR);
  const int mode = (forWriting ? W_OK : R_OK) | X_OK;
  // AT_EACCESS checks with the effective ids; X_OK is needed to reach the entries.
  if (::faccessat(AT_FDCWD, native.c_str(), mode, AT_EACCESS) < 0) return Fail(errno);
  return Ok();
}

FileStatus MakeDirectory(std::string_view dir) {
  if (::mkdir(NativePath(dir).c_str(), 0700) < 0) return Fail(errno);
  return Ok();
}

// Makes new and renamed entries in dir durable; errno is saved before close can change it.
FileStatus SyncDirectory(std::string_view dir) {
  int fd = OpenRetry(dir.empty() ? std::string(".") : NativePath(dir), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return Fail(errno);
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc < 0) return Fail(e);
  return Ok();
}

// fstat refuses a file already too large; then reads until end of file. With capacity 4 and a
// 4-byte file, the buffer fills, the one-byte probe reads 0 and the read succeeds; had the file
// grown to 5 bytes, the probe reads 1 and fails. Only group and other read bits set othersMayRead
// here, unlike OpenLog.
FileStatus ReadSmallFile(std::string_view path, char* buffer, std::size_t capacity,
                         std::size_t& size, bool& othersMayRead) {
  size = 0;
  File file;
  FileStatus status = File::OpenRead(path, file);
  if (!status.Ok()) return status;
  struct stat info {};
  if (::fstat(file.handle_, &info) != 0) return Fail(errno);
  othersMayRead = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
  if (static_cast<std::size_t>(info.st_size) > capacity) return {kInvalidName, "file too large"};
  for (;;) {
    std::size_t count = 0;
    if (size == capacity) {
      // Full: the file must end here (it may have grown since fstat).
      char probe = 0;
      status = file.Read(&probe, 1, count);
      if (!status.Ok()) return status;
      if (count > 0) return {kInvalidName, "file too large"};
      break;
    }
    status = file.Read(buffer + size, capacity - size, count);
    if (!status.Ok()) return status;
    if (count == 0) break;
    size += count;
  }
  // Returning Close's status reports a failed close too.
  return file.Close();
}

}  // namespace kit::platform
