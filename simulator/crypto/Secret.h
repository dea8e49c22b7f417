// Key material: plain keys, private keys, passwords and whatever an LMK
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

namespace QuorSim {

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
// every byte lives in memory that goes through the allocator above.
class Secret {
 public:
  Secret() = default;
  Secret(std::string_view s) : b_(s.begin(), s.end()) {}
  Secret(const std::string& s) : Secret(std::string_view(s)) {}
  Secret(const char* s) : Secret(std::string_view(s)) {}
  // n zero bytes.
  explicit Secret(size_t n) : b_(n, '\0') {}

  operator std::string_view() const noexcept { return {b_.data(), b_.size()}; }
  std::string_view view() const noexcept { return *this; }

  char* data() noexcept { return b_.data(); }
  const char* data() const noexcept { return b_.data(); }
  unsigned char* bytes() noexcept { return reinterpret_cast<unsigned char*>(b_.data()); }
  const unsigned char* bytes() const noexcept { return reinterpret_cast<const unsigned char*>(b_.data()); }
  size_t size() const noexcept { return b_.size(); }
  bool empty() const noexcept { return b_.empty(); }
  char& operator[](size_t i) noexcept { return b_[i]; }
  char operator[](size_t i) const noexcept { return b_[i]; }

  void resize(size_t n) { b_.resize(n, '\0'); }
  void clear() noexcept { b_.clear(); }
  Secret& append(std::string_view s) {
    b_.insert(b_.end(), s.begin(), s.end());
    return *this;
  }
  Secret& operator+=(std::string_view s) { return append(s); }

  // Not constant-time: for tests, never to compare with what a request supplies.
  template <typename T>
  requires std::convertible_to<const T&, std::string_view>
  friend bool operator==(const Secret& a, const T& b) noexcept { return a.view() == std::string_view(b); }

 private:
  std::vector<char, WipingAllocator<char>> b_;
};

}  // namespace QuorSim
