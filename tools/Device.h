// The tool's view of a device: where its configuration is, an open device and
// session that close themselves, and a key named by a slot or imported.
#pragma once

#include <quorsdf.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QuorTool {

// A private directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the library says of a configuration (Quor_CheckConfig): the file it
// reads and why that one, what it warns of, and why it does not load.
struct ConfigReport {
  bool ok = false;
  std::string file, found, error;
  std::vector<std::string> warnings;
};
// The --config file, or (empty) the one SDF_OpenDevice would read.
ConfigReport CheckConfiguration(const std::string& configOption);

// A usage error for a --config that names a directory or nothing.
void CheckConfigOption(const std::string& configOption);

// Points the library at the file given with --config before a device is
// opened: its own directory when the file is named quorConfig.ini, else a
// private directory with a link of that name to it. Does nothing without
// --config.
class ConfigSelection {
 public:
  explicit ConfigSelection(const std::string& configOption);
  const std::string& option() const { return option_; }

 private:
  std::string option_;
  std::unique_ptr<TempDir> linkDir_;
};

class Device {
 public:
  // SDF_OpenDevice, or a failure that says why: what is wrong with the
  // configuration, or that a host could not be set up.
  explicit Device(const ConfigSelection& config);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  SGD_HANDLE handle() const { return handle_; }

 private:
  SGD_HANDLE handle_ = nullptr;
};

class Session {
 public:
  explicit Session(const Device& device);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  SGD_HANDLE handle() const { return handle_; }

 private:
  SGD_HANDLE handle_ = nullptr;
};

// A key handle for SDF_Encrypt and friends: a device slot (the handle points
// at the slot number) or a plain key imported for this session and destroyed
// with this object.
// What a symmetric key is, by the device's algorithm code.
struct KeyKind {
  uint32_t code;
  const char* name;  // with its article: "an SM4"
  size_t length;     // bytes
};
extern const KeyKind kSm4, kAes128, kAes192, kAes256;

// Fails unless device slot N holds a symmetric key of the kind wanted:
// "slot 1 holds an SM4 key (16 bytes); aes-256-cbc needs an AES-256 key (32 bytes)".
// The device takes AES-128 or AES-256 from a key's length and would run "AES"
// with an SM4 key's bytes without complaint.
void CheckSlotKey(const Session& session, uint32_t slot, const KeyKind& wanted, const std::string& algName);

class KeyHandle {
 public:
  static KeyHandle Slot(const Session& session, uint32_t slot);
  static KeyHandle Import(const Session& session, const std::string& plainKey);
  ~KeyHandle();
  KeyHandle(KeyHandle&& other) noexcept;
  KeyHandle& operator=(KeyHandle&&) = delete;
  KeyHandle(const KeyHandle&) = delete;
  SGD_HANDLE handle() { return imported_ ? imported_ : static_cast<SGD_HANDLE>(slot_.get()); }

 private:
  explicit KeyHandle(SGD_HANDLE session) : session_(session) {}
  SGD_HANDLE session_;
  std::unique_ptr<uint32_t> slot_;  // stable address: the handle points at it
  SGD_HANDLE imported_ = nullptr;
};

}  // namespace QuorTool
