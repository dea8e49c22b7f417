// The objects behind the SDF handles: devices, sessions, session keys and
// agreement records, and the link through which a device reaches its hosts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "client/Client.h"
#include "client/Errors.h"
#include "common/Bytes.h"
#include "common/Secret.h"
#include "session/HandleRegistry.h"

namespace Quor::Sdf {

// How a device reaches its device hosts and its log. The library uses the
// client core; tests put a scripted device behind it.
class DeviceLink {
 public:
  virtual ~DeviceLink() = default;
  // As ClientCommunicate with host number 0: *answerLen is the capacity on
  // entry and the answer's length on return; 0 or a client-core code.
  virtual int Communicate(const char* request, unsigned long requestLen, void* answer,
                          unsigned long* answerLen) noexcept = 0;
  virtual bool LogEnabled(int level) noexcept = 0;
  virtual void Log(int level, const char* line) noexcept = 0;
  // The figures of every host: 0, or a client-core code. A link without
  // hosts of its own has none to give.
  virtual int HostStats(std::vector<Base::HostStatsSnapshot>& out) noexcept {
    out.clear();
    return Base::kErrInvalidBase;
  }
};

// The client core behind a device; closes the client when destroyed.
class ClientLink final : public DeviceLink {
 public:
  explicit ClientLink(ClientPtr client) : client_(std::move(client)) {}

  int Communicate(const char* request, unsigned long requestLen, void* answer,
                  unsigned long* answerLen) noexcept override;
  bool LogEnabled(int level) noexcept override;
  void Log(int level, const char* line) noexcept override;
  int HostStats(std::vector<Base::HostStatsSnapshot>& out) noexcept override;

 private:
  ClientPtr client_;
};

// A session key made by the library. The key handle is its address; its first
// four bytes are the key index, always 0 for a session key.
struct SdfKey {
  uint32_t idx = 0;
  Bytes cipher;  // the key's LMK cipher as the device returned it; wiped when freed
  ~SdfKey();
};

// The sponsor's state between the two calls of an SM2 key agreement.
struct SdfAgreement {
  uint32_t keyBits = 0;
  uint32_t keyIndex = 0;
  Bytes tmpX;
  Bytes tmpY;
  Secret tmpPrivateKey;  // plain
  Bytes sponsorId;
};

class SdfDevice;

// What a device's configuration changes in the SDF functions ([Global]).
struct DeviceOptions {
  // standardOutputs: a key-handle place and the key structures of key-pair
  // generation are outputs only, as GM/T 0018 defines them; nothing the
  // caller left in them is read.
  bool standardOutputs = false;
};

class SdfSession {
 public:
  explicit SdfSession(std::shared_ptr<SdfDevice> device) : device_(std::move(device)) {}
  ~SdfSession();
  SdfSession(const SdfSession&) = delete;
  SdfSession& operator=(const SdfSession&) = delete;

  SdfDevice& device() const { return *device_; }
  DeviceLink& link() const;

  // Access rights: private-key index -> the accepted password.
  bool HasRight(int32_t index) const;
  bool AddRight(int32_t index, Secret password);  // false when already held
  bool RemoveRight(int32_t index);                // false when not held

  // Session keys and agreement records, owned by the session.
  HandleRegistry<SdfKey>& Keys() { return keys_; }
  HandleRegistry<SdfAgreement>& Agreements() { return agreements_; }

  // The running hash's device state; null when no hash is under way. Not
  // guarded: one session's hash must be driven by one thread at a time.
  std::unique_ptr<Bytes> hashState;
  // The digest length of that hash's algorithm.
  uint32_t hashDigestLength = 0;

  // Taken and released by the fork handler (Handles.cpp) only.
  void LockForFork();
  void UnlockAfterFork(bool inChild);

 private:
  // Held, so that a call still running on a session closed under it never
  // finds its device gone.
  const std::shared_ptr<SdfDevice> device_;
  HandleRegistry<SdfKey> keys_;
  HandleRegistry<SdfAgreement> agreements_;
  mutable std::mutex rightLock_;
  std::map<int32_t, Secret> rights_;
};

enum class CloseResult { Closed, Unknown, SessionsOpen };

class SdfDevice {
 public:
  explicit SdfDevice(std::unique_ptr<DeviceLink> link, DeviceOptions options = {})
      : link_(std::move(link)), options_(options) {}
  ~SdfDevice();
  SdfDevice(const SdfDevice&) = delete;
  SdfDevice& operator=(const SdfDevice&) = delete;

  DeviceLink& link() const { return *link_; }
  const DeviceOptions& options() const { return options_; }
  size_t SessionCount() const;

  // Taken and released by the fork handler (Handles.cpp) only.
  void LockForFork() { lock_.lock(); }
  void UnlockAfterFork(bool) { lock_.unlock(); }

 private:
  friend SdfSession* OpenSession(const std::shared_ptr<SdfDevice>& device);
  friend bool CloseSession(const void* handle);
  friend CloseResult CloseDevice(const void* handle);

  std::unique_ptr<DeviceLink> link_;
  const DeviceOptions options_;
  mutable std::mutex lock_;  // sessions_ and closed_
  size_t sessions_ = 0;      // open sessions
  bool closed_ = false;      // no session may be opened any more
};

inline DeviceLink& SdfSession::link() const { return device_->link(); }

// The live devices and sessions of the process. Every device or session
// handle is looked up here by address before it is used, so a handle that was
// closed, never opened or names something else is refused rather than read.
// A found object is held by the caller's share until the call ends.

// Registers a new device on the link; its handle, or null when it could not be.
SdfDevice* OpenDevice(std::unique_ptr<DeviceLink> link, DeviceOptions options = {});
std::shared_ptr<SdfDevice> FindDevice(const void* handle);
// Closes the device unless sessions are open on it; its link goes with the
// last call still using it.
CloseResult CloseDevice(const void* handle);

// A new session on the device, registered; null when the device is closed.
SdfSession* OpenSession(const std::shared_ptr<SdfDevice>& device);
std::shared_ptr<SdfSession> FindSession(const void* handle);
bool CloseSession(const void* handle);  // false when no such session is open

// An open session held for the length of one exported call (get() is null
// when the handle names none). A call made inside another on the same thread
// and session (an SDF function sending its Quor_ commands) finds it held
// already and does not look it up again.
class SessionHold {
 public:
  explicit SessionHold(const void* handle);
  ~SessionHold();
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  SdfSession* get() const { return session_; }

 private:
  std::shared_ptr<SdfSession> share_;
  SdfSession* session_ = nullptr;
  SdfSession* const outer_;  // what this thread held before
};

}  // namespace Quor::Sdf
