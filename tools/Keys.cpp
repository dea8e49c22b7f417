// keys, keygen, delete and export: the device's key slots.
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/Commands.h"
#include "tools/Device.h"
#include "tools/Json.h"
#include "tools/Slots.h"

namespace QuorTool {

namespace {

constexpr uint32_t kLastSlot = 1024;
constexpr size_t kMaxLabel = 128;
constexpr size_t kAnyResult = 65536;
constexpr int32_t kCurveSm2 = 7;
constexpr uint32_t kRsaExponent = 65537;

uint32_t SlotOption(const Args& args) {
  if (!args.Has("slot")) UsageError("--slot N is required");
  return static_cast<uint32_t>(Args::Number(args.Get("slot"), "--slot", 1, 0x7FFFFFFF));
}

void PrintKeyRows(const std::vector<SlotContents>& slots) {
  std::printf("%-5s %-8s %-5s %-17s %s\n", "slot", "kind", "usage", "check", "label");
  for (const SlotContents& s : slots)
    for (const SlotKey& k : s.keys)
      std::printf("%-5u %-8s %-5s %-17s %s\n", s.slot, k.kind.c_str(), k.UsageName().c_str(), k.check.c_str(),
                  k.label.c_str());
}

void KeysJson(const std::vector<SlotContents>& slots) {
  Json j;
  j.BeginObject().Key("keys").BeginArray();
  for (const SlotContents& s : slots) {
    for (const SlotKey& k : s.keys) {
      j.BeginObject().Member("slot", s.slot).Member("kind", k.kind).Member("type", k.type);
      j.Key("usage");
      if (k.usage < 0)
        j.Null();
      else
        j.String(k.UsageName());
      j.Member("label", k.label);
      j.Member("check", k.check);
      if (k.publicKey) j.Member("bits", static_cast<uint64_t>(k.publicKey->Bits()));
      j.Member("password", s.password);
      j.EndObject();
    }
  }
  j.EndArray().EndObject();
  WriteOutput("-", j.Text());
}

// "A-B" or "N".
void SlotRange(const std::string& text, uint32_t* from, uint32_t* to) {
  const size_t dash = text.find('-');
  *from = static_cast<uint32_t>(Args::Number(text.substr(0, dash), "--slots", 1, 0x7FFFFFFF));
  *to = dash == std::string::npos
            ? *from
            : static_cast<uint32_t>(Args::Number(text.substr(dash + 1), "--slots", 1, 0x7FFFFFFF));
  if (*to < *from) UsageError("--slots: the range runs backwards (" + text + ")");
}

}  // namespace

int RunKeys(const Args& args) {
  if (!args.Positional().empty()) UsageError("unexpected argument " + args.Positional()[0]);
  uint32_t from = 1, to = kLastSlot;
  if (args.Has("slots")) SlotRange(args.Get("slots"), &from, &to);
  ConfigSelection config(args.Get("config"));
  Device device(config);
  Session session(device);
  std::vector<SlotContents> slots;
  for (uint32_t slot = from; slot <= to; ++slot) {
    uint32_t mask = 0;
    // The first slot number the device refuses ends its slots.
    if (!SlotExists(session, slot, &mask)) break;
    if ((mask & 31) == 0) continue;
    slots.push_back(InspectSlot(session, slot));
  }
  if (args.Has("json"))
    KeysJson(slots);
  else
    PrintKeyRows(slots);
  return 0;
}

namespace {

struct KeygenType {
  const char* name;
  int32_t type;
  uint32_t bitsOrAlgorithm;  // RSA bits, or the symmetric algorithm code
};

constexpr KeygenType kKeygenTypes[] = {
    {"sm2", kSm2, 256},     {"rsa2048", kRsa, 2048},   {"rsa3072", kRsa, 3072},   {"rsa4096", kRsa, 4096},
    {"sm4", kSymmetric, 7}, {"aes128", kSymmetric, 3}, {"aes256", kSymmetric, 5},
};

SGD_UCHAR* U(std::string& s) { return reinterpret_cast<SGD_UCHAR*>(s.data()); }

// A key the device made under its master key, not in a slot yet.
struct Generated {
  int32_t usage = -1;
  std::string part1, part2;  // a pair's public parts
  std::string cipher;        // the key (or private key) under the master key
  std::string check;         // a symmetric key's check value
  ~Generated() { explicit_bzero(cipher.data(), cipher.size()); }
};

std::string Sized(std::string buffer, SGD_UINT32 length) {
  buffer.resize(std::min<size_t>(length, buffer.size()));
  return buffer;
}

void Generate(const Session& session, const KeygenType& t, Generated& g) {
  const SGD_HANDLE s = session.handle();
  SGD_UINT32 l1 = 0, l2 = 0, l3 = 0;
  std::string a(kAnyResult, '\0'), b(kAnyResult, '\0'), cipher(kAnyResult, '\0');
  if (t.type == kSymmetric) {
    const SGD_RV rv =
        Quor_GenerateSymmKeyWithLMK(s, static_cast<SGD_INT32>(t.bitsOrAlgorithm), U(cipher), &l3, U(a), &l1);
    g.cipher = Sized(cipher, l3);
    explicit_bzero(cipher.data(), cipher.size());
    CheckSdr(rv, "Quor_GenerateSymmKeyWithLMK");
    if (l1 != 8) Fail("the device gave a check value of " + std::to_string(l1) + " bytes, not 8");
    g.check = Sized(a, l1);
    return;
  }
  const SGD_RV rv = Quor_GenerateAsymmKeyWithLMK(s, t.type, t.type == kRsa ? t.bitsOrAlgorithm : 0, kRsaExponent,
                                                 kCurveSm2, U(a), &l1, U(b), &l2, U(cipher), &l3);
  g.cipher = Sized(cipher, l3);
  explicit_bzero(cipher.data(), cipher.size());
  CheckSdr(rv, "Quor_GenerateAsymmKeyWithLMK");
  g.part1 = Sized(a, l1);
  g.part2 = Sized(b, l2);
}

void Store(const Session& session, uint32_t slot, const KeygenType& t, Generated& g) {
  const auto n = [](const std::string& v) { return static_cast<SGD_UINT32>(v.size()); };
  if (t.type == kSymmetric) {
    CheckSdr(Quor_ImportKeyCipherByLMK(session.handle(), static_cast<SGD_INT32>(slot), kSymmetric, 0,
                                       static_cast<SGD_INT32>(t.bitsOrAlgorithm), 0, nullptr, 0, nullptr, 0,
                                       U(g.cipher), n(g.cipher), U(g.check), 0),
             "Quor_ImportKeyCipherByLMK");
    return;
  }
  CheckSdr(
      Quor_ImportKeyCipherByLMK(session.handle(), static_cast<SGD_INT32>(slot), t.type, kCurveSm2, kCurveSm2, g.usage,
                                U(g.part1), n(g.part1), U(g.part2), n(g.part2), U(g.cipher), n(g.cipher), nullptr, 0),
      "Quor_ImportKeyCipherByLMK");
}

void DestroyAll(const Session& session, const SlotContents& contents) {
  for (int32_t type : {kSymmetric, kRsa, kSm2})
    if (contents.HasType(type))
      CheckSdr(Quor_DestroyKey(session.handle(), type, static_cast<SGD_INT32>(contents.slot)), "Quor_DestroyKey");
}

}  // namespace

int RunKeygen(const Args& args) {
  if (!args.Positional().empty()) UsageError("unexpected argument " + args.Positional()[0]);
  const std::string typeName = args.Get("type");
  const KeygenType* t = nullptr;
  for (const KeygenType& k : kKeygenTypes)
    if (typeName == k.name) t = &k;
  if (!t) UsageError("--type must be one of sm2, rsa2048, rsa3072, rsa4096, sm4, aes128, aes256");
  const uint32_t slot = SlotOption(args);
  std::string label = args.Get("label");
  if (args.Has("label") && (label.empty() || label.size() > kMaxLabel)) UsageError("--label must be 1 to 128 bytes");
  std::vector<int32_t> usages = {-1};
  if (t->type != kSymmetric) {
    const std::string u = args.Get("usage", "both");
    if (u == "sign")
      usages = {kSign};
    else if (u == "enc")
      usages = {kEnc};
    else if (u == "both")
      usages = {kSign, kEnc};
    else
      UsageError("--usage must be sign, enc or both");
  } else if (args.Has("usage")) {
    UsageError("--usage is for key pairs only");
  }

  ConfigSelection config(args.Get("config"));
  Device device(config);
  Session session(device);
  const SlotContents before = InspectSlot(session, slot);
  if (!before.Empty() && !args.Has("force"))
    Fail("slot " + std::to_string(slot) + " is in use: it holds " + before.Describe() +
         "\n  (--force replaces what it holds)");
  if (!label.empty()) {
    // Labels are unique per key type: refuse before generating anything.
    SGD_INT32 owner = 0;
    const SGD_RV rv =
        Quor_GetKeyIndex(session.handle(), t->type, U(label), static_cast<SGD_UINT32>(label.size()), &owner);
    if (rv == SDR_OK && static_cast<uint32_t>(owner) != slot)
      Fail("the label \"" + label + "\" is already used by slot " + std::to_string(owner));
    if (rv != SDR_OK && rv != SDR_KEYNOTEXIST) CheckSdr(rv, "Quor_GetKeyIndex");
  }
  // Everything is generated before the slot is touched, so a failure leaves
  // what it held.
  std::vector<Generated> made(usages.size());
  for (size_t i = 0; i < usages.size(); ++i) {
    made[i].usage = usages[i];
    Generate(session, *t, made[i]);
  }
  if (!before.Empty()) DestroyAll(session, before);
  for (Generated& g : made) Store(session, slot, *t, g);
  if (!label.empty())
    CheckSdr(Quor_SetKeyLabel(session.handle(), t->type, static_cast<SGD_INT32>(slot), U(label),
                              static_cast<SGD_UINT32>(label.size())),
             "Quor_SetKeyLabel");
  const SlotContents after = InspectSlot(session, slot);
  std::printf("slot %u: generated %s\n", slot, after.Describe().c_str());
  if (!before.Empty()) std::printf("slot %u: replaced %s\n", slot, before.Describe().c_str());
  if (t->type != kSymmetric && !after.password)
    std::printf(
        "note: slot %u has no private-key password, so its private keys cannot be used until one is set "
        "on the device\n",
        slot);
  return 0;
}

int RunDelete(const Args& args) {
  if (!args.Positional().empty()) UsageError("unexpected argument " + args.Positional()[0]);
  const uint32_t slot = SlotOption(args);
  ConfigSelection config(args.Get("config"));
  Device device(config);
  Session session(device);
  const SlotContents contents = InspectSlot(session, slot);
  if (contents.Empty()) Fail("slot " + std::to_string(slot) + " holds no key: nothing to delete");
  if (!args.Has("force"))
    Fail("slot " + std::to_string(slot) + " holds " + contents.Describe() + "\n  (--force deletes it)");
  DestroyAll(session, contents);
  std::printf("slot %u: deleted %s\n", slot, contents.Describe().c_str());
  return 0;
}

int RunExport(const Args& args) {
  if (!args.Positional().empty()) UsageError("unexpected argument " + args.Positional()[0]);
  const uint32_t slot = SlotOption(args);
  if (args.Has("sign") && args.Has("enc")) UsageError("give one of --sign and --enc");
  const int32_t usage = args.Has("enc") ? kEnc : kSign;
  const std::string type = args.Get("type");
  if (!type.empty() && type != "rsa" && type != "sm2") UsageError("--type must be rsa or sm2");
  ConfigSelection config(args.Get("config"));
  Device device(config);
  Session session(device);
  const SlotContents contents = InspectSlot(session, slot);
  const SlotKey* rsa = type == "sm2" ? nullptr : contents.Pair(kRsa, usage);
  const SlotKey* sm2 = type == "rsa" ? nullptr : contents.Pair(kSm2, usage);
  if (rsa && sm2) UsageError("slot " + std::to_string(slot) + " holds an RSA and an SM2 pair: give --type rsa or sm2");
  const SlotKey* key = rsa ? rsa : sm2;
  if (!key)
    Fail("slot " + std::to_string(slot) + " has no " + (type.empty() ? "" : type + " ") +
         (usage == kSign ? "signing" : "encryption") + " key pair (it holds " + contents.Describe() + ")");
  WriteOutput(args.Get("out", "-"), PublicKeyPem(*key->publicKey));
  return 0;
}

}  // namespace QuorTool
