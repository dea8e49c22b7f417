/* A program of someone else's, built against the installed library: opens
 * the device configured in the directory given as its argument, reads random
 * bytes, closes. Exit status 0 on success. */
#include <quorsdf.h>
#include <stdio.h>

int main(int argc, char** argv) {
  SGD_HANDLE device = NULL, session = NULL;
  SGD_UCHAR random[16];
  SGD_RV rv;
  unsigned i;

  if (argc != 2) return 2;
  Quor_SetCfgPath(argv[1]);
  rv = SDF_OpenDevice(&device);
  if (rv != SDR_OK) {
    fprintf(stderr, "SDF_OpenDevice: %#x\n", (unsigned)rv);
    return 3;
  }
  if (SDF_OpenSession(device, &session) != SDR_OK) return 4;
  if (SDF_GenerateRandom(session, sizeof random, random) != SDR_OK) return 5;
  if (SDF_CloseSession(session) != SDR_OK || SDF_CloseDevice(device) != SDR_OK) return 6;
  for (i = 0; i < sizeof random; ++i) printf("%02X", random[i]);
  printf("\n");
  return 0;
}
