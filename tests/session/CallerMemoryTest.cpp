// Reading through pointers that may be garbage: readable bytes come back,
// anything else is a refusal and never a fault.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "session/CallerMemory.h"

namespace {

using Reader = bool (*)(const void*, void*, size_t) noexcept;

// Two pages: the first readable and holding a pattern, the second not.
class PageEdge {
 public:
  PageEdge() : size_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))) {
    void* p = ::mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
    if (base_ == nullptr) return;
    std::memset(base_, 0x42, size_);
    ::mprotect(base_ + size_, size_, PROT_NONE);
  }
  ~PageEdge() {
    if (base_) ::munmap(base_, 2 * size_);
  }
  PageEdge(const PageEdge&) = delete;
  PageEdge& operator=(const PageEdge&) = delete;
  bool ok() const { return base_ != nullptr; }
  const unsigned char* lastBytes(size_t n) const { return base_ + size_ - n; }
  const unsigned char* unreadable() const { return base_ + size_; }

 private:
  size_t size_;
  unsigned char* base_ = nullptr;
};

class CallerMemory : public ::testing::TestWithParam<Reader> {};

TEST_P(CallerMemory, ReadableBytesOnly) {
  const Reader read = GetParam();
  PageEdge edge;
  ASSERT_TRUE(edge.ok());
  const uint32_t onStack = 0x01020304;
  uint32_t out = 0;
  ASSERT_TRUE(read(&onStack, &out, sizeof out));
  EXPECT_EQ(out, 0x01020304u);
  ASSERT_TRUE(read(edge.lastBytes(4), &out, sizeof out));  // ends exactly at the edge
  EXPECT_EQ(out, 0x42424242u);

  struct Case {
    const char* name;
    const void* address;
  };
  for (const Case& c : {Case{"null", nullptr}, Case{"low address", reinterpret_cast<const void*>(uintptr_t{0x10})},
                        Case{"not canonical", reinterpret_cast<const void*>(uintptr_t{0xA5A5A5A5A5A5A5A5})},
                        Case{"no access", edge.unreadable()}, Case{"runs over the edge", edge.lastBytes(2)}}) {
    out = 0x77777777;
    EXPECT_FALSE(read(c.address, &out, sizeof out)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, CallerMemory,
                         ::testing::Values(&Quor::Sdf::ReadCallerMemory, &Quor::Sdf::Detail::ReadThroughPipe),
                         [](const auto& info) { return info.index == 0 ? "ProcessVmRead" : "Pipe"; });

}  // namespace
