// Files and folders for black-box tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kittest {

// A fresh folder under /tmp, removed with everything in it when the owner goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` exactly (binary), replacing the file. Throws on failure.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);
// The file's exact bytes. Throws if it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// The names (not paths) of the entries in a folder, sorted. Throws if it cannot be read.
std::vector<std::string> ListDir(const std::filesystem::path& path);

}  // namespace kittest
