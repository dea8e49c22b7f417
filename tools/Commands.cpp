// info, random, hash, encrypt, decrypt, mac and files.
#include "tools/Commands.h"

#include <string.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/Device.h"
#include "tools/Json.h"
#include "tools/Progress.h"

namespace QuorTool {

namespace {

// Quor_GenerateRandom splits long requests itself; this only bounds memory.
constexpr size_t kRandomChunk = 64 * 1024;
// SDF_Encrypt pieces the data itself; a call's length is a 32-bit number.
constexpr size_t kCipherChunk = 1024 * 1024;
// One SM4 or AES block in bytes: the unit for padding, the IV length, the key-import multiple and
// the whole-block checks below.
constexpr size_t kBlock = 16;
// Largest piece of one device file read or write, largest file, longest name.
constexpr size_t kFilePiece = 4096;
constexpr size_t kMaxDeviceFile = 8192;
constexpr size_t kMaxDeviceFileName = 128;

// Lends a string's buffer to the SDF calls, which take non-const unsigned char pointers; the
// string must stay alive and keep its size during the call.
SGD_UCHAR* U(std::string& s) { return reinterpret_cast<SGD_UCHAR*>(s.data()); }

// A fixed-size text field of DEVICEINFO: up to its first zero byte, printable.
std::string FieldText(const SGD_UCHAR* p, size_t n) {
  std::string out;
  // Stops at the first zero byte or after n bytes and writes bytes outside printable ASCII as
  // \xHH; the bytes 'A', 0x01, ' ', ' ' give A\x01 once trailing spaces are dropped.
  for (size_t i = 0; i < n && p[i] != 0; ++i) {
    char buf[8];
    if (p[i] >= 0x20 && p[i] < 0x7F)
      out.push_back(static_cast<char>(p[i]));
    else
      out += (std::snprintf(buf, sizeof buf, "\\x%02X", p[i]), buf);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Eight upper-case hex digits after 0x, for example 255 gives 0x000000FF.
std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// Lists the names whose whole mask is set in v; for v = 0xC00 with 0x400 as 1024 and 0x800 as 2048
// the result is " (1024, 2048)", and no match gives an empty string so only the hex is shown.
std::string BitNames(uint32_t v, std::initializer_list<std::pair<uint32_t, const char*>> names) {
  std::string out;
  for (const auto& [bits, name] : names)
    if ((v & bits) == bits) out += (out.empty() ? "" : ", ") + std::string(name);
  return out.empty() ? "" : " (" + out + ")";
}

}  // namespace

// Opens the device through the configuration, asks for DEVICEINFO, and prints it either as a JSON
// object of raw values or as aligned text rows with decoded bit names.
int RunInfo(const Args& args) {
  ConfigSelection config(args.Get("config"));
  Device device(config);
  Session session(device);
  DEVICEINFO info{};
  CheckSdr(SDF_GetDeviceInfo(session.handle(), &info), "SDF_GetDeviceInfo");
  if (args.Has("json")) {
    Json j;
    j.BeginObject()
        .Member("issuer", FieldText(info.IssuerName, sizeof info.IssuerName))
        .Member("deviceName", FieldText(info.DeviceName, sizeof info.DeviceName))
        .Member("serialNumber", FieldText(info.DeviceSerial, sizeof info.DeviceSerial))
        .Member("deviceVersion", info.DeviceVersion)
        .Member("standardVersion", info.StandardVersion)
        .Member("asymmetricAlgorithms", info.AsymAlgAbility[0])
        .Member("asymmetricBits", info.AsymAlgAbility[1])
        .Member("symmetricAlgorithms", info.SymAlgAbility)
        .Member("hashAlgorithms", info.HashAlgAbility)
        .Member("bufferSize", info.BufferSize)
        .EndObject();
    // The JSON form uses the SDF_GetDeviceInfo words alone; the Quor_GetDeviceInfo call below
    // serves only the text rows.
    WriteOutput("-", j.Text());
    return 0;
  }
  // Left-aligns each label in 18 columns so the values line up.
  const auto row = [](const char* name, const std::string& value) { std::printf("%-18s %s\n", name, value.c_str()); };
  row("Issuer", FieldText(info.IssuerName, sizeof info.IssuerName));
  row("Device name", FieldText(info.DeviceName, sizeof info.DeviceName));
  row("Serial number", FieldText(info.DeviceSerial, sizeof info.DeviceSerial));
  row("Device version", Hex32(info.DeviceVersion));
  row("Standard version", std::to_string(info.StandardVersion));
  row("Asymmetric algs",
      Hex32(info.AsymAlgAbility[0]) + BitNames(info.AsymAlgAbility[0], {{SGD_RSA, "RSA"}, {SGD_SM2, "SM2"}}));
  row("Asymmetric bits",
      Hex32(info.AsymAlgAbility[1]) +
          BitNames(info.AsymAlgAbility[1], {{0x100, "256"}, {0x400, "1024"}, {0x800, "2048"}, {0x1000, "4096"}}));
  // SDF_GetDeviceInfo reports a fixed symmetric ability whatever the device
  // runs; the device's own words come with Quor_GetDeviceInfo.
  SGD_UINT32 symmetric = 0;
  SGD_UINT64 last = 0;
  // Only the symmetric word and the last field are wanted here, so every other out-parameter is
  // passed as null.
  CheckSdr(Quor_GetDeviceInfo(session.handle(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &symmetric, nullptr, &last),
           "Quor_GetDeviceInfo");
  // Names the low mode bits of a word; unlike BitNames, each entry is a single bit tested on its
  // own.
  const auto modes = [](uint32_t v) {
    std::string m;
    for (const auto& [bit, name] :
         {std::pair{0x01u, "ECB"}, {0x02u, "CBC"}, {0x04u, "CFB"}, {0x08u, "OFB"}, {0x10u, "MAC"}})
      if (v & bit) m += (m.empty() ? "" : ", ") + std::string(name);
    return m;
  };
  // Gives the hex word followed by family names and, when any mode bit is set, the modes after a
  // semicolon; 0x402 gives 0x00000402 (SM4; CBC). With no family bit set only the hex is shown,
  // even if mode bits are set.
  const auto families = [&](uint32_t v, std::initializer_list<std::pair<uint32_t, const char*>> names) {
    std::string f;
    for (const auto& [bit, name] : names)
      if (v & bit) f += (f.empty() ? "" : ", ") + std::string(name);
    if (f.empty()) return Hex32(v);
    return Hex32(v) + " (" + f + (modes(v).empty() ? "" : "; " + modes(v)) + ")";
  };
  row("Symmetric algs", families(symmetric, {{0x100, "SM1"}, {0x200, "SSF33"}, {0x400, "SM4"}}));
  // The second half of the last field: the families of the vendor identifiers.
  const auto vendor = static_cast<uint32_t>(last >> 32);
  // The row appears only when the top bit of the upper half is set.
  if (vendor & 0x80000000u) row("Vendor algs", families(vendor, {{0x100, "DES, triple DES"}, {0x200, "AES"}}));
  row("Hash algs", Hex32(info.HashAlgAbility) +
                       BitNames(info.HashAlgAbility, {{SGD_SM3, "SM3"}, {SGD_SHA1, "SHA-1"}, {SGD_SHA256, "SHA-256"}}));
  row("Buffer size", std::to_string(info.BufferSize) + " bytes");
  return 0;
}

// Writes n random bytes, 1 to 2^30, from the device: as one hex line on standard output when --out
// is absent, or as raw bytes into the --out file.
int RunRandom(const Args& args) {
  if (args.Positional().size() != 1) UsageError("random takes one number of bytes");
  const uint64_t n = Args::Number(args.Positional()[0], "the number of bytes", 1, uint64_t(1) << 30);
  const std::string outPath = args.Get("out");
  ConfigSelection config(args.Get("config"));
  Device device(config);
  Session session(device);
  Output out(outPath.empty() ? "-" : outPath);
  std::string chunk;
  for (uint64_t done = 0; done < n;) {
    // Each request is at most kRandomChunk bytes; for n = 100000 the loop asks for 65536 and then
    // 34464.
    chunk.assign(static_cast<size_t>(std::min<uint64_t>(kRandomChunk, n - done)), '\0');
    CheckSdr(SDF_GenerateRandom(session.handle(), static_cast<SGD_UINT32>(chunk.size()), U(chunk)),
             "SDF_GenerateRandom");
    done += chunk.size();
    // Hex is produced chunk by chunk and simply concatenates; a failure mid-way leaves the Output
    // uncommitted, so a file target is removed.
    out.Write(outPath.empty() ? ToHex(chunk) : chunk);
  }
  // Only the hex form gets a closing newline; raw bytes written to a file stay exact.
  if (outPath.empty()) out.Write("\n");
  out.Commit();
  return 0;
}

// Streams a file or standard input through the device hash in 1 MiB pieces and prints the hex
// digest, two spaces and the path.
int RunHash(const Args& args) {
  if (args.Positional().size() != 1) UsageError("hash takes one file (or - for standard input)");
  const std::string alg = args.Get("alg", "sm3");
  SGD_UINT32 id = 0;
  if (alg == "sm3")
    id = SGD_SM3;
  else if (alg == "sha1")
    id = SGD_SHA1;
  else if (alg == "sha256")
    id = SGD_SHA256;
  else
    UsageError("--alg must be sm3, sha1 or sha256");
  const std::string path = args.Positional()[0];
  // The input is opened before the device, so a missing file fails without touching the device.
  Input in(path);
  ConfigSelection config(args.Get("config"));
  Device device(config);
  Session session(device);
  CheckSdr(SDF_HashInit(session.handle(), id, nullptr, nullptr, 0), "SDF_HashInit");
  // Pipes and standard input have no size and pass 0.
  Progress progress("hash", in.Size().value_or(0));
  uint64_t done = 0;
  for (std::string piece;;) {
    in.Read(piece, kCipherChunk);
    if (piece.empty()) break;
    CheckSdr(SDF_HashUpdate(session.handle(), U(piece), static_cast<SGD_UINT32>(piece.size())), "SDF_HashUpdate");
    done += piece.size();
    progress.Update(done);
  }
  // 64 bytes exceeds the SM3, SHA-1 and SHA-256 digest lengths; len goes in as the capacity and
  // comes back as the digest length, clamped to the buffer before resizing.
  std::string digest(64, '\0');
  SGD_UINT32 len = static_cast<SGD_UINT32>(digest.size());
  CheckSdr(SDF_HashFinal(session.handle(), U(digest), &len), "SDF_HashFinal");
  digest.resize(std::min<size_t>(len, digest.size()));
  std::printf("%s  %s\n", ToHex(digest).c_str(), path.c_str());
  return 0;
}

namespace {

enum class Mode { Ecb, Cbc, Cfb, Ofb };

// One --alg choice: its name, the SDF algorithm id, the key kind it needs and its mode.
struct CipherAlg {
  std::string name;
  SGD_UINT32 id;
  const KeyKind* key;
  Mode mode;
  bool needsIv() const { return mode != Mode::Ecb; }
  // CFB and OFB run the block cipher as a key stream: any length, no padding.
  bool isStream() const { return mode == Mode::Cfb || mode == Mode::Ofb; }
};

// Built once on first use: four SM4 entries, then four for each AES key size, sixteen in all; the
// AES size in a name is the key length in bytes times eight, so a 16-byte kind gives names such as
// aes-128-cbc.
const std::vector<CipherAlg>& CipherAlgs() {
  static const std::vector<CipherAlg> algs = [] {
    std::vector<CipherAlg> v;
    const std::pair<const char*, Mode> modes[] = {
        {"ecb", Mode::Ecb}, {"cbc", Mode::Cbc}, {"cfb", Mode::Cfb}, {"ofb", Mode::Ofb}};
    const SGD_UINT32 sm4[] = {SGD_SM4_ECB, SGD_SM4_CBC, SGD_SM4_CFB, SGD_SM4_OFB};
    const SGD_UINT32 aes[] = {QUOR_AES_ECB, QUOR_AES_CBC, QUOR_AES_CFB, QUOR_AES_OFB};
    // The sm4 and aes id arrays follow the same ECB, CBC, CFB, OFB order as modes, so index m
    // pairs each id with its mode.
    for (size_t m = 0; m < 4; ++m) v.push_back({std::string("sm4-") + modes[m].first, sm4[m], &kSm4, modes[m].second});
    for (const KeyKind* k : {&kAes128, &kAes192, &kAes256})
      for (size_t m = 0; m < 4; ++m)
        v.push_back({"aes-" + std::to_string(k->length * 8) + "-" + modes[m].first, aes[m], k, modes[m].second});
    return v;
  }();
  return algs;
}

// Joins all sixteen names for the usage message about --alg.
std::string CipherAlgNames() {
  std::string names;
  for (const CipherAlg& a : CipherAlgs()) names += (names.empty() ? "" : ", ") + a.name;
  return names;
}

// --slot N or --key-hex-file FILE (exactly one).
KeyHandle SelectKey(const Args& args, const Session& session, const KeyKind& kind, const std::string& algName) {
  // Equal answers mean both options or neither were given.
  if (args.Has("slot") == args.Has("key-hex-file")) UsageError("give exactly one of --slot N and --key-hex-file FILE");
  if (args.Has("slot")) {
    // Slot numbers run from 1 to 0x7FFFFFFF; CheckSlotKey runs before the handle is made and
    // receives the algorithm name for its messages.
    const auto slot = static_cast<uint32_t>(Args::Number(args.Get("slot"), "--slot", 1, 0x7FFFFFFF));
    CheckSlotKey(session, slot, kind, algName);
    return KeyHandle::Slot(session, slot);
  }
  // SDF_ImportKey sends the key encrypted in whole 16-byte blocks.
  if (kind.length % kBlock != 0)
    UsageError(
        "--key-hex-file imports keys of 16 or 32 bytes only (SDF_ImportKey encrypts them in whole "
        "16-byte blocks); use " +
        std::string(kind.name) + " key kept in a slot with --slot");
  // At most 4096 bytes of text are read; longer files are refused before any parsing.
  std::string hexText = ReadInput(args.Get("key-hex-file"), 4096, "the key file is longer than any key");
  std::string key = FromHex(hexText, "the key file");
  // explicit_bzero is not dropped as a dead store, so the hex text and, below, the decoded key are
  // wiped once no longer needed.
  explicit_bzero(hexText.data(), hexText.size());
  if (key.size() != kind.length) {
    // Wiped before UsageError throws, because the throw skips the later wipe.
    explicit_bzero(key.data(), key.size());
    UsageError("the key file holds " + std::to_string(key.size()) + " bytes; " + algName + " needs " +
               std::to_string(kind.length));
  }
  KeyHandle k = KeyHandle::Import(session, key);
  explicit_bzero(key.data(), key.size());
  return k;
}

// 16 bytes from --iv, or zeros when allowed.
std::string SelectIv(const Args& args, bool needed, bool zeroDefault) {
  // ECB, where needed is false, also receives zeros here; Crypt then passes a null IV pointer
  // instead.
  if (!args.Has("iv")) {
    if (needed && !zeroDefault) UsageError("this algorithm needs --iv HEX (16 bytes)");
    return std::string(kBlock, '\0');
  }
  if (!needed) UsageError("--iv is not used by this algorithm");
  std::string iv = FromHex(args.Get("iv"), "--iv");
  if (iv.size() != kBlock) UsageError("--iv must be 16 bytes (32 hex digits)");
  return iv;
}

// Removes PKCS#7 padding from the last piece of decrypted data.
void Unpad(std::string& out) {
  // Reads the last byte as the pad length p and requires 1 to 16, no more than the data, with the
  // last p bytes all equal to p; data ending in 04 04 04 04 loses those four bytes. An empty piece
  // gives p = 0 and fails.
  const size_t p = out.empty() ? 0 : static_cast<unsigned char>(out.back());
  bool ok = p >= 1 && p <= kBlock && p <= out.size();
  for (size_t i = 0; ok && i < p; ++i)
    ok = static_cast<size_t>(static_cast<unsigned char>(out[out.size() - 1 - i])) == p;
  if (!ok) Fail("the decrypted data has no valid PKCS#7 padding (wrong key, IV or algorithm, or use --no-pad)");
  out.resize(out.size() - p);
}

// Shared body of encrypt and decrypt: picks the algorithm, IV and key, then streams the input
// through SDF_Encrypt or SDF_Decrypt in 1 MiB pieces with a read-ahead, so padding is added or
// removed only on the last piece.
int Crypt(const Args& args, bool decrypt) {
  if (!args.Positional().empty()) UsageError("unexpected argument " + args.Positional()[0]);
  const std::string algName = args.Get("alg");
  const CipherAlg* alg = nullptr;
  for (const CipherAlg& a : CipherAlgs())
    if (algName == a.name) alg = &a;
  if (!alg) UsageError("--alg must be one of " + CipherAlgNames());
  std::string iv = SelectIv(args, alg->needsIv(), false);
  // Padding applies to ECB and CBC only, and --no-pad turns it off.
  const bool pad = !alg->isStream() && !args.Has("no-pad");
  // The input must be whole blocks for every block-mode decryption and for block-mode encryption
  // with --no-pad; padded encryption and the stream modes take any length.
  const bool wholeBlocks = !alg->isStream() && !(pad && !decrypt);
  const std::string what = decrypt ? "the cipher text" : "the data";
  const std::string noPadHint = !decrypt && !pad ? " (needed with --no-pad)" : "";
  Input in(args.Get("in", "-"));
  // A file's size is known: refuse it before anything reaches the device.
  if (wholeBlocks && in.Size() && *in.Size() % kBlock != 0)
    Fail(what + " is " + std::to_string(*in.Size()) + " bytes, not a multiple of 16" + noPadHint);

  ConfigSelection config(args.Get("config"));
  Device device(config);
  Session session(device);
  // The key is chosen only once a session exists, and Output is created after it, so a bad key
  // leaves no temporary file behind.
  KeyHandle key = SelectKey(args, session, *alg->key, alg->name);
  Output out(args.Get("out", "-"));
  // Pieces of kCipherChunk bytes (whole blocks) chained through iv; the piece
  // after the current one is read first, so the last piece is known as such.
  std::string piece, next, result;
  uint64_t total = 0;
  Progress progress(decrypt ? "decrypt" : "encrypt", in.Size().value_or(0));
  // Read returns fewer than kCipherChunk bytes only at the end, so every piece except the last is
  // whole blocks, and an empty next marks the current piece as last.
  in.Read(piece, kCipherChunk);
  for (;;) {
    in.Read(next, kCipherChunk);
    const bool last = next.empty();
    total += piece.size();
    // A 20-byte last piece gets 12 bytes of value 12, making 32; a 16-byte one gets a full block
    // of 16s; an empty input becomes one block of 16s.
    if (last && !decrypt && pad)
      piece.append(kBlock - piece.size() % kBlock, static_cast<char>(kBlock - piece.size() % kBlock));
    if (wholeBlocks && piece.size() % kBlock != 0)
      Fail(what + " is " + std::to_string(total) + " bytes, not a multiple of 16" + noPadHint);
    // Reached only for empty input in a whole-block case; padded encryption of empty input yields
    // one block instead.
    if (last && wholeBlocks && total == 0)
      Fail(std::string("nothing to ") + (decrypt ? "decrypt" : "encrypt") + ": the input is empty");
    // A stream mode's last partial block: the device takes whole blocks, and
    // the bytes beyond the data change nothing before them.
    const size_t keep = piece.size();
    // For a 20-byte stream-mode piece keep is 20, 12 zeros are added for the device and the result
    // is cut back to 20 below; block-mode pieces are already whole blocks and are unchanged.
    piece.resize((piece.size() + kBlock - 1) / kBlock * kBlock, '\0');
    result.assign(piece.size(), '\0');
    // An empty piece, which only empty stream-mode input produces, makes no device call and writes
    // nothing.
    if (!piece.empty()) {
      SGD_UINT32 outLen = 0;
      // ECB gets a null IV pointer; the other modes get iv on every piece.
      SGD_UCHAR* ivp = alg->needsIv() ? U(iv) : nullptr;
      const auto n = static_cast<SGD_UINT32>(piece.size());
      if (decrypt)
        CheckSdr(SDF_Decrypt(session.handle(), key.handle(), alg->id, ivp, U(piece), n, U(result), &outLen),
                 "SDF_Decrypt");
      else
        CheckSdr(SDF_Encrypt(session.handle(), key.handle(), alg->id, ivp, U(piece), n, U(result), &outLen),
                 "SDF_Encrypt");
    }
    result.resize(keep);
    // Padding is stripped from the last decrypted piece only; earlier pieces are already written,
    // but a bad pad fails before Commit, so a file target is removed.
    if (last && decrypt && pad) Unpad(result);
    out.Write(result);
    progress.Update(total);
    if (last) break;
    // Swapping reuses both buffers: next becomes the piece, and the old piece is refilled by the
    // next read.
    piece.swap(next);
  }
  out.Commit();
  return 0;
}

}  // namespace

int RunEncrypt(const Args& args) { return Crypt(args, false); }
int RunDecrypt(const Args& args) { return Crypt(args, true); }

// Computes a CBC-MAC over a file or standard input with SM4 or AES in 1 MiB calls, using --iv or a
// zero IV, and prints it in hex.
int RunMac(const Args& args) {
  if (!args.Positional().empty()) UsageError("unexpected argument " + args.Positional()[0]);
  const std::string alg = args.Get("alg", "sm4");
  // The id stays QUOR_AES_MAC for every AES key size; only sm4 replaces it.
  SGD_UINT32 id = QUOR_AES_MAC;
  const KeyKind* kind = nullptr;
  if (alg == "sm4") {
    id = SGD_SM4_MAC;
    kind = &kSm4;
  } else if (alg == "aes-128") {
    kind = &kAes128;
  } else if (alg == "aes-192") {
    kind = &kAes192;
  } else if (alg == "aes-256") {
    kind = &kAes256;
  } else {
    UsageError("--alg must be sm4, aes-128, aes-192 or aes-256");
  }
  std::string iv = SelectIv(args, true, true);
  Input in(args.Get("in", "-"));

  ConfigSelection config(args.Get("config"));
  Device device(config);
  Session session(device);
  KeyHandle key = SelectKey(args, session, *kind, "mac --alg " + alg);
  std::string mac(kBlock, '\0');
  SGD_UINT32 macLen = 0;
  std::string piece;
  bool first = true;
  for (;;) {
    in.Read(piece, kCipherChunk);
    // The first read proceeds even when empty, so an empty input still gets one MAC call.
    if (piece.empty() && !first) break;
    first = false;
    // The device's CBC-MAC pads with zeros; an empty message is one zero block.
    piece.append(piece.empty() ? kBlock : (kBlock - piece.size() % kBlock) % kBlock, '\0');
    CheckSdr(SDF_CalculateMAC(session.handle(), key.handle(), id, U(iv), U(piece),
                              static_cast<SGD_UINT32>(piece.size()), U(mac), &macLen),
             "SDF_CalculateMAC");
    // A short read is the end of input and stays short after padding; a full-size piece loops
    // again, and the empty read after it stops the loop.
    if (piece.size() < kCipherChunk) break;
  }
  // The returned length is clamped to the 16-byte buffer.
  mac.resize(std::min<size_t>(macLen, mac.size()));
  std::printf("%s\n", ToHex(mac).c_str());
  return 0;
}

namespace {

// Reads a whole device file, piece by piece: a read running past the end
// returns the bytes up to it, and an offset at the very end is refused with
// SDR_FILEOFSERR. A file of the largest size has no offset past its end that
// the interface accepts, so the reading stops there.
bool ReadDeviceFile(const Session& s, std::string name, std::string* content, SGD_RV* failure) {
  content->clear();
  std::string piece(kFilePiece, '\0');
  // Offsets advance by what was read; a 5000-byte file returns 4096 bytes, then 904, and stops
  // since 904 is short.
  while (content->size() < kMaxDeviceFile) {
    SGD_UINT32 len = static_cast<SGD_UINT32>(kFilePiece);
    const SGD_RV rv = SDF_ReadFile(s.handle(), U(name), static_cast<SGD_UINT32>(name.size()),
                                   static_cast<SGD_UINT32>(content->size()), &len, U(piece));
    // After data, SDR_FILEOFSERR means the previous piece ended exactly at the end, as with a
    // 4096-byte file; on the first call it is a real failure.
    if (rv == SDR_FILEOFSERR && !content->empty()) return true;
    if (rv != SDR_OK) {
      *failure = rv;
      return false;
    }
    // Clamped so a reported length larger than the buffer cannot read past piece.
    len = std::min<SGD_UINT32>(len, static_cast<SGD_UINT32>(kFilePiece));
    content->append(piece, 0, len);
    if (len < kFilePiece) return true;
  }
  return true;
}

void CheckDeviceFileName(const std::string& name) {
  // Names of 1 to 128 bytes pass; the message quotes at most the first 40 bytes, followed by ...
  // for longer names.
  if (name.empty() || name.size() > kMaxDeviceFileName)
    UsageError("device file names are 1 to " + std::to_string(kMaxDeviceFileName) + " bytes long (\"" +
               name.substr(0, 40) + (name.size() > 40 ? "..." : "") + "\" has " + std::to_string(name.size()) + ")");
}

}  // namespace

// Dispatches ls, put, get and rm on device files; argument checks and reading the local input
// happen before the device is opened, so usage errors need no device.
int RunFiles(const Args& args) {
  const auto& pos = args.Positional();
  if (pos.empty()) UsageError("files needs an action: ls, put, get or rm");
  const std::string action = pos[0];
  const std::vector<std::string> rest(pos.begin() + 1, pos.end());
  if (action == "ls") {
    if (rest.empty()) UsageError("the device interface has no command that lists files: name the files to look for");
  } else if (action == "put") {
    if (rest.size() != 2) UsageError("files put takes a device file name and a local file (or -)");
  } else if (action == "get") {
    if (rest.size() != 1) UsageError("files get takes one device file name");
  } else if (action == "rm") {
    if (rest.empty()) UsageError("files rm takes one or more device file names");
  } else {
    UsageError("unknown files action " + action + " (ls, put, get or rm)");
  }
  // The second argument of put is a local path, so only its first is checked as a device file
  // name.
  const size_t nameCount = action == "put" ? 1 : rest.size();
  for (size_t i = 0; i < nameCount; ++i) CheckDeviceFileName(rest[i]);

  std::string content;
  if (action == "put") {
    const std::string source = rest[1] == "-" ? "standard input" : rest[1];
    content =
        ReadInput(rest[1], kMaxDeviceFile,
                  "device files hold at most " + std::to_string(kMaxDeviceFile) + " bytes; " + source + " holds more");
    // ReadInput has already refused more than kMaxDeviceFile bytes, so only the empty case
    // remains.
    if (content.empty()) Fail("cannot store an empty file: device files hold 1 to 8192 bytes");
  }
  ConfigSelection config(args.Get("config"));
  Device device(config);
  Session session(device);
  SGD_HANDLE s = session.handle();

  // There is no list call, so each named file is read in full to learn its size; missing files are
  // printed and counted, and any other error stops the command.
  if (action == "ls") {
    int missing = 0;
    for (const std::string& name : rest) {
      std::string data;
      SGD_RV rv = SDR_OK;
      if (ReadDeviceFile(session, name, &data, &rv)) {
        std::printf("%-32s %zu bytes\n", name.c_str(), data.size());
      } else if (rv == SDR_FILENOEXIST) {
        std::printf("%-32s (no such file)\n", name.c_str());
        ++missing;
      } else {
        CheckSdr(rv, "SDF_ReadFile");
      }
    }
    // Exit status 1 when any named file was missing, after every name was reported.
    return missing ? kExitFailure : 0;
  }
  if (action == "get") {
    SGD_RV rv = SDR_OK;
    if (!ReadDeviceFile(session, rest[0], &content, &rv)) CheckSdr(rv, "SDF_ReadFile");
    WriteOutput(args.Get("out", "-"), content);
    return 0;
  }
  if (action == "rm") {
    // name is a copy because U needs a writable string; the first failing delete throws, so later
    // names are left in place.
    for (std::string name : rest)
      CheckSdr(SDF_DeleteFile(s, U(name), static_cast<SGD_UINT32>(name.size())), "SDF_DeleteFile");
    return 0;
  }
  std::string name = rest[0];
  const auto nameLen = static_cast<SGD_UINT32>(name.size());
  // --replace deletes first and accepts that the file may not exist yet.
  if (args.Has("replace")) {
    const SGD_RV rv = SDF_DeleteFile(s, U(name), nameLen);
    if (rv != SDR_OK && rv != SDR_FILENOEXIST) CheckSdr(rv, "SDF_DeleteFile");
  }
  // The file is created at its final size and then filled in 4096-byte pieces; 5000 bytes are
  // written as 4096 at offset 0 and 904 at offset 4096.
  const SGD_RV created = SDF_CreateFile(s, U(name), nameLen, static_cast<SGD_UINT32>(content.size()));
  // An existing name gets its own message pointing at --replace before the generic check.
  if (created == SDR_FILEEXSITS)
    Fail("device file " + name + " already exists (--replace replaces it): " + DescribeSdr(created));
  CheckSdr(created, "SDF_CreateFile");
  for (size_t off = 0; off < content.size(); off += kFilePiece) {
    const auto n = static_cast<SGD_UINT32>(std::min(kFilePiece, content.size() - off));
    CheckSdr(SDF_WriteFile(s, U(name), nameLen, static_cast<SGD_UINT32>(off), n, U(content) + off), "SDF_WriteFile");
  }
  return 0;
}

}  // namespace QuorTool
