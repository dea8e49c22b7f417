// Deadlines and socket waits shared by the links of both protocols.
#pragma once

#include <chrono>
#include <cstdint>

namespace Quor::TLS_TAKE {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline DeadlineAfter(uint32_t seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// Waits until the socket is ready for events (POLLIN or POLLOUT; an error or
// a hang-up counts as ready, so the next call reports it) or the deadline
// passes. False when the deadline passed first, or when the socket cannot be
// waited on at all: either way the caller gives up.
bool WaitReady(int socket, short events, Deadline deadline) noexcept;

}  // namespace Quor::TLS_TAKE
