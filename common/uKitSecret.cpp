/*
 * Wipes secret bytes through OPENSSL_cleanse and gives tSecret its assigning, appending and
 * resizing, each of which wipes the bytes it gives up; the allocator wipes every buffer it frees.
 */
#include "common/uKitSecret.h"

#include <openssl/crypto.h>

void WipeBytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void WipeStack() {
  // Far deeper than any call chain of the programs goes.
  char below[64 * 1024];
  WipeBytes(below, sizeof below);
}

void WipeText(std::string& text) {
  // The whole capacity is wiped, because bytes past the end of a shortened text still hold the
  // secret.
  WipeBytes(text.data(), text.capacity());
  text.clear();
}

tSecret& tSecret::operator=(const tSecret& other) {
  if (this != &other) *this = other.View();
  return *this;
}

tSecret& tSecret::operator=(tSecret&& other) noexcept {
  if (this != &other) {
    Wipe();
    bytes_ = std::move(other.bytes_);  // this buffer is freed (and wiped) here
    other.bytes_.clear();
  }
  return *this;
}

tSecret& tSecret::operator=(std::string_view text) {
  Wipe();
  return Append(text);
}

tSecret& tSecret::Append(std::string_view text) {
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return *this;
}

tSecret& tSecret::Append(char c) {
  bytes_.push_back(c);
  return *this;
}

void tSecret::Resize(std::size_t size) {
  // Bytes that are cut off are wiped first: a shrinking resize keeps them in the buffer.
  if (size < bytes_.size()) WipeBytes(bytes_.data() + size, bytes_.size() - size);
  bytes_.resize(size);
}

void tSecret::Wipe() {
  WipeBytes(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

bool operator==(const tSecret& secret, std::string_view text) {
  return secret.View() == text;
}
