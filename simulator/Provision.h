// The store commands of quorsim's command line: init, key add (symmetric
// keys, passwords, RSA and SM2 pairs), key list and key export. Each takes
// the parsed --name value options (already checked for unknown names) and
// returns an empty string on success, else the message to print.
#pragma once

#include <map>
#include <string>

namespace QuorSim {

using Options = std::map<std::string, std::string>;

// --store PATH: a new store with fresh master keys; *out is the line to print.
std::string InitStore(const Options& o, std::string* out);

// --store --slot [--type] [--hex] [--label] [--password] [--usage] [--pem].
std::string KeyAdd(const Options& o);

// --store: the key table (a header and one tab-separated line per key).
std::string KeyList(const Options& o, std::string* out);

// --store --slot --type sm2|rsa --usage sign|enc: the public key as PEM.
std::string KeyExport(const Options& o, std::string* pem);

}  // namespace QuorSim
