/*
 * Reads what a device key slot holds through the Quor and SDF calls. IndexRecord fetches the
 * slot's record: a presence mask and a symmetric algorithm code. InspectSlot turns each set bit
 * into a SlotKey with a kind, a label and a check value. For the symmetric key the check value is
 * the device's 8 bytes in hexadecimal; for each key pair it is a fingerprint of the public key
 * exported by SlotPublicKey. SlotExists and InspectSlot both start from IndexRecord but treat
 * SDR_KEYNOTEXIST differently: the first returns false and the second fails. Other device errors
 * go through CheckSdr.
 */
#include "tools/Slots.h"

#include "tools/Cli.h"

namespace QuorTool {

namespace {

// No answer can be longer than the largest frame; buffers of this size hold
// any result the device sends.
constexpr size_t kAnyResult = 65536;

// Bits of the first word of the device's index record.
constexpr uint32_t kHasSymmetric = 1, kHasRsaSign = 2, kHasRsaEnc = 4, kHasSm2Sign = 8, kHasSm2Enc = 16,
                   kHasPassword = 32;

// Reads the four bytes at `at` as a big-endian unsigned value, so the caller must ensure at + 4
// fits in b. Bytes 00 00 01 02 give 258. Each byte goes through unsigned char first so that bytes
// of 0x80 and above do not sign-extend into the upper bits.
uint32_t Be32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// The index record: presence mask and symmetric algorithm code.
SGD_RV IndexRecord(const Session& session, uint32_t slot, uint32_t* mask, uint32_t* algorithm) {
  // The buffer is filled with the record and len reports how many bytes of it are valid.
  std::string rec(kAnyResult, '\0');
  SGD_UINT32 len = 0;
  const SGD_RV rv =
      Quor_GetIndexInfo(session.handle(), static_cast<SGD_INT32>(slot), reinterpret_cast<SGD_UCHAR*>(rec.data()), &len);
  // Failure codes are returned unchanged, not checked, so that callers can tell SDR_KEYNOTEXIST
  // (no such slot) from other errors.
  if (rv != SDR_OK) return rv;
  // The mask and algorithm words need 8 bytes. A length beyond the buffer cannot describe what was
  // written. Both cases end the command through Fail.
  if (len < 8 || len > rec.size()) Fail("the device's record of slot " + std::to_string(slot) + " is not understood");
  *mask = Be32(rec, 0);
  *algorithm = Be32(rec, 4);
  return SDR_OK;
}

// Fetches the label of the slot's key of the given type; a device error goes through CheckSdr. The
// buffer is cut to the reported length, clamped to its size, so a length of 0 gives an empty
// label, which Describe then leaves out.
std::string Label(const Session& session, uint32_t slot, int32_t type) {
  std::string label(kAnyResult, '\0');
  SGD_UINT32 len = 0;
  CheckSdr(Quor_GetKeyLabel(session.handle(), type, static_cast<SGD_INT32>(slot),
                            reinterpret_cast<SGD_UCHAR*>(label.data()), &len),
           "Quor_GetKeyLabel");
  label.resize(std::min<size_t>(len, label.size()));
  return label;
}

// Strips leading zero bytes from a fixed-width big-endian field: 00 00 01 00 01 becomes 01 00 01.
// An all-zero field gives one zero byte rather than an empty string, so a zero value keeps one
// byte.
std::string TrimmedBytes(const unsigned char* p, size_t n) {
  std::string b(reinterpret_cast<const char*>(p), n);
  const size_t i = b.find_first_not_of('\0');
  return i == std::string::npos ? std::string(1, '\0') : b.substr(i);
}

}  // namespace

// Codes 6 and any above 7 have no name and give nullptr; InspectSlot then shows them as "algorithm
// N".
const char* SymmetricName(uint32_t algorithm) {
  switch (algorithm) {
    case 0:
      return "des";
    case 1:
      return "3des2";
    case 2:
      return "3des3";
    case 3:
      return "aes128";
    case 4:
      return "aes192";
    case 5:
      return "aes256";
    case 7:
      return "sm4";
    default:
      return nullptr;
  }
}

// True if any key has the type, whatever its usage.
bool SlotContents::HasType(int32_t type) const {
  for (const SlotKey& k : keys)
    if (k.type == type) return true;
  return false;
}

// Returns the first key matching both type and usage, as a pointer into keys that stays valid only
// while the vector is unchanged. A symmetric key has usage -1, so it never matches kSign or kEnc.
const SlotKey* SlotContents::Pair(int32_t type, int32_t usage) const {
  for (const SlotKey& k : keys)
    if (k.type == type && k.usage == usage) return &k;
  return nullptr;
}

std::string SlotContents::Describe() const {
  if (keys.empty()) return "nothing";
  std::string out;
  for (const SlotKey& k : keys) {
    if (!out.empty()) out += ", ";
    // A symmetric key (usage -1) reads "sm4 key"; a pair reads, for example, "rsa2048 sign pair".
    out += k.kind + (k.usage < 0 ? " key" : " " + k.UsageName() + " pair");
    std::string extra;
    if (!k.label.empty()) extra = "label \"" + k.label + "\"";
    // The same check field is called "check" for a symmetric key and "fingerprint" for a pair.
    // Example: sm4 key (label "a", check 0011223344556677).
    if (!k.check.empty())
      extra += (extra.empty() ? "" : ", ") + std::string(k.usage < 0 ? "check " : "fingerprint ") + k.check;
    if (!extra.empty()) out += " (" + extra + ")";
  }
  return out;
}

// On success, mask holds the slot's presence bits and the algorithm word is discarded. Errors
// other than SDR_KEYNOTEXIST raise through CheckSdr instead of returning false.
bool SlotExists(const Session& session, uint32_t slot, uint32_t* mask) {
  uint32_t algorithm = 0;
  const SGD_RV rv = IndexRecord(session, slot, mask, &algorithm);
  // Index records exist for empty slots too: only a slot number the device
  // does not have is refused.
  if (rv == SDR_KEYNOTEXIST) return false;
  CheckSdr(rv, "Quor_GetIndexInfo");
  return true;
}

// Any usage other than kSign takes the encryption export, and any type other than kRsa is exported
// as an ECC (SM2) key.
PublicKey SlotPublicKey(const Session& session, uint32_t slot, int32_t type, int32_t usage) {
  PublicKey key;
  if (type == kRsa) {
    RSArefPublicKey pub{};
    CheckSdr(usage == kSign ? SDF_ExportSignPublicKey_RSA(session.handle(), slot, &pub)
                            : SDF_ExportEncPublicKey_RSA(session.handle(), slot, &pub),
             usage == kSign ? "SDF_ExportSignPublicKey_RSA" : "SDF_ExportEncPublicKey_RSA");
    key.kind = PublicKey::Kind::Rsa;
    // The modulus and exponent come in fixed-width arrays, so their leading zeros are stripped.
    key.n = TrimmedBytes(pub.m, sizeof pub.m);
    key.e = TrimmedBytes(pub.e, sizeof pub.e);
  } else {
    ECCrefPublicKey pub{};
    CheckSdr(usage == kSign ? SDF_ExportSignPublicKey_ECC(session.handle(), slot, &pub)
                            : SDF_ExportEncPublicKey_ECC(session.handle(), slot, &pub),
             usage == kSign ? "SDF_ExportSignPublicKey_ECC" : "SDF_ExportEncPublicKey_ECC");
    key.kind = PublicKey::Kind::Sm2;
    // Takes the last 32 bytes of each coordinate array: the coordinates sit right-aligned at the
    // end of their fields.
    key.x.assign(reinterpret_cast<const char*>(pub.x) + sizeof pub.x - 32, 32);
    key.y.assign(reinterpret_cast<const char*>(pub.y) + sizeof pub.y - 32, 32);
  }
  return key;
}

SlotContents InspectSlot(const Session& session, uint32_t slot) {
  SlotContents c;
  c.slot = slot;
  uint32_t mask = 0, algorithm = 0;
  const SGD_RV rv = IndexRecord(session, slot, &mask, &algorithm);
  // Unlike SlotExists, a slot number the device refuses is an error here.
  if (rv == SDR_KEYNOTEXIST) Fail("the device has no key slot " + std::to_string(slot));
  CheckSdr(rv, "Quor_GetIndexInfo");
  // The password bit is recorded on its own; it adds no entry to keys.
  c.password = (mask & kHasPassword) != 0;
  // The symmetric key, when present, comes first in keys. The pairs follow in the table's order:
  // RSA sign, RSA enc, SM2 sign, SM2 enc.
  if (mask & kHasSymmetric) {
    SlotKey k;
    const char* name = SymmetricName(algorithm);
    // An unnamed code such as 6 gives the kind "algorithm 6".
    k.kind = name ? name : "algorithm " + std::to_string(algorithm);
    k.label = Label(session, slot, kSymmetric);
    std::string cipher(kAnyResult, '\0');
    SGD_UINT32 len = 0;
    SGD_INT32 alg = 0;
    unsigned char check[8] = {};
    // The call also returns an algorithm code and a key buffer; only the 8-byte check value is
    // used from it.
    CheckSdr(Quor_GetSymmKeyInfo(session.handle(), static_cast<SGD_INT32>(slot), &alg,
                                 reinterpret_cast<SGD_UCHAR*>(cipher.data()), &len, check),
             "Quor_GetSymmKeyInfo");
    k.check = ToHex(std::string(reinterpret_cast<char*>(check), sizeof check));
    c.keys.push_back(std::move(k));
  }
  // Maps each presence bit to the type and usage passed to the export, label and fingerprint
  // calls.
  const struct {
    uint32_t bit;
    int32_t type, usage;
  } pairs[] = {
      {kHasRsaSign, kRsa, kSign}, {kHasRsaEnc, kRsa, kEnc}, {kHasSm2Sign, kSm2, kSign}, {kHasSm2Enc, kSm2, kEnc}};
  for (const auto& p : pairs) {
    if (!(mask & p.bit)) continue;
    SlotKey k;
    k.type = p.type;
    k.usage = p.usage;
    k.publicKey = SlotPublicKey(session, slot, p.type, p.usage);
    // An RSA pair's kind comes from its modulus size, for example rsa2048; every other pair is
    // "sm2".
    k.kind = p.type == kRsa ? "rsa" + std::to_string(k.publicKey->Bits()) : "sm2";
    // The label is asked for by type only, so the sign and enc pairs of one type make the same
    // query.
    k.label = Label(session, slot, p.type);
    k.check = KeyFingerprint(*k.publicKey);
    c.keys.push_back(std::move(k));
  }
  return c;
}

}  // namespace QuorTool
