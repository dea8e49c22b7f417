#include "session/Handles.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include "client/Client.h"

namespace Quor::Sdf {
namespace {

void Wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace

int ClientLink::Communicate(const char* request, unsigned long requestLen, void* answer,
                            unsigned long* answerLen) noexcept {
  return ClientCommunicate(client_.get(), request, requestLen, 0, answer, answerLen);
}

bool ClientLink::LogEnabled(int level) noexcept { return ::LogEnabled(client_.get(), level); }

void ClientLink::Log(int level, const char* line) noexcept { LogMessage(client_.get(), level, "%s", line); }

int ClientLink::HostStats(std::vector<Base::HostStatsSnapshot>& out) noexcept {
  return ClientHostStats(client_.get(), &out);
}

SdfKey::~SdfKey() { Wipe(cipher); }

SdfSession::~SdfSession() {
  // Release order: hash state, session keys, agreements, access rights.
  hashState.reset();
  keys_.Clear();
  agreements_.Clear();
  rights_.clear();
}

bool SdfSession::HasRight(int32_t index) const {
  std::lock_guard lock(rightLock_);
  return rights_.contains(index);
}

bool SdfSession::AddRight(int32_t index, Secret password) {
  std::lock_guard lock(rightLock_);
  const bool inserted = rights_.try_emplace(index, std::move(password)).second;
  return inserted;
}

bool SdfSession::RemoveRight(int32_t index) {
  std::lock_guard lock(rightLock_);
  const auto it = rights_.find(index);
  if (it == rights_.end()) return false;
  rights_.erase(it);
  return true;
}

void SdfSession::LockForFork() {
  rightLock_.lock();
  keys_.LockForFork([](SdfKey&) {});
  agreements_.LockForFork([](SdfAgreement&) {});
}

void SdfSession::UnlockAfterFork(bool inChild) {
  agreements_.UnlockAfterFork([](SdfAgreement&) {}, inChild);
  keys_.UnlockAfterFork([](SdfKey&) {}, inChild);
  rightLock_.unlock();
}

namespace {

// Never destroyed: a call or a close may still come from another thread or an
// exit handler while static objects are being torn down. Every call looks its
// session up, so sessions are spread over shards.
struct Registries {
  HandleRegistry<SdfDevice> devices;
  HandleRegistry<SdfSession, 16> sessions;
};

Registries& All();

// A pre-forking server may fork while its other threads are in calls; the
// child must not inherit a registry, device or session lock held by one of
// them. Every one of these locks is held briefly and never while waiting for
// another, so the forking thread can take them all.
void LockAllForFork() {
  All().devices.LockForFork([](SdfDevice& d) { d.LockForFork(); });
  All().sessions.LockForFork([](SdfSession& s) { s.LockForFork(); });
}

void UnlockAllAfterFork(bool inChild) {
  All().sessions.UnlockAfterFork([inChild](SdfSession& s) { s.UnlockAfterFork(inChild); }, inChild);
  All().devices.UnlockAfterFork([inChild](SdfDevice& d) { d.UnlockAfterFork(inChild); }, inChild);
}

Registries& All() {
  static Registries* all = [] {
    auto* r = new Registries;
    pthread_atfork(
        LockAllForFork, [] { UnlockAllAfterFork(false); }, [] { UnlockAllAfterFork(true); });
    return r;
  }();
  return *all;
}

HandleRegistry<SdfDevice>& Devices() { return All().devices; }
HandleRegistry<SdfSession, 16>& Sessions() { return All().sessions; }

// The session that the innermost call running on this thread holds.
thread_local SdfSession* heldByThisThread = nullptr;

}  // namespace

SdfDevice::~SdfDevice() {
  link_.reset();  // closes the client core
}

size_t SdfDevice::SessionCount() const {
  std::lock_guard lock(lock_);
  return sessions_;
}

SdfDevice* OpenDevice(std::unique_ptr<DeviceLink> link, DeviceOptions options) {
  return Devices().Add(std::make_shared<SdfDevice>(std::move(link), options));
}

std::shared_ptr<SdfDevice> FindDevice(const void* handle) { return Devices().Find(handle); }

CloseResult CloseDevice(const void* handle) {
  const std::shared_ptr<SdfDevice> device = Devices().Find(handle);
  if (!device) return CloseResult::Unknown;
  {
    std::lock_guard lock(device->lock_);
    if (device->sessions_ != 0) return CloseResult::SessionsOpen;
    if (device->closed_) return CloseResult::Unknown;  // another thread is closing it
    device->closed_ = true;
  }
  Devices().Remove(handle);
  return CloseResult::Closed;
}

SdfSession* OpenSession(const std::shared_ptr<SdfDevice>& device) {
  {
    std::lock_guard lock(device->lock_);
    if (device->closed_) return nullptr;
    ++device->sessions_;
  }
  auto uncount = [&] {
    std::lock_guard lock(device->lock_);
    --device->sessions_;
  };
  SdfSession* session = nullptr;
  try {
    session = Sessions().Add(std::make_shared<SdfSession>(device));
  } catch (...) {
    uncount();
    throw;
  }
  if (session == nullptr) uncount();
  return session;
}

std::shared_ptr<SdfSession> FindSession(const void* handle) { return Sessions().Find(handle); }

SessionHold::SessionHold(const void* handle) : outer_(heldByThisThread) {
  if (handle != nullptr && handle == outer_) {
    session_ = outer_;  // an enclosing call holds it until after this one
    return;
  }
  share_ = Sessions().Find(handle);
  session_ = share_.get();
  if (session_ != nullptr) heldByThisThread = session_;
}

SessionHold::~SessionHold() { heldByThisThread = outer_; }

bool CloseSession(const void* handle) {
  const std::shared_ptr<SdfSession> session = Sessions().Remove(handle);
  if (!session) return false;
  SdfDevice& device = session->device();
  std::lock_guard lock(device.lock_);
  --device.sessions_;
  return true;
}

}  // namespace Quor::Sdf
