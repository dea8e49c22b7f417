// Loading and binding of the engine: entry points, what it announces to
// OpenSSL, its control command, and random numbers.
#include <dlfcn.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <set>

#include "engine/EngineTest.h"
#include "zpq_skm.h"

namespace ZpqTest {
namespace {

class Binding : public EngineTest {};

TEST_F(Binding, LoadsByPathAndByIdThroughOpensslEngines) {
  for (const bool byId : {true, false}) {
    ENGINE* e = EngineEnvironment::Reload(byId);
    ASSERT_NE(e, nullptr) << (byId ? "by id" : "by path");
    EXPECT_STREQ(ENGINE_get_id(e), "zpq2071");
    EXPECT_STREQ(ENGINE_get_name(e), "zpq2071 engine");
    unsigned char out[16];
    EXPECT_EQ(ENGINE_get_RAND(e)->bytes(out, sizeof out), 1);
  }
}

TEST_F(Binding, EntryPointsCheckTheLoaderVersionAndTheId) {
  void* so = dlopen(EnginePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(so, nullptr) << "the engine is loaded by the environment";
  auto vCheck = reinterpret_cast<unsigned long (*)(unsigned long)>(dlsym(so, "v_check"));
  auto bind = reinterpret_cast<int (*)(ENGINE*, const char*, const dynamic_fns*)>(dlsym(so, "bind_engine"));
  ASSERT_TRUE(vCheck && bind);
  EXPECT_EQ(vCheck(0x00010000), 0UL);
  EXPECT_EQ(vCheck(0x00020000), 0UL) << "the 3.0 loader refuses plug-ins that answer below 0x00030000";
  EXPECT_EQ(vCheck(OSSL_DYNAMIC_VERSION), OSSL_DYNAMIC_VERSION);

  dynamic_fns fns{};
  fns.static_state = ENGINE_get_static_state();
  ENGINE* other = ENGINE_new();
  EXPECT_EQ(bind(other, "other", &fns), 0);
  EXPECT_EQ(ENGINE_get_id(other), nullptr) << "a refused id leaves the engine untouched";
  EXPECT_EQ(bind(other, nullptr, &fns), 1);
  EXPECT_STREQ(ENGINE_get_id(other), "zpq2071");
  ENGINE_free(other);
  dlclose(so);
}

TEST_F(Binding, AnnouncesItsCiphersAndFindsSm1ByName) {
  ENGINE_CIPHERS_PTR ciphers = ENGINE_get_ciphers(engine());
  ASSERT_NE(ciphers, nullptr);
  const int* nids = nullptr;
  const int count = ciphers(engine(), nullptr, &nids, 0);
  const int sm1Ecb = OBJ_sn2nid("SM1-ECB"), sm1Cbc = OBJ_sn2nid("SM1-CBC");
  ASSERT_NE(sm1Ecb, NID_undef);
  EXPECT_EQ(std::vector<int>(nids, nids + count), (std::vector<int>{NID_sm4_ecb, NID_sm4_cbc, sm1Ecb, sm1Cbc}));

  const EVP_CIPHER* cipher = nullptr;
  EXPECT_EQ(ciphers(engine(), &cipher, nullptr, NID_sm4_cbc), 1);
  EXPECT_EQ(EVP_CIPHER_get_nid(cipher), NID_sm4_cbc);
  EXPECT_EQ(EVP_CIPHER_get_iv_length(cipher), 16);
  // SSF33 has a table but the device family does not offer it.
  EXPECT_EQ(ciphers(engine(), &cipher, nullptr, OBJ_sn2nid("SSF33-ECB")), 0);
  EXPECT_EQ(cipher, nullptr);

  const EVP_CIPHER* byName = EVP_get_cipherbyname("SM1-CBC");
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(EVP_CIPHER_get_nid(byName), sm1Cbc);
  EXPECT_EQ(EVP_get_cipherbyname("SSF33-CBC"), nullptr);
}

TEST_F(Binding, AnnouncesRsaEcAndSm2PkeyMethods) {
  ENGINE_PKEY_METHS_PTR meths = ENGINE_get_pkey_meths(engine());
  ASSERT_NE(meths, nullptr);
  const int* nids = nullptr;
  const int count = meths(engine(), nullptr, &nids, 0);
  EXPECT_EQ(std::set<int>(nids, nids + count), (std::set<int>{EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_SM2}));
  EVP_PKEY_METHOD* method = nullptr;
  EXPECT_EQ(meths(engine(), &method, nullptr, EVP_PKEY_RSA_PSS), 1);
  EXPECT_EQ(method, EVP_PKEY_meth_find(EVP_PKEY_RSA_PSS));
  EXPECT_EQ(meths(engine(), &method, nullptr, EVP_PKEY_RSA), 1);
  EXPECT_EQ(method, EVP_PKEY_meth_find(EVP_PKEY_RSA));
  EXPECT_EQ(meths(engine(), &method, nullptr, EVP_PKEY_SM2), 1);
  EXPECT_NE(method, nullptr);
  EXPECT_EQ(meths(engine(), &method, nullptr, EVP_PKEY_DH), 0);
}

TEST_F(Binding, ControlCommand300GivesTheKeyManagementTable) {
  const SKM_METHOD* method = nullptr;
  EXPECT_EQ(ENGINE_ctrl(engine(), 300, 0, &method, nullptr), 0);
  ASSERT_NE(method, nullptr);
  EXPECT_STREQ(method->name, "zpq2071 HSM");
  EXPECT_TRUE(method->get_pubkey && method->get_index && method->seal && method->open);
  EXPECT_EQ(SKM_get_method(engine()), method);

  // By name too; ENGINE_ctrl_cmd reports the command's 0 as a failure, but it ran.
  const SKM_METHOD* byName = nullptr;
  ENGINE_ctrl_cmd(engine(), "GET_SKM_METHOD", 0, &byName, nullptr, 0);
  EXPECT_EQ(byName, method);
  EXPECT_EQ(ENGINE_ctrl(engine(), 300, 0, nullptr, nullptr), 0) << "a null place stores nothing";
  EXPECT_EQ(ENGINE_ctrl(engine(), 301, 0, &method, nullptr), -1);
}

TEST_F(Binding, RandomBytesComeFromTheDeviceInPiecesOf256) {
  // RAND_set_rand_engine, not ENGINE_set_default_RAND: OpenSSL 3.0 keeps the
  // method it chose at its first random request.
  ASSERT_EQ(RAND_set_rand_engine(engine()), 1);
  EngineEnvironment::Sim().Forget();
  Bytes out(1000, '\0');
  ASSERT_EQ(RAND_bytes(U(out), static_cast<int>(out.size())), 1);
  EXPECT_NE(out, Bytes(1000, '\0'));
  // 01 02 is the random command; its last four bytes are the length asked for.
  std::vector<std::string> lengths;
  for (const std::string& r : EngineEnvironment::Sim().Commands())
    if (r.compare(0, 2, "\x01\x02", 2) == 0) lengths.push_back(Hex(r.substr(r.size() - 4)));
  EXPECT_EQ(lengths, (std::vector<std::string>{"00000100", "00000100", "00000100", "000000e8"}));
  Bytes priv(16, '\0');
  EXPECT_EQ(RAND_priv_bytes(U(priv), 16), 1);
  EXPECT_EQ(RAND_status(), 1);
  RAND_set_rand_engine(nullptr);
}

}  // namespace
}  // namespace ZpqTest
