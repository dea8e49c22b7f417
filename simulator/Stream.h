// The byte stream of one connection. The server reads requests from and
// writes answers to a Stream only, so a TLS stream can take the plain
// socket's place without touching the framing, the faults or the commands.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string_view>

#include "common/UniqueFd.h"

namespace QuorSim {

class Stream {
 public:
  virtual ~Stream() = default;
  // Runs on the connection's own thread before the first Read (a TLS stream
  // does its handshake here, so a slow peer holds up only its connection).
  // False ends the connection.
  virtual bool Open() { return true; }
  // Up to len bytes into buf: their count, 0 at the end of the stream, -1 on an error.
  virtual ssize_t Read(char* buf, size_t len) = 0;
  // All of bytes, or false.
  virtual bool Write(std::string_view bytes) = 0;
  // Ends the connection both ways and wakes a Read blocked on another
  // thread. Called from other threads while the connection's thread runs.
  virtual void Shutdown() = 0;
};

// A plain TCP connection.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(Quor::UniqueFd fd) : fd_(std::move(fd)) {}
  ssize_t Read(char* buf, size_t len) override;
  bool Write(std::string_view bytes) override;
  void Shutdown() override;

 private:
  Quor::UniqueFd fd_;
};

// Makes the stream of a newly accepted connection (on the accepting thread:
// keep it quick and leave handshakes to Open).
using StreamFactory = std::function<std::unique_ptr<Stream>(Quor::UniqueFd)>;

}  // namespace QuorSim
