// What a command handler is given: the request's parameters to read, the
// answer to write its results into, and the store.
//
// A handler reads every field with `in` (a layout error refuses with 15),
// computes, and writes its results with `out`. To answer with a device code
// instead, it calls Refuse(code) from wherever it is; the dispatcher then
// drops whatever results were written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/Bytes.h"
#include "simulator/Reader.h"
#include "simulator/Store.h"

namespace QuorSim {

// The results of an answer: appended after its 4-byte header.
class AnswerWriter {
 public:
  explicit AnswerWriter(std::string& answer) : a_(answer) {}
  void U32(uint32_t v) { Quor::PutU32(a_, v); }
  void U16(uint16_t v) { Quor::PutU16(a_, v); }
  // A byte string with its 4-byte length.
  void Bytes(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    a_.append(s);
  }
  // Bytes with no length: fixed-size fields and whatever ends an answer.
  void Raw(std::string_view s) { a_.append(s); }

 private:
  std::string& a_;
};

class Context {
 public:
  // params: the request after its command code; answer: the answer so far (its header).
  Context(Store& store, std::string_view params, std::string& answer) : in(params), out(answer), store_(store) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Reader in;
  AnswerWriter out;

  // The store's contents, read once per request: every later call sees the same snapshot.
  const StoreData& Data() {
    if (!data_) data_ = store_.Snapshot();
    return *data_;
  }

  // Changes the store: fn runs on a copy of the latest contents under the
  // writers' lock, and the copy is committed when fn returns. A Refusal
  // thrown inside fn leaves the store as it was and refuses the request; so
  // does a failed write (46).
  void Modify(const std::function<void(StoreData&)>& fn) {
    const uint16_t rc = store_.Modify([&](StoreData& d) -> uint16_t {
      try {
        fn(d);
      } catch (const Refusal& r) {
        return r.code;
      }
      return Dev::kOk;
    });
    if (rc != Dev::kOk) Refuse(rc);
  }

 private:
  Store& store_;
  std::shared_ptr<const StoreData> data_;
};

}  // namespace QuorSim
