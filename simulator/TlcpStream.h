// GM/T 0024 on the request port (protocol 4 hosts), on the server side of
// tls/tlcp. The handshake runs in Stream::Open, on the connection's own thread.
#pragma once

#include <memory>
#include <string>

#include "simulator/Stream.h"

namespace Quor::Tlcp {
class Context;
}

namespace QuorSim {

struct TlcpFiles {
  std::string signCert, signKey;  // PEM; the keys unencrypted
  std::string encCert, encKey;
  std::string ca;  // not empty: clients must present a signing certificate that chains to it
};

class TlcpServer {
 public:
  // Null with *err set when a file does not load or a key is not its certificate's.
  static std::shared_ptr<TlcpServer> Create(const TlcpFiles& files, std::string* err);

  // The factory for ServerOptions::streams.
  StreamFactory Streams() const;

 private:
  std::shared_ptr<const Quor::Tlcp::Context> ctx_;
};

}  // namespace QuorSim
