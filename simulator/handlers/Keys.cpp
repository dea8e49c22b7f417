#include "simulator/handlers/Keys.h"

namespace QuorSim {

using namespace Asym;

uint32_t NeedIndex(uint32_t index) {
  if (index == 0 || index > kMaxSlot) Refuse(Dev::kIndexInvalid);
  return index;
}

uint32_t NeedKeyType(uint32_t type) {
  if (type > 2) Refuse(Dev::kKeyTypeInvalid);
  return type;
}

SymAlg NeedAlg(uint32_t code) {
  SymAlg a{};
  if (const uint16_t rc = FindSymAlg(code, &a)) Refuse(rc);
  return a;
}

bool ValidKeyLength(size_t n) { return n == 8 || n == 16 || n == 24 || n == 32; }

const Slot* FindSlot(const StoreData& d, uint32_t index) {
  auto it = d.slots.find(index);
  return it == d.slots.end() ? nullptr : &it->second;
}

const SymKey& NeedSymKey(const StoreData& d, uint32_t index) {
  const Slot* s = FindSlot(d, NeedIndex(index));
  if (!s || !s->sym) Refuse(Dev::kKeyNotExist);
  return *s->sym;
}

Secret Unwrap(const StoreData& d, std::string_view cipher) {
  Secret key;
  if (!LmkUnwrap(d.lmk, cipher, &key)) Refuse(Dev::kKeyLengthError);
  return key;
}

std::string Wrap(const StoreData& d, std::string_view key) {
  std::string cipher;
  if (!LmkWrap(d.lmk, key, &cipher)) Refuse(Dev::kKeyLengthError);
  return cipher;
}

Secret ReadKey(Context& c) {
  const uint32_t index = c.in.U32();
  if (index == 0) {
    if (c.in.U32() != 2) Refuse(Dev::kInvalidInput);
    return Unwrap(c.Data(), c.in.Bytes(64));
  }
  return NeedSymKey(c.Data(), index).key;
}

Secret Ecb(const SymAlg& a, bool decrypt, std::string_view key, std::string_view data) {
  if (key.size() != a.keyLen) Refuse(Dev::kKeyLengthError);
  Secret out;
  if (data.empty() || !EcbCrypt(a, decrypt, key, data, &out)) Refuse(Dev::kKeyLengthError);
  return out;
}

// ---- asymmetric keys

void Need(Rc rc) {
  if (rc != Rc::Ok) Refuse(Code(rc));
}

uint32_t NeedUsage(uint32_t usage) {
  if (usage > 1) Refuse(Dev::kKeyUsageError);
  return usage;
}

void NeedCurve(uint32_t curve) {
  if (curve != kCurveSm2) Refuse(Code(Rc::CurveFlag));
}

bool SessionKeyLength(size_t n) { return ValidKeyLength(n); }

namespace {

const AsymKey& Stored(Context& c, uint32_t type, uint32_t index, uint32_t usage) {
  NeedIndex(index);
  NeedUsage(usage);
  const Slot* s = FindSlot(c.Data(), index);
  if (!s) Refuse(Dev::kKeyNotExist);
  const auto& k = type == 1 ? s->rsa[usage] : s->sm2[usage];
  if (!k) Refuse(Dev::kKeyNotExist);
  return *k;
}

// Both master keys, the key the sealing key is derived from.
Secret LmkBytes(Context& c) { return Secret(c.Data().lmk.sm4).append(c.Data().lmk.des3); }

}  // namespace

RsaKey InternalRsa(Context& c, uint32_t index, uint32_t usage) {
  RsaKey k;
  Need(RsaKey::FromBlob(Stored(c, 1, index, usage).der, &k));
  return k;
}

Sm2Key InternalSm2(Context& c, uint32_t index, uint32_t usage) {
  Sm2Key k;
  Need(Sm2Key::FromBlob(Stored(c, 2, index, usage).der, &k));
  return k;
}

RsaKey SealedRsa(Context& c, std::string_view sealed) {
  Secret blob;
  Need(LmkOpen(LmkBytes(c), SealKind::Rsa, sealed, &blob));
  RsaKey k;
  Need(RsaKey::FromBlob(blob, &k));
  return k;
}

Sm2Key SealedSm2(Context& c, std::string_view sealed) {
  Secret blob;
  Need(LmkOpen(LmkBytes(c), SealKind::Sm2, sealed, &blob));
  Sm2Key k;
  Need(Sm2Key::FromBlob(blob, &k));
  return k;
}

std::string Seal(Context& c, const RsaKey& k) {
  Secret blob;
  Need(k.ToBlob(&blob));
  std::string sealed;
  Need(LmkSeal(LmkBytes(c), SealKind::Rsa, blob, &sealed));
  return sealed;
}

std::string Seal(Context& c, const Sm2Key& k) {
  std::string sealed;
  Need(LmkSeal(LmkBytes(c), SealKind::Sm2, k.ToBlob(), &sealed));
  return sealed;
}

std::string WrapSessionKey(Context& c, std::string_view key) {
  if (!SessionKeyLength(key.size())) Refuse(Dev::kKeyLengthError);
  std::string cipher;
  if (!LmkWrap(c.Data().lmk, key, &cipher)) Refuse(Dev::kKeyLengthError);
  return cipher;
}

RsaKey RsaPublicFromRequest(Context& c, uint32_t usage) {
  const uint32_t index = c.in.U32();
  if (index != 0) return InternalRsa(c, index, usage);
  const std::string_view n = c.in.Bytes(kMaxKeyBytes), e = c.in.Bytes(kMaxKeyBytes);
  RsaKey k;
  Need(RsaKey::FromPublic(n, e, &k));
  return k;
}

Sm2Key EccPublicFromRequest(Context& c, uint32_t usage) {
  const uint32_t index = c.in.U32();
  if (index != 0) return InternalSm2(c, index, usage);
  const std::string_view x = c.in.Bytes(kMaxKeyBytes), y = c.in.Bytes(kMaxKeyBytes);
  Sm2Key k;
  Need(Sm2Key::FromPublic(x, y, &k));
  return k;
}

}  // namespace QuorSim
