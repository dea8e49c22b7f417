// Asymmetric key management: public keys of slots, plain generation and
// generation under the LMK, public keys from private keys, asymmetric LMK
// ciphers in slots, and operations with a private key's LMK cipher.
//
// Private keys in LMK ciphers are sealed blobs (see crypto/Asymmetric.h).
// 08 27 key status 0 takes the private key in plain (SM2 scalar, RSA DER
// RSAPrivateKey), 1 its LMK cipher. 02 01's third result is empty; 08 32's
// number 2 for SM2 is the curve code.
#include <openssl/evp.h>

#include "simulator/handlers/Families.h"
#include "simulator/handlers/Keys.h"

namespace QuorSim {

using namespace Asym;

namespace {

constexpr size_t kMaxData = kSm2MaxPlain + 128;

void RsaPublicKey(Context& c) {
  const uint32_t index = c.in.U32(), usage = c.in.U32();
  c.in.Done();
  RsaComponents k;
  Need(InternalRsa(c, index, usage).Export(&k));
  c.out.Bytes(k.n);
  c.out.Bytes(k.e);
  c.out.Bytes("");
}

void EccPublicKey(Context& c) {
  const uint32_t index = c.in.U32(), usage = c.in.U32();
  c.in.Done();
  const Sm2Key k = InternalSm2(c, index, usage);
  c.out.U32(kCurveSm2);
  c.out.Bytes(k.x());
  c.out.Bytes(k.y());
}

void GenerateRsaPlain(Context& c) {
  const uint32_t bits = c.in.U32(), e = c.in.U32();
  c.in.Done();
  RsaKey k;
  Need(RsaKey::Generate(bits, e, &k));
  RsaComponents p;
  Need(k.Export(&p));
  c.out.Bytes(p.n);
  c.out.Bytes(p.e);
  for (const Secret* s : {&p.d, &p.p, &p.q, &p.dp, &p.dq, &p.qinv}) c.out.Bytes(*s);
}

void GenerateEccPlain(Context& c) {
  const uint32_t curve = c.in.U32();
  c.in.Done();
  NeedCurve(curve);
  Sm2Key k;
  Need(Sm2Key::Generate(&k));
  c.out.Bytes(k.x());
  c.out.Bytes(k.y());
  c.out.Bytes(k.d());
}

void GenerateWithLmk(Context& c) {
  const uint32_t type = c.in.U32();
  const uint32_t a = c.in.U32(), b = c.in.U32();
  c.in.Done();
  if (type == 1) {
    RsaKey k;
    Need(RsaKey::Generate(a, b, &k));
    RsaComponents p;
    Need(k.Export(&p));
    const std::string sealed = Seal(c, k);
    c.out.Bytes(p.n);
    c.out.Bytes(p.e);
    c.out.Bytes(sealed);
  } else if (type == 2) {
    NeedCurve(b);
    Sm2Key k;
    Need(Sm2Key::Generate(&k));
    c.out.Bytes(k.x());
    c.out.Bytes(k.y());
    c.out.Bytes(Seal(c, k));
  } else {
    Refuse(Dev::kKeyTypeInvalid);
  }
}

void PublicByPrivate(Context& c) {
  const uint32_t type = c.in.U32();
  const uint32_t curve = type == 2 ? c.in.U32() : 0;  // read for SM2 only
  const uint32_t status = c.in.U32();
  const std::string_view priv = c.in.Bytes(kMaxKeyBytes);
  c.in.Done();
  if (status > 1) Refuse(Dev::kInvalidInput);
  if (type == 1) {
    RsaKey k;
    if (status == 0)
      Need(RsaKey::FromBlob(priv, &k));
    else
      k = SealedRsa(c, priv);
    RsaComponents p;
    Need(k.Export(&p));
    c.out.Bytes(p.n);
    c.out.Bytes(p.e);
  } else if (type == 2) {
    NeedCurve(curve);
    Sm2Key k;
    if (status == 0)
      Need(Sm2Key::FromPrivate(priv, &k));
    else
      k = SealedSm2(c, priv);
    c.out.U32(kCurveSm2);
    c.out.Bytes(k.x());
    c.out.Bytes(k.y());
  } else {
    Refuse(Dev::kKeyTypeInvalid);
  }
}

// 08 29: type 1 the raw RSA private operation; type 2 with value 0 signs a
// 32-byte digest, with value 1 decrypts.
void PrivateKeyCipherOperation(Context& c) {
  const uint32_t type = c.in.U32();
  uint32_t curve = kCurveSm2, value = 0;
  if (type == 2) {
    curve = c.in.U32();
    value = c.in.U32();
  }
  const std::string_view sealed = c.in.Bytes(kMaxKeyBytes), data = c.in.Bytes(kMaxData);
  c.in.Done();
  if (type == 1) {
    Secret out;
    Need(RsaPrivateRaw(SealedRsa(c, sealed), data, &out));
    c.out.Bytes(out);
  } else if (type == 2) {
    NeedCurve(curve);
    const Sm2Key k = SealedSm2(c, sealed);
    if (value == 0) {
      std::string sig;
      Need(Sm2Sign(k, data, &sig));
      c.out.Bytes(sig);
    } else if (value == 1) {
      Secret plain;
      Need(Sm2Decrypt(k, data, &plain));
      c.out.Bytes(plain);
    } else {
      Refuse(Dev::kInvalidInput);
    }
  } else {
    Refuse(Dev::kKeyTypeInvalid);
  }
}

constexpr Command kCommands[] = {
    {0x0201, RsaPublicKey},
    {0x0216, EccPublicKey},
    {0x0202, GenerateRsaPlain},
    {0x0208, GenerateEccPlain},
    {0x0818, GenerateWithLmk},
    {0x0827, PublicByPrivate},
    {0x0829, PrivateKeyCipherOperation},
};

}  // namespace

std::span<const Command> AsymKeyCommands() { return kCommands; }

void ReadAsymKeyCipher(Context& c, uint32_t type) {
  const uint32_t index = c.in.U32(), usage = c.in.U32();
  c.in.Done();
  if (type == 1) {
    const RsaKey k = InternalRsa(c, index, usage);
    RsaComponents p;
    Need(k.Export(&p));
    const std::string sealed = Seal(c, k);
    c.out.Bytes(p.n);
    c.out.Bytes(p.e);
    c.out.Bytes(sealed);
  } else {
    const Sm2Key k = InternalSm2(c, index, usage);
    const std::string sealed = Seal(c, k);
    c.out.Bytes(k.x());
    c.out.Bytes(k.y());
    c.out.Bytes(sealed);
    c.out.U32(kCurveSm2);
  }
}

// The public key in parts 1 and 2 must be that of the sealed private key in part 3.
void StoreAsymKeyCipher(Context& c, uint32_t type) {
  const uint32_t index = c.in.U32();
  const uint32_t curve = type == 2 ? c.in.U32() : kCurveSm2;
  const uint32_t usage = c.in.U32();
  const std::string_view p1 = c.in.Bytes(kMaxKeyBytes), p2 = c.in.Bytes(kMaxKeyBytes), p3 = c.in.Bytes(kMaxKeyBytes);
  const uint32_t flag = c.in.U32();
  c.in.Done();
  if (flag != 1 && flag != 2) Refuse(Dev::kInvalidInput);
  NeedIndex(index);
  NeedUsage(usage);
  NeedCurve(curve);
  Secret blob;
  if (type == 1) {
    const RsaKey k = SealedRsa(c, p3);
    RsaKey pub;
    Need(RsaKey::FromPublic(p1, p2, &pub));
    if (EVP_PKEY_eq(k.pkey(), pub.pkey()) != 1) Refuse(Code(Rc::KeyDataInvalid));
    Need(k.ToBlob(&blob));
  } else {
    const Sm2Key k = SealedSm2(c, p3);
    Sm2Key pub;
    Need(Sm2Key::FromPublic(p1, p2, &pub));
    if (pub.x() != k.x() || pub.y() != k.y()) Refuse(Code(Rc::KeyDataInvalid));
    blob = k.ToBlob();
  }
  c.Modify([&](StoreData& d) {
    Slot& s = d.slots[index];
    (type == 1 ? s.rsa[usage] : s.sm2[usage]) = AsymKey{blob};
  });
}

}  // namespace QuorSim
