// Fuzz target: bytes a TLCP peer sends during the handshake. The first byte
// picks the side that reads them (client, server, server asking for client
// certificates) or the message parsers alone; the second sets the size of
// the pieces the bytes arrive in. Nothing may read past its input, loop, or
// reach application data without a finished handshake.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz/TlcpFuzzSupport.h"
#include "tls/tlcp/Engine.h"
#include "tls/tlcp/Messages.h"

using namespace Quor::Tlcp;

namespace {

void Parsers(std::string_view body) {
  ClientHello ch;
  ParseClientHello(body, ch);
  ServerHello sh;
  ParseServerHello(body, sh);
  std::vector<Bytes> certs;
  ParseCertificates(body, certs);
  CertificateRequest cr;
  ParseCertificateRequest(body, cr);
  Bytes value;
  ParseOpaque16(body, value);
  ParseCertificateVerify(body, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const uint8_t mode = data[0] % 4;
  if (mode == 3) {
    Parsers(input);
    return 0;
  }
  const auto& contexts = Fuzz::Get();
  Engine engine(mode == 0 ? contexts.client : mode == 1 ? contexts.server : contexts.verifyingServer);
  engine.Start();
  const size_t piece = size_t{data[1]} * 16 + 1;
  for (size_t at = 0; at < input.size() && !engine.Failed(); at += piece) {
    engine.Receive(input.substr(at, piece));
    engine.Sent(engine.Output().size());
  }
  // Forging the peer's Finished is beyond a fuzzer: no handshake can end.
  if (engine.Established() || engine.Readable() != 0) std::abort();
  return 0;
}
