// Symmetric key management: generation and import under the LMK or a KEK,
// plain import and export, LMK ciphers in slots, LMK <-> KEK conversions.
#include "simulator/handlers/Families.h"
#include "simulator/handlers/Keys.h"

namespace QuorSim {
namespace {

// The algorithm the SDF layer assumes for a key of this length.
uint32_t AlgForLength(size_t len) {
  switch (len) {
    case 8:
      return 0;
    case 16:
      return 7;
    case 24:
      return 2;
    default:
      return 5;
  }
}

void NeedLength(const SymAlg& a, std::string_view key) {
  if (key.size() != a.keyLen) Refuse(Dev::kKeyLengthError);
}

void GenerateWithLmk(Context& c) {
  const SymAlg a = NeedAlg(c.in.U32());
  c.in.Done();
  Secret key;
  RandomBytes(a.keyLen, &key);
  c.out.Bytes(Wrap(c.Data(), key));
  c.out.Bytes(CheckValue(a, key));
}

void GenerateWithKek(Context& c) {
  const uint32_t keyLen = c.in.U32();
  const uint32_t kekIndex = c.in.U32();
  c.in.Done();
  if (!ValidKeyLength(keyLen)) Refuse(Dev::kKeyLengthError);
  const StoreData& d = c.Data();
  const SymKey& kek = NeedSymKey(d, kekIndex);
  const SymAlg a = NeedAlg(kek.alg);
  if (keyLen % a.block) Refuse(Dev::kKeyLengthError);
  Secret key;
  RandomBytes(keyLen, &key);
  c.out.Bytes(Ecb(a, false, kek.key, key));
  c.out.Bytes(Wrap(d, key));
}

void ImportByKek(Context& c) {
  const uint32_t kekIndex = c.in.U32();
  const std::string_view wrapped = c.in.Bytes(64);
  c.in.Done();
  const StoreData& d = c.Data();
  const SymKey& kek = NeedSymKey(d, kekIndex);
  const Secret key = Ecb(NeedAlg(kek.alg), true, kek.key, wrapped);
  if (!ValidKeyLength(key.size())) Refuse(Dev::kKeyLengthError);
  c.out.Bytes(Wrap(d, key));
}

void ImportPlain(Context& c) {
  const uint32_t index = NeedIndex(c.in.U32());
  const uint32_t alg = c.in.U32();
  const std::string label(c.in.Bytes());
  const Secret key(c.in.Bytes());
  c.in.Done();
  NeedLength(NeedAlg(alg), key);
  if (label.size() > kMaxLabel) Refuse(Dev::kInvalidInput);
  c.Modify([&](StoreData& d) {
    if (!label.empty()) {
      for (const auto& [i, s] : d.slots)
        if (i != index && s.label[0] == label) Refuse(Dev::kLabelRepeat);
    }
    Slot& s = d.slots[index];
    s.sym = SymKey{alg, key};
    s.label[0] = label;
  });
}

void ExportPlain(Context& c) {
  const uint32_t index = c.in.U32();
  c.in.Done();
  const SymKey& k = NeedSymKey(c.Data(), index);
  c.out.U32(k.alg);
  c.out.Bytes(k.key);
}

void SymKeyInfo(Context& c) {
  const uint32_t index = c.in.U32();
  c.in.Done();
  const StoreData& d = c.Data();
  const SymKey& k = NeedSymKey(d, index);
  c.out.U32(k.alg);
  c.out.Bytes(Wrap(d, k.key));
  c.out.Raw(CheckValue(NeedAlg(k.alg), k.key));
}

// 08 33, key type 0.
void StoreSymKeyCipher(Context& c) {
  const uint32_t index = c.in.U32();
  const uint32_t alg = c.in.U32();
  const std::string cipher(c.in.Bytes(64));
  const std::string kcv(c.in.Raw(8));
  const uint32_t flag = c.in.U32();
  c.in.Done();
  if (flag != 1 && flag != 2) Refuse(Dev::kInvalidInput);
  NeedIndex(index);
  const SymAlg a = NeedAlg(alg);
  const Secret key = Unwrap(c.Data(), cipher);
  NeedLength(a, key);
  if (CheckValue(a, key) != kcv) Refuse(Dev::kKcvError);
  // Both flag values store the key, replacing what the slot held.
  c.Modify([&](StoreData& d) { d.slots[index].sym = SymKey{alg, key}; });
}

// 08 32, key type 0.
void ReadSymKeyCipher(Context& c) {
  const uint32_t index = c.in.U32();
  c.in.Done();
  const StoreData& d = c.Data();
  const SymKey& k = NeedSymKey(d, index);
  c.out.Bytes(Wrap(d, k.key));
  c.out.Raw(CheckValue(NeedAlg(k.alg), k.key));
  c.out.U32(k.alg);
}

// 08 32 and 08 33 serve every key type; the first parameter says which.
void ReadKeyCipher(Context& c) {
  const uint32_t type = c.in.U32();
  if (type == 0) return ReadSymKeyCipher(c);
  if (type == 1 || type == 2) return ReadAsymKeyCipher(c, type);
  Refuse(Dev::kKeyTypeInvalid);
}

void StoreKeyCipher(Context& c) {
  const uint32_t type = c.in.U32();
  if (type == 0) return StoreSymKeyCipher(c);
  if (type == 1 || type == 2) return StoreAsymKeyCipher(c, type);
  Refuse(Dev::kKeyTypeInvalid);
}

void ImportConvert(Context& c) {
  uint32_t head[6];
  for (auto& v : head) v = c.in.U32();
  const std::string_view transport = c.in.Bytes(64);
  uint32_t mid[5];
  for (auto& v : mid) v = c.in.U32();
  const std::string_view encrypted = c.in.Bytes(64);
  c.in.Done();
  // The sixth value names the transport key's algorithm; the key travels in ECB.
  const StoreData& d = c.Data();
  const Secret tkey = Unwrap(d, transport);
  const Secret key = Ecb(NeedAlg(head[5]), true, tkey, encrypted);
  if (!ValidKeyLength(key.size())) Refuse(Dev::kKeyLengthError);
  c.out.Bytes(Wrap(d, key));
  c.out.Raw(CheckValue(NeedAlg(AlgForLength(key.size())), key));
}

// 08 14 (LMK to KEK) and 08 15 (KEK to LMK). The first value after the
// KEK is the KEK's algorithm code when the KEK comes as an LMK cipher (a
// slot KEK uses its own); the second is the wrapping mode, only 0 (ECB).
void ConvertKek(Context& c, bool toLmk) {
  const std::string_view keyIn = c.in.Bytes(64);
  const uint32_t kekIndex = c.in.U32();
  const std::string_view kekCipher = kekIndex == 0 ? c.in.Bytes(64) : std::string_view();
  const uint32_t kekAlgCode = c.in.U32();
  const uint32_t mode = c.in.U32();
  c.in.Done();
  if (mode != 0) Refuse(Dev::kAlgNotSupported);
  const StoreData& d = c.Data();
  Secret kek;
  SymAlg a{};
  if (kekIndex == 0) {
    kek = Unwrap(d, kekCipher);
    a = NeedAlg(kekAlgCode);
  } else {
    const SymKey& k = NeedSymKey(d, kekIndex);
    kek = k.key;
    a = NeedAlg(k.alg);
  }
  if (toLmk) {
    const Secret key = Ecb(a, true, kek, keyIn);
    if (!ValidKeyLength(key.size())) Refuse(Dev::kKeyLengthError);
    c.out.Bytes(Wrap(d, key));
  } else {
    c.out.Bytes(Ecb(a, false, kek, Unwrap(d, keyIn)));
  }
}

constexpr Command kCommands[] = {
    {0x0816, GenerateWithLmk},
    {0x0214, GenerateWithKek},
    {0x0215, ImportByKek},
    {0x0803, ImportPlain},
    {0x0804, ExportPlain},
    {0x0809, SymKeyInfo},
    {0x0832, ReadKeyCipher},
    {0x0833, StoreKeyCipher},
    {0x08A1, ImportConvert},
    {0x0814, [](Context& c) { ConvertKek(c, false); }},
    {0x0815, [](Context& c) { ConvertKek(c, true); }},
};

}  // namespace

std::span<const Command> SymmetricKeyCommands() { return kCommands; }

}  // namespace QuorSim
