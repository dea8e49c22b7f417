// quorsim: a device host simulator. Subcommands: init, key add, key list,
// key export, serve. Everything but the command line is in quorsim_core.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/Hex.h"
#include "common/Timestamp.h"
#include "simulator/Provision.h"
#include "simulator/Server.h"
#include "simulator/Store.h"
#include "simulator/TlcpStream.h"
#include "simulator/TlsStream.h"

using namespace QuorSim;

namespace {

// Exit statuses returned by Fail and main, matching the last line of kUsage; 0 for success is
// written as a literal.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage:\n"
    "  quorsim init --store PATH\n"
    "  quorsim key add --store PATH --slot N [--type TYPE] [--hex KEY] [--label TEXT] [--password PW] [--replace]\n"
    "      TYPE: sm4 aes128 aes192 aes256 des 3des2 3des3 (a random key unless --hex)\n"
    "  quorsim key add --store PATH --slot N --type sm2|rsa1024|rsa2048|rsa3072|rsa4096 [--pem FILE]\n"
    "                  [--usage sign|enc|both] [--label TEXT] [--password PW] [--replace]\n"
    "  quorsim key export --store PATH --slot N --type sm2|rsa --usage sign|enc\n"
    "  quorsim key list --store PATH\n"
    "  quorsim serve --store PATH --listen HOST:PORT [--control HOST:PORT] [--msg-head HEX] [--msg-tail HEX]\n"
    "                [--tls-cert PEM --tls-key PEM [--tls-ca PEM]]\n"
    "                [--tlcp-sign-cert PEM --tlcp-sign-key PEM --tlcp-enc-cert PEM --tlcp-enc-key PEM [--tlcp-ca "
    "PEM]]\n"
    "                [--exit-with-parent yes]\n"
    "  quorsim --version\n"
    "\n"
    "key add refuses a slot that already holds a key of the kind given (or another password)\n"
    "unless --replace is given. Type names may be written in any case.\n"
    "Exit status: 0 success, 1 failure, 2 usage error. See docs/simulator.md.\n";

// Prints the message prefixed with "quorsim:" to stderr and returns the given status, so callers
// can write return Fail(...). The hint to run --help is added only for usage errors, not for
// status 1 failures.
int Fail(int status, const std::string& msg) {
  std::fprintf(stderr, "quorsim: %s\n", msg.c_str());
  if (status == kExitUsage) std::fprintf(stderr, "(quorsim --help shows the usage)\n");
  return status;
}

// --name value pairs and the flags named; false on a stray argument or a missing value.
bool ParseOptions(int argc, char** argv, int first, const std::set<std::string>& flags,
                  std::map<std::string, std::string>* out, std::string* err) {
  // Parsing starts at `first`, past the command words: 2 for init and serve, 3 for key add, list
  // and export. A name listed in `flags` takes no value and is stored as "yes". Any other name
  // takes the next argv entry as its value, even if that entry begins with "--". A repeated option
  // keeps its last value. Example: "--slot 3 --replace" with flags {replace} gives slot=3 and
  // replace=yes.
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // Rejects bare "--", single-dash words such as "-h", and positional words.
    if (arg.rfind("--", 0) != 0 || arg.size() < 3) {
      *err = "bad argument '" + arg + "'";
      return false;
    }
    const std::string name = arg.substr(2);
    if (flags.count(name)) {
      (*out)[name] = "yes";
      continue;
    }
    if (i + 1 >= argc) {
      *err = arg + " needs a value";
      return false;
    }
    (*out)[name] = argv[++i];
  }
  return true;
}

// Every parsed name must be in `known`. Because the map is ordered, the unknown name reported is
// the alphabetically first.
bool CheckKnown(const std::map<std::string, std::string>& o, std::initializer_list<const char*> known,
                std::string* err) {
  for (const auto& [k, v] : o) {
    bool found = false;
    for (const char* n : known) found = found || k == n;
    if (!found) {
      *err = "unknown option --" + k;
      return false;
    }
  }
  return true;
}

// Splits at the last colon, so "[::1]:8000" gives host "::1" and port 8000. One pair of
// surrounding brackets is stripped from the host. An empty host, as in ":80", is accepted. The
// port must be 1 to 5 digits and at most 65535, so port 0 passes. The five-digit cap keeps
// std::stoul from overflowing before the range check.
bool ParseEndpoint(const std::string& text, Endpoint* ep) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long p = std::stoul(port);
  if (p > 65535) return false;
  ep->host = host;
  ep->port = static_cast<uint16_t>(p);
  return true;
}

// A provisioning command's result: its message as an error, or its output.
int Finish(const Outcome& outcome, const std::string& out = {}) {
  if (!outcome.ok()) return Fail(outcome.status, outcome.message);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int Serve(const std::map<std::string, std::string>& o) {
  std::string err;
  if (!CheckKnown(o,
                  {"store", "listen", "control", "msg-head", "msg-tail", "tls-cert", "tls-key", "tls-ca",
                   "tlcp-sign-cert", "tlcp-sign-key", "tlcp-enc-cert", "tlcp-enc-key", "tlcp-ca", "exit-with-parent"},
                  &err))
    return Fail(kExitUsage, err);
  // Both are required. The order below matters: the options are checked and the streams are set up
  // before signals are blocked, and the store and server start only after that.
  if (!o.count("store") || !o.count("listen"))
    return Fail(kExitUsage, "serve needs --store PATH and --listen HOST:PORT");
  ServerOptions opt;
  if (!ParseEndpoint(o.at("listen"), &opt.listen)) return Fail(kExitUsage, "bad --listen '" + o.at("listen") + "'");
  // Without --control, the control channel uses loopback with port 0. The port actually used is
  // printed later from server.controlPort().
  opt.control = Endpoint{"127.0.0.1", 0};
  if (o.count("control") && !ParseEndpoint(o.at("control"), &opt.control))
    return Fail(kExitUsage, "bad --control '" + o.at("control") + "'");
  for (const char* name : {"msg-head", "msg-tail"}) {
    if (!o.count(name)) continue;
    // Each of head and tail must decode as strict hex and be at most 1024 bytes. The decoded bytes
    // go into opt.head or opt.tail.
    auto bytes = Quor::HexDecodeStrict(o.at(name));
    if (!bytes || bytes->size() > 1024)
      return Fail(kExitUsage, std::string("bad --") + name + " (even-length hexadecimal)");
    (std::strcmp(name, "msg-head") == 0 ? opt.head : opt.tail) = *bytes;
  }
  // TLS on the request port; the control channel stays plain.
  if (o.count("tls-cert") || o.count("tls-key") || o.count("tls-ca")) {
    // Any one --tls-* option turns TLS on. Cert and key are then both required, and a missing CA
    // is passed as an empty string.
    if (!o.count("tls-cert") || !o.count("tls-key")) return Fail(kExitUsage, "TLS needs both --tls-cert and --tls-key");
    const auto tls =
        TlsServer::Create(o.at("tls-cert"), o.at("tls-key"), o.count("tls-ca") ? o.at("tls-ca") : "", &err);
    if (!tls) return Fail(kExitFailure, err);
    opt.streams = tls->Streams();
  }
  // GM/T 0024 (protocol 4 hosts) in its place: both server pairs are needed.
  const char* const tlcpNames[] = {"tlcp-sign-cert", "tlcp-sign-key", "tlcp-enc-cert", "tlcp-enc-key", "tlcp-ca"};
  bool tlcp = false;
  for (const char* name : tlcpNames) tlcp = tlcp || o.count(name) != 0;
  if (tlcp) {
    // The TLS block runs first, so streams already set here means --tls-* options were given too.
    if (opt.streams) return Fail(kExitUsage, "--tls-* and --tlcp-* exclude each other");
    for (int i = 0; i < 4; ++i) {
      if (!o.count(tlcpNames[i]))
        return Fail(kExitUsage,
                    "GM/T 0024 needs --tlcp-sign-cert, --tlcp-sign-key, --tlcp-enc-cert and --tlcp-enc-key");
    }
    const TlcpFiles files{o.at("tlcp-sign-cert"), o.at("tlcp-sign-key"), o.at("tlcp-enc-cert"), o.at("tlcp-enc-key"),
                          o.count("tlcp-ca") ? o.at("tlcp-ca") : ""};
    const auto server = TlcpServer::Create(files, &err);
    if (!server) return Fail(kExitFailure, err);
    opt.streams = server->Streams();
  }
  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  // The mask is set before Store and Server start their threads, so SIGTERM and SIGINT stay
  // pending for sigtimedwait instead of ending the process. SIGPIPE is ignored so that a write to
  // a closed peer returns an error rather than killing the simulator.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Only the literal value "yes" turns watching on; any other value is accepted and ignored.
  const bool watchParent = o.count("exit-with-parent") && o.at("exit-with-parent") == "yes";
  // The parent is recorded once, before serving; a different getppid() later means it has exited.
  const pid_t parent = getppid();

  Store store;
  if (!store.Open(o.at("store"), &err)) return Fail(kExitFailure, err);
  // A store damaged while serving is not taken; say so once, where the
  // operator looks, rather than only answering "hardware failed".
  store.OnProblem([](const std::string& message) {
    std::fprintf(stderr, "quorsim: %s %s\n", Quor::LogTimestamp().c_str(), message.c_str());
    std::fflush(stderr);
  });
  // server is declared after store, so it is destroyed first.
  Server server(store, opt);
  if (!server.Start(&err)) return Fail(kExitFailure, err);
  // Hosts containing ':' are printed in brackets, so each printed HOST:PORT can be parsed again by
  // ParseEndpoint.
  auto show = [](const std::string& h) { return h.find(':') != std::string::npos ? "[" + h + "]" : h; };
  // The ports come from the running server, not from the options, which matters when port 0 was
  // given.
  std::printf("listening %s:%u\ncontrol %s:%u\n", show(opt.listen.host).c_str(), server.port(),
              show(opt.control.host).c_str(), server.controlPort());
  // Flushed at once so that a parent reading a pipe sees the ports without waiting for more
  // output.
  std::fflush(stdout);
  // A test that dies leaves no simulator behind: with --exit-with-parent the
  // parent is checked every second (a new parent means the old one is gone).
  const timespec second{1, 0};
  // sigtimedwait returns a signal number (0 or more) when SIGTERM or SIGINT arrives. It returns -1
  // after each one-second timeout, and the loop then waits again. Without --exit-with-parent, only
  // a signal ends the loop.
  while (sigtimedwait(&sigs, nullptr, &second) < 0) {
    if (watchParent && getppid() != parent) break;
  }
  server.Stop();
  return 0;
}

// --help and -h count anywhere, "help" only as the first word. This runs before any parsing, so
// "key add --label --help" also prints the usage.
bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h" || (i == 1 && a == "help")) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments, the usage goes to stderr with status 2; an explicit help request sends it
  // to stdout with status 0.
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (WantsHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const std::string cmd = argv[1];
  if (cmd == "--version") {
    std::printf("quorsim %s\n", QUOR_VERSION);
    return 0;
  }
  std::map<std::string, std::string> o;
  std::string err;
  std::string out;
  // init and serve take no flags. serve checks its own option names inside Serve, while init
  // accepts only --store.
  if (cmd == "init" || cmd == "serve") {
    if (!ParseOptions(argc, argv, 2, {}, &o, &err)) return Fail(kExitUsage, err);
    if (cmd == "serve") return Serve(o);
    if (!CheckKnown(o, {"store"}, &err)) return Fail(kExitUsage, err);
    return Finish(InitStore(o, &out), out);
  }
  // A bare "key" fails this test and reaches the final Fail, with "key needs add, list or export".
  if (cmd == "key" && argc >= 3) {
    const std::string sub = argv[2];
    if (sub == "add") {
      // Only key add has a flag (--replace); list and export are parsed with none.
      if (!ParseOptions(argc, argv, 3, {"replace"}, &o, &err)) return Fail(kExitUsage, err);
      if (!CheckKnown(o, {"store", "slot", "type", "hex", "label", "password", "usage", "pem", "replace"}, &err))
        return Fail(kExitUsage, err);
      return Finish(KeyAdd(o));
    }
    if (!ParseOptions(argc, argv, 3, {}, &o, &err)) return Fail(kExitUsage, err);
    if (sub == "list") {
      if (!CheckKnown(o, {"store"}, &err)) return Fail(kExitUsage, err);
      return Finish(KeyList(o, &out), out);
    }
    if (sub == "export") {
      if (!CheckKnown(o, {"store", "slot", "type", "usage"}, &err)) return Fail(kExitUsage, err);
      return Finish(KeyExport(o, &out), out);
    }
    return Fail(kExitUsage, "unknown command 'key " + sub + "' (add, list or export)");
  }
  return Fail(kExitUsage, cmd == "key" ? "key needs add, list or export" : "unknown command '" + cmd + "'");
}
