// The objects a caller names by handle (devices and sessions process-wide,
// session keys and agreement records of a session), owned by the registry
// they were added to. A handle is the object's address. Find hands out a share
// of the object, so one that a call is using outlives a concurrent Remove: the
// last holder frees it, never the remover behind the user's back. Lookups far
// outnumber changes, so they share the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

namespace Quor::Sdf {

// Shards > 1 spreads the handles over that many independently locked maps
// (by address), so that threads using different objects touch different
// locks: for the process-wide registries, which every call consults.
template <class T, size_t Shards = 1>
class HandleRegistry {
  static_assert(Shards >= 1);

 public:
  HandleRegistry() = default;
  ~HandleRegistry() { Clear(); }
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

  // Registers the object; its handle is its address. Null (and the object
  // dropped) when the object is null or already registered.
  T* Add(std::shared_ptr<T> object) {
    T* handle = object.get();
    if (handle == nullptr) return nullptr;
    Shard& shard = ShardOf(handle);
    std::lock_guard lock(shard.lock);
    return shard.objects.try_emplace(handle, std::move(object)).second ? handle : nullptr;
  }

  // The object behind a handle, or null when none is registered here. The
  // handle is compared, never read.
  std::shared_ptr<T> Find(const void* handle) const {
    const Shard& shard = ShardOf(handle);
    std::shared_lock lock(shard.lock);
    const auto it = shard.objects.find(handle);
    return it == shard.objects.end() ? nullptr : it->second;
  }

  // Unregisters the handle and gives back the registry's share (null when
  // none was registered). The object goes when its last holder lets go.
  std::shared_ptr<T> Remove(const void* handle) {
    Shard& shard = ShardOf(handle);
    std::lock_guard lock(shard.lock);
    const auto it = shard.objects.find(handle);
    if (it == shard.objects.end()) return nullptr;
    std::shared_ptr<T> removed = std::move(it->second);
    shard.objects.erase(it);
    return removed;
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.lock);
      n += shard.objects.size();
    }
    return n;
  }

  // Around a fork: the forking thread takes every shard (shards are held only
  // briefly and never while waiting for another lock) and then calls each on
  // every object, so that the child never inherits a lock held by a thread it
  // does not have. UnlockAfterFork calls each again, then lets the shards go.
  template <class F>
  void LockForFork(F&& each) {
    for (Shard& shard : shards_) shard.lock.lock();
    for (Shard& shard : shards_) {
      for (auto& entry : shard.objects) each(*entry.second);
    }
  }
  // In the child the shards are made anew rather than unlocked: a read-write
  // lock knows its writer by thread id, which the forking thread has changed.
  template <class F>
  void UnlockAfterFork(F&& each, bool inChild) {
    for (Shard& shard : shards_) {
      for (auto& entry : shard.objects) each(*entry.second);
    }
    for (Shard& shard : shards_) {
      if (inChild) {
        new (&shard.lock) std::shared_mutex;  // the old one is held by us alone
      } else {
        shard.lock.unlock();
      }
    }
  }

  // Unregisters everything; objects no one else holds are freed here, after
  // the lock is released.
  void Clear() {
    for (Shard& shard : shards_) {
      std::map<const void*, std::shared_ptr<T>> doomed;
      {
        std::lock_guard lock(shard.lock);
        doomed.swap(shard.objects);
      }
    }
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex lock;
    std::map<const void*, std::shared_ptr<T>> objects;
  };

  static size_t ShardIndex(const void* handle) {
    if constexpr (Shards == 1) {
      return 0;
    } else {
      // Objects are at least 16-byte aligned; mix in higher bits as well.
      const auto a = reinterpret_cast<uintptr_t>(handle);
      return ((a >> 4) ^ (a >> 12)) % Shards;
    }
  }
  Shard& ShardOf(const void* handle) { return shards_[ShardIndex(handle)]; }
  const Shard& ShardOf(const void* handle) const { return shards_[ShardIndex(handle)]; }

  Shard shards_[Shards];
};

}  // namespace Quor::Sdf
