// One table built from the families' lists; a code listed twice stops the
// program at its first request, before it could answer anything wrongly.
#include "simulator/CommandTable.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "simulator/handlers/Families.h"

namespace QuorSim {
namespace {

std::vector<Command> BuildTable() {
  std::vector<Command> all;
  for (const auto family : {DeviceCommands(), SymmetricKeyCommands(), CipherCommands(), HashCommands(),
                            AsymKeyCommands(), RsaCommands(), Sm2Commands()})
    all.insert(all.end(), family.begin(), family.end());
  std::sort(all.begin(), all.end(), [](const Command& a, const Command& b) { return a.code < b.code; });
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].code == all[i - 1].code) {
      std::fprintf(stderr, "quorsim: command %04X has two handlers\n", all[i].code);
      std::abort();
    }
  }
  return all;
}

// The sorted list, and for lookups a page of 256 handlers per first code
// byte in use: one indexed load per request, whatever the code.
struct Table {
  std::vector<Command> list = BuildTable();
  std::array<uint8_t, 256> pageOf{};  // 0: no command starts with this byte
  std::vector<std::array<Handler, 256>> pages;

  Table() {
    for (const Command& c : list) {
      uint8_t& page = pageOf[c.code >> 8];
      if (page == 0) {
        pages.emplace_back();
        pages.back().fill(nullptr);
        page = static_cast<uint8_t>(pages.size());
      }
      pages[page - 1][c.code & 0xFF] = c.handler;
    }
  }
};

const Table& TheTable() {
  static const Table table;
  return table;
}

}  // namespace

std::span<const Command> CommandTable() { return TheTable().list; }

Handler FindHandler(uint16_t code) {
  const Table& t = TheTable();
  const uint8_t page = t.pageOf[code >> 8];
  return page == 0 ? nullptr : t.pages[page - 1][code & 0xFF];
}

std::string AnswerHeader(std::string_view request, uint16_t code) {
  std::string out;
  out.reserve(4);
  out.push_back(request.size() > 0 ? request[0] : '\0');
  out.push_back(static_cast<char>((request.size() > 1 ? static_cast<unsigned char>(request[1]) : 0) + 1));
  Quor::PutU16(out, code);
  return out;
}

std::string HandleRequest(Store& store, std::string_view request) {
  if (request.size() < 2) return AnswerHeader(request, Dev::kInvalidInput);
  std::string answer;
  try {
    const Handler handler = FindHandler(Quor::GetU16(request.data()));
    if (!handler) return AnswerHeader(request, Dev::kUnknownCommand);
    answer = AnswerHeader(request, Dev::kOk);
    Context context(store, request.substr(2), answer);
    handler(context);
    return answer;
  } catch (const Refusal& r) {
    return AnswerHeader(request, r.code);
  } catch (const std::exception&) {
    return AnswerHeader(request, Dev::kDeviceError);  // out of memory and the like
  }
}

}  // namespace QuorSim
