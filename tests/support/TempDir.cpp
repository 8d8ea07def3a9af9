/*
 * Gives black-box tests a fresh private folder and whole-file helpers. TempDir creates a unique
 * directory with mkdtemp and removes it recursively in its destructor. The free functions write
 * and read files as exact binary bytes, throwing on failure, and list a directory's entry names in
 * a fixed order.
 */
#include "support/TempDir.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace kittest {

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place and creates the directory with owner-only permissions,
  // so the modified pattern is the path.
  std::string pattern = "/tmp/kittest-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  // trunc means a shorter second write replaces a longer first one rather than leaving its tail
  // behind.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  // Checked after close, so write errors that show up only when the buffer is flushed are caught
  // too.
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  // Through the stream buffer in one go: a file of many megabytes is read
  // quickly in the sanitizer builds too.
  std::ostringstream bytes;
  // Inserting a buffer that yields no characters sets failbit on the output stream; skipping it
  // for an empty file returns "".
  if (file.peek() != std::ifstream::traits_type::eof()) bytes << file.rdbuf();
  if (file.bad()) throw std::runtime_error("cannot read " + path.string());
  return std::move(bytes).str();
}

std::vector<std::string> ListDir(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator order is unspecified; sorting makes the listing deterministic, and the
  // comparison is bytewise.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kittest
