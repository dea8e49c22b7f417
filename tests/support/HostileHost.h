// A hostile device host for tests: a loopback TCP relay in front of a real
// quorsim that spoils one chosen answer with a named mutation (see
// AnswerMutation.h), records the real answers and can replay them, so a test
// can tell what the real result of a spoiled call would have been.
//
//   QuorTest::HostileHost host(sim.port(), 1000);
//   host.Arm(0x0401, Mutation::ShortenResult, {"{0,2:B}{1,2:B}{2,4:B}{3,$(2):B}{4,4:B}{5,$(4):B}", 2});
//   ... the call: its 04 01 answer has a result a byte short ...
//   host.Replay(host.Recorded());
//   ... the same call again: the real answers, as the device gave them ...
//
// The heartbeat (01 02 00 00 00 04) is relayed untouched and never recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/AnswerMutation.h"

namespace QuorTest {

// One request's command code (its first two bytes) and the answer body to it.
struct RealAnswer {
  uint16_t command = 0;
  std::string body;
};

// What a test steers on a hostile host, over TCP or in process.
class HostileControl {
 public:
  virtual ~HostileControl() = default;
  // The next answer to a request of this command code is spoiled with m, and
  // real answers are recorded from now on (the recording starts afresh).
  virtual void Arm(uint16_t command, Mutation m, const FieldTarget& target) = 0;
  // Whether the armed mutation has been applied.
  virtual bool Fired() = 0;
  // The real answers since the last Arm, in order.
  virtual std::vector<RealAnswer> Recorded() = 0;
  // Disarms, and answers the next requests from these, in order, for as long
  // as their command codes match, without asking the device.
  virtual void Replay(std::vector<RealAnswer> answers) = 0;
  // Neither armed nor replaying: every answer is the device's.
  virtual void Relay() = 0;
};

class HostileHost : public HostileControl {
 public:
  // Listens on 127.0.0.1 (a port the kernel picks) and relays to the host at
  // upstreamPort. timeoutMs is the client's host timeout (for Trickle and Segments).
  HostileHost(uint16_t upstreamPort, int timeoutMs);
  ~HostileHost() override;
  HostileHost(const HostileHost&) = delete;
  HostileHost& operator=(const HostileHost&) = delete;

  uint16_t Port() const { return port_; }

  void Arm(uint16_t command, Mutation m, const FieldTarget& target) override;
  bool Fired() override;
  std::vector<RealAnswer> Recorded() override;
  void Replay(std::vector<RealAnswer> answers) override;
  void Relay() override;

 private:
  void AcceptLoop();
  void Serve(int client);
  // The pieces that answer one request; false when the device could not be asked.
  bool AnswerOf(const std::string& request, int upstream, std::vector<Piece>& pieces);
  // Sleeps ms, or less when the host stops; false once it stops.
  bool Pause(int ms);

  const uint16_t upstreamPort_;
  const int timeoutMs_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<int> fds_;  // every open socket, shut down on stop
  std::list<std::thread> workers_;
  bool armed_ = false;
  bool fired_ = false;
  uint16_t command_ = 0;
  Mutation mutation_ = Mutation::HeaderOnly;
  FieldTarget target_;
  bool recording_ = false;
  std::vector<RealAnswer> recorded_;
  std::deque<RealAnswer> replay_;
};

}  // namespace QuorTest
