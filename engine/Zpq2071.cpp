// The plug-in zpq2071: the engine object, its error strings and the two entry
// points of OpenSSL's dynamic engine loader.
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>

#include "engine/KOVELAEngine.h"
#include "engine/TEngine.h"

namespace Zpq {

template <>
TEngine<Zpq2071Engine>::Instance TEngine<Zpq2071Engine>::m_tEngine{};

int EngineErrorLibrary() {
  static const int library = ERR_get_next_error_library();
  return library;
}

void LoadEngineErrorStrings() {
  static std::once_flag once;
  std::call_once(once, [] {
    const int library = EngineErrorLibrary();
    // OpenSSL 3.0 keeps no function codes: the function name travels with
    // each error entry ("TENGINE"), so only the reasons are registered.
    static ERR_STRING_DATA reasons[] = {{ERR_PACK(0, 0, kReasonCleanFailed), "clean failed"},
                                        {ERR_PACK(0, 0, kReasonFailed), "failed"},
                                        {ERR_PACK(0, 0, kReasonGenerateRandomFailed), "generate random failed"},
                                        {ERR_PACK(0, 0, kReasonInitFailed), "init failed"},
                                        {ERR_PACK(0, 0, kReasonUpdateFailed), "update failed"},
                                        {0, nullptr}};
    static ERR_STRING_DATA name[] = {{ERR_PACK(library, 0, 0), "zpq2071 engine"}, {0, nullptr}};
    ERR_load_strings(library, reasons);
    ERR_load_strings(0, name);
  });
}

void PushEngineError(int line, const char* message) {
  ERR_new();
  ERR_set_debug("TEngine", line, "TENGINE");
  ERR_set_error(EngineErrorLibrary(), kReasonFailed, nullptr);
  ERR_add_error_data(1, message);
}

int OwnRandomBytes(unsigned char* buffer, int length) {
  EVP_RAND_CTX* generator = RAND_get0_public(nullptr);
  if (generator == nullptr || length < 0) return 0;
  for (int done = 0; done < length;) {
    const int piece = std::min(length - done, 4096);
    if (EVP_RAND_generate(generator, buffer + done, static_cast<size_t>(piece), 0, 0, nullptr, 0) != 1) return 0;
    done += piece;
  }
  return 1;
}

}  // namespace Zpq

extern "C" {

// The loader's version check: this plug-in is built against the loader's
// own dynamic-engine interface version.
__attribute__((visibility("default"))) unsigned long v_check(unsigned long version) {
  return version >= OSSL_DYNAMIC_OLDEST ? OSSL_DYNAMIC_VERSION : 0;
}

__attribute__((visibility("default"))) int bind_engine(ENGINE* e, const char* id, const dynamic_fns* fns) {
  if (fns != nullptr && ENGINE_get_static_state() != fns->static_state) {
    if (!CRYPTO_set_mem_functions(fns->mem_fns.malloc_fn, fns->mem_fns.realloc_fn, fns->mem_fns.free_fn)) return 0;
  }
  return Zpq::TEngine<Zpq::Zpq2071Engine>::Bind(e, id);
}

}  // extern "C"
