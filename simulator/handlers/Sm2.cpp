// SM2: session keys and envelopes under SM2 keys, signatures over a supplied
// digest, encryption, and the key exchange. Internal keys: signatures and
// verification use a slot's signing pair (usage 0), the rest its encryption
// pair (usage 1); 08 13 names the usage itself.
#include "simulator/handlers/Families.h"
#include "simulator/handlers/Keys.h"

namespace QuorSim {

using namespace Asym;

namespace {

constexpr size_t kMaxData = kSm2MaxPlain + 128;

void SessionKeyUnderEcc(Context& c) {
  const Sm2Key pub = EccPublicFromRequest(c, 1);
  const uint32_t len = c.in.U32();
  c.in.Done();
  if (!SessionKeyLength(len)) Refuse(Dev::kKeyLengthError);
  Secret key;
  std::string cipher;
  RandomBytes(len, &key);
  Need(Sm2Encrypt(pub, key, &cipher));
  c.out.Bytes(cipher);
  c.out.Bytes(WrapSessionKey(c, key));
}

void ImportSessionKeyEcc(Context& c) {
  const uint32_t index = c.in.U32();
  const std::string_view cipher = c.in.Bytes(kMaxData);
  c.in.Done();
  Secret key;
  Need(Sm2Decrypt(InternalSm2(c, NeedIndex(index), 1), cipher, &key));
  c.out.Bytes(WrapSessionKey(c, key));
}

void EccEnvelope(Context& c) {
  const uint32_t index = c.in.U32();
  const std::string_view x = c.in.Bytes(kMaxKeyBytes), y = c.in.Bytes(kMaxKeyBytes), cipher = c.in.Bytes(kMaxData);
  c.in.Done();
  std::string out;
  Need(Sm2EnvelopeExchange(InternalSm2(c, NeedIndex(index), 1), x, y, cipher, &out));
  c.out.Bytes(out);
}

void InternalSign(Context& c) {
  const uint16_t curve = c.in.U16();
  const uint32_t index = c.in.U32();
  const std::string_view hash = c.in.Bytes(kMaxKeyBytes);
  c.in.Done();
  NeedCurve(curve);
  std::string sig;
  Need(Sm2Sign(InternalSm2(c, NeedIndex(index), 0), hash, &sig));
  c.out.Bytes(sig);
}

void ExternalSign(Context& c) {
  const uint32_t curve = c.in.U32();
  const std::string_view priv = c.in.Bytes(kMaxKeyBytes), hash = c.in.Bytes(kMaxKeyBytes);
  c.in.Done();
  NeedCurve(curve);
  Sm2Key k;
  Need(Sm2Key::FromPrivate(priv, &k));
  std::string sig;
  Need(Sm2Sign(k, hash, &sig));
  c.out.Bytes(sig);
}

void Verify(Context& c) {
  const uint16_t curve = c.in.U16();
  const Sm2Key key = EccPublicFromRequest(c, 0);
  const std::string_view hash = c.in.Bytes(kMaxKeyBytes), sig = c.in.Bytes(kMaxKeyBytes);
  c.in.Done();
  NeedCurve(curve);
  Need(Sm2Verify(key, hash, sig));
}

void Encrypt(Context& c) {
  const uint16_t curve = c.in.U16();
  const Sm2Key key = EccPublicFromRequest(c, 1);
  const std::string_view data = c.in.Bytes(kMaxData);
  c.in.Done();
  NeedCurve(curve);
  std::string out;
  Need(Sm2Encrypt(key, data, &out));
  c.out.Bytes(out);
}

void Decrypt(Context& c) {
  const uint32_t curve = c.in.U32(), usage = c.in.U32(), index = c.in.U32();
  const std::string_view priv = index == 0 ? c.in.Bytes(kMaxKeyBytes) : std::string_view();
  const std::string_view cipher = c.in.Bytes(kMaxData);
  c.in.Done();
  NeedCurve(curve);
  Sm2Key key;
  if (index == 0)
    Need(Sm2Key::FromPrivate(priv, &key));
  else
    key = InternalSm2(c, index, usage);
  Secret out;
  Need(Sm2Decrypt(key, cipher, &out));
  c.out.Bytes(out);
}

// int length, then x || y.
std::pair<std::string_view, std::string_view> Point(Context& c) {
  const std::string_view xy = c.in.Raw(c.in.LengthAtMost(4 * kSm2Bytes));
  if (xy.empty() || xy.size() % 2 != 0) Refuse(Dev::kInvalidInput);
  return {xy.substr(0, xy.size() / 2), xy.substr(xy.size() / 2)};
}

// The own key is the slot's encryption pair; the own temporary public key
// must belong to the temporary private key. Answer: the agreed key's LMK cipher.
void KeyExchange(Context& c) {
  Sm2ExchangeParams p;
  p.role = c.in.U32();
  p.peerId = c.in.Bytes(kSm2MaxId);
  const auto [px, py] = Point(c);
  const auto [rx, ry] = Point(c);
  const uint32_t index = c.in.U32();
  p.keyLen = c.in.U32();
  p.ownId = c.in.Bytes(kSm2MaxId);
  const auto [ox, oy] = Point(c);
  const std::string_view tmpPriv = c.in.Bytes(kMaxKeyBytes);
  c.in.Done();
  if (!SessionKeyLength(p.keyLen)) Refuse(Dev::kKeyLengthError);
  const Sm2Key own = InternalSm2(c, NeedIndex(index), 1);
  Sm2Key ownTmp, peer, peerTmp;
  Need(Sm2Key::FromPair(tmpPriv, ox, oy, &ownTmp));
  Need(Sm2Key::FromPublic(px, py, &peer));
  Need(Sm2Key::FromPublic(rx, ry, &peerTmp));
  p.ownStatic = &own;
  p.ownTemp = &ownTmp;
  p.peerStatic = &peer;
  p.peerTemp = &peerTmp;
  Secret key;
  Need(Sm2KeyExchange(p, &key));
  c.out.Bytes(WrapSessionKey(c, key));
}

constexpr Command kCommands[] = {
    {0x0209, SessionKeyUnderEcc},
    {0x0211, ImportSessionKeyEcc},
    {0x0212, EccEnvelope},
    {0x0303, InternalSign},
    {0x0812, ExternalSign},
    {0x0304, Verify},
    {0x0305, Encrypt},
    {0x0813, Decrypt},
    {0x0213, KeyExchange},
};

}  // namespace

std::span<const Command> Sm2Commands() { return kCommands; }

}  // namespace QuorSim
