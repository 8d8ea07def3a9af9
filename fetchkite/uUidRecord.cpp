#include "fetchkite/uUidRecord.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "common/uKitExceptions.h"

namespace files = kit::platform;

namespace {

// The first line of a record: a file that does not begin with it is none.
constexpr const char* kHeader = "fetchkite uidl 1\n";
// The temporary name of a record being written is its own name and this,
// which "*.MSG" never matches.
constexpr const char* kTempTail = ".tmp-";
// A key longer than this is cut and completed by a hash of the whole.
constexpr std::size_t kMostKey = 180;

std::string Escaped(const std::string& text, bool lower) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if (std::isalnum(c) != 0 || std::string_view("._+-@:[]").find(raw) != std::string_view::npos) {
      out += lower ? static_cast<char>(std::tolower(c)) : raw;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "<user>@<server>", escaped so that it is one file name of moderate length.
std::string AccountKey(const std::string& server, const std::string& user) {
  std::string key = Escaped(user, false) + "@" + Escaped(server, true);
  if (key.size() <= kMostKey) return key;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : key) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  char tail[20];
  std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
  return key.substr(0, kMostKey) + tail;
}

}  // namespace

std::string LockFileName(const std::string& server, const std::string& user) {
  return ".fetchkite-lock." + AccountKey(server, user);
}

std::string UidRecordName(const std::string& server, const std::string& user) {
  return ".fetchkite-uidl." + AccountKey(server, user);
}

tUidRecord::tUidRecord(std::string destDir, const std::string& server, const std::string& user)
    : dir_(std::move(destDir)), name_(UidRecordName(server, user)), fileName_(dir_ + name_) {
  // A run killed while it wrote the record may leave the temporary name.
  const std::string temp = name_ + kTempTail;
  for (const std::string& found : files::FindFiles(dir_, ".fetchkite-uidl.*")) {
    if (found.compare(0, temp.size(), temp) == 0) files::DeleteFile(files::EntryPath(dir_, found));
  }
  files::File file;
  files::FileStatus status = files::File::OpenRead(files::EntryPath(dir_, name_), file);
  if (status.code == files::kFileNotFound || status.code == files::kInvalidName) return;
  if (!status.Ok()) Failed(status);
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    std::size_t count = 0;
    status = file.Read(buffer, sizeof buffer, count);
    if (!status.Ok()) Failed(status);
    if (count == 0) break;
    text.append(buffer, count);
  }
  const std::string header = kHeader;
  if (text.compare(0, header.size(), header) != 0) {
    throw Exception("The file " + fileName_ +
                    " is not a fetchkite id record; move it away and run again.");
  }
  exists_ = true;
  // One id a line; a last line without its line end was cut short by a crash
  // while it was added, and its message was not deleted: it is not taken.
  // "id<TAB>name" is a message a run was about to store when it ended.
  std::unordered_map<std::string, std::vector<std::string>> named;
  for (std::size_t at = header.size(); at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      changed_ = true;  // the next addition writes the file anew
      break;
    }
    const std::string line = text.substr(at, end - at);
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) {
      named[line.substr(0, tab)].push_back(line.substr(tab + 1));
    } else if (!line.empty()) {
      ids_.insert(line);
    }
    at = end + 1;
  }
  for (const auto& [id, names] : named) {
    changed_ = true;  // written anew as a plain id, or without it
    if (ids_.count(id) != 0) continue;
    for (const std::string& name : names) {
      if (Stored(name)) {
        ids_.insert(id);
        break;
      }
    }
  }
  if (!changed_) OpenForAppending();
}

bool tUidRecord::Stored(const std::string& name) {
  // Only the names a run gives: "FKITnnnn.MSG" or "new/<unique>".
  const bool maildir = name.compare(0, 4, "new/") == 0;
  const std::string file = maildir ? name.substr(4) : name;
  if (file.empty() || file.find('/') != std::string::npos || file.find('\\') != std::string::npos ||
      file[0] == '.') {
    return false;
  }
  if (files::EntryExists(dir_, name)) return true;
  if (!maildir) return false;
  // A mail reader moves a message it has shown from new/ to cur/, adding
  // ":2,<flags>" to its name.
  if (!read_) {
    read_.emplace();
    for (const std::string& found : files::FindFiles(dir_ + "cur/", "*")) {
      read_->insert(found.substr(0, found.find(':')));
    }
  }
  return read_->count(file) != 0;
}

void tUidRecord::OpenForAppending() {
  bool othersMayRead = false;
  bool foreignOwner = false;
  if (!files::File::OpenLog(files::EntryPath(dir_, name_).text, append_, othersMayRead,
                            foreignOwner)
           .Ok()) {
    append_.Close();  // the next addition writes the file anew
  }
}

void tUidRecord::Failed(const files::FileStatus& status) const {
  throw Exception("Error writing file " + fileName_ + ": " + status.text);
}

void tUidRecord::KeepOnly(const std::unordered_set<std::string>& present) {
  for (auto it = ids_.begin(); it != ids_.end();) {
    if (present.count(*it) == 0) {
      it = ids_.erase(it);
      changed_ = true;
    } else {
      ++it;
    }
  }
}

void tUidRecord::Remove(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (ids_.erase(id) != 0) changed_ = true;
  }
}

void tUidRecord::Save() {
  if (!changed_) return;
  append_.Close();
  if (ids_.empty()) {
    // An id left behind by a crash here is dropped by the next run anyway:
    // it is no longer on the server.
    files::FileStatus status = files::DeleteFile(files::EntryPath(dir_, name_));
    if (!status.Ok() && status.code != files::kFileNotFound) Failed(status);
    exists_ = changed_ = false;
    return;
  }
  Rewrite();
}

void tUidRecord::Prepare() {
  if (!exists_ || changed_ || !append_.IsOpen()) Rewrite();
}

void tUidRecord::Name(const std::string& id, const std::string& name) {
  ids_.insert(id);
  naming_[id] = name;
  WriteLine(id + '\t' + name + '\n');
}

void tUidRecord::Append(const std::string& id) {
  ids_.insert(id);
  naming_.erase(id);
  WriteLine(id + '\n');
}

void tUidRecord::Forget(const std::string& id) {
  // The line of Name stays: the next run finds no file under that name.
  if (naming_.erase(id) != 0) ids_.erase(id);
}

void tUidRecord::WriteLine(const std::string& line) {
  if (!exists_ || changed_ || !append_.IsOpen()) {
    Rewrite();
    return;
  }
  files::FileStatus status = append_.Write(line.data(), line.size());
  if (!status.Ok()) {
    append_.Close();  // not in step any more: the next addition writes anew
    Failed(status);
  }
}

void tUidRecord::Flush() {
  if (!append_.IsOpen()) return;  // written anew, and synced, by Append
  files::FileStatus status = append_.Sync();
  if (!status.Ok()) {
    append_.Close();
    Failed(status);
  }
}

void tUidRecord::Add(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) Append(id);
  Flush();
}

void tUidRecord::Rewrite() {
  append_.Close();
  std::string text = kHeader;
  for (const std::string& id : ids_) {
    const auto named = naming_.find(id);
    text += named == naming_.end() ? id + '\n' : id + '\t' + named->second + '\n';
  }
  files::NewFile file;
  files::FileStatus status = file.Create(dir_, name_ + kTempTail);
  if (status.Ok()) status = file.Write(text.data(), text.size());
  if (status.Ok()) status = file.Sync();
  if (status.Ok()) status = file.PublishReplacing(name_);
  if (!status.Ok()) Failed(status);
  exists_ = true;
  changed_ = false;
  OpenForAppending();  // later additions go to the file just written
}
