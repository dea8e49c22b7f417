// Symmetric ciphers and MACs: the block-cipher modes, CBC-MAC, HMAC, CCM
// (in one call and in steps) and GCM.
#include "simulator/handlers/Families.h"
#include "simulator/handlers/Keys.h"

namespace QuorSim {
namespace {

constexpr size_t kMaxData = 65536;
constexpr size_t kMaxState = 512;

void Cipher(Context& c, bool decrypt) {
  const uint32_t mode = c.in.U32();
  const Secret key = ReadKey(c);
  const uint32_t algCode = c.in.U32();
  const std::string_view data = c.in.Bytes(kMaxData);
  const std::string_view iv = ModeCarriesIv(mode) ? c.in.Raw(IvLengthFor(algCode)) : std::string_view();
  c.in.Done();
  const SymAlg a = NeedAlg(algCode);
  if (data.empty()) Refuse(Dev::kInvalidInput);
  std::string out, ivOut;
  if (const uint16_t rc = SymCrypt(a, mode, decrypt, key, iv, data, &out, &ivOut)) Refuse(rc);
  c.out.Bytes(out);
  c.out.Bytes(ivOut);
}

void Mac(Context& c) {
  const uint32_t type = c.in.U32();
  const Secret key = ReadKey(c);
  const uint32_t algCode = c.in.U32();
  const std::string_view data = c.in.Bytes(kMaxData);
  const std::string_view iv = c.in.Raw(IvLengthFor(algCode));
  c.in.Done();
  const SymAlg a = NeedAlg(algCode);
  if (type != 1) Refuse(Dev::kMacTypeError);
  if (data.empty()) Refuse(Dev::kInvalidInput);
  std::string mac;
  if (const uint16_t rc = CbcMac(a, key, iv, data, &mac)) Refuse(rc);
  c.out.Bytes(mac);
}

void Hmac(Context& c) {
  const uint16_t algCode = c.in.U16();
  const uint32_t index = c.in.U32();
  Secret key;
  if (index == 0) {
    const uint32_t keyType = c.in.U32();
    const std::string_view k = c.in.Bytes(1024);
    if (keyType == 1) {
      key = k;
    } else if (keyType == 2) {
      key = Unwrap(c.Data(), k);
    } else {
      Refuse(Dev::kKeyTypeInvalid);
    }
  } else {
    key = NeedSymKey(c.Data(), index).key;
  }
  const std::string_view state = c.in.Bytes(kMaxState);
  const std::string_view data = c.in.Bytes(kMaxData);
  c.in.Done();
  const auto alg = HashAlgFromCode(algCode);
  if (!alg) Refuse(Dev::kHashAlgInvalid);
  std::string newState, mac;
  if (const uint16_t rc = HmacStep(*alg, key, state, data, &newState, &mac)) Refuse(rc);
  c.out.Bytes(newState);
  c.out.Bytes(mac);
}

// The key of an authenticated mode with its LMK cipher, for contexts.
struct KeyAndCipher {
  Secret key;
  std::string cipher;
};

KeyAndCipher ReadKeyWithCipher(Context& c) {
  const uint32_t index = c.in.U32();
  if (index == 0) {
    if (c.in.U32() != 2) Refuse(Dev::kInvalidInput);
    std::string cipher(c.in.Bytes(64));
    Secret key = Unwrap(c.Data(), cipher);
    return {std::move(key), std::move(cipher)};
  }
  const Secret& key = NeedSymKey(c.Data(), index).key;
  return {key, Wrap(c.Data(), key)};
}

void Ccm(Context& c, bool decrypt) {
  if (c.in.U32() != 7) Refuse(Dev::kInvalidInput);
  const Secret key = ReadKey(c);
  const uint32_t algCode = c.in.U32();
  const std::string_view aad = c.in.Bytes(kMaxData);
  const std::string_view nonce = c.in.Bytes(64);
  const std::string_view data = c.in.Bytes(kMaxData);
  uint32_t tagLen = 0;
  std::string_view tag;
  if (decrypt) {
    tag = c.in.Bytes(64);
    tagLen = static_cast<uint32_t>(tag.size());
  } else {
    tagLen = c.in.U32();
  }
  c.in.Done();
  const SymAlg a = NeedAlg(algCode);
  std::string out, tagOut;
  if (const uint16_t rc = CcmCrypt(a, decrypt, key, nonce, aad, data, tagLen, tag, &out, &tagOut)) Refuse(rc);
  c.out.Bytes(out);
  c.out.Raw(tagOut);  // raw: the client's template gives it the tag length it asked for
}

void CcmInit(Context& c) {
  if (c.in.U32() != 7) Refuse(Dev::kInvalidInput);
  const uint32_t dir = c.in.U32();
  KeyAndCipher k = ReadKeyWithCipher(c);
  const uint32_t algCode = c.in.U32();
  const std::string_view nonce = c.in.Bytes(64);
  const std::string_view aad = c.in.Bytes(kMaxData);
  const uint32_t total = c.in.U32();
  const uint32_t tagLen = c.in.U32();
  c.in.Done();
  if (dir != 1 && dir != 2) Refuse(Dev::kInvalidInput);
  const SymAlg a = NeedAlg(algCode);
  CcmStream st;
  if (const uint16_t rc = CcmStreamInit(a, dir == 2, k.key, k.cipher, nonce, aad, total, tagLen, &st)) Refuse(rc);
  c.out.Bytes(st.Serialize());
}

// A context that comes back from the client, and the key its LMK cipher opens to.
CcmStream ReadContext(Context& c, Secret* key) {
  const std::string_view ctx = c.in.Bytes(kMaxState);
  const uint32_t dir = c.in.U32();
  CcmStream st;
  if (!CcmStream::Deserialize(ctx, &st) || (dir != 1 && dir != 2) || (dir == 2) != st.decrypt)
    Refuse(Dev::kInvalidInput);
  *key = Unwrap(c.Data(), st.keyCipher);
  return st;
}

void CcmUpdate(Context& c) {
  Secret key;
  CcmStream st = ReadContext(c, &key);
  const std::string_view data = c.in.Bytes(kMaxData);
  c.in.Done();
  std::string out;
  if (const uint16_t rc = CcmStreamUpdate(st, key, data, &out)) Refuse(rc);
  c.out.Bytes(out);
  c.out.Bytes(st.Serialize());
}

void CcmFinal(Context& c) {
  Secret key;
  CcmStream st = ReadContext(c, &key);
  const std::string_view tag = st.decrypt ? c.in.Bytes(64) : std::string_view();
  c.in.Done();
  std::string tagOut;
  if (const uint16_t rc = CcmStreamFinal(st, key, tag, &tagOut)) Refuse(rc);
  if (!st.decrypt) c.out.Bytes(tagOut);
}

void Gcm(Context& c, bool decrypt) {
  if (c.in.U32() != 6) Refuse(Dev::kInvalidInput);
  const Secret key = ReadKey(c);
  const uint32_t algCode = c.in.U32();
  const std::string_view iv = c.in.Bytes(128);
  const std::string_view aad = c.in.Bytes(kMaxData);
  const std::string_view data = c.in.Bytes(kMaxData);
  const std::string_view tag = decrypt ? c.in.Bytes(64) : std::string_view();
  c.in.Done();
  const SymAlg a = NeedAlg(algCode);
  std::string out, tagOut;
  if (const uint16_t rc = GcmCrypt(a, decrypt, key, iv, aad, data, tag, &out, &tagOut)) Refuse(rc);
  c.out.Bytes(out);
  if (!decrypt) c.out.Bytes(tagOut);
}

constexpr Command kCommands[] = {
    {0x0401, [](Context& c) { Cipher(c, false); }},
    {0x0402, [](Context& c) { Cipher(c, true); }},
    {0x0403, Mac},
    {0x0881, Hmac},
    {0x0871, [](Context& c) { Ccm(c, false); }},
    {0x0872, [](Context& c) { Ccm(c, true); }},
    {0x0873, CcmInit},
    {0x0874, CcmUpdate},
    {0x0875, CcmFinal},
    {0x0821, [](Context& c) { Gcm(c, false); }},
    {0x0822, [](Context& c) { Gcm(c, true); }},
};

}  // namespace

std::span<const Command> CipherCommands() { return kCommands; }

}  // namespace QuorSim
