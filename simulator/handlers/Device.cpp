// Device information, random numbers, access rights and the PIN, device
// files, labels and key indexes.
#include <openssl/crypto.h>

#include "common/Hex.h"
#include "simulator/handlers/Families.h"
#include "simulator/handlers/Keys.h"

namespace QuorSim {
namespace {

constexpr size_t kMaxFiles = 256;

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void DeviceInfo(Context& c) {
  c.in.Done();
  const StoreData& d = c.Data();
  const std::string issuer = "Quorsim Simulated Devices";
  const std::string name = "quorsim";
  // The serial is derived from the master keys, so the members of one cluster report the same one.
  const std::string serial =
      Quor::HexEncode(HashOnce(HashAlg::Sha256, Secret(d.lmk.sm4).append(d.lmk.des3)).substr(0, 8));
  for (const std::string* s : {&issuer, &name, &serial}) {
    c.out.U16(static_cast<uint16_t>(s->size()));
    c.out.Raw(*s);
  }
  // The client copies these fields into its variables byte for byte, so they are sent in the
  // byte order of the hosts that run it (little-endian).
  auto le32 = [&](uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    c.out.Raw(std::string_view(b, 4));
  };
  le32(0x00010000);  // device version
  le32(0x00000001);  // standard version
  le32(0x00030F00);  // asymmetric algorithms
  le32(0x00001D00);  // asymmetric key lengths
  // What this device runs, in the GM/T 0006 bits: SM4 in ECB, CBC, CFB and
  // OFB and its MAC (not SM1 or SSF33). AES and the DES family have no bits
  // there; they go into the second half of the last field, in the bits of the
  // vendor identifiers (0x80000000, DES family 0x100, AES 0x200, the modes).
  le32(0x0000041F);  // symmetric algorithms
  le32(8192);        // buffer size
  le32(5);           // hash algorithms
  le32(0x8000031F);  // vendor symmetric algorithms
}

void Random(Context& c) {
  const uint32_t n = c.in.U32();
  c.in.Done();
  if (n > 2048) Refuse(Dev::kInvalidInput);
  std::string bytes;
  RandomBytes(n, &bytes);
  c.out.Raw(bytes);
}

void AccessRight(Context& c) {
  NeedKeyType(c.in.U32());
  const uint32_t index = c.in.U32();
  const uint32_t len = c.in.U32();
  const std::string_view pw = c.in.Raw(len);
  c.in.Done();
  const Slot* s = FindSlot(c.Data(), NeedIndex(index));
  if (!s || !s->password) Refuse(Dev::kKeyMissing);
  if (!SameSecret(*s->password, pw)) Refuse(Dev::kPasswordInvalid);
}

void PinAuth(Context& c) {
  const std::string_view pin = c.in.Bytes(kMaxPassword);
  c.in.Done();
  if (!SameSecret(c.Data().pin, pin)) Refuse(Dev::kVerifyFailed);
}

std::string FileName(Context& c) {
  const std::string_view name = c.in.Bytes();
  if (name.empty() || name.size() > kMaxFileName) Refuse(Dev::kInvalidInput);
  return std::string(name);
}

void CreateFile(Context& c) {
  const std::string name = FileName(c);
  const uint32_t size = c.in.U32();
  c.in.Done();
  if (size == 0 || size > kMaxFileSize) Refuse(Dev::kFileSizeInvalid);
  c.Modify([&](StoreData& d) {
    if (d.files.count(name)) Refuse(Dev::kFileExists);
    if (d.files.size() >= kMaxFiles) Refuse(Dev::kTooManyFiles);
    d.files[name] = std::string(size, '\0');
  });
}

void ReadFile(Context& c) {
  const std::string name = FileName(c);
  const uint32_t offset = c.in.U32();
  const uint32_t length = c.in.U32();
  c.in.Done();
  if (length == 0 || length > 4096) Refuse(Dev::kInvalidInput);
  const StoreData& d = c.Data();
  auto it = d.files.find(name);
  if (it == d.files.end()) Refuse(Dev::kFileNotExist);
  if (offset >= it->second.size()) Refuse(Dev::kOffsetInvalid);
  c.out.Bytes(std::string_view(it->second).substr(offset, length));
}

void WriteFile(Context& c) {
  const std::string name = FileName(c);
  const uint32_t offset = c.in.U32();
  const std::string data(c.in.Bytes());
  c.in.Done();
  if (data.empty() || data.size() > 4096) Refuse(Dev::kInvalidInput);
  c.Modify([&](StoreData& d) {
    auto it = d.files.find(name);
    if (it == d.files.end()) Refuse(Dev::kFileNotExist);
    if (offset > it->second.size() || data.size() > it->second.size() - offset) Refuse(Dev::kOffsetInvalid);
    it->second.replace(offset, data.size(), data);
  });
}

void DeleteFile(Context& c) {
  const std::string name = FileName(c);
  c.in.Done();
  c.Modify([&](StoreData& d) {
    if (d.files.erase(name) == 0) Refuse(Dev::kFileNotExist);
  });
}

void SetLabel(Context& c) {
  const uint32_t type = NeedKeyType(c.in.U32());
  const uint32_t index = c.in.U32();
  const std::string label(c.in.Bytes());
  c.in.Done();
  NeedIndex(index);
  if (label.size() > kMaxLabel) Refuse(Dev::kInvalidInput);
  c.Modify([&](StoreData& d) {
    auto it = d.slots.find(index);
    if (it == d.slots.end() || !it->second.HasKeyOfType(type)) Refuse(Dev::kKeyNotExist);
    if (!label.empty()) {
      for (const auto& [i, s] : d.slots)
        if (i != index && s.label[type] == label) Refuse(Dev::kLabelRepeat);
    }
    it->second.label[type] = label;
  });
}

void GetLabel(Context& c) {
  const uint32_t type = NeedKeyType(c.in.U32());
  const uint32_t index = c.in.U32();
  c.in.Done();
  const Slot* s = FindSlot(c.Data(), NeedIndex(index));
  if (!s || !s->HasKeyOfType(type)) Refuse(Dev::kKeyNotExist);
  c.out.Bytes(s->label[type]);
}

void IndexByLabel(Context& c) {
  const uint32_t type = NeedKeyType(c.in.U32());
  const std::string_view label = c.in.Bytes();
  c.in.Done();
  if (label.empty() || label.size() > kMaxLabel) Refuse(Dev::kInvalidInput);
  for (const auto& [i, s] : c.Data().slots) {
    if (s.HasKeyOfType(type) && s.label[type] == label) {
      c.out.U32(i);
      return;
    }
  }
  Refuse(Dev::kKeyNotExist);
}

void Destroy(Context& c) {
  const uint32_t type = NeedKeyType(c.in.U32());
  const uint32_t index = NeedIndex(c.in.U32());
  c.in.Done();
  c.Modify([&](StoreData& d) {
    auto it = d.slots.find(index);
    if (it == d.slots.end() || !it->second.HasKeyOfType(type)) Refuse(Dev::kKeyNotExist);
    Slot& s = it->second;
    if (type == 0) s.sym.reset();
    if (type == 1) s.rsa[0].reset(), s.rsa[1].reset();
    if (type == 2) s.sm2[0].reset(), s.sm2[1].reset();
    s.label[type].clear();
    if (s.Empty()) d.slots.erase(it);
  });
}

uint32_t PresenceMask(const Slot* s) {
  if (!s) return 0;
  uint32_t m = 0;
  if (s->sym) m |= 1;
  if (s->rsa[0]) m |= 2;
  if (s->rsa[1]) m |= 4;
  if (s->sm2[0]) m |= 8;
  if (s->sm2[1]) m |= 16;
  if (s->password) m |= 32;
  return m;
}

void IndexInfo(Context& c) {
  const uint32_t index = NeedIndex(c.in.U32());
  c.in.Done();
  const Slot* s = FindSlot(c.Data(), index);
  std::string rec;
  Quor::PutU32(rec, PresenceMask(s));
  Quor::PutU32(rec, s && s->sym ? s->sym->alg : 0xFFFFFFFFu);
  c.out.Bytes(rec);
}

void KeyInfo(Context& c) {
  const uint32_t type = NeedKeyType(c.in.U32());
  const uint32_t index = NeedIndex(c.in.U32());
  c.in.Done();
  const StoreData& d = c.Data();
  const Slot* s = FindSlot(d, index);
  if (!s || !s->HasKeyOfType(type)) Refuse(Dev::kKeyNotExist);
  std::string label = s->label[type].substr(0, 19);
  label.resize(19, '\0');
  if (type == 0) {
    SymAlg a{};
    c.out.U32(s->sym->alg);
    c.out.Bytes(Wrap(d, s->sym->key));
    c.out.Raw(FindSymAlg(s->sym->alg, &a) == Dev::kOk ? CheckValue(a, s->sym->key) : std::string(8, '\0'));
  } else {
    // Numbers: which pairs are present (1 signing, 2 encryption), whether a password is set, then zeros.
    const auto& pair = type == 1 ? s->rsa : s->sm2;
    c.out.U32((pair[0] ? 1u : 0u) | (pair[1] ? 2u : 0u));
    c.out.U32(s->password ? 1 : 0);
    for (int i = type == 1 ? 3 : 1; i > 0; --i) c.out.U32(0);
    c.out.Bytes({});
  }
  c.out.Raw(label);
}

constexpr Command kCommands[] = {
    {0x0101, DeviceInfo},   {0x0102, Random},    {0x0103, AccessRight}, {0x0899, PinAuth},  {0x0601, CreateFile},
    {0x0602, ReadFile},     {0x0603, WriteFile}, {0x0604, DeleteFile},  {0x0805, SetLabel}, {0x0806, GetLabel},
    {0x0807, IndexByLabel}, {0x0808, Destroy},   {0x0861, IndexInfo},   {0x0909, KeyInfo},
};

}  // namespace

std::span<const Command> DeviceCommands() { return kCommands; }

}  // namespace QuorSim
