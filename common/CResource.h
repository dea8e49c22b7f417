// Owners for resources of C libraries: std::unique_ptr with the function that
// frees them, so nothing is freed by hand. File descriptors have UniqueFd.
#pragma once

#include <cstdio>
#include <memory>

namespace Quor {

// unique_ptr<T, CDeleter<T_free>> calls T_free on the pointer it holds.
template <auto Free>
struct CDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

// A stdio stream, closed without looking at the result. Where a failed close
// loses written data, release() the stream and check fclose yourself.
struct FileCloser {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

}  // namespace Quor
