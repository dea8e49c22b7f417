// Fault soak: threads of mixed SDF operations (random numbers, SM3 digests,
// SM4 encryption and decryption, SM2 signatures) against three simulated
// hosts, while a fault injector kills hosts, stalls them, delays answers,
// sends wrong frames and answers device errors, at random. Every result that
// comes back as success is checked against OpenSSL; error codes are allowed.
//
//   soak [--seconds N] [--threads N] [--max-calls N]
//
// Prints RESULT lines and exits non-zero on a wrong result, on a call that
// took longer than the sum of the hosts' timeouts (plus scheduling slack), or
// on memory that keeps growing after warm-up (long runs without sanitizers).
#include <malloc.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <quorsdf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/Hex.h"
#include "support/QuorSimulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::string;
using QuorTest::Simulator;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kHosts = 3;
constexpr unsigned kTimeout = 1;  // seconds, each host
// A call tries each host once, within the sum of the hosts' timeouts; the
// slack covers scheduling on a loaded machine (more under the sanitizers).
constexpr auto kBound = std::chrono::milliseconds(kHosts * kTimeout * 1000 + (kSanitized ? 3000 : 1000));
constexpr SGD_UINT32 kSm2Slot = 2;
const Bytes kSm2Password = "soak-pw";
const Bytes kHead = "A1B2", kTail = "C3";  // msgHead and msgTail, hexadecimal

struct Options {
  int seconds = 20;
  int threads = 16;
  uint64_t maxCalls = UINT64_MAX;
};

struct Stats {
  std::atomic<uint64_t> calls{0}, errors{0}, wrong{0}, overBound{0}, faults{0};
  std::atomic<int64_t> maxMs{0};
  std::mutex reportLock;
};

SGD_UCHAR* U(Bytes& b) { return reinterpret_cast<SGD_UCHAR*>(b.data()); }

Bytes Random(std::mt19937& rng, size_t n) {
  Bytes b(n, '\0');
  for (char& c : b) c = static_cast<char>(rng());
  return b;
}

long RssKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

Bytes Sm3(const Bytes& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sm3(), nullptr);
  return Bytes(reinterpret_cast<char*>(md), n);
}

Bytes Sm4Ecb(const Bytes& key, const Bytes& data, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(data.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                    encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The SM2 public key of a GM/T 0018 structure (coordinates right-aligned).
PkeyPtr Sm2Public(const ECCrefPublicKey& k) {
  unsigned char point[65] = {0x04};
  std::memcpy(point + 1, k.x + sizeof k.x - 32, 32);
  std::memcpy(point + 33, k.y + sizeof k.y - 32, 32);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    key = nullptr;
  }
  return PkeyPtr(key, EVP_PKEY_free);
}

// Whether (r, s) is a valid SM2 signature of the 32-byte value e.
bool Sm2Verifies(EVP_PKEY* key, const Bytes& e, const ECCSignature& sig) {
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> s(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM* r = BN_bin2bn(sig.r + sizeof sig.r - 32, 32, nullptr);
  BIGNUM* sv = BN_bin2bn(sig.s + sizeof sig.s - 32, 32, nullptr);
  ECDSA_SIG_set0(s.get(), r, sv);
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(s.get(), &der);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  const bool ok = derLen > 0 && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(derLen),
                                  reinterpret_cast<const unsigned char*>(e.data()), e.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

class Soak {
 public:
  explicit Soak(const Options& o) : opt_(o), dir_(QuorTest::MakeTempDir()) {}
  ~Soak() {
    hosts_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int Run();

 private:
  struct Host {
    std::unique_ptr<Simulator> sim;
    uint16_t port = 0;
    Clock::time_point until{};
    bool faulty = false;
    bool dead = false;
  };

  std::unique_ptr<Simulator> StartHost(uint16_t port) {
    return std::make_unique<Simulator>(
        QuorTest::SimulatorOptions{.msgHead = kHead, .msgTail = kTail, .store = store_, .port = port});
  }
  void WriteConfig() const;
  void Worker(SGD_HANDLE device, unsigned seed);
  void Injector();
  void Heal(Host& h);
  template <class F>
  SGD_RV Timed(F&& f);
  void Wrong(const char* what);

  const Options opt_;
  const std::string dir_;
  std::string store_;
  Bytes sm4Key_;
  PkeyPtr sm2Public_{nullptr, EVP_PKEY_free};
  std::vector<Host> hosts_;
  Stats st_;
  std::atomic<int> ready_{0};
  std::atomic<bool> faultsOn_{false};
  std::atomic<bool> stop_{false};
  Clock::time_point deadline_{};
};

void Soak::WriteConfig() const {
  std::ofstream f(dir_ + "/quorConfig.ini");
  // Debug level and a small file, so the logger's buffer and rotation take part.
  f << "[Logger]\npath=" << dir_ << "/quor.log\nlevel=1\nmaxSize=4\nbackupNum=3\n\n"
    << "[Global]\nmechanism=1\nallHostAliveStart=0\n";
  for (int i = 0; i < kHosts; ++i) {
    f << "\n[Host " << i + 1 << "]\nmodel=QX-100\nip=127.0.0.1\nport=" << hosts_[i].port << "\ntimeout=" << kTimeout
      << "\nminConn=2\nmaxConn=8\nmsgHead=" << kHead << "\nmsgTail=" << kTail << "\n";
  }
}

template <class F>
SGD_RV Soak::Timed(F&& f) {
  const auto t0 = Clock::now();
  const SGD_RV rv = f();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  st_.calls.fetch_add(1, std::memory_order_relaxed);
  int64_t seen = st_.maxMs.load(std::memory_order_relaxed);
  while (ms > seen && !st_.maxMs.compare_exchange_weak(seen, ms)) {
  }
  if (std::chrono::milliseconds(ms) > kBound) st_.overBound.fetch_add(1);
  if (rv != SDR_OK) st_.errors.fetch_add(1, std::memory_order_relaxed);
  return rv;
}

void Soak::Wrong(const char* what) {
  st_.wrong.fetch_add(1);
  std::lock_guard lk(st_.reportLock);
  std::fprintf(stderr, "soak: wrong result: %s\n", what);
}

void Soak::Worker(SGD_HANDLE device, unsigned seed) {
  std::mt19937 rng(seed);
  SGD_HANDLE s = nullptr;
  SGD_HANDLE key = nullptr;
  // Set up before the faults begin; retried, since the hosts may be starting.
  while (!stop_ && SDF_OpenSession(device, &s) != SDR_OK) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Bytes pw = kSm2Password, plainKey = sm4Key_;
  while (!stop_ && SDF_GetPrivateKeyAccessRight(s, kSm2Slot, U(pw), static_cast<SGD_UINT32>(pw.size())) != SDR_OK) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  while (!stop_ && SDF_ImportKey(s, U(plainKey), 16, &key) != SDR_OK) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ready_.fetch_add(1);
  while (!faultsOn_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  while (!stop_ && Clock::now() < deadline_ && st_.calls.load(std::memory_order_relaxed) < opt_.maxCalls) {
    switch (rng() % 4) {
      case 0: {
        Bytes out(32, '\0');
        Timed([&] { return SDF_GenerateRandom(s, 32, U(out)); });
        break;
      }
      case 1: {
        Bytes data = Random(rng, 1 + rng() % 300), digest(64, '\0');
        SGD_UINT32 len = 0;
        if (Timed([&] { return SDF_HashInit(s, SGD_SM3, nullptr, nullptr, 0); }) != SDR_OK) break;
        if (Timed([&] { return SDF_HashUpdate(s, U(data), static_cast<SGD_UINT32>(data.size())); }) != SDR_OK) break;
        if (Timed([&] { return SDF_HashFinal(s, U(digest), &len); }) != SDR_OK) break;
        digest.resize(len);
        if (digest != Sm3(data)) Wrong("SM3 digest");
        break;
      }
      case 2: {
        Bytes plain = Random(rng, 16 * (1 + rng() % 4)), cipher(plain.size(), '\0'), back(plain.size(), '\0');
        const auto n = static_cast<SGD_UINT32>(plain.size());
        SGD_UINT32 len = 0;
        if (Timed([&] { return SDF_Encrypt(s, key, SGD_SM4_ECB, nullptr, U(plain), n, U(cipher), &len); }) == SDR_OK) {
          if (len != n || cipher != Sm4Ecb(sm4Key_, plain, true)) Wrong("SM4 encryption");
        }
        Bytes expected = Sm4Ecb(sm4Key_, plain, true);
        if (Timed([&] { return SDF_Decrypt(s, key, SGD_SM4_ECB, nullptr, U(expected), n, U(back), &len); }) == SDR_OK) {
          if (len != n || back != plain) Wrong("SM4 decryption");
        }
        break;
      }
      case 3: {
        Bytes e = Random(rng, 32);
        ECCSignature sig{};
        if (Timed([&] { return SDF_InternalSign_ECC(s, kSm2Slot, U(e), 32, &sig); }) != SDR_OK) break;
        if (!Sm2Verifies(sm2Public_.get(), e, sig)) Wrong("SM2 signature");
        Timed([&] { return SDF_InternalVerify_ECC(s, kSm2Slot, U(e), 32, &sig); });  // an error is allowed
        ECCSignature tampered = sig;
        tampered.s[sizeof tampered.s - 1] ^= 1;
        if (Timed([&] { return SDF_InternalVerify_ECC(s, kSm2Slot, U(e), 32, &tampered); }) == SDR_OK) {
          Wrong("SM2 verification of a tampered signature");
        }
        break;
      }
    }
  }
  if (key) SDF_DestroyKey(s, key);
  if (s) SDF_CloseSession(s);
}

void Soak::Heal(Host& h) {
  try {
    if (h.dead) {
      h.sim = StartHost(h.port);
      h.dead = false;
    } else {
      h.sim->ControlOk("refuse off");
      h.sim->ControlOk("clear");
    }
    h.faulty = false;
  } catch (const std::exception&) {
    h.until = Clock::now() + std::chrono::milliseconds(200);  // try again soon
  }
}

void Soak::Injector() {
  std::mt19937 rng(12345);
  const char* commands[] = {"0102", "0501", "0502", "0503", "0401", "0303", "0304", "0816", "0803"};
  const int codes[] = {1, 5, 15, 45};
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
    const auto now = Clock::now();
    int faulty = 0;
    for (Host& h : hosts_) {
      if (h.faulty && now >= h.until) Heal(h);
      faulty += h.faulty ? 1 : 0;
    }
    // At most two hosts in trouble at once, so that calls can also succeed.
    if (stop_ || faulty >= 2) continue;
    Host& h = hosts_[rng() % kHosts];
    if (h.faulty) continue;
    h.until = now + std::chrono::milliseconds(300 + rng() % 1500);
    h.faulty = true;
    st_.faults.fetch_add(1);
    try {
      switch (rng() % 10) {
        case 0:
          h.sim->Kill();
          h.dead = true;
          break;
        case 1:
          h.sim->ControlOk("stall on");
          break;
        case 2:
          h.sim->ControlOk("delay " + std::to_string(kTimeout * 1000 + 300));
          break;  // past the timeout
        case 3:
          h.sim->ControlOk("delay " + std::to_string(50 + rng() % 200));
          break;
        case 4:
          h.sim->ControlOk("answer-head " + std::string(rng() % 2 ? "B1A2" : "none"));
          break;
        case 5:
          h.sim->ControlOk("answer-tail 3C");
          break;
        case 6:
          h.sim->ControlOk(rng() % 2 ? "frame truncate" : "frame overlong");
          break;
        case 7:
          h.sim->ControlOk(std::string("answer ") + commands[rng() % std::size(commands)] + " " +
                           std::to_string(codes[rng() % std::size(codes)]));
          break;
        case 8:
          h.sim->ControlOk("close-after " + std::to_string(rng() % 4));
          break;
        case 9:
          h.sim->ControlOk("refuse on");
          break;
      }
    } catch (const std::exception&) {
      // A host that cannot be reached now is healed later like any other.
    }
  }
  for (Host& h : hosts_) {
    if (h.faulty) Heal(h);
  }
}

int Soak::Run() {
  store_ = dir_ + "/store";
  sm4Key_ = QuorTest::FromHex("0123456789ABCDEFFEDCBA9876543210");
  Simulator::Provision(store_, {QuorTest::SimKey{.slot = 1, .type = "sm4", .hex = QuorTest::ToHex(sm4Key_)}});
  std::string err;
  if (Simulator::Run({"key", "add", "--store", store_, "--slot", std::to_string(kSm2Slot), "--type", "sm2",
                      "--password", kSm2Password},
                     nullptr, &err) != 0) {
    std::fprintf(stderr, "soak: cannot provision: %s\n", err.c_str());
    return 2;
  }
  for (int i = 0; i < kHosts; ++i) {
    Host h;
    h.sim = StartHost(0);
    h.port = h.sim->port();
    hosts_.push_back(std::move(h));
  }
  WriteConfig();
  Quor_SetCfgPath(dir_.c_str());
  SGD_HANDLE device = nullptr;
  if (const SGD_RV rv = SDF_OpenDevice(&device); rv != SDR_OK) {
    std::ifstream log(dir_ + "/quor.log");
    std::fprintf(stderr, "soak: SDF_OpenDevice failed (%#x); the log:\n%s\n", static_cast<unsigned>(rv),
                 std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    return 2;
  }
  {
    SGD_HANDLE s = nullptr;
    ECCrefPublicKey pub{};
    if (SDF_OpenSession(device, &s) != SDR_OK || SDF_ExportSignPublicKey_ECC(s, kSm2Slot, &pub) != SDR_OK) {
      std::fprintf(stderr, "soak: cannot read the SM2 public key\n");
      return 2;
    }
    SDF_CloseSession(s);
    sm2Public_ = Sm2Public(pub);
  }

  deadline_ = Clock::now() + std::chrono::seconds(opt_.seconds) + std::chrono::seconds(30);  // set again below
  std::vector<std::thread> workers;
  for (int i = 0; i < opt_.threads; ++i) workers.emplace_back([this, device, i] { Worker(device, 1000u + i); });
  while (ready_.load() < opt_.threads) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto start = Clock::now();
  deadline_ = start + std::chrono::seconds(opt_.seconds);
  faultsOn_ = true;
  std::thread injector([this] { Injector(); });
  // Memory is measured once the pools, buffers and logger have warmed up.
  const auto warm = start + std::chrono::seconds(std::max(5, opt_.seconds / 4));
  long rssWarm = 0;
  while (Clock::now() < deadline_ && st_.calls.load() < opt_.maxCalls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (rssWarm == 0 && Clock::now() >= warm) rssWarm = RssKb();
  }
  stop_ = true;
  for (std::thread& t : workers) t.join();
  injector.join();
  const long rssEnd = RssKb();
  if (rssWarm == 0) rssWarm = rssEnd;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  const int closed = SDF_CloseDevice(device);
  Quor_SetCfgPath(nullptr);

  const uint64_t calls = st_.calls.load();
  std::printf("RESULT soak_seconds %.1f\n", elapsed / 1000.0);
  std::printf("RESULT soak_threads %d\n", opt_.threads);
  std::printf("RESULT soak_faults %llu\n", static_cast<unsigned long long>(st_.faults.load()));
  std::printf("RESULT soak_calls %llu\n", static_cast<unsigned long long>(calls));
  std::printf("RESULT soak_errors %llu\n", static_cast<unsigned long long>(st_.errors.load()));
  std::printf("RESULT soak_wrong_results %llu\n", static_cast<unsigned long long>(st_.wrong.load()));
  std::printf("RESULT soak_max_call_ms %lld\n", static_cast<long long>(st_.maxMs.load()));
  std::printf("RESULT soak_calls_over_bound %llu\n", static_cast<unsigned long long>(st_.overBound.load()));
  std::printf("RESULT soak_rss_warm_kb %ld\n", rssWarm);
  std::printf("RESULT soak_rss_end_kb %ld\n", rssEnd);
  std::fflush(stdout);

  int rc = 0;
  if (st_.wrong.load() != 0) rc = 1;
  if (st_.overBound.load() != 0) {
    std::fprintf(stderr, "soak: %llu calls took longer than %lld ms\n",
                 static_cast<unsigned long long>(st_.overBound.load()), static_cast<long long>(kBound.count()));
    rc = 1;
  }
  if (calls == st_.errors.load()) {
    std::fprintf(stderr, "soak: no call succeeded\n");
    rc = 1;
  }
  if (closed != SDR_OK) {
    std::fprintf(stderr, "soak: SDF_CloseDevice returned %#x\n", closed);
    rc = 1;
  }
  // Flat memory: checked on long runs of a normal build (sanitizers keep
  // freed memory in quarantine on purpose).
  if (!kSanitized && opt_.seconds >= 60 && rssEnd > rssWarm + rssWarm / 10 + 16 * 1024) {
    std::fprintf(stderr, "soak: memory grew from %ld to %ld KiB after warm-up\n", rssWarm, rssEnd);
    rc = 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives each of the many threads an arena of its own, which grow to
  // their high-water marks over minutes and hide a real leak; with one arena
  // the resident size follows what is really kept.
  mallopt(M_ARENA_MAX, 1);
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") {
      o.seconds = std::atoi(argv[i + 1]);
    } else if (a == "--threads") {
      o.threads = std::atoi(argv[i + 1]);
    } else if (a == "--max-calls") {
      o.maxCalls = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: soak [--seconds N] [--threads N] [--max-calls N]\n");
      return 2;
    }
  }
  try {
    Soak soak(o);
    return soak.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 2;
  }
}
