// Reading memory that a caller's argument points to when the pointer may be
// garbage: an uninitialised key-handle place or a handle whose memory is gone.
// Such a pointer must cost an error code, never a fault in the process.
#pragma once

#include <cstddef>

namespace Quor::Sdf {

// Copies n bytes from address into out. False, with nothing read, when any
// of them is not readable (unmapped, a guard page, not a canonical address).
bool ReadCallerMemory(const void* address, void* out, size_t n) noexcept;

namespace Detail {
// The way used where process_vm_readv is not allowed (a seccomp filter): the
// bytes pass through a pipe, and the kernel refuses unreadable ones.
bool ReadThroughPipe(const void* address, void* out, size_t n) noexcept;
}  // namespace Detail

}  // namespace Quor::Sdf
