// Store file: "QUORSIM1" magic, version, payload length, payload, and the
// SHA-256 of everything before it.
#include "simulator/Store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/Bytes.h"
#include "simulator/Reader.h"
#include "simulator/crypto/Digest.h"

namespace QuorSim {
namespace {

constexpr char kMagic[] = "QUORSIM1";
constexpr size_t kHeader = 8 + 4 + 4;

using Quor::UniqueFd;

void PutU32(Secret& o, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  o.append(std::string_view(b, 4));
}

void PutStr(Secret& o, std::string_view s) {
  PutU32(o, static_cast<uint32_t>(s.size()));
  o += s;
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool SyncDir(const std::string& path) {
  UniqueFd d(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d && ::fsync(d.Get()) == 0;
}

// Writes bytes to a new temporary file beside path, synced; returns its name.
bool WriteTemp(const std::string& path, std::string_view bytes, std::string* tmp, std::string* err) {
  static std::atomic<unsigned> counter{0};
  *tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  UniqueFd f(::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!f) {
    *err = "cannot create " + *tmp + ": " + std::strerror(errno);
    return false;
  }
  if (!WriteAll(f.Get(), bytes) || ::fsync(f.Get()) != 0) {
    *err = "cannot write " + *tmp + ": " + std::strerror(errno);
    ::unlink(tmp->c_str());
    return false;
  }
  return true;
}

}  // namespace

StoreData NewStoreData() {
  InitCrypto();
  StoreData d;
  RandomBytes(16, &d.lmk.sm4);
  RandomBytes(24, &d.lmk.des3);
  d.pin = "12345678";
  return d;
}

Secret SerializeStore(const StoreData& d) {
  Secret p;
  PutU32(p, static_cast<uint32_t>(d.generation >> 32));
  PutU32(p, static_cast<uint32_t>(d.generation));
  PutStr(p, d.lmk.sm4);
  PutStr(p, d.lmk.des3);
  PutStr(p, d.pin);
  PutU32(p, static_cast<uint32_t>(d.slots.size()));
  for (const auto& [index, s] : d.slots) {
    PutU32(p, index);
    uint32_t flags = 0;
    if (s.sym) flags |= 1;
    if (s.rsa[0]) flags |= 2;
    if (s.rsa[1]) flags |= 4;
    if (s.sm2[0]) flags |= 8;
    if (s.sm2[1]) flags |= 16;
    if (s.password) flags |= 32;
    PutU32(p, flags);
    if (s.sym) {
      PutU32(p, s.sym->alg);
      PutStr(p, s.sym->key);
    }
    for (const auto& k : s.rsa)
      if (k) PutStr(p, k->der);
    for (const auto& k : s.sm2)
      if (k) PutStr(p, k->der);
    if (s.password) PutStr(p, *s.password);
    for (const auto& l : s.label) PutStr(p, l);
  }
  PutU32(p, static_cast<uint32_t>(d.files.size()));
  for (const auto& [name, data] : d.files) {
    PutStr(p, name);
    PutStr(p, data);
  }
  Secret out(std::string_view(kMagic, 8));
  PutU32(out, kStoreVersion);
  PutU32(out, static_cast<uint32_t>(p.size()));
  out += p;
  out += HashOnce(HashAlg::Sha256, out);
  return out;
}

std::string ParseStore(std::string_view b, StoreData* out) {
  if (b.size() < kHeader + 32 || b.substr(0, 8) != std::string_view(kMagic, 8))
    return "is not a quorsim store (bad magic or too short)";
  const uint32_t version = Quor::GetU32(b.data() + 8);
  if (version != kStoreVersion)
    return "has format version " + std::to_string(version) + "; this quorsim reads version " +
           std::to_string(kStoreVersion);
  const uint32_t len = Quor::GetU32(b.data() + 12);
  if (b.size() != kHeader + len + 32) return "is corrupt (its length does not match its header)";
  if (HashOnce(HashAlg::Sha256, b.substr(0, kHeader + len)) != b.substr(kHeader + len))
    return "is corrupt (integrity check failed)";
  try {
    Reader r(b.substr(kHeader, len));
    StoreData d;
    d.generation = (uint64_t{r.U32()} << 32) | r.U32();
    d.lmk.sm4 = r.Bytes();
    d.lmk.des3 = r.Bytes();
    d.pin = r.Bytes();
    if (d.lmk.sm4.size() != 16 || d.lmk.des3.size() != 24) return "is corrupt (bad master keys)";
    for (uint32_t n = r.U32(); n > 0; --n) {
      const uint32_t index = r.U32();
      const uint32_t flags = r.U32();
      Slot s;
      if (flags & 1) s.sym = SymKey{r.U32(), Secret(r.Bytes())};
      if (flags & 2) s.rsa[0] = AsymKey{Secret(r.Bytes())};
      if (flags & 4) s.rsa[1] = AsymKey{Secret(r.Bytes())};
      if (flags & 8) s.sm2[0] = AsymKey{Secret(r.Bytes())};
      if (flags & 16) s.sm2[1] = AsymKey{Secret(r.Bytes())};
      if (flags & 32) s.password = Secret(r.Bytes());
      for (auto& l : s.label) l = r.Bytes();
      d.slots[index] = std::move(s);
    }
    for (uint32_t n = r.U32(); n > 0; --n) {
      std::string name(r.Bytes());
      d.files[name] = r.Bytes();
    }
    r.Done();
    *out = std::move(d);
  } catch (const Refusal&) {
    return "is corrupt (bad record layout)";
  }
  return {};
}

bool Store::Create(const std::string& path, std::string* err) {
  std::string tmp;
  if (!WriteTemp(path, SerializeStore(NewStoreData()), &tmp, err)) return false;
  // link() refuses an existing name, so a store is never overwritten.
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    *err = linkErr == EEXIST ? "store " + path + " already exists; not overwriting it"
                             : "cannot create store " + path + ": " + std::strerror(linkErr);
    return false;
  }
  SyncDir(path);
  return true;
}

bool Store::Open(const std::string& path, std::string* err) {
  InitCrypto();
  path_ = path;
  std::shared_ptr<const StoreData> d;
  FileId id;
  if (!Load(&d, &id, err)) return false;
  lockFd_.Reset(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lockFd_) {
    *err = "cannot open lock file " + path + ".lock: " + std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  current_ = std::move(d);
  id_ = id;
  return true;
}

void Store::OpenInMemory(StoreData data) {
  InitCrypto();
  std::lock_guard<std::mutex> lock(mu_);
  path_.clear();
  current_ = std::make_shared<const StoreData>(std::move(data));
}

bool Store::Load(std::shared_ptr<const StoreData>* data, FileId* id, std::string* err) {
  UniqueFd f(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    *err = "cannot open store " + path_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(f.Get(), &st) != 0) {
    *err = "cannot stat store " + path_ + ": " + std::strerror(errno);
    return false;
  }
  Secret bytes(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(f.Get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  auto d = std::make_shared<StoreData>();
  const std::string problem = ParseStore(bytes, d.get());
  if (!problem.empty()) {
    *err = "store " + path_ + " " + problem;
    return false;
  }
  *data = std::move(d);
  *id = FileId{st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  return true;
}

void Store::Refresh(const FileId& now) {
  // A damaged file is read once; it stays set aside until it changes again.
  if (now == id_ || (badId_ && now == *badId_)) return;
  std::shared_ptr<const StoreData> d;
  FileId id;
  std::string err;
  if (Load(&d, &id, &err)) {
    current_ = std::move(d);
    id_ = id;
    if (badId_) {
      badId_.reset();
      if (report_) report_("store " + path_ + " can be read again; its contents are in use");
    }
    return;
  }
  // A file that cannot be read now keeps the last good contents in use.
  const bool first = !badId_;
  badId_ = now;
  if (first && report_)
    report_(err + ": answering from its last good contents; every command that writes fails until it is repaired");
}

std::shared_ptr<const StoreData> Store::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  struct stat st {};
  if (!path_.empty() && ::stat(path_.c_str(), &st) == 0)
    Refresh(FileId{st.st_dev, st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec});
  return current_;
}

bool Store::Commit(const StoreData& d, std::string* err) {
  std::string tmp;
  if (!WriteTemp(path_, SerializeStore(d), &tmp, err)) return false;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    *err = "cannot rename " + tmp + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  SyncDir(path_);
  return true;
}

uint16_t Store::Modify(const std::function<uint16_t(StoreData&)>& fn) {
  std::lock_guard<std::mutex> writer(writeMu_);
  if (path_.empty()) {
    std::shared_ptr<const StoreData> latest;
    {
      std::lock_guard<std::mutex> lock(mu_);
      latest = current_;
    }
    auto copy = std::make_shared<StoreData>(*latest);
    const uint16_t rc = fn(*copy);
    if (rc != Dev::kOk) return rc;
    copy->generation++;
    std::lock_guard<std::mutex> lock(mu_);
    current_ = std::move(copy);
    return Dev::kOk;
  }
  while (::flock(lockFd_.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Dev::kStoreWriteFailed;
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::flock(fd, LOCK_UN); }
  } unlock{lockFd_.Get()};
  // Start from what is on disk now: another process may have written since our last read.
  std::shared_ptr<const StoreData> latest;
  FileId id;
  std::string err;
  if (!Load(&latest, &id, &err)) {
    Snapshot();  // reports the damage when nothing read it before this write
    return Dev::kStoreWriteFailed;
  }
  auto copy = std::make_shared<StoreData>(*latest);
  const uint16_t rc = fn(*copy);
  if (rc != Dev::kOk) return rc;
  copy->generation++;
  if (!Commit(*copy, &err)) return Dev::kStoreWriteFailed;
  std::shared_ptr<const StoreData> fresh;
  if (Load(&fresh, &id, &err)) {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = std::move(fresh);
    id_ = id;
  }
  return Dev::kOk;
}

}  // namespace QuorSim
