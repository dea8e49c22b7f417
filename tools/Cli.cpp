/*
 * Supplies the command-line plumbing shared by the tool's subcommands: option parsing, error
 * reporting, SDR code text, hex conversion and file input and output. Every failure is raised as a
 * ToolError carrying an exit code, so callers throw through UsageError, Fail or QuietStop and
 * leave printing and exiting to the top level. Input wraps a duplicated or opened descriptor and
 * reads it in pieces. Output writes into a temporary file beside the target and renames it into
 * place only on Commit, while its destructor removes an uncommitted one. ReadInput and WriteOutput
 * chain these for whole small files.
 */
#include "tools/Cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/Hex.h"

namespace QuorTool {

// Each of these three helpers throws ToolError, with exit code 2, 1 or 0 in that order; QuietStop
// carries an empty message.
void UsageError(const std::string& message) { throw ToolError(kExitUsage, message); }
void Fail(const std::string& message) { throw ToolError(kExitFailure, message); }
void QuietStop() { throw ToolError(0, ""); }

namespace {

// Pairs an SDR return code with its symbolic name and a plain-language meaning for DescribeSdr.
struct SdrName {
  SGD_RV code;
  const char* name;
  const char* meaning;
};

// Searched in order by DescribeSdr; a code not listed falls back to its hex value alone.
constexpr SdrName kSdrNames[] = {
    {SDR_OK, "SDR_OK", "success"},
    {SDR_BASE, "SDR_BASE", "general error (for example sessions are still open on the device)"},
    {SDR_UNKNOWERR, "SDR_UNKNOWERR", "unknown error"},
    {SDR_NOTSUPPORT, "SDR_NOTSUPPORT", "the function is not supported"},
    {SDR_COMMFAIL, "SDR_COMMFAIL", "communication with the device failed"},
    {SDR_HARDFAIL, "SDR_HARDFAIL", "the device hardware failed"},
    {SDR_OPENDEVICE, "SDR_OPENDEVICE", "the device could not be opened"},
    {SDR_OPENSESSION, "SDR_OPENSESSION", "the session could not be opened"},
    {SDR_PARDENY, "SDR_PARDENY", "permission denied"},
    {SDR_KEYNOTEXIST, "SDR_KEYNOTEXIST", "the key does not exist"},
    {SDR_ALGNOTSUPPORT, "SDR_ALGNOTSUPPORT", "the algorithm is not supported"},
    {SDR_ALGMODNOTSUPPORT, "SDR_ALGMODNOTSUPPORT", "the algorithm mode is not supported"},
    {SDR_PKOPERR, "SDR_PKOPERR", "the public key operation failed"},
    {SDR_SKOPERR, "SDR_SKOPERR", "the private key operation failed"},
    {SDR_SIGNERR, "SDR_SIGNERR", "signing failed"},
    {SDR_VERIFYERR, "SDR_VERIFYERR", "the signature did not verify"},
    {SDR_SYMOPERR, "SDR_SYMOPERR", "the symmetric operation failed"},
    {SDR_STEPERR, "SDR_STEPERR", "functions called out of order"},
    {SDR_FILESIZEERR, "SDR_FILESIZEERR", "the file size is not allowed"},
    {SDR_FILENOEXIST, "SDR_FILENOEXIST", "the file does not exist"},
    {SDR_FILEOFSERR, "SDR_FILEOFSERR", "the file offset is out of range"},
    {SDR_KEYTYPEERR, "SDR_KEYTYPEERR", "the key type is wrong"},
    {SDR_KEYERR, "SDR_KEYERR", "the key is wrong"},
    {SDR_ENCDATAERR, "SDR_ENCDATAERR", "the encrypted data is wrong"},
    {SDR_RANDERR, "SDR_RANDERR", "random number generation failed"},
    {SDR_PRKRERR, "SDR_PRKRERR", "the private key access right was refused"},
    {SDR_MACERR, "SDR_MACERR", "the MAC calculation failed"},
    {SDR_FILEEXSITS, "SDR_FILEEXSITS", "the file already exists"},
    {SDR_FILEWERR, "SDR_FILEWERR", "writing the file failed"},
    {SDR_NOBUFFER, "SDR_NOBUFFER", "out of memory"},
    {SDR_INARGERR, "SDR_INARGERR", "an input argument is invalid"},
    {SDR_OUTARGERR, "SDR_OUTARGERR", "an output argument is invalid"},
};

}  // namespace

std::string DescribeSdr(SGD_RV code) {
  char hex[16];
  // The code as eight upper-case hex digits, for example 0x00000001 for a code of 1; the 16-byte
  // buffer holds those ten characters and the terminator.
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  for (const SdrName& n : kSdrNames)
    if (n.code == code) return std::string(n.name) + " (" + hex + "): " + n.meaning;
  return std::string("unknown code (") + hex + ")";
}

// Does nothing for SDR_OK; any other code becomes a Fail naming the function and the described
// code, with an extra hint about configuration and reachability when the device could not be
// opened.
void CheckSdr(SGD_RV code, const char* function) {
  if (code == SDR_OK) return;
  std::string message = std::string(function) + " failed: " + DescribeSdr(code);
  if (code == SDR_OPENDEVICE)
    message += "\n  (is the configuration file there and valid, and is every host reachable?)";
  Fail(message);
}

// Walks argv once: words after --, a single -, -x style words and anything shorter than three
// characters go to positional_; words starting with -- are options looked up in spec. An option
// missing from spec, a value given to a flag, or a valued option at the end of argv is a usage
// error.
Args::Args(const std::vector<std::string>& argv, const Spec& spec) {
  auto contains = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  bool optionsEnded = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (optionsEnded || a.size() < 3 || a.compare(0, 2, "--") != 0) {
      if (a == "--")
        optionsEnded = true;
      else
        positional_.push_back(a);
      continue;
    }
    // Splits at the first '=' only, so --out=a=b gives name out and value a=b, and --name= gives
    // an empty value.
    std::string name = a.substr(2), value;
    const size_t eq = name.find('=');
    const bool inlineValue = eq != std::string::npos;
    if (inlineValue) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (contains(spec.flags, name)) {
      if (inlineValue) UsageError("--" + name + " takes no value");
      // Flags are stored with the value 1, so Has finds them and Get returns 1.
      values_[name] = "1";
    } else if (contains(spec.valued, name)) {
      if (!inlineValue) {
        if (i + 1 >= argv.size()) UsageError("--" + name + " needs a value");
        // The next word is taken as the value even if it starts with --, so --iv --out makes --out
        // the IV text.
        value = argv[++i];
      }
      // A repeated option keeps its last value.
      values_[name] = value;
    } else {
      UsageError("unknown option --" + name);
    }
  }
}

std::string Args::Get(const std::string& name, const std::string& fallback) const {
  const auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

// Accepts only 1 to 19 decimal digits, so stoull cannot overflow or meet a sign or spaces; 007
// gives 7, while -1, 1e3 and an empty string are refused with the range in the message.
uint64_t Args::Number(const std::string& text, const std::string& what, uint64_t min, uint64_t max) {
  uint64_t v = 0;
  bool ok = !text.empty() && text.size() <= 19;
  for (char c : text) ok = ok && c >= '0' && c <= '9';
  if (ok) v = std::stoull(text);
  if (!ok || v < min || v > max)
    UsageError(what + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
               " (got \"" + text + "\")");
  return v;
}

std::string ToHex(std::string_view bytes) { return Quor::HexEncode(bytes, false); }

std::string FromHex(std::string_view text, const std::string& what) {
  // Leading and trailing white space is cut first; text that is all white space becomes an empty
  // view.
  const char* ws = " \t\r\n\v\f";
  const size_t b = text.find_first_not_of(ws);
  const size_t e = text.find_last_not_of(ws);
  const std::string_view t = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
  auto bytes = Quor::HexDecodeStrict(t);
  if (!bytes) UsageError(what + " is not hexadecimal (an even number of the digits 0-9, a-f)");
  return *bytes;
}

namespace {

// Turns the current errno into text; callers use it straight after the failing call, before
// anything else can change errno.
std::string Errno() { return std::strerror(errno); }

}  // namespace

Input::Input(const std::string& path) : name_(path == "-" ? "standard input" : path) {
  if (path == "-") {
    // Reads a duplicate of descriptor 0, so closing fd_ leaves standard input itself open.
    fd_.Reset(::dup(0));
    if (!fd_) Fail("cannot read standard input: " + Errno());
  } else {
    fd_.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) Fail("cannot open " + path + ": " + Errno());
  }
  struct stat st {};
  // If fstat fails the checks are skipped; only regular files record a size, so pipes and
  // character devices leave size_ empty.
  if (::fstat(fd_.Get(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) Fail(name_ + " is a directory, not a file");
    if (S_ISREG(st.st_mode)) size_ = static_cast<uint64_t>(st.st_size);
  }
}

// Loops until n bytes or end of input, continuing after short reads and retrying reads interrupted
// by a signal; out ends up holding exactly the bytes read.
void Input::Read(std::string& out, size_t n) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd_.Get(), out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) Fail("cannot read " + name_ + ": " + Errno());
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
}

std::string Input::ReadAll(size_t limit, const std::string& tooLong) {
  std::string data;
  // Asks for one byte more than the limit, so overlong input is detected without reading it all;
  // with limit 8192 an 8193-byte file reads 8193 bytes and fails.
  Read(data, limit + 1);
  if (data.size() > limit) Fail(tooLong);
  return data;
}

Output::Output(const std::string& path) : path_(path) {
  if (path == "-") {
    // Standard output is duplicated and written directly with temp_ left empty, which Write,
    // Commit and the destructor treat as the standard output case.
    fd_.Reset(::dup(1));
    if (!fd_) Fail("cannot write standard output: " + Errno());
    return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) Fail(path + " is a directory, not a file");
  // Created with O_EXCL and mode 0666, so the umask applies as to any new file.
  const std::string base = path + ".partial." + std::to_string(::getpid());
  for (int n = 0; n < 100 && !fd_; ++n) {
    temp_ = n == 0 ? base : base + "." + std::to_string(n);
    fd_.Reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd_ && errno != EEXIST) break;
  }
  if (!fd_) {
    // errno is saved before temp_ is cleared; clearing temp_ stops the destructor from unlinking a
    // name this object did not create.
    const std::string why = Errno();
    temp_.clear();
    Fail("cannot create " + path + ": " + why);
  }
}

Output::~Output() {
  // An uncommitted temporary file is removed, so an exception between construction and Commit
  // leaves nothing new at path_.
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void Output::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A closed pipe on standard output ends quietly with status 0; on a file the same error is a
    // failure.
    if (n < 0 && errno == EPIPE && temp_.empty()) QuietStop();
    if (n < 0) Fail("cannot write " + (temp_.empty() ? std::string("standard output") : path_) + ": " + Errno());
    done += static_cast<size_t>(n);
  }
}

void Output::Commit() {
  if (temp_.empty()) return;
  // Closing before the rename reports write errors the close reveals; rename then replaces any
  // file already at path_ in one step, and clearing temp_ keeps the destructor from deleting the
  // renamed file. For standard output Commit does nothing.
  if (::close(fd_.Release()) != 0) Fail("cannot write " + path_ + ": " + Errno());
  if (::rename(temp_.c_str(), path_.c_str()) != 0) Fail("cannot create " + path_ + ": " + Errno());
  temp_.clear();
}

// Opens, reads at most limit bytes, and closes the input when in goes out of scope.
std::string ReadInput(const std::string& path, size_t limit, const std::string& tooLong) {
  Input in(path);
  return in.ReadAll(limit, tooLong);
}

void WriteOutput(const std::string& path, std::string_view bytes) {
  // If Write throws, out is never committed and its temporary file is removed.
  Output out(path);
  out.Write(bytes);
  out.Commit();
}

}  // namespace QuorTool
