/* first.c: a first program on libquorsdf.
 *
 * Opens the device that quorConfig.ini describes, prints the device's name,
 * 16 random bytes and the SM3 digest of "abc", and, given a key slot,
 * encrypts one block with SM4-CBC under the key kept in that slot of the
 * device. Every call's return code is checked: a failure prints the call,
 * the code's name and what it means, and ends the program with status 1.
 *
 * Build, against an installed library (cmake --install build/default --prefix PREFIX):
 *   cc -std=c11 -Wall -Wextra -I PREFIX/include first.c -L PREFIX/lib -lquorsdf -o first
 * or, with PKG_CONFIG_PATH=PREFIX/lib/pkgconfig:
 *   cc -std=c11 -Wall -Wextra first.c $(pkg-config --cflags --libs quorsdf) -o first
 * Run:
 *   QUOR_PRYMX_CFG_PATH=DIR LD_LIBRARY_PATH=PREFIX/lib ./first [SLOT]
 * where DIR holds quorConfig.ini (without the variable, ./quorConfig.ini is
 * read), and SLOT is a device key slot holding an SM4 key.
 */
#include <quorsdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The names of the return codes, for messages. */
static const char* SdrName(SGD_RV code) {
  static const struct {
    SGD_RV code;
    const char* name;
  } names[] = {
      {SDR_OK, "SDR_OK"},
      {SDR_BASE, "SDR_BASE (sessions are still open)"},
      {SDR_UNKNOWERR, "SDR_UNKNOWERR"},
      {SDR_NOTSUPPORT, "SDR_NOTSUPPORT"},
      {SDR_COMMFAIL, "SDR_COMMFAIL (no answer, or an answer that could not be read)"},
      {SDR_HARDFAIL, "SDR_HARDFAIL"},
      {SDR_OPENDEVICE, "SDR_OPENDEVICE (no usable configuration, or a host could not be reached)"},
      {SDR_OPENSESSION, "SDR_OPENSESSION"},
      {SDR_PARDENY, "SDR_PARDENY (no access right for this private key in this session)"},
      {SDR_KEYNOTEXIST, "SDR_KEYNOTEXIST (no such key)"},
      {SDR_ALGNOTSUPPORT, "SDR_ALGNOTSUPPORT"},
      {SDR_ALGMODNOTSUPPORT, "SDR_ALGMODNOTSUPPORT"},
      {SDR_PKOPERR, "SDR_PKOPERR"},
      {SDR_SKOPERR, "SDR_SKOPERR"},
      {SDR_SIGNERR, "SDR_SIGNERR"},
      {SDR_VERIFYERR, "SDR_VERIFYERR"},
      {SDR_SYMOPERR, "SDR_SYMOPERR"},
      {SDR_STEPERR, "SDR_STEPERR (called out of order, or a handle of another session)"},
      {SDR_FILESIZEERR, "SDR_FILESIZEERR"},
      {SDR_FILENOEXIST, "SDR_FILENOEXIST"},
      {SDR_FILEOFSERR, "SDR_FILEOFSERR"},
      {SDR_KEYTYPEERR, "SDR_KEYTYPEERR"},
      {SDR_KEYERR, "SDR_KEYERR"},
      {SDR_ENCDATAERR, "SDR_ENCDATAERR"},
      {SDR_RANDERR, "SDR_RANDERR"},
      {SDR_PRKRERR, "SDR_PRKRERR"},
      {SDR_MACERR, "SDR_MACERR"},
      {SDR_FILEEXSITS, "SDR_FILEEXSITS"},
      {SDR_FILEWERR, "SDR_FILEWERR"},
      {SDR_NOBUFFER, "SDR_NOBUFFER"},
      {SDR_INARGERR, "SDR_INARGERR (an argument is wrong)"},
      {SDR_OUTARGERR, "SDR_OUTARGERR"},
  };
  size_t i;
  for (i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (names[i].code == code) return names[i].name;
  return "an unknown code";
}

/* Prints the failure and returns 1; returns 0 for SDR_OK. */
static int Failed(const char* call, SGD_RV rv) {
  if (rv == SDR_OK) return 0;
  fprintf(stderr, "%s failed: 0x%08X %s\n", call, (unsigned)rv, SdrName(rv));
  return 1;
}

static void PrintHex(const char* label, const SGD_UCHAR* bytes, size_t n) {
  size_t i;
  printf("%s", label);
  for (i = 0; i < n; ++i) printf("%02X", bytes[i]);
  printf("\n");
}

/* The work on an open session; the caller closes it. */
static int Run(SGD_HANDLE session, const char* slotArgument) {
  DEVICEINFO info;
  SGD_UCHAR random[16];
  SGD_UCHAR abc[3] = {'a', 'b', 'c'};
  SGD_UCHAR digest[64];
  SGD_UINT32 digestLength = sizeof digest;

  memset(&info, 0, sizeof info);
  if (Failed("SDF_GetDeviceInfo", SDF_GetDeviceInfo(session, &info))) return 1;
  /* The text fields are not zero-terminated when they fill their arrays. */
  printf("device: %.*s\n", (int)sizeof info.DeviceName, (const char*)info.DeviceName);

  if (Failed("SDF_GenerateRandom", SDF_GenerateRandom(session, sizeof random, random))) return 1;
  PrintHex("random: ", random, sizeof random);

  if (Failed("SDF_HashInit", SDF_HashInit(session, SGD_SM3, NULL, NULL, 0))) return 1;
  if (Failed("SDF_HashUpdate", SDF_HashUpdate(session, abc, sizeof abc))) return 1;
  if (Failed("SDF_HashFinal", SDF_HashFinal(session, digest, &digestLength))) return 1;
  PrintHex("SM3(abc): ", digest, digestLength);

  if (slotArgument != NULL) {
    /* A key kept in a device slot is named by a handle that points at the
     * slot number (a 32-bit unsigned integer that outlives the calls). Such
     * a handle is not made or destroyed: SDF_DestroyKey on it would remove
     * the key from the device. */
    SGD_UINT32 slot = (SGD_UINT32)strtoul(slotArgument, NULL, 10);
    SGD_HANDLE key = &slot;
    SGD_INT32 algorithm = -1;
    SGD_UINT32 keyLength = 0;
    SGD_UCHAR iv[16] = {0};
    SGD_UCHAR plain[16] = "one block of 16";
    SGD_UCHAR cipher[16];
    SGD_UINT32 cipherLength = 0;

    /* The identifier names the cipher; the device takes the slot's key as it
     * is, so check first that the slot holds an SM4 key (algorithm code 7). */
    if (Failed("Quor_GetSymmKeyInfo",
               Quor_GetSymmKeyInfo(session, (SGD_INT32)slot, &algorithm, NULL, &keyLength, NULL)))
      return 1;
    if (algorithm != 7 || keyLength != 16) {
      fprintf(stderr, "slot %u does not hold an SM4 key (algorithm code %d, %u bytes)\n", (unsigned)slot,
              (int)algorithm, (unsigned)keyLength);
      return 1;
    }
    /* The IV buffer is updated: it holds the chaining value afterwards. */
    if (Failed("SDF_Encrypt", SDF_Encrypt(session, key, SGD_SM4_CBC, iv, plain, sizeof plain, cipher, &cipherLength)))
      return 1;
    PrintHex("SM4-CBC: ", cipher, cipherLength);
  }
  return 0;
}

int main(int argc, char** argv) {
  SGD_HANDLE device = NULL;
  SGD_HANDLE session = NULL;
  int failed;

  if (argc > 2) {
    fprintf(stderr, "usage: %s [SLOT]\n", argv[0]);
    return 2;
  }
  /* SDF_OpenDevice reads the configuration and connects to every host. On
   * SDR_OPENDEVICE, Quor_CheckConfig says which file it read and what is
   * wrong with it; "quorsdf-tool check" prints the same. */
  if (Failed("SDF_OpenDevice", SDF_OpenDevice(&device))) {
    char report[1024];
    SGD_UINT32 length = sizeof report;
    if (Quor_CheckConfig(NULL, report, &length) != SDR_INARGERR) fprintf(stderr, "%s", report);
    return 1;
  }
  if (Failed("SDF_OpenSession", SDF_OpenSession(device, &session))) {
    Failed("SDF_CloseDevice", SDF_CloseDevice(device));
    return 1;
  }
  failed = Run(session, argc == 2 ? argv[1] : NULL);
  /* Sessions first: a device with open sessions refuses to close (SDR_BASE). */
  failed |= Failed("SDF_CloseSession", SDF_CloseSession(session));
  failed |= Failed("SDF_CloseDevice", SDF_CloseDevice(device));
  return failed ? 1 : 0;
}
