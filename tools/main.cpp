// quorsdf-tool: the device functions from the command line, on the public
// SDF/Quor interface of libquorsdf.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/Commands.h"

namespace QuorTool {

namespace {

// Appended both to the general usage and to every command's --help text.
const char* kCommonHelp =
    "\nCommon options:\n"
    "  --config PATH   the configuration file. Without it the library finds quorConfig.ini as\n"
    "                  SDF_OpenDevice does: in $QUOR_PRYMX_CFG_PATH when that variable is set\n"
    "                  (then nowhere else, even when the file is missing there), otherwise in the\n"
    "                  working directory, and in /usr/etc when ./quorConfig.ini cannot be read.\n"
    "                  quorsdf-tool check shows the file used and what is wrong with it.\n"
    "  --help          this text\n";

}  // namespace

// The table is built once, on first call, and lives for the whole process. Each entry holds the
// name, a one-line summary, the help text, the option spec and the function to run. The spec's
// first list holds options that take a value; the second holds those that take none. Entries are
// listed in PrintUsage in this order.
const std::vector<Subcommand>& Subcommands() {
  static const std::vector<Subcommand> table = {
      {"info",
       "device information as a table",
       "usage: quorsdf-tool info [--json]\n\nPrints the device information (SDF_GetDeviceInfo); --json as a JSON "
       "object.\n",
       {{}, {"json"}},
       RunInfo},
      {"random",
       "random bytes from the device",
       "usage: quorsdf-tool random N [--out FILE]\n\n"
       "N random bytes (1 to 1073741824) from SDF_GenerateRandom: hexadecimal on standard\n"
       "output, or raw bytes into FILE with --out. A reader that stops early (| head) ends it\n"
       "quietly.\n",
       {{"out"}, {}},
       RunRandom},
      {"hash",
       "digest of a file computed by the device",
       "usage: quorsdf-tool hash [--alg sm3|sha1|sha256] FILE|-\n\n"
       "Prints \"DIGEST  FILE\" (DIGEST in hexadecimal); - reads standard input. Default: sm3.\n",
       {{"alg"}, {}},
       RunHash},
      {"encrypt",
       "encrypt with a device key",
       "usage: quorsdf-tool encrypt --alg ALG (--slot N | --key-hex-file FILE) [--iv HEX]\n"
       "                            [--in FILE|-] [--out FILE|-] [--no-pad]\n\n"
       "ALG: sm4-MODE, aes-128-MODE, aes-192-MODE or aes-256-MODE, MODE one of ecb, cbc, cfb, ofb.\n"
       "  --slot N            a key kept in device key slot N; it must be the key ALG names\n"
       "  --key-hex-file F    a plain key in hexadecimal, imported for this run (SDF_ImportKey)\n"
       "  --iv HEX            16 bytes; required by every mode but ECB\n"
       "  --in, --out         default: standard input and output; read and written in pieces\n"
       "  --no-pad            ECB and CBC: the data is whole 16-byte blocks, no PKCS#7 padding is\n"
       "                      added. CFB and OFB are never padded and take data of any length.\n",
       {{"alg", "slot", "key-hex-file", "iv", "in", "out"}, {"no-pad"}},
       RunEncrypt},
      {"decrypt",
       "decrypt with a device key",
       "usage: quorsdf-tool decrypt --alg ALG (--slot N | --key-hex-file FILE) [--iv HEX]\n"
       "                            [--in FILE|-] [--out FILE|-] [--no-pad]\n\n"
       "The options of encrypt. In ECB and CBC the PKCS#7 padding is checked and removed unless\n"
       "--no-pad; a file named with --out is only written when it is.\n",
       {{"alg", "slot", "key-hex-file", "iv", "in", "out"}, {"no-pad"}},
       RunDecrypt},
      {"mac",
       "CBC-MAC with a device key",
       "usage: quorsdf-tool mac [--alg sm4|aes-128|aes-192|aes-256] (--slot N | --key-hex-file FILE)\n"
       "                        [--iv HEX] [--in FILE|-]\n\n"
       "Prints the CBC-MAC (SDF_CalculateMAC) in hexadecimal. The data is padded with zero\n"
       "bytes to whole 16-byte blocks (an empty input is one zero block), as the device pads.\n"
       "Default algorithm sm4, default IV 16 zero bytes.\n",
       {{"alg", "slot", "key-hex-file", "iv", "in"}, {}},
       RunMac},
      {"files",
       "device files: ls, put, get, rm",
       "usage: quorsdf-tool files ls NAME...\n"
       "       quorsdf-tool files put NAME FILE|- [--replace]\n"
       "       quorsdf-tool files get NAME [--out FILE|-]\n"
       "       quorsdf-tool files rm NAME...\n\n"
       "The device interface has no call that lists files, so ls reports, for each NAME\n"
       "given, its size or that it does not exist (exit status 1 if any is missing).\n"
       "put creates the file with the size of the data (--replace deletes it first).\n"
       "Device files hold 1 to 8192 bytes; names are 1 to 128 bytes.\n",
       {{"out"}, {"replace"}},
       RunFiles},
      {"check",
       "state and round-trip time of every configured host",
       "usage: quorsdf-tool check [--json]\n\n"
       "Names the configuration file the library reads and why that one, prints a warning for\n"
       "every key or section it does not read (misspelt, repeated, unused by the protocol), and\n"
       "says \"configuration invalid: ...\" with the line, section and key when it does not load.\n"
       "Otherwise it opens each [Host N] alone (a one-host copy of the configuration in a\n"
       "private temporary directory) and times one SDF_GenerateRandom(4) on it; then shows\n"
       "each host's figures as stats does. --json: all of it as one JSON object.\n"
       "Exit status 1 if the configuration is invalid or any host is down.\n",
       {{}, {"json"}},
       RunCheck},
      {"bench",
       "throughput and latency of one operation",
       "usage: quorsdf-tool bench random|sm4-cbc|sm3 N [--threads T] [--seconds S] [--slot K]\n\n"
       "Runs the operation on N bytes in a loop on T threads (default 1; one session each)\n"
       "for S seconds (default 5); prints a progress line a second on standard error, then\n"
       "ops/s, MB/s and the latency percentiles p50, p90, p99 and max of the operations\n"
       "that succeeded. sm4-cbc uses an imported random key, or device slot K with --slot;\n"
       "sm3 counts HashInit, HashUpdate and HashFinal as one operation. On a terminal the\n"
       "progress line is redrawn in place. Ctrl-C ends the run early with the summary so far;\n"
       "a second in which every operation failed (and none has succeeded yet) ends it too.\n"
       "--stats: the per-host figures of the run at its end.\n"
       "Exit status 1 if any operation failed.\n",
       {{"threads", "seconds", "slot"}, {"stats"}},
       RunBench},
      {"stats",
       "what the library has seen of each host",
       "usage: quorsdf-tool stats [--watch SECONDS [--count N]] [--json]\n\n"
       "Opens the device and prints, per configured host, the figures of Quor_GetHostStats:\n"
       "state and since when, requests, failures, failovers, reconnects, latency percentiles,\n"
       "connections opened/closed, monitor probes/failed probes, the last error. The figures\n"
       "are this process's own: run it alongside a workload with --watch (refreshed in place\n"
       "on a terminal; Ctrl-C ends it), or see bench --stats. --count ends after N tables.\n"
       "--json: one JSON object (one line per refresh with --watch).\n",
       {{"watch", "count"}, {"json"}},
       RunStats},
      {"keys",
       "the device's key slots",
       "usage: quorsdf-tool keys [--slots FROM-TO] [--json]\n\n"
       "One line per key: slot, kind (sm4, aes128, rsa2048, sm2, ...), usage (sign or enc for\n"
       "key pairs), check value (symmetric keys: the device's 8-byte check value; key pairs:\n"
       "the first 8 bytes of the SHA-256 of the public key's DER SubjectPublicKeyInfo) and\n"
       "label. Slots 1 to 1024 unless --slots; the scan ends at the first slot number the\n"
       "device refuses.\n",
       {{"slots"}, {"json"}},
       RunKeys},
      {"keygen",
       "generate a key into a device slot",
       "usage: quorsdf-tool keygen --type sm2|rsa2048|rsa3072|rsa4096|sm4|aes128|aes256 --slot N\n"
       "                           [--label L] [--usage sign|enc|both] [--force]\n\n"
       "The device generates the key under its master key and stores it in slot N. Key pairs\n"
       "get one pair per usage (default both: two different pairs). A slot that holds a key is\n"
       "refused, saying what it holds, unless --force (which destroys what it holds first).\n"
       "RSA keys have the public exponent 65537. Using a private key needs the slot's\n"
       "private-key password, which is set on the device.\n",
       {{"type", "slot", "label", "usage"}, {"force"}},
       RunKeygen},
      {"delete",
       "destroy the keys of a device slot",
       "usage: quorsdf-tool delete --slot N --force\n\n"
       "Destroys every key in slot N (its private-key password stays). Without --force it only\n"
       "says what the slot holds, and exits with status 1.\n",
       {{"slot"}, {"force"}},
       RunDelete},
      {"export",
       "a slot's public key as PEM",
       "usage: quorsdf-tool export --slot N [--sign|--enc] [--type rsa|sm2] [--out FILE.pem|-]\n\n"
       "Writes the public key of the slot's signing (default) or encryption pair as a PEM\n"
       "SubjectPublicKeyInfo, which openssl pkey -pubin reads. --type when the slot holds\n"
       "both an RSA and an SM2 pair.\n",
       {{"slot", "type", "out"}, {"sign", "enc"}},
       RunExport},
      {"sign",
       "sign with a slot's private key",
       "usage: quorsdf-tool sign --slot N (--password PW | --password-file FILE) [--in FILE|-]\n"
       "                         [--out FILE|-] [--type rsa|sm2] [--hash sha256|sm3] [--pss]\n"
       "                         [--salt-len N|digest|max] [--id ID]\n\n"
       "Signs the input with the slot's signing pair; the device hashes and signs.\n"
       "  SM2: SM3 over Z || data, Z from the public key and --id (default 1234567812345678);\n"
       "       the signature is DER (openssl dgst -sm3 -verify ... -sigopt distid:ID).\n"
       "  RSA: PKCS#1 v1.5 (default) or --pss (MGF1 with the same hash; salt length default\n"
       "       digest), over SHA-256 (default) or SM3; the signature is the raw k-byte value.\n",
       {{"slot", "password", "password-file", "in", "out", "type", "hash", "salt-len", "id"}, {"pss"}},
       RunSign},
      {"verify",
       "verify a signature with a slot's or a PEM public key",
       "usage: quorsdf-tool verify (--slot N | --pubkey FILE.pem) --sig FILE [--in FILE|-]\n"
       "                           [--type rsa|sm2] [--hash sha256|sm3] [--pss]\n"
       "                           [--salt-len N|digest|max|auto] [--id ID]\n\n"
       "Verifies on the device a signature in the formats of sign (and of openssl). Prints\n"
       "\"Signature OK\"; exit status 1 when it does not verify. --salt-len auto (default)\n"
       "tries the digest length, then the maximum (what openssl uses by default).\n",
       {{"slot", "pubkey", "sig", "in", "type", "hash", "salt-len", "id"}, {"pss"}},
       RunVerify},
  };
  // A reference to the static table, so callers can keep pointers to its entries, as Main does.
  return table;
}

namespace {

// %-9s pads each command name to nine columns, which lines up the summaries.
void PrintUsage(FILE* to) {
  std::fprintf(to,
               "usage: quorsdf-tool COMMAND [options]   (quorsdf-tool COMMAND --help for details)\n"
               "       quorsdf-tool --version\n\n");
  for (const Subcommand& c : Subcommands()) std::fprintf(to, "  %-9s %s\n", c.name, c.summary);
  std::fprintf(to, "%s", kCommonHelp);
}

// Resolves argv[1] to a subcommand, answers help and version requests itself, then parses the
// remaining arguments against the command's spec and runs it. Errors are turned into messages on
// standard error and an exit status.
int Main(int argc, char** argv) {
  // No command given: usage goes to standard error with the usage exit status.
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  const std::string name = argv[1];
  // Help that was asked for goes to standard output with status 0, unlike the error cases.
  if (name == "--help" || name == "-h" || name == "help") {
    PrintUsage(stdout);
    return 0;
  }
  // --version and help are answered before SIGPIPE is ignored and before any command is looked up.
  if (name == "--version") {
    std::printf("quorsdf-tool %s\n", QUOR_VERSION);
    return 0;
  }
  // A reader of standard output that goes away ends the command quietly
  // (EPIPE), rather than a signal killing it halfway through a write.
  std::signal(SIGPIPE, SIG_IGN);
  // Linear search by exact name; an unknown name prints the usage and returns kExitUsage.
  const Subcommand* command = nullptr;
  for (const Subcommand& c : Subcommands())
    if (name == c.name) command = &c;
  if (!command) {
    std::fprintf(stderr, "quorsdf-tool: unknown command %s\n", name.c_str());
    PrintUsage(stderr);
    return kExitUsage;
  }
  // Everything after the command name, passed to Args as the command's own arguments.
  const std::vector<std::string> rest(argv + 2, argv + argc);
  // --help is found before the arguments are parsed, so it works even alongside options that would
  // fail to parse.
  for (const std::string& a : rest) {
    // Arguments after "--" are not scanned, so a literal "--help" there reaches Args instead of
    // printing help.
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::printf("%s%s", command->help, kCommonHelp);
      return 0;
    }
  }
  try {
    // A copy, so adding "config" does not change the shared static table. Every command accepts
    // --config this way without listing it.
    Args::Spec spec = command->spec;
    spec.valued.push_back("config");
    // Args is built inside the try, so its parsing errors reach the handlers below like the
    // command's own.
    const Args args(rest, spec);
    return command->run(args);
  } catch (const ToolError& e) {
    // A ToolError with exit code 0 ends the command successfully and prints nothing.
    if (e.exitCode == 0) return 0;
    std::fprintf(stderr, "quorsdf-tool %s: %s\n", command->name, e.what());
    // Only usage errors get the pointer to the command's --help.
    if (e.exitCode == kExitUsage) std::fprintf(stderr, "(quorsdf-tool %s --help shows the options)\n", command->name);
    return e.exitCode;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorsdf-tool %s: %s\n", command->name, e.what());
    return kExitFailure;
  }
}

}  // namespace

}  // namespace QuorTool

// All handling is in QuorTool::Main; its return value is the process exit status.
int main(int argc, char** argv) { return QuorTool::Main(argc, argv); }
