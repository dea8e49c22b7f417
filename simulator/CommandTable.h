// The simulated device's commands: one table of {command code, handler},
// filled by one file per family (simulator/handlers), and the entry that
// turns one request body into one answer body.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "simulator/Context.h"

namespace QuorSim {

using Handler = void (*)(Context&);

struct Command {
  uint16_t code;
  Handler handler;
};

// Every command, sorted by code. A code that is not here answers 10.
std::span<const Command> CommandTable();

// The handler of a command code; null when there is none.
Handler FindHandler(uint16_t code);

// Answer = answer code (the command code with its second byte plus one,
// wrapping), device return code, and the results when that code is 0. Takes
// any bytes at all and never throws: a layout error answers 15, a body of
// fewer than 2 bytes 15 with the code bytes there are, a failure inside the
// simulator (out of memory) 99.
std::string HandleRequest(Store& store, std::string_view request);
inline std::string HandleRequest(Store& store, std::span<const uint8_t> request) {
  return HandleRequest(store, Quor::AsView(request.data(), request.size()));
}

// The 4-byte header alone: an answer that carries only a device code.
std::string AnswerHeader(std::string_view request, uint16_t code);

}  // namespace QuorSim
