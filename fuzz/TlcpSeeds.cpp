// Writes the seed corpora of the TLCP fuzz targets from real handshakes
// between in-memory engines: tlcp_fuzz_seeds HANDSHAKE_DIR RECORD_DIR.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fuzz/TlcpFuzzSupport.h"
#include "tls/tlcp/Engine.h"
#include "tls/tlcp/Messages.h"

using namespace Quor::Tlcp;

namespace {

Bytes Take(Engine& e) {
  Bytes out(e.Output());
  e.Sent(out.size());
  return out;
}

void Write(const std::string& dir, const std::string& name, const Bytes& bytes) {
  std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

// The body of the first handshake message of a type in a flight of plain records.
Bytes Body(const Bytes& flight, uint8_t type) {
  Bytes stream;
  for (size_t at = 0; at + kHeaderSize <= flight.size();) {
    const size_t len = static_cast<uint8_t>(flight[at + 3]) << 8 | static_cast<uint8_t>(flight[at + 4]);
    if (flight[at] == kHandshake) stream += flight.substr(at + kHeaderSize, len);
    at += kHeaderSize + len;
  }
  Reader r(stream);
  uint8_t t;
  std::string_view body;
  while (r.U8(t) && r.Vector24(body))
    if (t == type) return Bytes(body);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tlcp_fuzz_seeds HANDSHAKE_DIR RECORD_DIR\n";
    return 2;
  }
  const std::string hs = argv[1], rec = argv[2];
  const auto& ctx = Fuzz::Get();

  for (bool verifying : {false, true}) {
    Engine client(ctx.client);
    Engine server(verifying ? ctx.verifyingServer : ctx.server);
    server.Start();
    client.Start();
    const Bytes clientHello = Take(client);
    server.Receive(clientHello);
    const Bytes serverFlight = Take(server);
    client.Receive(serverFlight);
    const Bytes clientFlight = Take(client);
    server.Receive(clientFlight);
    if (!server.Established()) {
      std::cerr << "handshake failed: " << server.Error() << " / " << client.Error() << "\n";
      return 1;
    }
    const std::string tag = verifying ? "_request" : "";
    Write(hs, "client_server_flight" + tag, Bytes("\x00\xff", 2) + serverFlight);
    Write(hs, "client_server_flight_pieces" + tag, Bytes("\x00\x00", 2) + serverFlight);
    Write(hs, "server_client_flights" + tag,
          Bytes(1, verifying ? '\x02' : '\x01') + "\xff" + clientHello + clientFlight);
    if (!verifying) {
      Write(hs, "server_client_hello", Bytes("\x01\xff", 2) + clientHello);
      Write(hs, "parse_client_hello", Bytes("\x03\x00", 2) + Body(clientHello, kClientHello));
      Write(hs, "parse_server_hello", Bytes("\x03\x00", 2) + Body(serverFlight, kServerHello));
      Write(hs, "parse_certificate", Bytes("\x03\x00", 2) + Body(serverFlight, kCertificate));
      Write(hs, "parse_key_exchange", Bytes("\x03\x00", 2) + Body(serverFlight, kServerKeyExchange));
    } else {
      Write(hs, "parse_certificate_request", Bytes("\x03\x00", 2) + Body(serverFlight, kCertificateRequest));
      Write(hs, "parse_certificate_verify", Bytes("\x03\x00", 2) + Body(clientFlight, kCertificateVerify));
    }
  }
  Write(hs, "empty", "");
  Write(hs, "not_tlcp", "\x01\x10GET / HTTP/1.1\r\n\r\n");

  const Bytes macKey(32, '\x11'), encKey(16, '\x22');
  RecordCipher writer;
  Bytes two;
  if (!writer.Init(macKey, encKey, true) || !writer.Seal(kApplicationData, "first record", two) ||
      !writer.Seal(kAlert, Bytes("\x01\x00", 2), two))
    return 1;
  Write(rec, "two_records", "\x00" + two);
  Write(rec, "cut_short", "\x00" + two.substr(0, 40));
  Write(rec, "bad_header", Bytes("\x00\x17\x03\x03\x00\x40", 6) + Bytes(64, 'x'));
  Write(rec, "seal_unchanged", Bytes("\x01\xff\xff", 3) + "hello, device");
  Write(rec, "seal_flip_mac", Bytes("\x01\x00\xa0", 3) + "hello, device");
  Write(rec, "seal_flip_padding", Bytes("\x01\x01\x98", 3) + Bytes(20, 'p'));
  Write(rec, "seal_long", Bytes("\x01\x02\x00", 3) + Bytes(1000, 'L'));
  return 0;
}
