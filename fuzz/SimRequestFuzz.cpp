// Fuzz target: a request body as a client would send it, handled by the
// simulator's command table in process on a store in memory that holds a key
// of every kind. Every request gets an answer: the command code plus one and
// a device return code; nothing throws or crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "simulator/CommandTable.h"
#include "simulator/Store.h"
#include "simulator/crypto/Asymmetric.h"

using namespace QuorSim;

namespace {

Store& FuzzStore() {
  static Store* store = [] {
    StoreData d = NewStoreData();
    d.slots[1].sym = SymKey{7, Secret(std::string(16, '\x11'))};
    d.slots[1].password = Secret("pw");
    d.slots[2].sym = SymKey{3, Secret(std::string(16, '\x22'))};
    Asym::RsaKey rsa;
    Secret der;
    if (Asym::RsaKey::Generate(1024, 65537, &rsa) != Asym::Rc::Ok || rsa.ToBlob(&der) != Asym::Rc::Ok) abort();
    d.slots[3].rsa[0] = d.slots[3].rsa[1] = AsymKey{der};
    Asym::Sm2Key sm2;
    if (Asym::Sm2Key::Generate(&sm2) != Asym::Rc::Ok) abort();
    d.slots[4].sm2[0] = d.slots[4].sm2[1] = AsymKey{sm2.ToBlob()};
    d.slots[4].password = Secret("pw");
    auto* s = new Store;
    s->OpenInMemory(std::move(d));
    return s;
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), size);
  const std::string answer = HandleRequest(FuzzStore(), request);
  if (answer.size() < 4) abort();
  if (size >= 2 && (answer[0] != request[0] || answer[1] != static_cast<char>(request[1] + 1))) abort();
  return 0;
}
