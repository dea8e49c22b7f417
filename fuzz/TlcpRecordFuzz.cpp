// Fuzz target: the TLCP record protection with fixed keys. First byte even:
// the rest is a stream of protected records to open. Odd: the rest is sealed
// as one record, one bit of it flipped (unless the position is past its end),
// and opened again: it must open to the same bytes exactly when nothing was
// flipped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tls/tlcp/Record.h"

using namespace Quor::Tlcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const Bytes macKey(32, '\x11');
  static const Bytes encKey(16, '\x22');
  RecordCipher reader;
  if (!reader.Init(macKey, encKey, false)) std::abort();
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  Bytes plain;
  if (data[0] % 2 == 0) {
    while (input.size() >= kHeaderSize) {
      RecordHeader header;
      if (ParseHeader(reinterpret_cast<const uint8_t*>(input.data()), true, header) != HeaderCheck::Ok) break;
      if (input.size() < kHeaderSize + header.length) break;
      if (!reader.Open(header.type, input.substr(kHeaderSize, header.length), plain)) break;
      if (plain.size() > header.length) std::abort();
      input.remove_prefix(kHeaderSize + header.length);
    }
    return 0;
  }
  if (input.size() < 2) return 0;
  const size_t flip = static_cast<uint8_t>(input[0]) << 8 | static_cast<uint8_t>(input[1]);
  input.remove_prefix(2);
  input = input.substr(0, kMaxPlaintext);
  RecordCipher writer;
  Bytes record;
  if (!writer.Init(macKey, encKey, true) || !writer.Seal(kApplicationData, input, record)) std::abort();
  const size_t fragment = record.size() - kHeaderSize;
  const bool flipped = flip / 8 < fragment;
  if (flipped) record[kHeaderSize + flip / 8] ^= static_cast<char>(1 << (flip % 8));
  const bool opened = reader.Open(kApplicationData, std::string_view(record).substr(kHeaderSize), plain);
  if (opened == flipped || (opened && plain != input)) std::abort();
  return 0;
}
