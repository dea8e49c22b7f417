// The hostile host in process: a device link that answers every request with
// the simulator's own command handling (a store in memory, provisioned as
// HostileCases.h expects), spoils the armed answer, and hands it to the
// library through the frame checks a client core applies. No sockets and no
// waiting, for fuzzing: an answer that would not be complete by its deadline
// is the time-out it would end in.
#pragma once

#include <quorsdf.h>

#include <functional>
#include <memory>
#include <string>

#include "session/Handles.h"
#include "support/HostileHost.h"

namespace QuorSim {
class Store;
}

namespace QuorTest {

class HostileLink final : public Quor::Sdf::DeviceLink, public HostileControl {
 public:
  HostileLink();
  ~HostileLink() override;

  int Communicate(const char* request, unsigned long requestLen, void* answer,
                  unsigned long* answerLen) noexcept override;
  bool LogEnabled(int) noexcept override { return false; }
  void Log(int, const char*) noexcept override {}

  void Arm(uint16_t command, Mutation m, const FieldTarget& target) override;
  bool Fired() override { return fired_; }
  std::vector<RealAnswer> Recorded() override { return recorded_; }
  void Replay(std::vector<RealAnswer> answers) override;
  void Relay() override;
  // Arms an edit of the next answer of this command instead of a named mutation.
  void ArmEdit(uint16_t command, std::function<std::string(std::string)> edit);

 private:
  // What the client core would make of these bytes on the wire: 0 and the
  // answer body, or the code it would fail with.
  int Receive(const std::string& request, const std::vector<Piece>& wire, std::string& body) const;

  std::unique_ptr<QuorSim::Store> store_;
  bool armed_ = false;
  bool fired_ = false;
  uint16_t command_ = 0;
  Mutation mutation_ = Mutation::HeaderOnly;
  FieldTarget target_;
  std::function<std::string(std::string)> edit_;
  bool recording_ = false;
  std::vector<RealAnswer> recorded_;
  std::vector<RealAnswer> replay_;
  size_t replayAt_ = 0;
};

// A device on a HostileLink with one open session; the link stays reachable.
class HostileDevice {
 public:
  HostileDevice();
  ~HostileDevice();
  HostileDevice(const HostileDevice&) = delete;
  HostileDevice& operator=(const HostileDevice&) = delete;
  HostileLink& link() const { return *link_; }
  SGD_HANDLE session() const { return session_; }
  // Closes the session and opens a new one (with the access rights granted again).
  void Renew();

 private:
  HostileLink* link_;
  Quor::Sdf::SdfDevice* device_;
  SGD_HANDLE session_ = nullptr;
};

}  // namespace QuorTest
