// Hashes whose state the client carries between init, update and final.
#include "simulator/handlers/Families.h"
#include "simulator/handlers/Keys.h"

namespace QuorSim {
namespace {

constexpr size_t kMaxData = 65536;
constexpr size_t kMaxState = 512;
constexpr char kHashMagic[] = "HSH1";
constexpr std::string_view kDefaultSm2Id = "1234567812345678";

// Right-aligned 32-byte value; longer input may only carry leading zeros.
std::string Coordinate(std::string_view v) {
  while (v.size() > 32) {
    if (v[0] != 0) Refuse(Dev::kInvalidInput);
    v.remove_prefix(1);
  }
  return std::string(32 - v.size(), '\0') + std::string(v);
}

std::string PackHashState(const Digest& dg) { return kHashMagic + dg.Serialize(); }

Digest UnpackHashState(std::string_view s) {
  if (s.size() < 4 || s.substr(0, 4) != kHashMagic) Refuse(Dev::kInvalidInput);
  auto dg = Digest::Deserialize(s.substr(4));
  if (!dg) Refuse(Dev::kInvalidInput);
  return *dg;
}

void HashInit(Context& c) {
  const uint32_t code = c.in.U32();
  std::string_view x, y, id;
  if (code == 20) {
    x = c.in.Bytes(64);
    y = c.in.Bytes(64);
    id = c.in.Bytes(1024);
  }
  c.in.Done();
  const auto alg = HashAlgFromCode(code);
  if (!alg) Refuse(Dev::kHashAlgInvalid);
  Digest dg(*alg);
  if (x.empty() != y.empty()) Refuse(Dev::kInvalidInput);
  if (!x.empty()) {
    // A signer without an ID uses the default ID of the SM2 signature scheme.
    dg.Update(Sm2Z(Coordinate(x), Coordinate(y), id.empty() ? kDefaultSm2Id : id));
  }
  c.out.Bytes(PackHashState(dg));
}

void HashUpdate(Context& c) {
  Digest dg = UnpackHashState(c.in.Bytes(kMaxState));
  const std::string_view data = c.in.Bytes(kMaxData);
  c.in.Done();
  dg.Update(data);
  c.out.Bytes(PackHashState(dg));
}

void HashFinal(Context& c) {
  const Digest dg = UnpackHashState(c.in.Bytes(kMaxState));
  c.in.Done();
  c.out.Bytes(dg.Final());
}

constexpr Command kCommands[] = {
    {0x0501, HashInit},
    {0x0502, HashUpdate},
    {0x0503, HashFinal},
};

}  // namespace

std::span<const Command> HashCommands() { return kCommands; }

}  // namespace QuorSim
