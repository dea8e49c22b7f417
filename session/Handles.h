// The objects behind the SDF handles: devices, sessions, session keys and
// agreement records, and the link through which a device reaches its hosts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "client/Client.h"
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
};

// The client core behind a device; closes the client when destroyed.
class ClientLink final : public DeviceLink {
 public:
  explicit ClientLink(ClientPtr client) : client_(std::move(client)) {}

  int Communicate(const char* request, unsigned long requestLen, void* answer,
                  unsigned long* answerLen) noexcept override;
  bool LogEnabled(int level) noexcept override;
  void Log(int level, const char* line) noexcept override;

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

class SdfSession {
 public:
  explicit SdfSession(SdfDevice& device) : device_(device) {}
  ~SdfSession();
  SdfSession(const SdfSession&) = delete;
  SdfSession& operator=(const SdfSession&) = delete;

  SdfDevice& device() const { return device_; }
  DeviceLink& link() const;

  // Access rights: private-key index -> the accepted password.
  bool HasRight(int32_t index) const;
  bool AddRight(int32_t index, Secret password);  // false when already held
  bool RemoveRight(int32_t index);               // false when not held

  // Session keys and agreement records, owned by the session.
  HandleRegistry<SdfKey>& Keys() { return keys_; }
  HandleRegistry<SdfAgreement>& Agreements() { return agreements_; }

  // The running hash's device state; null when no hash is under way. Not
  // guarded: one session's hash must be driven by one thread at a time.
  std::unique_ptr<Bytes> hashState;

 private:
  SdfDevice& device_;
  HandleRegistry<SdfKey> keys_;
  HandleRegistry<SdfAgreement> agreements_;
  mutable std::mutex rightLock_;
  std::map<int32_t, Secret> rights_;
};

class SdfDevice {
 public:
  explicit SdfDevice(std::unique_ptr<DeviceLink> link) : link_(std::move(link)) {}
  ~SdfDevice();
  SdfDevice(const SdfDevice&) = delete;
  SdfDevice& operator=(const SdfDevice&) = delete;

  DeviceLink& link() const { return *link_; }

  SdfSession* OpenSession();              // registered; null if it could not be
  bool CloseSession(const void* handle);  // false when not registered here
  size_t SessionCount() const { return sessions_.Size(); }

 private:
  std::unique_ptr<DeviceLink> link_;
  HandleRegistry<SdfSession> sessions_;
};

inline DeviceLink& SdfSession::link() const { return device_.link(); }

}  // namespace Quor::Sdf
