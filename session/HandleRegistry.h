// The objects a caller names by handle (devices and sessions process-wide,
// session keys and agreement records of a session), owned by the registry
// they were added to. A handle is the object's address. Find hands out a share
// of the object, so one that a call is using outlives a concurrent Remove: the
// last holder frees it, never the remover behind the user's back. Lookups far
// outnumber changes, so they share the lock.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace Quor::Sdf {

template <class T>
class HandleRegistry {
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
    std::lock_guard lock(lock_);
    return objects_.try_emplace(handle, std::move(object)).second ? handle : nullptr;
  }

  // The object behind a handle, or null when none is registered here. The
  // handle is compared, never read.
  std::shared_ptr<T> Find(const void* handle) const {
    std::shared_lock lock(lock_);
    const auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }

  // Unregisters the handle and gives back the registry's share (null when
  // none was registered). The object goes when its last holder lets go.
  std::shared_ptr<T> Remove(const void* handle) {
    std::lock_guard lock(lock_);
    const auto it = objects_.find(handle);
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> removed = std::move(it->second);
    objects_.erase(it);
    return removed;
  }

  size_t Size() const {
    std::shared_lock lock(lock_);
    return objects_.size();
  }

  // Unregisters everything; objects no one else holds are freed here, after
  // the lock is released.
  void Clear() {
    std::map<const void*, std::shared_ptr<T>> doomed;
    {
      std::lock_guard lock(lock_);
      doomed.swap(objects_);
    }
  }

 private:
  mutable std::shared_mutex lock_;
  std::map<const void*, std::shared_ptr<T>> objects_;
};

}  // namespace Quor::Sdf
