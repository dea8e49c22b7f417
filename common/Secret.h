// Key material: passwords, PINs, plain keys, private keys and whatever an LMK
// cipher opens to. Its bytes are wiped whenever the memory holding them is
// given back (destruction, reallocation, assignment over it), so no copy is
// left behind in freed memory.
#pragma once

#include <openssl/crypto.h>

#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Quor {

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte string that is wiped when freed. It has no small-string buffer, so
// every byte lives in memory that goes through the allocator above. A zero
// byte always follows the contents, for C interfaces that take text.
class Secret {
 public:
  Secret() : b_(1, '\0') {}
  Secret(std::string_view s) {
    b_.reserve(s.size() + 1);
    b_.assign(s.begin(), s.end());
    b_.push_back('\0');
  }
  Secret(const std::string& s) : Secret(std::string_view(s)) {}
  Secret(const char* s) : Secret(std::string_view(s)) {}
  Secret(const void* data, size_t n) : Secret(std::string_view(static_cast<const char*>(data), n)) {}
  // n zero bytes.
  explicit Secret(size_t n) : b_(n + 1, '\0') {}

  operator std::string_view() const noexcept { return {b_.data(), size()}; }
  std::string_view view() const noexcept { return *this; }
  const char* c_str() const noexcept { return b_.data(); }

  char* data() noexcept { return b_.data(); }
  const char* data() const noexcept { return b_.data(); }
  unsigned char* bytes() noexcept { return reinterpret_cast<unsigned char*>(b_.data()); }
  const unsigned char* bytes() const noexcept { return reinterpret_cast<const unsigned char*>(b_.data()); }
  size_t size() const noexcept { return b_.size() - 1; }
  bool empty() const noexcept { return size() == 0; }
  char& operator[](size_t i) noexcept { return b_[i]; }
  char operator[](size_t i) const noexcept { return b_[i]; }

  void resize(size_t n) {
    b_.resize(n + 1, '\0');
    b_[n] = '\0';
  }
  // Keeps the memory for reuse; its old contents are wiped.
  void clear() noexcept {
    OPENSSL_cleanse(b_.data(), b_.size());
    b_.resize(1);
  }
  void reserve(size_t n) { b_.reserve(n + 1); }
  Secret& append(std::string_view s) {
    b_.pop_back();
    b_.insert(b_.end(), s.begin(), s.end());
    b_.push_back('\0');
    return *this;
  }
  Secret& operator+=(std::string_view s) { return append(s); }
  void push_back(char c) {
    b_.back() = c;
    b_.push_back('\0');
  }

  // Not constant-time: for tests, never to compare with what a request supplies.
  template <typename T>
  requires std::convertible_to<const T&, std::string_view>
  friend bool operator==(const Secret& a, const T& b) noexcept { return a.view() == std::string_view(b); }

 private:
  std::vector<char, WipingAllocator<char>> b_;
};

// Wipes an object (a key structure, a stack buffer) when the scope ends.
template <typename T>
class ScopedWipe {
 public:
  explicit ScopedWipe(T& object) noexcept : object_(object) {}
  ~ScopedWipe() { OPENSSL_cleanse(&object_, sizeof object_); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  T& object_;
};

}  // namespace Quor
