#include "session/Handles.h"

#include <openssl/crypto.h>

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

SdfDevice::~SdfDevice() {
  sessions_.Clear();
  link_.reset();  // closes the client core last
}

SdfSession* SdfDevice::OpenSession() { return sessions_.Add(std::make_shared<SdfSession>(*this)); }

bool SdfDevice::CloseSession(const void* handle) { return sessions_.Remove(handle) != nullptr; }

}  // namespace Quor::Sdf
