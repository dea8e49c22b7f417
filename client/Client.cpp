// The client facade: argument checks, exceptions turned into codes.
#include "client/Client.h"

#include <openssl/crypto.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "client/Base.h"
#include "common/Fork.h"

struct ClientHandle {
  std::shared_ptr<Quor::Base::Base> base;
  // The process generation (common/Fork.h) in which base is up. A child of
  // fork finds it stale and brings up a client of its own on its first call.
  std::atomic<uint64_t> generation{0};
  std::mutex forkLock;          // rebuilding in a child
  uint64_t baseGeneration = 0;  // under forkLock: the generation base was made in
};

namespace {

using Quor::Base::Base;

// Clients inherited through fork. Their threads do not exist in the child and
// their sockets were closed at the fork, so they are never finalised or
// destroyed, only kept.
void KeepInherited(std::shared_ptr<Base> base) {
  static std::mutex lock;
  static auto* kept = new std::vector<std::shared_ptr<Base>>;
  std::lock_guard lk(lock);
  kept->push_back(std::move(base));
}

// The client to use in this process. In a child of fork, the first call
// replaces the inherited client with a new one on the same configuration
// (its own pools, monitors and logger); when that cannot be brought up, the
// code is stored in *rc, null is returned, and the next call tries again.
Base* Current(ClientHandle* h, int* rc) {
  const uint64_t now = Quor::ForkGeneration();
  if (h->generation.load(std::memory_order_acquire) == now) return h->base.get();
  std::lock_guard lk(h->forkLock);
  if (h->generation.load(std::memory_order_relaxed) == now) return h->base.get();
  try {
    if (h->baseGeneration != now) {
      std::shared_ptr<Base> fresh = h->base->Rebuilt();
      KeepInherited(std::move(h->base));
      h->base = std::move(fresh);
      h->baseGeneration = now;
    }
    h->base->Initialize();
  } catch (const Quor::Exception& e) {
    *rc = e.Code();
    return nullptr;
  } catch (...) {
    *rc = Quor::Base::kErrBaseUnknown;
    return nullptr;
  }
  h->generation.store(now, std::memory_order_release);
  return h->base.get();
}

}  // namespace

using Quor::Base::kErrBaseUnknown;
using Quor::Base::kErrBufferTooSmall;
using Quor::Base::kErrInvalidBase;
using Quor::Base::kErrInvalidPointer;
using Quor::Base::kErrInvalidValue;

int ClientOpen(const char* configPath, FormatRequestFn formatRequest, ParseResponseFn parseResponse,
               unsigned long lengthPrefixSize, ParseLengthFn parseLength, HostStatusFn hostStatus,
               const char* heartbeatRequest, unsigned long heartbeatRequestLen, HeartbeatCheckFn heartbeatCheck,
               const char* heartbeatAnswer, unsigned long heartbeatAnswerLen, ClientHandle** out) noexcept {
  if (configPath == nullptr || formatRequest == nullptr || parseResponse == nullptr) return kErrInvalidPointer;
  if (lengthPrefixSize != 0 && parseLength == nullptr) return kErrInvalidPointer;
  if (heartbeatRequest == nullptr) return kErrInvalidPointer;
  if (heartbeatRequestLen == 0) return kErrInvalidValue;
  if (heartbeatCheck == nullptr) {
    if (heartbeatAnswer == nullptr) return kErrInvalidPointer;
    if (heartbeatAnswerLen == 0) return kErrInvalidValue;
  }
  if (out == nullptr) return kErrInvalidPointer;
  if (lengthPrefixSize > UINT32_MAX) return kErrInvalidValue;
  try {
    const uint64_t generation = Quor::ForkGeneration();
    auto base = std::make_shared<Quor::Base::Base>(
        configPath, formatRequest, parseResponse, static_cast<uint32_t>(lengthPrefixSize), parseLength, hostStatus,
        heartbeatCheck, std::string(heartbeatRequest, heartbeatRequestLen),
        heartbeatAnswer ? std::string(heartbeatAnswer, heartbeatAnswerLen) : std::string());
    base->Initialize();
    auto handle = std::make_unique<ClientHandle>();
    handle->base = std::move(base);
    handle->generation.store(generation);
    handle->baseGeneration = generation;
    *out = handle.release();  // the caller's until ClientClose
    return 0;
  } catch (const Quor::Exception& e) {
    return e.Code();
  } catch (...) {
    return kErrBaseUnknown;
  }
}

int ClientCommunicate(ClientHandle* handle, const char* request, unsigned long requestLen, int hostNumber,
                      void* answer, unsigned long* answerLen) noexcept {
  if (handle == nullptr || request == nullptr) return kErrInvalidPointer;
  if (requestLen == 0) return kErrInvalidValue;
  if (answerLen == nullptr) return kErrInvalidPointer;
  if (!handle->base) return kErrInvalidBase;
  int failed = 0;
  Base* base = Current(handle, &failed);
  if (base == nullptr) return failed;
  // Reused per thread, so a steady stream of requests allocates nothing.
  thread_local std::string result;
  try {
    // A negative host number wraps to a huge one and is refused as overflow.
    // The caller's buffer bounds what is read of an HTTP answer.
    const size_t capacity = answer != nullptr ? *answerLen : Quor::Base::kDefaultAnswerLimit;
    base->Communicate(std::string_view(request, requestLen), static_cast<uint32_t>(hostNumber), result,
                              capacity);
  } catch (const Quor::Exception& e) {
    OPENSSL_cleanse(result.data(), result.size());
    return e.Code();
  } catch (...) {
    OPENSSL_cleanse(result.data(), result.size());
    return kErrBaseUnknown;
  }
  const unsigned long capacity = *answerLen;
  *answerLen = result.size();
  int rc = 0;
  if (answer != nullptr) {
    if (capacity < result.size()) {
      rc = kErrBufferTooSmall;
    } else if (!result.empty()) {
      std::memcpy(answer, result.data(), result.size());
    }
  }
  // The answer may hold keys: wiped before the buffer is kept or given up.
  OPENSSL_cleanse(result.data(), result.capacity());
  if (result.capacity() > (size_t{1} << 20)) std::string().swap(result);
  return rc;
}

int ClientHostStats(ClientHandle* handle, std::vector<Quor::Base::HostStatsSnapshot>* out) noexcept {
  if (handle == nullptr || out == nullptr) return kErrInvalidPointer;
  if (!handle->base) return kErrInvalidBase;
  try {
    *out = handle->base->HostStatistics();
    return 0;
  } catch (const Quor::Exception& e) {
    return e.Code();
  } catch (...) {
    return kErrBaseUnknown;
  }
}

int ClientClose(ClientHandle* handle) noexcept {
  if (handle == nullptr) return kErrInvalidPointer;
  if (!handle->base) return kErrInvalidBase;
  const std::unique_ptr<ClientHandle> closing(handle);  // back from the caller
  {
    // A client inherited through fork is left alone: its threads are not here.
    std::lock_guard lk(handle->forkLock);
    if (handle->baseGeneration != Quor::ForkGeneration()) {
      KeepInherited(std::move(handle->base));
      return 0;
    }
  }
  try {
    closing->base->Finalize();
  } catch (...) {
    // Finalize stops threads and closes sockets; nothing in it is expected
    // to throw, and the handle must be freed regardless.
  }
  return 0;
}

std::shared_ptr<const Quor::Base::INICfgFile> ClientConfig(ClientHandle* handle) noexcept {
  if (handle == nullptr || !handle->base) return nullptr;
  try {
    return handle->base->Config();
  } catch (...) {
    return nullptr;
  }
}

void LogMessage(ClientHandle* handle, int level, const char* format, ...) noexcept {
  if (handle == nullptr || format == nullptr || !handle->base) return;
  int failed = 0;
  Base* current = Current(handle, &failed);
  if (current == nullptr) return;
  Base& base = *current;
  if (level < base.LogLevel()) return;
  try {
    char first[20480];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(first, sizeof first, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof first) return base.Log(level, std::string_view(first, n));
    for (size_t size = sizeof first * 2;; size *= 2) {
      std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
      if (!buf) return;
      va_start(args, format);
      n = std::vsnprintf(buf.get(), size, format, args);
      va_end(args);
      if (n < 0) return;
      if (static_cast<size_t>(n) < size) return base.Log(level, std::string_view(buf.get(), n));
    }
  } catch (...) {
    // Logging never fails towards its caller.
  }
}

bool LogEnabled(ClientHandle* handle, int level) noexcept {
  if (handle == nullptr || !handle->base) return false;
  int failed = 0;
  const Base* base = Current(handle, &failed);
  return base != nullptr && level >= base->LogLevel();
}
