#include "session/CallerMemory.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "common/UniqueFd.h"

namespace Quor::Sdf {
namespace {

// Set once process_vm_readv turned out to be refused to this process.
std::atomic<bool> vmReadRefused{false};

}  // namespace

namespace Detail {

bool ReadThroughPipe(const void* address, void* out, size_t n) noexcept {
  if (n == 0) return true;
  if (n > PIPE_BUF) return false;  // only small reads: the write must not block
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const UniqueFd readEnd(fds[0]);
  const UniqueFd writeEnd(fds[1]);
  // The raw system call: the kernel, not a sanitizer's wrapper, judges the
  // memory. A fresh pipe per read, so that threads and forked children never
  // share one.
  long written = 0;
  do {
    written = ::syscall(SYS_write, writeEnd.Get(), address, n);
  } while (written < 0 && errno == EINTR);
  if (written != static_cast<long>(n)) return false;
  ssize_t got = 0;
  do {
    got = ::read(readEnd.Get(), out, n);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(n);
}

}  // namespace Detail

bool ReadCallerMemory(const void* address, void* out, size_t n) noexcept {
  if (n == 0) return true;
  if (address == nullptr) return false;
  if (!vmReadRefused.load(std::memory_order_relaxed)) {
    iovec local{out, n};
    iovec remote{const_cast<void*>(address), n};
    const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (got == static_cast<ssize_t>(n)) return true;
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return false;  // EFAULT: not readable
    vmReadRefused.store(true, std::memory_order_relaxed);
  }
  return Detail::ReadThroughPipe(address, out, n);
}

}  // namespace Quor::Sdf
