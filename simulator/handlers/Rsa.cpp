// RSA: session keys and envelopes under RSA keys, encryption, signatures and
// the raw key operations. Internal keys: signatures, verification and 03 01
// use a slot's signing pair (usage 0), the rest its encryption pair (usage
// 1); 08 11 names the usage itself.
#include "simulator/handlers/Families.h"
#include "simulator/handlers/Keys.h"

namespace QuorSim {

using namespace Asym;

namespace {

// Generated, wrapped under the RSA key with PKCS#1 v1.5, and returned with its LMK cipher.
void SessionKeyUnderRsa(Context& c) {
  const RsaKey pub = RsaPublicFromRequest(c, 1);
  const uint32_t len = c.in.U32();
  c.in.Done();
  if (!SessionKeyLength(len)) Refuse(Dev::kKeyLengthError);
  Secret key;
  std::string wrapped;
  RandomBytes(len, &key);
  Need(RsaEncrypt(pub, kPadPkcs1, kHashNone, {}, key, &wrapped));
  c.out.Bytes(wrapped);
  c.out.Bytes(WrapSessionKey(c, key));
}

void ImportSessionKeyRsa(Context& c) {
  const uint32_t index = c.in.U32();
  const std::string_view wrapped = c.in.Bytes(kMaxKeyBytes);
  c.in.Done();
  Secret key;
  Need(RsaDecrypt(InternalRsa(c, NeedIndex(index), 1), kPadPkcs1, kHashNone, {}, wrapped, &key));
  c.out.Bytes(WrapSessionKey(c, key));
}

void RsaEnvelope(Context& c) {
  const uint32_t index = c.in.U32();
  const std::string_view n = c.in.Bytes(kMaxKeyBytes), e = c.in.Bytes(kMaxKeyBytes), data = c.in.Bytes(kMaxKeyBytes);
  c.in.Done();
  std::string out;
  Need(RsaEnvelopeExchange(InternalRsa(c, NeedIndex(index), 1), n, e, data, &out));
  c.out.Bytes(out);
}

// padding 2: int 1, int hash, bytes(label), the byte 3B.
struct Oaep {
  uint32_t hash = kHashNone;
  std::string_view label;
};

Oaep ReadOaep(Context& c, uint32_t padding) {
  Oaep o;
  if (padding != kPadOaep) return o;
  if (c.in.U32() != 1) Refuse(Dev::kInvalidInput);
  o.hash = c.in.U32();
  o.label = c.in.Bytes(1024);
  if (c.in.Raw(1)[0] != 0x3B) Refuse(Dev::kInvalidInput);
  return o;
}

void Encrypt(Context& c) {
  const RsaKey key = RsaPublicFromRequest(c, 1);
  const uint32_t padding = c.in.U32();
  const Oaep oaep = ReadOaep(c, padding);
  const std::string_view data = c.in.Bytes(kMaxKeyBytes);
  c.in.Done();
  std::string out;
  Need(RsaEncrypt(key, padding, oaep.hash, oaep.label, data, &out));
  c.out.Bytes(out);
}

void Decrypt(Context& c) {
  const uint32_t index = c.in.U32();
  const std::string_view sealed = index == 0 ? c.in.Bytes(kMaxKeyBytes) : std::string_view();
  const uint32_t padding = c.in.U32();
  const Oaep oaep = ReadOaep(c, padding);
  const std::string_view data = c.in.Bytes(kMaxKeyBytes);
  c.in.Done();
  const RsaKey key = index == 0 ? SealedRsa(c, sealed) : InternalRsa(c, index, 1);
  Secret out;
  Need(RsaDecrypt(key, padding, oaep.hash, oaep.label, data, &out));
  c.out.Bytes(out);
}

// int padding, int hash mode; padding 4: int 1, int hash, int salt length.
struct SigParams {
  uint32_t padding = 0, hash = kHashNone, salt = 0;
};

SigParams ReadSigParams(Context& c) {
  SigParams p;
  p.padding = c.in.U32();
  c.in.U32();  // hash mode: the client has already put any DigestInfo in front of the data
  if (p.padding == kPadPss) {
    if (c.in.U32() != 1) Refuse(Dev::kInvalidInput);
    p.hash = c.in.U32();
    p.salt = c.in.U32();
  }
  return p;
}

void Sign(Context& c) {
  const SigParams p = ReadSigParams(c);
  const std::string_view data = c.in.Raw(c.in.LengthAtMost(kMaxKeyBytes));
  const uint32_t index = c.in.U32();
  const std::string_view sealed = index == 0 ? c.in.Bytes(kMaxKeyBytes) : std::string_view();
  c.in.Done();
  const RsaKey key = index == 0 ? SealedRsa(c, sealed) : InternalRsa(c, index, 0);
  std::string sig;
  Need(RsaSign(key, p.padding, p.hash, p.salt, data, &sig));
  c.out.Bytes(sig);
}

void Verify(Context& c) {
  const SigParams p = ReadSigParams(c);
  const std::string_view sig = c.in.Bytes(kMaxKeyBytes);
  const std::string_view data = c.in.Raw(c.in.LengthAtMost(kMaxKeyBytes));
  const RsaKey key = RsaPublicFromRequest(c, 0);
  c.in.Done();
  Need(RsaVerify(key, p.padding, p.hash, p.salt, data, sig));
}

void PublicOperation(Context& c) {
  const RsaKey key = RsaPublicFromRequest(c, 0);
  const std::string_view data = c.in.Bytes(kMaxKeyBytes);
  c.in.Done();
  std::string out;
  Need(RsaPublicRaw(key, data, &out));
  c.out.Bytes(out);
}

// 08 11 with index 0 takes the eight components, which must form one key.
void PrivateOperation(Context& c) {
  const uint32_t usage = c.in.U32(), index = c.in.U32();
  RsaComponents parts;
  if (index == 0) {
    parts.n = c.in.Bytes(kMaxKeyBytes);
    parts.e = c.in.Bytes(kMaxKeyBytes);
    for (Secret* s : {&parts.d, &parts.p, &parts.q, &parts.dp, &parts.dq, &parts.qinv}) *s = c.in.Bytes(kMaxKeyBytes);
  }
  const std::string_view data = c.in.Bytes(kMaxKeyBytes);
  c.in.Done();
  RsaKey key;
  if (index == 0) {
    // A public key (empty private parts) is no key for this operation.
    if (parts.d.empty()) Refuse(Code(Rc::KeyDataInvalid));
    Need(RsaKey::FromComponents(parts, &key));
  } else {
    key = InternalRsa(c, index, usage);
  }
  Secret out;
  Need(RsaPrivateRaw(key, data, &out));
  c.out.Bytes(out);
}

constexpr Command kCommands[] = {
    {0x0203, SessionKeyUnderRsa},
    {0x0204, ImportSessionKeyRsa},
    {0x0206, RsaEnvelope},
    {0x0878, Encrypt},
    {0x0879, Decrypt},
    {0x0819, Sign},
    {0x0820, Verify},
    {0x0301, PublicOperation},
    {0x0811, PrivateOperation},
};

}  // namespace

std::span<const Command> RsaCommands() { return kCommands; }

}  // namespace QuorSim
