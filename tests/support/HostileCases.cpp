#include "support/HostileCases.h"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>

#include "session/Handles.h"

namespace QuorTest {
namespace {

using M = Mutation;

const std::string kOne = "{0,2:B}{1,2:B}{2,4:B}{3,$(2):B}";
const std::string kTwo = kOne + "{4,4:B}{5,$(4):B}";
const std::string kThree = kTwo + "{6,4:B}{7,$(6):B}";
const std::string kEight =
    kThree + "{8,4:B}{9,$(8):B}{10,4:B}{11,$(10):B}{12,4:B}{13,$(12):B}{14,4:B}{15,$(14):B}" + "{16,4:B}{17,$(16):B}";
const std::string kDeviceInfo =
    "{0,2:B}{1,2:B}{2,2:B}{3,$(2):B}{4,2:B}{5,$(4):B}{6,2:B}{7,$(6):B}{8,4:B}{9,4:B}{10,8:B}{11,4:B}{12,4:B}{13,8:B}";
const std::string kResultAndEight = kOne + "{4,8:B}";
const std::string kSymmKeyInfo = "{0,2:B}{1,2:B}{2,4:B}{3,4:B}{4,$(3):B}{5,8:B}";
const std::string kCurveAndPoint = "{0,2:B}{1,2:B}{2,4:B}{3,4:B}{4,$(3):B}{5,4:B}{6,$(5):B}";

// Mutations of the answer's structure and framing: every answer has them.
std::vector<Mutation> Structural(std::vector<Mutation> more = {}) {
  std::vector<Mutation> v = {M::HeaderOnly, M::CutAtField, M::ShortenPrefix,    M::LengthenPrefix, M::WrongCode,
                             M::Duplicate,  M::ExtraFrame, M::FramePrefixShort, M::Segments};
  v.insert(v.end(), more.begin(), more.end());
  return v;
}
// Plus a target result whose length follows from the request or the key.
std::vector<Mutation> Sized(std::vector<Mutation> more = {}) {
  more.insert(more.begin(), {M::ShortenResult, M::LengthenResult, M::EmptyResult});
  return Structural(more);
}
// Plus a target result of no fixed length that is never empty (a key cipher, a state).
std::vector<Mutation> Opaque(std::vector<Mutation> more = {}) {
  more.insert(more.begin(), M::EmptyResult);
  return Structural(more);
}

unsigned char* U(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
template <class T>
std::string Raw(const T& v) {
  return Bytes(&v, sizeof v);
}

// The LMK cipher a new session key holds; the key is destroyed.
std::string TakeKey(SGD_HANDLE session, SGD_HANDLE key) {
  auto* s = static_cast<Quor::Sdf::SdfSession*>(session);
  const std::shared_ptr<const Quor::Sdf::SdfKey> k = s->Keys().Find(key);
  std::string cipher = k ? std::string(k->cipher) : std::string("<no key>");
  SDF_DestroyKey(session, key);
  return cipher;
}

std::string Sm4Key() { return std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF\xFE\xDC\xBA\x98\x76\x54\x32\x10", 16); }

SGD_RV MakeSessionKey(SGD_HANDLE session, Prepared& p) {
  std::string key = Sm4Key();
  return SDF_ImportKey(session, U(key), 16, &p.key);
}

SGD_RV ExportRsa(SGD_HANDLE session, Prepared& p) {
  return SDF_ExportSignPublicKey_RSA(session, kHostileRsaSlot, &p.rsa);
}

SGD_RV MakeSm2Cipher(SGD_HANDLE session, Prepared& p) {
  p.cipher.assign(offsetof(ECCCipher, C) + 16, '\0');
  std::string data(16, 'p');
  return SDF_InternalEncrypt_ECC(session, kHostileSm2Slot, U(data), 16, reinterpret_cast<ECCCipher*>(p.cipher.data()));
}

Outcome DeviceInfo(SGD_HANDLE s, Prepared&) {
  DEVICEINFO info{};
  const SGD_RV rv = SDF_GetDeviceInfo(s, &info);
  return {rv, Raw(info)};
}

Outcome Random(SGD_HANDLE s, Prepared&) {
  std::string out(32, '\0');
  return {SDF_GenerateRandom(s, 32, U(out)), out};
}

Outcome ReadFile(SGD_HANDLE s, Prepared&) {
  std::string name = kHostileFile, out(16, '\0');
  SGD_UINT32 len = 16;
  const SGD_RV rv = SDF_ReadFile(s, U(name), static_cast<SGD_UINT32>(name.size()), 8, &len, U(out));
  return {rv, out.substr(0, len)};
}

// An answer with no result: only its status counts, and it must be this request's.
Outcome WriteFile(SGD_HANDLE s, Prepared&) {
  std::string name = kHostileFile, data(8, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + (8 + i) % 26);
  return {SDF_WriteFile(s, U(name), static_cast<SGD_UINT32>(name.size()), 8, 8, U(data)), ""};
}

Outcome ImportKey(SGD_HANDLE s, Prepared&) {
  std::string key = Sm4Key();
  SGD_HANDLE h = nullptr;
  const SGD_RV rv = SDF_ImportKey(s, U(key), 16, &h);
  return {rv, rv == SDR_OK ? TakeKey(s, h) : ""};
}

Outcome KeyWithKek(SGD_HANDLE s, Prepared&) {
  std::string wrapped(64, '\0');
  SGD_UINT32 len = 0;
  SGD_HANDLE h = nullptr;
  const SGD_RV rv = SDF_GenerateKeyWithKEK(s, 128, SGD_SM4_ECB, kHostileSymSlot, U(wrapped), &len, &h);
  return {rv, rv == SDR_OK ? wrapped.substr(0, len) + TakeKey(s, h) : ""};
}

Outcome SymmKeyInfo(SGD_HANDLE s, Prepared&) {
  SGD_INT32 alg = 0;
  std::string cipher(64, '\0'), check(8, '\0');
  SGD_UINT32 len = 0;
  const SGD_RV rv = Quor_GetSymmKeyInfo(s, kHostileSymSlot, &alg, U(cipher), &len, U(check));
  return {rv, Raw(alg) + cipher.substr(0, len) + check};
}

Outcome Encrypt(SGD_HANDLE s, Prepared& p) {
  std::string iv(16, 'i'), data(32, 'd'), out(32, '\0');
  SGD_UINT32 len = 0;
  const SGD_RV rv = SDF_Encrypt(s, p.key, SGD_SM4_CBC, U(iv), U(data), 32, U(out), &len);
  return {rv, out.substr(0, len) + iv};
}

Outcome Mac(SGD_HANDLE s, Prepared& p) {
  std::string iv(16, 'i'), data(32, 'd'), mac(16, '\0');
  SGD_UINT32 len = 0;
  const SGD_RV rv = SDF_CalculateMAC(s, p.key, SGD_SM4_MAC, U(iv), U(data), 32, U(mac), &len);
  return {rv, mac.substr(0, len)};
}

Outcome Hash(SGD_HANDLE s, Prepared&) {
  std::string data = "abc", digest(64, '\0');
  SGD_UINT32 len = 0;
  SGD_RV rv = SDF_HashInit(s, SGD_SM3, nullptr, nullptr, 0);
  if (rv == SDR_OK) rv = SDF_HashUpdate(s, U(data), 3);
  if (rv == SDR_OK) rv = SDF_HashFinal(s, U(digest), &len);
  return {rv, digest.substr(0, len)};
}

Outcome ExportRsaKey(SGD_HANDLE s, Prepared&) {
  RSArefPublicKey k{};
  const SGD_RV rv = SDF_ExportSignPublicKey_RSA(s, kHostileRsaSlot, &k);
  return {rv, Raw(k)};
}

Outcome RsaPair(SGD_HANDLE s, Prepared&) {
  auto pub = std::make_unique<RSArefPublicKey>();
  auto priv = std::make_unique<RSArefPrivateKey>();
  *pub = {};
  *priv = {};
  const SGD_RV rv = SDF_GenerateKeyPair_RSA(s, 1024, pub.get(), priv.get());
  return {rv, Raw(*pub) + Raw(*priv)};
}

// A block below the modulus: its first byte is 0.
std::string RsaBlock() {
  std::string b(128, 'b');
  b[0] = 0;
  return b;
}

Outcome RsaPublicOp(SGD_HANDLE s, Prepared& p) {
  std::string in = RsaBlock(), out(512, '\0');
  SGD_UINT32 len = 0;
  const SGD_RV rv = SDF_ExternalPublicKeyOperation_RSA(s, &p.rsa, U(in), 128, U(out), &len);
  return {rv, out.substr(0, len)};
}

Outcome RsaPrivateOp(SGD_HANDLE s, Prepared&) {
  std::string in = RsaBlock(), out(512, '\0');
  SGD_UINT32 len = 0;
  const SGD_RV rv = SDF_InternalPrivateKeyOperation_RSA(s, kHostileRsaSlot, U(in), 128, U(out), &len);
  return {rv, out.substr(0, len)};
}

Outcome KeyWithIpkRsa(SGD_HANDLE s, Prepared&) {
  std::string wrapped(512, '\0');
  SGD_UINT32 len = 0;
  SGD_HANDLE h = nullptr;
  const SGD_RV rv = SDF_GenerateKeyWithIPK_RSA(s, kHostileRsaSlot, 128, U(wrapped), &len, &h);
  return {rv, rv == SDR_OK ? wrapped.substr(0, len) + TakeKey(s, h) : ""};
}

Outcome ExportEccKey(SGD_HANDLE s, Prepared&) {
  ECCrefPublicKey k{};
  const SGD_RV rv = SDF_ExportEncPublicKey_ECC(s, kHostileSm2Slot, &k);
  return {rv, Raw(k)};
}

Outcome EccPair(SGD_HANDLE s, Prepared&) {
  ECCrefPublicKey pub{};
  ECCrefPrivateKey priv{};
  const SGD_RV rv = SDF_GenerateKeyPair_ECC(s, SGD_SM2_1, 256, &pub, &priv);
  return {rv, Raw(pub) + Raw(priv)};
}

Outcome EccSign(SGD_HANDLE s, Prepared&) {
  std::string hash(32, 'h');
  ECCSignature sig{};
  const SGD_RV rv = SDF_InternalSign_ECC(s, kHostileSm2Slot, U(hash), 32, &sig);
  return {rv, Raw(sig)};
}

Outcome EccEncrypt(SGD_HANDLE s, Prepared&) {
  ECCrefPublicKey k{};
  SGD_RV rv = SDF_ExportEncPublicKey_ECC(s, kHostileSm2Slot, &k);
  std::string data(16, 'p'), cipher(offsetof(ECCCipher, C) + 16, '\0');
  if (rv == SDR_OK)
    rv = SDF_ExternalEncrypt_ECC(s, SGD_SM2_3, &k, U(data), 16, reinterpret_cast<ECCCipher*>(U(cipher)));
  return {rv, cipher};
}

Outcome EccDecrypt(SGD_HANDLE s, Prepared& p) {
  std::string out(16, '\0');
  SGD_UINT32 len = 0;
  const SGD_RV rv =
      SDF_InternalDecrypt_ECC(s, kHostileSm2Slot, reinterpret_cast<ECCCipher*>(p.cipher.data()), U(out), &len);
  return {rv, out.substr(0, len)};
}

Outcome KeyWithIpkEcc(SGD_HANDLE s, Prepared&) {
  std::string cipher(offsetof(ECCCipher, C) + 16, '\0');
  SGD_HANDLE h = nullptr;
  const SGD_RV rv = SDF_GenerateKeyWithIPK_ECC(s, kHostileSm2Slot, 128, reinterpret_cast<ECCCipher*>(U(cipher)), &h);
  return {rv, rv == SDR_OK ? cipher + TakeKey(s, h) : ""};
}

Outcome Agreement(SGD_HANDLE s, Prepared&) {
  ECCrefPublicKey own{}, tmp{};
  SGD_HANDLE h = nullptr;
  std::string id = "sponsor";
  const SGD_RV rv = SDF_GenerateAgreementDataWithECC(s, kHostileSm2Slot, 128, U(id), 7, &own, &tmp, &h);
  return {rv, Raw(own) + Raw(tmp)};
}

}  // namespace

const std::vector<HostileFunction>& HostileFunctions() {
  static const std::vector<HostileFunction> functions = {
      // Device, files, random numbers.
      {"GetDeviceInfo", 0x0101, {kDeviceInfo, 6}, Structural(), nullptr, DeviceInfo},
      {"GenerateRandom",
       0x0102,
       {},
       {M::HeaderOnly, M::WrongCode, M::Duplicate, M::ExtraFrame, M::FramePrefixShort, M::Segments, M::Trickle,
        M::FramePrefixLong},
       nullptr,
       Random},
      // A read may end early only where the file does: a shorter result is no fault.
      {"ReadFile", 0x0602, {kOne, 2}, Structural({M::LengthenResult, M::EmptyResult}), nullptr, ReadFile},
      // Symmetric keys.
      {"ImportKey", 0x08A1, {kResultAndEight, 2}, Opaque(), nullptr, ImportKey},
      {"GenerateKeyWithKEK", 0x0214, {kTwo, 4}, Opaque(), nullptr, KeyWithKek},
      {"Quor_GetSymmKeyInfo", 0x0809, {kSymmKeyInfo, 3}, Opaque(), nullptr, SymmKeyInfo},
      // Symmetric ciphers, MACs and hashes.
      {"Encrypt", 0x0401, {kTwo, 2}, Sized({M::Trickle}), MakeSessionKey, Encrypt},
      {"CalculateMAC", 0x0403, {kOne, 2}, Sized(), MakeSessionKey, Mac},
      {"HashInit", 0x0501, {kOne, 2}, Opaque(), nullptr, Hash},
      {"HashFinal", 0x0503, {kOne, 2}, Sized(), nullptr, Hash},
      // RSA.
      {"ExportSignPublicKey_RSA", 0x0201, {kThree, 2}, Opaque(), nullptr, ExportRsaKey},
      {"GenerateKeyPair_RSA", 0x0202, {kEight, 2}, Sized(), nullptr, RsaPair},
      {"ExternalPublicKeyOperation_RSA", 0x0878, {kOne, 2}, Sized(), ExportRsa, RsaPublicOp},
      {"InternalPrivateKeyOperation_RSA", 0x0819, {kOne, 2}, Sized(), nullptr, RsaPrivateOp},
      {"GenerateKeyWithIPK_RSA", 0x0203, {kTwo, 4}, Opaque(), nullptr, KeyWithIpkRsa},
      // SM2.
      {"ExportEncPublicKey_ECC", 0x0216, {kCurveAndPoint, 5}, Sized(), nullptr, ExportEccKey},
      {"GenerateKeyPair_ECC", 0x0208, {kThree, 6}, Sized(), nullptr, EccPair},
      {"InternalSign_ECC", 0x0303, {kOne, 2}, Sized(), nullptr, EccSign},
      {"ExternalEncrypt_ECC", 0x0305, {kOne, 2}, Sized({M::FramePrefixLong}), nullptr, EccEncrypt},
      {"InternalDecrypt_ECC", 0x0813, {kOne, 2}, Sized(), MakeSm2Cipher, EccDecrypt},
      {"GenerateKeyWithIPK_ECC", 0x0209, {kTwo, 2}, Sized(), nullptr, KeyWithIpkEcc},
      {"GenerateAgreementDataWithECC", 0x0208, {kThree, 2}, Sized(), nullptr, Agreement},
      // A status and nothing else. New rows go last: the fuzz corpus names functions by place.
      {"WriteFile",
       0x0603,
       {},
       {M::WrongCode, M::Duplicate, M::ExtraFrame, M::FramePrefixShort, M::Segments},
       nullptr,
       WriteFile},
  };
  return functions;
}

SGD_RV GrantHostileRights(SGD_HANDLE session) {
  std::string pw2 = "pw2", pw3 = "pw3";
  const SGD_RV rv = SDF_GetPrivateKeyAccessRight(session, kHostileRsaSlot, U(pw2), 3);
  return rv != SDR_OK ? rv : SDF_GetPrivateKeyAccessRight(session, kHostileSm2Slot, U(pw3), 3);
}

SGD_RV WriteHostileFile(SGD_HANDLE session) {
  std::string name = kHostileFile, data(kHostileFileSize, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('A' + i % 26);
  const auto nameLen = static_cast<SGD_UINT32>(name.size());
  SDF_DeleteFile(session, U(name), nameLen);
  SGD_RV rv = SDF_CreateFile(session, U(name), nameLen, kHostileFileSize);
  if (rv == SDR_OK) rv = SDF_WriteFile(session, U(name), nameLen, 0, kHostileFileSize, U(data));
  return rv;
}

std::string Judge(Mutation m, const Outcome& spoiled, const Outcome* real) {
  if (Spoils(m)) return spoiled.rv == SDR_OK ? "a spoiled answer came back as success" : "";
  if (spoiled.rv != SDR_OK) return "the real answer was refused: " + std::to_string(spoiled.rv);
  if (real == nullptr || real->rv != SDR_OK) return "no real result to compare with";
  return spoiled.result == real->result ? "" : "the result is not the real one";
}

std::string RunHostileCase(HostileControl& control, SGD_HANDLE session, const HostileFunction& f, Mutation m,
                           long long limitMs) {
  using Clock = std::chrono::steady_clock;
  control.Relay();
  Prepared p;
  // The prepared session key goes with the case.
  struct KeyGuard {
    SGD_HANDLE session;
    Prepared& p;
    ~KeyGuard() {
      if (p.key) SDF_DestroyKey(session, p.key);
    }
  } keyGuard{session, p};
  if (f.prepare != nullptr && f.prepare(session, p) != SDR_OK) return "preparing failed";
  control.Arm(f.command, m, f.target);
  const auto t0 = Clock::now();
  const Outcome spoiled = f.run(session, p);
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  const bool fired = control.Fired();
  const std::vector<RealAnswer> real = control.Recorded();
  control.Relay();
  if (!fired) return "the mutation found nothing to change";
  if (limitMs > 0 && ms > limitMs) return "the call took " + std::to_string(ms) + " ms";

  // A host that fails a transport (a late or unfinished answer) is offline
  // until its monitor's next pass; anything else leaves the session usable,
  // and a later call must get its own answer, not something left behind.
  if (m != Mutation::Trickle && m != Mutation::FramePrefixLong) {
    std::string missing = "no-such-file";
    const SGD_RV probe = SDF_DeleteFile(session, U(missing), static_cast<SGD_UINT32>(missing.size()));
    if (probe != SDR_FILENOEXIST) return "the next call got " + std::to_string(probe) + ", not its own refusal";
  }
  if (spoiled.rv != SDR_OK) return Judge(m, spoiled, nullptr);
  control.Replay(real);
  const Outcome truth = f.run(session, p);
  control.Relay();
  return Judge(m, spoiled, &truth);
}

}  // namespace QuorTest
