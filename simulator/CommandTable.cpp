// One table built from the families' lists; a code listed twice stops the
// program at its first request, before it could answer anything wrongly.
#include "simulator/CommandTable.h"

#include <algorithm>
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

const std::vector<Command>& Table() {
  static const std::vector<Command> table = BuildTable();
  return table;
}

}  // namespace

std::span<const Command> CommandTable() { return Table(); }

Handler FindHandler(uint16_t code) {
  const auto& t = Table();
  const auto it = std::lower_bound(t.begin(), t.end(), code, [](const Command& c, uint16_t v) { return c.code < v; });
  return it != t.end() && it->code == code ? it->handler : nullptr;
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
