// sign and verify: SM2 (with the signer's Z value) and RSA PKCS#1 v1.5 or PSS
// over SHA-256 or SM3, in the formats openssl writes and reads. The device
// hashes, signs and verifies; the tool only lays out bytes.
#include <string.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/Commands.h"
#include "tools/Device.h"
#include "tools/Pem.h"
#include "tools/Slots.h"

namespace QuorTool {

namespace {

constexpr size_t kPiece = 1 << 20;
constexpr size_t kAnyResult = 65536;
const char* const kDefaultId = "1234567812345678";

struct HashAlg {
  const char* name;
  SGD_UINT32 sdfId;
  int32_t deviceCode;  // the device's hash code, for PSS
  size_t length;
  const char* digestInfoPrefix;  // DER DigestInfo up to the digest, in hexadecimal
};

constexpr HashAlg kHashes[] = {
    {"sha256", SGD_SHA256, 6, 32, "3031300d060960864801650304020105000420"},
    {"sm3", SGD_SM3, 20, 32,
     "3030300c06082a811ccf550183110500"
     "0420"},
};

SGD_UCHAR* U(std::string& s) { return reinterpret_cast<SGD_UCHAR*>(s.data()); }

ECCrefPublicKey EccRef(const PublicKey& k) {
  ECCrefPublicKey ref{};
  ref.bits = 256;
  std::memcpy(ref.x + sizeof ref.x - 32, k.x.data(), 32);
  std::memcpy(ref.y + sizeof ref.y - 32, k.y.data(), 32);
  return ref;
}

RSArefPublicKey RsaRef(const PublicKey& k) {
  RSArefPublicKey ref{};
  if (k.n.size() > sizeof ref.m || k.e.size() > sizeof ref.e) Fail("RSA keys above 4096 bits are not supported");
  ref.bits = static_cast<SGD_UINT32>(k.Bits());
  std::memcpy(ref.m + sizeof ref.m - k.n.size(), k.n.data(), k.n.size());
  std::memcpy(ref.e + sizeof ref.e - k.e.size(), k.e.data(), k.e.size());
  return ref;
}

// The device's digest of the input; for SM2 the signer's Z value comes first.
std::string DeviceDigest(const Session& session, const HashAlg& h, const PublicKey* sm2, const std::string& id,
                         const std::string& inPath) {
  Input in(inPath);
  const SGD_HANDLE s = session.handle();
  if (sm2) {
    ECCrefPublicKey ref = EccRef(*sm2);
    std::string signer = id;
    CheckSdr(SDF_HashInit(s, h.sdfId, &ref, U(signer), static_cast<SGD_UINT32>(signer.size())), "SDF_HashInit");
  } else {
    CheckSdr(SDF_HashInit(s, h.sdfId, nullptr, nullptr, 0), "SDF_HashInit");
  }
  for (std::string piece; in.Read(piece, kPiece), !piece.empty();)
    CheckSdr(SDF_HashUpdate(s, U(piece), static_cast<SGD_UINT32>(piece.size())), "SDF_HashUpdate");
  std::string digest(64, '\0');
  SGD_UINT32 len = static_cast<SGD_UINT32>(digest.size());
  CheckSdr(SDF_HashFinal(s, U(digest), &len), "SDF_HashFinal");
  if (len != h.length) Fail("the device's " + std::string(h.name) + " digest has " + std::to_string(len) + " bytes");
  digest.resize(len);
  return digest;
}

// EMSA-PKCS1-v1_5: 00 01 FF... 00 DigestInfo, as long as the modulus.
std::string Pkcs1Block(const HashAlg& h, const std::string& digest, size_t k) {
  const std::string info = FromHex(h.digestInfoPrefix, "DigestInfo") + digest;
  if (k < info.size() + 11) Fail("the RSA key is too short for a " + std::string(h.name) + " signature");
  return std::string("\x00\x01", 2) + std::string(k - info.size() - 3, '\xFF') + std::string(1, '\0') + info;
}

struct Options {
  const HashAlg* hash = nullptr;
  bool pss = false;
  std::string salt;  // a number, "digest", "max" (and "auto" when verifying)
  std::string id;
};

Options ReadOptions(const Args& args, bool verifying) {
  Options o;
  const std::string hash = args.Get("hash");
  for (const HashAlg& h : kHashes)
    if (hash == h.name) o.hash = &h;
  if (!hash.empty() && !o.hash) UsageError("--hash must be sha256 or sm3");
  o.pss = args.Has("pss");
  o.salt = args.Get("salt-len", verifying ? "auto" : "digest");
  if (args.Has("salt-len") && !o.pss) UsageError("--salt-len is for --pss only");
  if (o.salt != "digest" && o.salt != "max" && !(verifying && o.salt == "auto"))
    Args::Number(o.salt, "--salt-len", 0, 1024);
  o.id = args.Get("id", kDefaultId);
  if (o.id.empty()) UsageError("--id cannot be empty (the device takes an empty ID for the default one)");
  if (o.id.size() > 8191) UsageError("--id is too long");
  return o;
}

// Settles the key kind: SM2 uses SM3 and no PSS; RSA defaults to SHA-256.
void Settle(Options& o, const PublicKey& key, const Args& args) {
  if (key.kind == PublicKey::Kind::Sm2) {
    if (o.pss) UsageError("--pss is for RSA keys");
    if (o.hash && std::string(o.hash->name) != "sm3") UsageError("SM2 signatures use SM3");
    o.hash = &kHashes[1];
  } else {
    if (args.Has("id")) UsageError("--id is for SM2 keys");
    if (!o.hash) o.hash = &kHashes[0];
  }
}

size_t MaxSalt(const PublicKey& key, const HashAlg& h) {
  const size_t emLen = (key.Bits() - 1 + 7) / 8;
  return emLen < h.length + 2 ? 0 : emLen - h.length - 2;
}

size_t SaltLength(const std::string& salt, const PublicKey& key, const HashAlg& h) {
  if (salt == "digest") return h.length;
  if (salt == "max") return MaxSalt(key, h);
  return static_cast<size_t>(std::stoul(salt));
}

// The signing pair of a slot (of --type when it holds both kinds).
const SlotKey& SigningPair(const SlotContents& c, const std::string& type) {
  if (!type.empty() && type != "rsa" && type != "sm2") UsageError("--type must be rsa or sm2");
  const SlotKey* rsa = type == "sm2" ? nullptr : c.Pair(kRsa, kSign);
  const SlotKey* sm2 = type == "rsa" ? nullptr : c.Pair(kSm2, kSign);
  if (rsa && sm2)
    UsageError("slot " + std::to_string(c.slot) + " holds an RSA and an SM2 pair: give --type rsa or sm2");
  if (!rsa && !sm2) Fail("slot " + std::to_string(c.slot) + " has no signing key pair (it holds " + c.Describe() + ")");
  return rsa ? *rsa : *sm2;
}

std::string Password(const Args& args) {
  if (args.Has("password") && args.Has("password-file")) UsageError("give one of --password and --password-file");
  std::string pw = args.Has("password") ? args.Get("password") : std::string();
  if (args.Has("password-file")) {
    pw = ReadInput(args.Get("password-file"), 4096, "the password file is longer than any password");
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
  }
  if (pw.empty()) UsageError("signing needs the slot's private-key password: --password PW or --password-file FILE");
  return pw;
}

}  // namespace

int RunSign(const Args& args) {
  if (!args.Positional().empty()) UsageError("unexpected argument " + args.Positional()[0]);
  if (!args.Has("slot")) UsageError("--slot N is required");
  const uint32_t slot = static_cast<uint32_t>(Args::Number(args.Get("slot"), "--slot", 1, 0x7FFFFFFF));
  Options o = ReadOptions(args, false);
  std::string password = Password(args);
  const std::string inPath = args.Get("in", "-");

  ConfigSelection config(args.Get("config"));
  Device device(config);
  Session session(device);
  const SlotContents contents = InspectSlot(session, slot);
  const SlotKey& key = SigningPair(contents, args.Get("type"));
  Settle(o, *key.publicKey, args);
  const SGD_RV granted =
      SDF_GetPrivateKeyAccessRight(session.handle(), slot, U(password), static_cast<SGD_UINT32>(password.size()));
  explicit_bzero(password.data(), password.size());
  if (granted == SDR_PRKRERR)
    Fail("the password of slot " + std::to_string(slot) + " is wrong (" + DescribeSdr(granted) + ")");
  if (granted == SDR_KEYNOTEXIST)
    Fail("slot " + std::to_string(slot) + " has no private-key password, so its private keys cannot be used (" +
         DescribeSdr(granted) + ")");
  CheckSdr(granted, "SDF_GetPrivateKeyAccessRight");

  const PublicKey& pub = *key.publicKey;
  std::string signature;
  if (pub.kind == PublicKey::Kind::Sm2) {
    std::string digest = DeviceDigest(session, *o.hash, &pub, o.id, inPath);
    ECCSignature sig{};
    CheckSdr(SDF_InternalSign_ECC(session.handle(), slot, U(digest), static_cast<SGD_UINT32>(digest.size()), &sig),
             "SDF_InternalSign_ECC");
    signature = Sm2SignatureDer(std::string(reinterpret_cast<char*>(sig.r) + sizeof sig.r - 32, 32),
                                std::string(reinterpret_cast<char*>(sig.s) + sizeof sig.s - 32, 32));
  } else {
    std::string digest = DeviceDigest(session, *o.hash, nullptr, o.id, inPath);
    const size_t k = pub.n.size();
    std::string out(kAnyResult, '\0');
    SGD_UINT32 len = 0;
    if (o.pss) {
      const size_t salt = SaltLength(o.salt, pub, *o.hash);
      CheckSdr(
          Quor_RSASign(session.handle(), static_cast<SGD_INT32>(slot), nullptr, 0, 4, 4, o.hash->deviceCode,
                       static_cast<SGD_UINT32>(salt), U(digest), static_cast<SGD_UINT32>(digest.size()), U(out), &len),
          "Quor_RSASign");
    } else {
      // The device's raw private-key operation on the padded block: the
      // GM/T 0018 way, and the same for every hash.
      std::string block = Pkcs1Block(*o.hash, digest, k);
      CheckSdr(SDF_InternalPrivateKeyOperation_RSA(session.handle(), slot, U(block), static_cast<SGD_UINT32>(k), U(out),
                                                   &len),
               "SDF_InternalPrivateKeyOperation_RSA");
    }
    if (len == 0 || len > k)
      Fail("the device's signature has " + std::to_string(len) + " bytes, the key " + std::to_string(k));
    signature = std::string(k - len, '\0') + out.substr(0, len);
  }
  WriteOutput(args.Get("out", "-"), signature);
  return 0;
}

int RunVerify(const Args& args) {
  if (!args.Positional().empty()) UsageError("unexpected argument " + args.Positional()[0]);
  if (args.Has("slot") == args.Has("pubkey")) UsageError("give exactly one of --slot N and --pubkey FILE");
  if (!args.Has("sig")) UsageError("--sig FILE is required");
  Options o = ReadOptions(args, true);
  const std::string inPath = args.Get("in", "-");
  const std::string signature = ReadInput(args.Get("sig"), 1 << 16, "the signature file is longer than any signature");
  uint32_t slot = 0;
  PublicKey pub;
  if (args.Has("pubkey")) {
    if (args.Has("type")) UsageError("--type is for --slot");
    pub =
        ReadPublicKeyPem(ReadInput(args.Get("pubkey"), 1 << 20, "the public key file is too long for a PEM public key"),
                         args.Get("pubkey"));
  } else {
    slot = static_cast<uint32_t>(Args::Number(args.Get("slot"), "--slot", 1, 0x7FFFFFFF));
  }

  ConfigSelection config(args.Get("config"));
  Device device(config);
  Session session(device);
  if (slot != 0) pub = *SigningPair(InspectSlot(session, slot), args.Get("type")).publicKey;
  Settle(o, pub, args);
  std::string digest = DeviceDigest(session, *o.hash, pub.kind == PublicKey::Kind::Sm2 ? &pub : nullptr, o.id, inPath);

  SGD_RV rv = SDR_OK;
  const char* function = "";
  if (pub.kind == PublicKey::Kind::Sm2) {
    std::string r, s;
    if (!ParseSm2SignatureDer(signature, &r, &s))
      Fail("the signature is not a DER SM2 signature (SEQUENCE of r and s)");
    ECCSignature sig{};
    std::memcpy(sig.r + sizeof sig.r - 32, r.data(), 32);
    std::memcpy(sig.s + sizeof sig.s - 32, s.data(), 32);
    if (slot != 0) {
      function = "SDF_InternalVerify_ECC";
      rv = SDF_InternalVerify_ECC(session.handle(), slot, U(digest), static_cast<SGD_UINT32>(digest.size()), &sig);
    } else {
      function = "SDF_ExternalVerify_ECC";
      ECCrefPublicKey ref = EccRef(pub);
      rv = SDF_ExternalVerify_ECC(session.handle(), SGD_SM2_1, &ref, U(digest), static_cast<SGD_UINT32>(digest.size()),
                                  &sig);
    }
  } else {
    const size_t k = pub.n.size();
    if (signature.size() != k)
      Fail("the signature has " + std::to_string(signature.size()) + " bytes; this key's have " + std::to_string(k));
    std::string sig = signature;
    if (o.pss) {
      function = "Quor_RSAVerify";
      std::vector<size_t> salts;
      if (o.salt == "auto")
        salts = {o.hash->length, MaxSalt(pub, *o.hash)};  // the usual two: openssl signs with the maximum
      else
        salts = {SaltLength(o.salt, pub, *o.hash)};
      std::string n = pub.n, e = pub.e;
      for (size_t salt : salts) {
        rv = Quor_RSAVerify(session.handle(), static_cast<SGD_INT32>(slot), slot ? nullptr : U(n),
                            slot ? 0 : static_cast<SGD_UINT32>(n.size()), slot ? nullptr : U(e),
                            slot ? 0 : static_cast<SGD_UINT32>(e.size()), 4, 4, o.hash->deviceCode,
                            static_cast<SGD_UINT32>(salt), U(digest), static_cast<SGD_UINT32>(digest.size()), U(sig),
                            static_cast<SGD_UINT32>(sig.size()));
        if (rv != SDR_VERIFYERR) break;
      }
    } else {
      // The device's raw public-key operation recovers the padded block.
      std::string out(kAnyResult, '\0');
      SGD_UINT32 len = 0;
      if (slot != 0) {
        function = "SDF_InternalPublicKeyOperation_RSA";
        rv = SDF_InternalPublicKeyOperation_RSA(session.handle(), slot, U(sig), static_cast<SGD_UINT32>(k), U(out),
                                                &len);
      } else {
        function = "SDF_ExternalPublicKeyOperation_RSA";
        RSArefPublicKey ref = RsaRef(pub);
        rv = SDF_ExternalPublicKeyOperation_RSA(session.handle(), &ref, U(sig), static_cast<SGD_UINT32>(k), U(out),
                                                &len);
      }
      if (rv == SDR_OK) {
        if (len > k) Fail("the device's answer has " + std::to_string(len) + " bytes, the key " + std::to_string(k));
        const std::string recovered = std::string(k - len, '\0') + out.substr(0, len);
        if (recovered != Pkcs1Block(*o.hash, digest, k)) rv = SDR_VERIFYERR;
      }
    }
  }
  if (rv == SDR_VERIFYERR) Fail("the signature does not verify");
  CheckSdr(rv, function);
  std::printf("Signature OK\n");
  return 0;
}

}  // namespace QuorTool
