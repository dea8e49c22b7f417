// What Server.cpp and Control.cpp share beyond Server.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "simulator/Server.h"
#include "simulator/Stream.h"

namespace QuorSim {

// One connection, request or control. The stream outlives the thread that
// uses it: ~Conn joins first, then the stream closes its socket.
struct Server::Conn {
  std::unique_ptr<Stream> stream;
  std::thread thread;
  std::atomic<bool> done{false};
  uint64_t epoch = 0;    // closeEpoch the count below belongs to
  int64_t answered = 0;  // answers since that epoch
  ~Conn();
};

}  // namespace QuorSim
