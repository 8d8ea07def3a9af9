// Passwords and tokens in memory. A tSecret wipes its bytes whenever it lets
// go of them (when it grows, is assigned, moved from, wiped or destroyed), so
// that no copy outlives its use; code that handles a secret keeps it in
// tSecret values only, never in a plain std::string.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Overwrites size bytes at data so that the compiler cannot leave it out.
void WipeBytes(void* data, std::size_t size);
// Wipes the whole buffer of text (its capacity, so also the bytes of a short
// text kept inside the object) and empties it: for plain texts that held a
// secret before it was taken over, such as the program's arguments.
void WipeText(std::string& text);

// An allocator that wipes what it frees.
template <typename T>
struct tWipingAllocator {
  using value_type = T;
  tWipingAllocator() = default;
  template <typename U>
  tWipingAllocator(const tWipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    WipeBytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const tWipingAllocator<U>&) const noexcept {
    return true;
  }
};

class tSecret {
 public:
  tSecret() = default;
  explicit tSecret(std::string_view text) { Append(text); }
  tSecret(const tSecret& other) : tSecret(other.View()) {}
  tSecret(tSecret&& other) noexcept = default;  // takes the buffer; other is empty
  tSecret& operator=(const tSecret& other);
  tSecret& operator=(tSecret&& other) noexcept;
  tSecret& operator=(std::string_view text);
  ~tSecret() = default;  // the allocator wipes the buffer

  tSecret& Append(std::string_view text);
  tSecret& Append(char c);
  // Makes it size bytes long (new bytes are zero).
  void Resize(std::size_t size);
  // Wipes the bytes and empties it.
  void Wipe();

  std::string_view View() const { return {bytes_.data(), bytes_.size()}; }
  char* Data() { return bytes_.data(); }
  std::size_t Size() const { return bytes_.size(); }
  bool Empty() const { return bytes_.empty(); }

 private:
  std::vector<char, tWipingAllocator<char>> bytes_;
};

bool operator==(const tSecret& secret, std::string_view text);

// Overwrites the stack below the caller. Bytes of a secret pass through the
// processor's registers, which the system saves on the stack below the
// running code now and then (the dynamic linker does when it binds a library
// function at its first call); nothing else overwrites them there.
void WipeStack();

// Wipes a secret when the scope ends, however it ends, and the stack below
// it: for a secret that is needed for one step only (a login).
class tWipeOnExit {
 public:
  explicit tWipeOnExit(tSecret& secret) : secret_(secret) {}
  ~tWipeOnExit() {
    secret_.Wipe();
    WipeStack();
  }
  tWipeOnExit(const tWipeOnExit&) = delete;
  tWipeOnExit& operator=(const tWipeOnExit&) = delete;

 private:
  tSecret& secret_;
};
