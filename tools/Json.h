// A small JSON writer for --json output: objects, arrays, strings, numbers,
// booleans and null, indented or on one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QuorTool {

class Json {
 public:
  explicit Json(bool indent = true) : indent_(indent) {}

  Json& BeginObject() { return Open('{'); }
  Json& EndObject() { return Close('}'); }
  Json& BeginArray() { return Open('['); }
  Json& EndArray() { return Close(']'); }
  // The name of the next member of an object.
  Json& Key(std::string_view name);

  // Text that is not valid UTF-8 keeps its valid sequences; other bytes are
  // written as the code points of the same value.
  Json& String(std::string_view text);
  Json& Number(uint64_t v);
  Json& Number(int64_t v);
  Json& Number(uint32_t v) { return Number(static_cast<uint64_t>(v)); }
  Json& Number(int32_t v) { return Number(static_cast<int64_t>(v)); }
  Json& Number(double v);  // 3 decimals
  Json& Bool(bool v);
  Json& Null();

  // Key and value together.
  template <class T>
  Json& Member(std::string_view name, T value) {
    Key(name);
    return Value(value);
  }

  // The document, with a final line feed.
  std::string Text() const { return out_ + "\n"; }

 private:
  Json& Value(std::string_view v) { return String(v); }
  Json& Value(const std::string& v) { return String(v); }
  Json& Value(const char* v) { return String(v); }
  Json& Value(bool v) { return Bool(v); }
  Json& Value(double v) { return Number(v); }
  template <class T>
  Json& Value(T v) {
    return Number(v);
  }

  Json& Open(char c);
  Json& Close(char c);
  void BeforeValue();
  void Quote(std::string_view text);
  void NewLine();

  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing in it yet
  bool indent_;
  bool afterKey_ = false;
};

}  // namespace QuorTool
