// What the engine costs over direct SDF calls: RSA-2048 private-key operations
// and SM2 signatures per second through the engine (EVP_PKEY_sign) and
// through the SDF functions, side by side in one run against one quorsim, at
// 1 and 8 threads. Device keys (the key in a device slot: the engine takes
// and releases the slot's access right around every operation, direct SDF
// callers hold it for their session) and software keys (sent with each
// call). The modes take turns in short rounds so that load from elsewhere on
// the machine falls on all of them alike (every other round backwards). Ends
// with "RESULT name value" lines: ops/s and median latency, engine over SDF.
//
//   engine_bench [--seconds S (per mode, thread count and round; default 1)] [--rounds R (default 3)]
//                [--threads T (only this count)] [--modes sdf_sm2_device,... (only these, for profiling)]
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <quorsdf.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/QuorSimulator.h"
#include "zpq_gmext.h"

namespace {

using Clock = std::chrono::steady_clock;
using Operation = std::function<bool()>;
using Setup = std::function<Operation()>;

constexpr const char* kPin = "k9082736";  // the engine's default PIN
constexpr SGD_UINT32 kSm2Slot = 1, kRsaSlot = 2;

struct Samples {
  uint64_t errors = 0;
  double seconds = 0;
  double cpuSeconds = 0;  // this process's CPU time (all its threads) during the runs
  std::vector<uint32_t> latencyNs;
  std::string unavailable;
};

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void RunOnce(const Setup& setup, unsigned threads, double seconds, Samples& into) {
  std::vector<std::vector<uint32_t>> lat(threads);
  std::vector<uint64_t> errors(threads, 0);
  std::vector<std::string> failure(threads);
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start, deadline;
  std::vector<Clock::time_point> ended(threads);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      Operation op;
      try {
        op = setup();
      } catch (const std::exception& e) {
        failure[t] = e.what();
      }
      ready.fetch_add(1);
      go.wait(false);
      if (!op) return;
      for (;;) {
        const auto t0 = Clock::now();
        const bool ok = op();
        const auto t1 = Clock::now();
        if (ok)
          lat[t].push_back(
              static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
        else
          ++errors[t];
        if (t1 >= deadline) {
          ended[t] = t1;
          return;
        }
      }
    });
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double cpu0 = ProcessCpuSeconds();
  start = Clock::now();
  deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  go.notify_all();
  for (std::thread& th : pool) th.join();
  into.cpuSeconds += ProcessCpuSeconds() - cpu0;
  Clock::time_point last = start;
  for (unsigned t = 0; t < threads; ++t) {
    if (!failure[t].empty()) {
      into.unavailable = failure[t];
      continue;
    }
    last = std::max(last, ended[t]);
    into.latencyNs.insert(into.latencyNs.end(), lat[t].begin(), lat[t].end());
    into.errors += errors[t];
  }
  into.seconds += std::chrono::duration<double>(last - start).count();
}

double PercentileUs(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  rank = std::min(sorted.size(), std::max<size_t>(rank, 1));
  return sorted[rank - 1] / 1000.0;
}

std::string Describe(const char* path, const char* key) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

void WritePem(EVP_PKEY* key, const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "w");
  if (bio == nullptr || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("cannot write " + path);
  BIO_free(bio);
}

void Check(SGD_RV rv, const char* what) {
  if (rv != SDR_OK) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s returned 0x%08X", what, rv);
    throw std::runtime_error(buf);
  }
}

// A session of its own for one thread of a direct-SDF mode.
std::shared_ptr<void> Session(SGD_HANDLE device) {
  SGD_HANDLE s = nullptr;
  Check(SDF_OpenSession(device, &s), "SDF_OpenSession");
  return std::shared_ptr<void>(s, [](void* h) { SDF_CloseSession(h); });
}

void PutTail(unsigned char* field, size_t size, const BIGNUM* bn) { BN_bn2binpad(bn, field, static_cast<int>(size)); }

std::shared_ptr<RSArefPrivateKey> RsaRef(const RSA* rsa) {
  auto k = std::make_shared<RSArefPrivateKey>();
  std::memset(k.get(), 0, sizeof *k);
  k->bits = static_cast<SGD_UINT32>(RSA_bits(rsa));
  PutTail(k->m, sizeof k->m, RSA_get0_n(rsa));
  PutTail(k->e, sizeof k->e, RSA_get0_e(rsa));
  PutTail(k->d, sizeof k->d, RSA_get0_d(rsa));
  PutTail(k->prime[0], RSAref_MAX_PLEN, RSA_get0_p(rsa));
  PutTail(k->prime[1], RSAref_MAX_PLEN, RSA_get0_q(rsa));
  PutTail(k->pexp[0], RSAref_MAX_PLEN, RSA_get0_dmp1(rsa));
  PutTail(k->pexp[1], RSAref_MAX_PLEN, RSA_get0_dmq1(rsa));
  PutTail(k->coef, RSAref_MAX_PLEN, RSA_get0_iqmp(rsa));
  return k;
}

// EVP_PKEY_sign of a 32-byte digest; RSA keys sign with PKCS #1 and SHA-256.
Setup EvpSign(EVP_PKEY* key) {
  return [key]() -> Operation {
    std::shared_ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) throw std::runtime_error("EVP_PKEY_sign_init failed");
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1)
      throw std::runtime_error("EVP_PKEY_CTX_set_signature_md failed");
    auto digest = std::make_shared<std::vector<unsigned char>>(32, 0x3C);
    return [ctx, digest] {
      unsigned char sig[512];
      size_t n = sizeof sig;
      const bool ok = EVP_PKEY_sign(ctx.get(), sig, &n, digest->data(), digest->size()) == 1;
      if (!ok) ERR_clear_error();
      return ok;
    };
  };
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  int rounds = 3;
  std::vector<unsigned> threadCounts = {1, 8};
  std::string onlyModes;  // ",a,b,": only these; empty: all
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) threadCounts = {static_cast<unsigned>(std::atoi(argv[i + 1]))};
    if (std::strcmp(argv[i], "--modes") == 0) onlyModes = std::string(",") + argv[i + 1] + ",";
  }
  if (seconds <= 0 || rounds <= 0 || threadCounts[0] == 0) {
    std::fprintf(stderr, "usage: engine_bench [--seconds S] [--rounds R] [--threads T]\n");
    return 2;
  }
  utsname u{};
  uname(&u);
  std::printf("machine     %u CPUs, %s\n", std::thread::hardware_concurrency(),
              Describe("/proc/cpuinfo", "model name").c_str());
  std::printf("kernel      %s %s\n", u.sysname, u.release);
  std::printf("compiler    %s\n", __VERSION__);
  std::printf("load avg    %s (at start)\n", LoadAverage().c_str());
  std::printf("run         %d rounds of %.1f s per mode and thread count\n\n", rounds, seconds);

  // One RSA-2048 and one SM2 key, in the device and as software keys.
  const std::string dir = QuorTest::MakeTempDir(), store = dir + "/store";
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> rsaKey(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> sm2Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), EVP_PKEY_free);
  WritePem(rsaKey.get(), dir + "/rsa.pem");
  WritePem(sm2Key.get(), dir + "/sm2.pem");
  std::string err;
  if (QuorTest::Simulator::Run({"init", "--store", store}, nullptr, &err) != 0 ||
      QuorTest::Simulator::Run({"key", "add", "--store", store, "--slot", std::to_string(kSm2Slot), "--type", "sm2",
                                "--pem", dir + "/sm2.pem", "--password", kPin},
                               nullptr, &err) != 0 ||
      QuorTest::Simulator::Run({"key", "add", "--store", store, "--slot", std::to_string(kRsaSlot), "--type", "rsa2048",
                                "--pem", dir + "/rsa.pem", "--password", kPin},
                               nullptr, &err) != 0) {
    std::fprintf(stderr, "provisioning failed: %s\n", err.c_str());
    return 1;
  }
  QuorTest::SimulatorOptions options;
  options.store = store;
  QuorTest::Simulator sim(options);
  QuorTest::HostEntry host = sim.Host();
  host.minConn = host.maxConn = 8;
  QuorTest::ClientConfigOptions config;
  config.logLevel = 5;  // nothing written: both sides pay the same for logging
  config.logPath = dir + "/quor.log";
  QuorTest::WriteClientConfig(dir, {host}, config);

  // The engine and the direct calls each have their own device, from the same configuration.
  setenv("ZPQ2071_CFG_PATH", dir.c_str(), 1);
  ENGINE* e = ENGINE_by_id("dynamic");
  if (!e || !ENGINE_ctrl_cmd_string(e, "SO_PATH", ZPQ2071_ENGINE_PATH, 0) ||
      !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) || !ENGINE_init(e)) {
    std::fprintf(stderr, "cannot load the engine %s\n", ZPQ2071_ENGINE_PATH);
    ERR_print_errors_fp(stderr);
    return 1;
  }
  Quor_SetCfgPath(dir.c_str());
  SGD_HANDLE device = nullptr;
  Check(SDF_OpenDevice(&device), "SDF_OpenDevice");

  // Engine keys: the device keys, and the software keys with the engine's methods.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> rsaDevice(ENGINE_load_private_key(e, "rsa:2", nullptr, nullptr),
                                                           EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> sm2Device(ENGINE_load_private_key(e, "sm2:1", nullptr, nullptr),
                                                           EVP_PKEY_free);
  RSA* rsaSoft = RSAPrivateKey_dup(EVP_PKEY_get0_RSA(rsaKey.get()));
  RSA_set_method(rsaSoft, ENGINE_get_RSA(e));
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> rsaSoftware(EVP_PKEY_new(), EVP_PKEY_free);
  EVP_PKEY_assign_RSA(rsaSoftware.get(), rsaSoft);
  EC_KEY* sm2Soft = GM_EVP_PKEY_get1_EC_KEY(sm2Key.get());
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> sm2Software(EVP_PKEY_new(), EVP_PKEY_free);
  EVP_PKEY_assign_EC_KEY(sm2Software.get(), sm2Soft);
  if (!rsaDevice || !sm2Device || EVP_PKEY_set1_engine(sm2Software.get(), e) != 1) {
    std::fprintf(stderr, "cannot make the engine's keys\n");
    ERR_print_errors_fp(stderr);
    return 1;
  }

  const auto rsaRef = RsaRef(EVP_PKEY_get0_RSA(rsaKey.get()));
  auto sm2Ref = std::make_shared<ECCrefPrivateKey>();
  {
    unsigned char* p = reinterpret_cast<unsigned char*>(sm2Ref.get());
    std::unique_ptr<EC_KEY, void (*)(EC_KEY*)> k(GM_EVP_PKEY_get1_EC_KEY(sm2Key.get()), EC_KEY_free);
    i2c_PrivateKey_ecc(k.get(), &p);
  }
  // The RSA block a PKCS #1 signature of a SHA-256 digest would give.
  auto rsaBlock = std::make_shared<std::vector<unsigned char>>(256, 0xFF);
  (*rsaBlock)[0] = 0;
  (*rsaBlock)[1] = 1;
  auto grant = [](void* s, SGD_UINT32 slot) {
    Check(SDF_GetPrivateKeyAccessRight(s, slot, reinterpret_cast<SGD_UCHAR*>(const_cast<char*>(kPin)),
                                       static_cast<SGD_UINT32>(std::strlen(kPin))),
          "SDF_GetPrivateKeyAccessRight");
  };

  struct Mode {
    std::string name;
    Setup setup;
  };
  const std::vector<Mode> modes = {
      {"sdf_rsa_device",
       [&]() -> Operation {
         auto s = Session(device);
         grant(s.get(), kRsaSlot);
         return [s, rsaBlock] {
           unsigned char out[512];
           SGD_UINT32 n = 0;
           return SDF_InternalPrivateKeyOperation_RSA(s.get(), kRsaSlot, rsaBlock->data(), 256, out, &n) == SDR_OK;
         };
       }},
      {"engine_rsa_device", EvpSign(rsaDevice.get())},
      {"sdf_sm2_device",
       [&]() -> Operation {
         auto s = Session(device);
         grant(s.get(), kSm2Slot);
         return [s] {
           unsigned char digest[32] = {0x3C};
           ECCSignature sig;
           return SDF_InternalSign_ECC(s.get(), kSm2Slot, digest, 32, &sig) == SDR_OK;
         };
       }},
      {"engine_sm2_device", EvpSign(sm2Device.get())},
      {"sdf_rsa_software",
       [&]() -> Operation {
         auto s = Session(device);
         return [s, rsaBlock, rsaRef] {
           unsigned char out[512];
           SGD_UINT32 n = 0;
           return SDF_ExternalPrivateKeyOperation_RSA(s.get(), rsaRef.get(), rsaBlock->data(), 256, out, &n) == SDR_OK;
         };
       }},
      {"engine_rsa_software", EvpSign(rsaSoftware.get())},
      {"sdf_sm2_software",
       [&]() -> Operation {
         auto s = Session(device);
         return [s, sm2Ref] {
           unsigned char digest[32] = {0x3C};
           ECCSignature sig;
           return SDF_ExternalSign_ECC(s.get(), SGD_SM2_1, sm2Ref.get(), digest, 32, &sig) == SDR_OK;
         };
       }},
      {"engine_sm2_software", EvpSign(sm2Software.get())},
  };

  std::map<std::pair<std::string, unsigned>, Samples> results;
  for (unsigned threads : threadCounts)
    for (int r = 0; r < rounds; ++r)
      for (size_t i = 0; i < modes.size(); ++i) {
        // Every other round runs the modes backwards, so no mode always follows the same one.
        const Mode& m = modes[r % 2 ? modes.size() - 1 - i : i];
        Samples& s = results[{m.name, threads}];
        if (!onlyModes.empty() && onlyModes.find("," + m.name + ",") == std::string::npos)
          s.unavailable = "not selected";
        if (s.unavailable.empty()) RunOnce(m.setup, threads, seconds, s);
      }

  std::printf("%-8s %-20s %10s %9s %10s %7s %9s %9s %10s\n", "threads", "mode", "ops/s", "p50 us", "p99 us", "errors",
              "ops/s vs", "p50 vs", "cpu us/op");
  std::vector<std::pair<std::string, double>> headline;
  for (unsigned threads : threadCounts) {
    std::map<std::string, std::pair<double, double>> base;  // sdf mode: ops/s, p50
    for (const Mode& m : modes) {
      Samples& s = results[{m.name, threads}];
      if (!s.unavailable.empty()) {
        std::printf("%-8u %-20s not available: %s\n", threads, m.name.c_str(), s.unavailable.c_str());
        continue;
      }
      std::sort(s.latencyNs.begin(), s.latencyNs.end());
      const double ops = s.seconds > 0 ? static_cast<double>(s.latencyNs.size()) / s.seconds : 0;
      const double p50 = PercentileUs(s.latencyNs, 50);
      char opsRatio[16] = "", p50Ratio[16] = "";
      if (m.name.rfind("sdf_", 0) == 0) {
        base[m.name] = {ops, p50};
      } else {
        const auto [baseOps, baseP50] = base["sdf_" + m.name.substr(7)];
        if (baseOps > 0 && p50 > 0) {
          std::snprintf(opsRatio, sizeof opsRatio, "%.3f", ops / baseOps);
          std::snprintf(p50Ratio, sizeof p50Ratio, "%.3f", p50 / baseP50);
          // engine_rsa_device -> engine_rsa2048_sign_ratio_1t; software keys get their own names.
          const bool rsa = m.name.find("rsa") != std::string::npos, soft = m.name.find("software") != std::string::npos;
          const std::string stem = std::string("engine_") + (rsa ? "rsa2048" : "sm2") + "_sign_";
          const std::string tail = (soft ? "_software_key_" : "_") + std::to_string(threads) + "t";
          headline.emplace_back(stem + "ratio" + tail, ops / baseOps);
          headline.emplace_back(stem + "p50_ratio" + tail, p50 / baseP50);
        }
      }
      const double cpuPerOp = s.latencyNs.empty() ? 0 : s.cpuSeconds * 1e6 / static_cast<double>(s.latencyNs.size());
      std::printf("%-8u %-20s %10.0f %9.1f %10.1f %7llu %9s %9s %10.1f\n", threads, m.name.c_str(), ops, p50,
                  PercentileUs(s.latencyNs, 99), static_cast<unsigned long long>(s.errors), opsRatio, p50Ratio,
                  cpuPerOp);
    }
  }
  std::printf("\nload avg    %s (at end)\n", LoadAverage().c_str());

  rsaDevice.reset();
  sm2Device.reset();
  rsaSoftware.reset();
  sm2Software.reset();
  SDF_CloseDevice(device);
  ENGINE_finish(e);
  ENGINE_free(e);
  sim.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  for (const auto& [name, value] : headline) std::printf("RESULT %s %.3f\n", name.c_str(), value);
  return 0;
}
