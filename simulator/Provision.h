// The store commands of quorsim's command line: init, key add (symmetric
// keys, passwords, RSA and SM2 pairs), key list and key export. Each takes
// the parsed --name value options (already checked for unknown names) and
// returns its Outcome.
#pragma once

#include <map>
#include <string>
#include <utility>

namespace QuorSim {

using Options = std::map<std::string, std::string>;

// Success (status 0), a usage mistake (2: an option missing or malformed) or
// a failure (1: the store cannot be used, or refuses the change).
struct Outcome {
  int status = 0;
  std::string message;  // what to print after "quorsim: "; empty on success
  static Outcome Usage(std::string m) { return {2, std::move(m)}; }
  static Outcome Failure(std::string m) { return {1, std::move(m)}; }
  bool ok() const { return status == 0; }
};

// The key types of key add, for messages: "sm4, aes128, ..., rsa4096".
std::string KeyTypeNames();

// --store PATH: a new store with fresh master keys; *out is the line to print.
Outcome InitStore(const Options& o, std::string* out);

// --store --slot [--type] [--hex] [--label] [--password] [--usage] [--pem]
// [--replace]. A slot's key (or its password) is only replaced with --replace.
Outcome KeyAdd(const Options& o);

// --store: the key table (a header and one tab-separated line per key).
Outcome KeyList(const Options& o, std::string* out);

// --store --slot --type sm2|rsa --usage sign|enc: the public key as PEM.
Outcome KeyExport(const Options& o, std::string* pem);

}  // namespace QuorSim
