// Store provisioning of the simulator's command line.
#include "simulator/Provision.h"

#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/Hex.h"
#include "simulator/Store.h"
#include "simulator/crypto/Asymmetric.h"
#include "simulator/crypto/Secret.h"

namespace QuorSim {
namespace {

using namespace Asym;

constexpr size_t kMaxPemFile = 64 * 1024;

struct SymType {
  const char* name;
  uint32_t alg;
  const char* described;  // for messages, with its article
};
constexpr SymType kSymTypes[] = {{"sm4", 7, "an SM4"},
                                 {"aes128", 3, "an AES-128"},
                                 {"aes192", 4, "an AES-192"},
                                 {"aes256", 5, "an AES-256"},
                                 {"des", 0, "a DES"},
                                 {"3des2", 1, "a two-key triple-DES"},
                                 {"3des3", 2, "a three-key triple-DES"}};

const char* SymTypeName(uint32_t alg) {
  for (const auto& t : kSymTypes)
    if (t.alg == alg) return t.name;
  return "unknown";
}

std::string DescribeSym(uint32_t alg) {
  for (const auto& t : kSymTypes)
    if (t.alg == alg) return std::string(t.described) + " key";
  return "a key of algorithm " + std::to_string(alg);
}

struct AsymType {
  const char* name;
  uint32_t keyType;  // 1 RSA, 2 SM2
  unsigned bits;
};
constexpr AsymType kAsymTypes[] = {
    {"sm2", 2, 256}, {"rsa1024", 1, 1024}, {"rsa2048", 1, 2048}, {"rsa3072", 1, 3072}, {"rsa4096", 1, 4096}};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Type names are matched without regard to case: "SM4" is sm4.
const AsymType* FindType(std::string_view name) {
  for (const auto& t : kAsymTypes)
    if (Lower(name) == t.name) return &t;
  return nullptr;
}

const SymType* FindSymType(std::string_view name) {
  for (const auto& t : kSymTypes)
    if (Lower(name) == t.name) return &t;
  return nullptr;
}

Outcome UnknownType(const std::string& name) {
  return Outcome::Usage("unknown key type '" + name + "' (the types are " + KeyTypeNames() + ")");
}

std::string Opt(const Options& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? std::string() : it->second;
}

bool ReadFile(const std::string& path, Secret* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  *out = Secret(kMaxPemFile + 1);
  in.read(out->data(), static_cast<std::streamsize>(out->size()));
  out->resize(static_cast<size_t>(in.gcount()));
  return !in.bad() && out->size() <= kMaxPemFile;
}

// A new private key blob of the type, or the PEM file's.
Secret MakeBlob(const AsymType& t, const Secret& pem, std::string* err) {
  Secret blob;
  if (t.keyType == 1) {
    RsaKey k;
    const Rc rc = pem.empty() ? RsaKey::Generate(t.bits, 65537, &k) : RsaKey::FromPem(pem, &k);
    if (rc != Rc::Ok) {
      *err = pem.empty() ? "cannot generate the RSA key" : "the PEM file holds no usable unencrypted RSA private key";
      return {};
    }
    if (EVP_PKEY_get_bits(k.pkey()) != static_cast<int>(t.bits)) {
      *err = "the PEM key has " + std::to_string(EVP_PKEY_get_bits(k.pkey())) + " bits, not " + std::to_string(t.bits);
      return {};
    }
    if (k.ToBlob(&blob) != Rc::Ok) *err = "cannot encode the RSA key";
  } else {
    Sm2Key k;
    const Rc rc = pem.empty() ? Sm2Key::Generate(&k) : Sm2Key::FromPem(pem, &k);
    if (rc != Rc::Ok) {
      *err = pem.empty() ? "cannot generate the SM2 key" : "the PEM file holds no usable unencrypted SM2 private key";
      return {};
    }
    blob = k.ToBlob();
  }
  return blob;
}

// --usage: 0 sign, 1 enc; both when absent or "both".
bool ParseUsages(const Options& o, bool allowBoth, bool use[2]) {
  const std::string u = o.count("usage") ? o.at("usage") : (allowBoth ? "both" : "");
  use[0] = u == "sign" || (allowBoth && u == "both");
  use[1] = u == "enc" || (allowBoth && u == "both");
  return use[0] || use[1];
}

std::optional<uint32_t> ParseSlot(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return {};
  const uint32_t slot = static_cast<uint32_t>(std::stoul(text));
  if (slot == 0 || slot > kMaxSlot) return {};
  return slot;
}

std::string LabelNote(const std::string& label) {
  return label.empty() ? std::string() : " (label '" + std::string(label.c_str()) + "')";
}

// A code of our own for Modify: the slot holds what the command would replace.
constexpr uint16_t kOccupied = 0xFFFE;

// A password differing from the slot's own is a replacement; the same one is not.
bool ReplacesPassword(const Slot& s, const Options& o) {
  return o.count("password") && s.password && s.password->view() != o.at("password");
}

Outcome Occupied(uint32_t slot, const std::string& what) {
  return Outcome::Failure("slot " + std::to_string(slot) + " already holds " + what + "; --replace replaces it");
}

// `key add` with a symmetric --type, or only a --password.
Outcome SymKeyAdd(const Options& o, uint32_t slot) {
  if (o.count("pem")) return Outcome::Usage("--pem needs an RSA or SM2 --type");
  std::optional<SymKey> key;
  if (o.count("type")) {
    const SymType* type = FindSymType(o.at("type"));
    if (!type) return UnknownType(o.at("type"));
    SymAlg a{};
    FindSymAlg(type->alg, &a);
    key = SymKey{type->alg, {}};
    if (o.count("hex")) {
      auto bytes = Quor::HexDecodeStrict(o.at("hex"));
      if (!bytes || bytes->size() != a.keyLen)
        return Outcome::Usage("--hex must be " + std::to_string(a.keyLen * 2) + " hexadecimal digits for " +
                              type->name);
      key->key = *bytes;
    } else {
      RandomBytes(a.keyLen, &key->key);
    }
  } else if (o.count("hex") || o.count("label")) {
    return Outcome::Usage("--hex and --label need --type");
  } else if (!o.count("password")) {
    return Outcome::Usage("key add needs --type or --password");
  }
  const std::string label = Opt(o, "label");
  if (label.size() > kMaxLabel) return Outcome::Usage("label longer than " + std::to_string(kMaxLabel) + " bytes");
  if (o.count("password") && o.at("password").size() > kMaxPassword)
    return Outcome::Usage("password longer than " + std::to_string(kMaxPassword) + " bytes");
  const bool replace = o.count("replace") != 0;
  Store store;
  std::string err;
  if (!store.Open(o.at("store"), &err)) return Outcome::Failure(err);
  std::string held;
  const uint16_t rc = store.Modify([&](StoreData& d) -> uint16_t {
    if (!label.empty()) {
      for (const auto& [i, s] : d.slots)
        if (i != slot && s.label[0] == label) return Dev::kLabelRepeat;
    }
    Slot& s = d.slots[slot];
    if (!replace && key && s.sym) {
      held = DescribeSym(s.sym->alg) + LabelNote(s.label[0]);
      return kOccupied;
    }
    if (!replace && ReplacesPassword(s, o)) {
      held = "another password";
      return kOccupied;
    }
    if (key) {
      s.sym = key;
      s.label[0] = label;
    }
    if (o.count("password")) s.password = o.at("password");
    return Dev::kOk;
  });
  if (rc == kOccupied) return Occupied(slot, held);
  if (rc == Dev::kLabelRepeat) return Outcome::Failure("label '" + label + "' is already used by another slot");
  if (rc != Dev::kOk) return Outcome::Failure("cannot write store " + o.at("store"));
  return {};
}

// `key add` with an RSA or SM2 --type.
Outcome AsymKeyAdd(const Options& o, uint32_t slot) {
  const AsymType* t = FindType(Opt(o, "type"));
  if (!t) return UnknownType(Opt(o, "type"));
  if (o.count("hex")) return Outcome::Usage("--hex is for symmetric keys; use --pem FILE for an RSA or SM2 key");
  bool use[2];
  if (!ParseUsages(o, true, use)) return Outcome::Usage("--usage must be sign, enc or both");
  const std::string label = Opt(o, "label");
  if (label.size() > kMaxLabel) return Outcome::Usage("label longer than " + std::to_string(kMaxLabel) + " bytes");
  if (o.count("password") && o.at("password").size() > kMaxPassword)
    return Outcome::Usage("password longer than " + std::to_string(kMaxPassword) + " bytes");
  Secret pem;
  if (o.count("pem") && !ReadFile(o.at("pem"), &pem)) return Outcome::Failure("cannot read PEM file " + o.at("pem"));

  Secret blobs[2];
  std::string err;
  for (int u = 0; u < 2; ++u) {
    if (!use[u]) continue;
    // An imported key serves both usages; generated pairs are distinct.
    blobs[u] = (!pem.empty() && u == 1 && use[0]) ? blobs[0] : MakeBlob(*t, pem, &err);
    if (blobs[u].empty()) return Outcome::Failure(err);
  }

  const bool replace = o.count("replace") != 0;
  const char* kind = t->keyType == 1 ? "RSA" : "SM2";
  Store store;
  if (!store.Open(Opt(o, "store"), &err)) return Outcome::Failure(err);
  std::string held;
  const uint16_t rc = store.Modify([&](StoreData& d) -> uint16_t {
    if (!label.empty()) {
      for (const auto& [i, s] : d.slots)
        if (i != slot && s.label[t->keyType] == label) return Dev::kLabelRepeat;
    }
    Slot& s = d.slots[slot];
    for (int u = 0; u < 2 && !replace; ++u) {
      if (use[u] && (t->keyType == 1 ? s.rsa[u] : s.sm2[u])) {
        held = std::string("an ") + kind + (u == 0 ? " signing" : " encryption") + " key pair" +
               LabelNote(s.label[t->keyType]);
        return kOccupied;
      }
    }
    if (!replace && ReplacesPassword(s, o)) {
      held = "another password";
      return kOccupied;
    }
    for (int u = 0; u < 2; ++u)
      if (use[u]) (t->keyType == 1 ? s.rsa[u] : s.sm2[u]) = AsymKey{blobs[u]};
    if (o.count("label")) s.label[t->keyType] = label;
    if (o.count("password")) s.password = o.at("password");
    return Dev::kOk;
  });
  if (rc == kOccupied) return Occupied(slot, held);
  if (rc == Dev::kLabelRepeat) return Outcome::Failure("label '" + label + "' is already used by another slot");
  if (rc != Dev::kOk) return Outcome::Failure("cannot write store " + Opt(o, "store"));
  return {};
}

}  // namespace

std::string KeyTypeNames() {
  std::string names;
  for (const auto& t : kSymTypes) names += (names.empty() ? "" : ", ") + std::string(t.name);
  for (const auto& t : kAsymTypes) names += ", " + std::string(t.name);
  return names;
}

Outcome InitStore(const Options& o, std::string* out) {
  if (!o.count("store")) return Outcome::Usage("init needs --store PATH");
  std::string err;
  if (!Store::Create(o.at("store"), &err)) return Outcome::Failure(err);
  *out = "created store " + o.at("store") + "\n";
  return {};
}

Outcome KeyAdd(const Options& o) {
  if (!o.count("store") || !o.count("slot")) return Outcome::Usage("key add needs --store PATH and --slot N");
  const auto slot = ParseSlot(o.at("slot"));
  if (!slot)
    return Outcome::Usage("--slot must be a number from 1 to " + std::to_string(kMaxSlot) + " (got '" + o.at("slot") +
                          "')");
  if (o.count("type") && FindType(o.at("type"))) return AsymKeyAdd(o, *slot);
  return SymKeyAdd(o, *slot);
}

Outcome KeyList(const Options& o, std::string* out) {
  if (!o.count("store")) return Outcome::Usage("key list needs --store PATH");
  Store store;
  std::string err;
  if (!store.Open(o.at("store"), &err)) return Outcome::Failure(err);
  const auto d = store.Snapshot();
  std::string& t = *out;
  t = "slot\ttype\tusage\tlabel\tcheck\tpassword\n";
  auto line = [&](uint32_t index, std::string_view type, std::string_view usage, const std::string& label,
                  std::string_view check, std::string_view pw) {
    const std::string number = std::to_string(index);
    // A label set on the wire may hold a zero byte: the listing ends it there.
    for (std::string_view f : {std::string_view(number), type, usage, std::string_view(label.c_str()), check}) {
      t.append(f);
      t += '\t';
    }
    t.append(pw);
    t += '\n';
  };
  for (const auto& [index, s] : d->slots) {
    const char* pw = s.password ? "yes" : "no";
    if (s.sym) {
      SymAlg a{};
      const std::string kcv = FindSymAlg(s.sym->alg, &a) == Dev::kOk ? Quor::HexEncode(CheckValue(a, s.sym->key)) : "-";
      line(index, SymTypeName(s.sym->alg), "-", s.label[0], kcv, pw);
    }
    const char* usage[2] = {"sign", "enc"};
    for (int u = 0; u < 2; ++u) {
      if (s.rsa[u]) line(index, "rsa", usage[u], s.label[1], "-", pw);
      if (s.sm2[u]) line(index, "sm2", usage[u], s.label[2], "-", pw);
    }
    if (!s.sym && !s.HasKeyOfType(1) && !s.HasKeyOfType(2)) line(index, "-", "-", "-", "-", pw);
  }
  return {};
}

Outcome KeyExport(const Options& o, std::string* pem) {
  for (const char* name : {"store", "slot", "type", "usage"})
    if (!o.count(name)) return Outcome::Usage("key export needs --store PATH --slot N --type sm2|rsa --usage sign|enc");
  const auto slot = ParseSlot(o.at("slot"));
  if (!slot) return Outcome::Usage("--slot must be a number from 1 to " + std::to_string(kMaxSlot));
  const std::string type = Lower(o.at("type"));
  if (type != "sm2" && type != "rsa") return Outcome::Usage("--type must be sm2 or rsa");
  bool use[2];
  if (!ParseUsages(o, false, use)) return Outcome::Usage("--usage must be sign or enc");
  const int usage = use[0] ? 0 : 1;
  Store store;
  std::string err;
  if (!store.Open(o.at("store"), &err)) return Outcome::Failure(err);
  const auto d = store.Snapshot();
  auto it = d->slots.find(*slot);
  const std::optional<AsymKey>* key = nullptr;
  if (it != d->slots.end()) key = type == "rsa" ? &it->second.rsa[usage] : &it->second.sm2[usage];
  if (!key || !*key)
    return Outcome::Failure("slot " + o.at("slot") + " holds no " + type + " " + o.at("usage") + " key");
  if (type == "rsa") {
    RsaKey k;
    if (RsaKey::FromBlob((*key)->der, &k) != Rc::Ok) return Outcome::Failure("the stored RSA key is unreadable");
    *pem = k.PublicPem();
  } else {
    Sm2Key k;
    if (Sm2Key::FromBlob((*key)->der, &k) != Rc::Ok) return Outcome::Failure("the stored SM2 key is unreadable");
    *pem = k.PublicPem();
  }
  if (pem->empty()) return Outcome::Failure("cannot encode the public key");
  return {};
}

}  // namespace QuorSim
