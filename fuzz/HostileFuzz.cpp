// Fuzz target: the hostile host in process (tests/support/HostileLink.h) over
// every function of the hostile table, so each answer layout added there is
// covered here too. The first byte picks the function. With the top bit of
// the second byte set, the rest of it picks one of the function's named
// mutations, and the call must hold as in the table test (a spoiled answer
// fails, a whole one gives the real result); otherwise the bytes after the
// second are an edit script for the function's answer, and the call must
// only stay within its buffers and end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/HostileCases.h"
#include "support/HostileLink.h"

namespace {

// Four bytes at pos as a big-endian number: lengths just off, zero, huge.
void PutNumber(std::string& s, size_t pos, uint8_t pick) {
  static const uint32_t kValues[] = {0, 1, 2, 3, 31, 32, 33, 127, 128, 255, 256, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  const uint32_t v = kValues[pick % (sizeof kValues / sizeof kValues[0])];
  for (int i = 0; i < 4 && pos + i < s.size(); ++i) s[pos + i] = static_cast<char>(v >> (24 - 8 * i));
}

// Three bytes a step: operation, position, value.
std::string Edit(std::string body, const uint8_t* script, size_t size) {
  for (size_t i = 0; i + 3 <= size && body.size() < 60000; i += 3) {
    const size_t pos = body.empty() ? 0 : script[i + 1] % (body.size() + 1);
    switch (script[i] % 5) {
      case 0:
        if (pos < body.size()) body[pos] = static_cast<char>(script[i + 2]);
        break;
      case 1:
        body.resize(pos);
        break;
      case 2:
        body.insert(pos, 1, static_cast<char>(script[i + 2]));
        break;
      case 3:
        PutNumber(body, pos, script[i + 2]);
        break;
      case 4:
        body.erase(pos, script[i + 2] % 8);
        break;
    }
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QuorTest::HostileDevice* device = new QuorTest::HostileDevice();
  static unsigned runs = 0;
  if (size < 2) return 0;
  // Handles made by the calls stay in their session: start a fresh one now and then.
  if (++runs % 256 == 0) device->Renew();
  const auto& functions = QuorTest::HostileFunctions();
  const QuorTest::HostileFunction& f = functions[data[0] % functions.size()];
  QuorTest::HostileLink& link = device->link();
  if (data[1] & 0x80) {
    const QuorTest::Mutation m = f.mutations[(data[1] & 0x7F) % f.mutations.size()];
    const std::string verdict = QuorTest::RunHostileCase(link, device->session(), f, m);
    if (!verdict.empty()) {
      std::fprintf(stderr, "%s / %s: %s\n", f.name, QuorTest::MutationName(m), verdict.c_str());
      std::abort();
    }
    return 0;
  }
  QuorTest::Prepared p;
  if (f.prepare != nullptr && f.prepare(device->session(), p) != SDR_OK) std::abort();
  link.ArmEdit(f.command, [&](std::string body) { return Edit(std::move(body), data + 2, size - 2); });
  f.run(device->session(), p);
  link.Relay();
  if (p.key) SDF_DestroyKey(device->session(), p.key);
  return 0;
}
