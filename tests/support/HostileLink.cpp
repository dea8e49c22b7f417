#include "support/HostileLink.h"

#include <cstring>

#include "client/Errors.h"
#include "common/Hex.h"
#include "session/Frame.h"
#include "simulator/CommandTable.h"
#include "simulator/Store.h"
#include "simulator/crypto/Asymmetric.h"
#include "support/HostileCases.h"

namespace QuorTest {
namespace {

constexpr int kTimeoutMs = 1000;

uint16_t CommandOf(std::string_view body) {
  return body.size() < 2
             ? 0
             : static_cast<uint16_t>(static_cast<unsigned char>(body[0]) << 8 | static_cast<unsigned char>(body[1]));
}

// The keys HostileCases.h expects, in memory.
QuorSim::StoreData Provisioned() {
  using namespace QuorSim;
  StoreData d = NewStoreData();
  d.slots[kHostileSymSlot].sym = SymKey{7, Secret(Quor::HexDecodeLenient("0123456789ABCDEFFEDCBA9876543210"))};
  Asym::RsaKey rsa;
  Secret der;
  if (Asym::RsaKey::Generate(1024, 65537, &rsa) != Asym::Rc::Ok || rsa.ToBlob(&der) != Asym::Rc::Ok) std::abort();
  d.slots[kHostileRsaSlot].rsa[0] = d.slots[kHostileRsaSlot].rsa[1] = AsymKey{der};
  d.slots[kHostileRsaSlot].password = Secret("pw2");
  Asym::Sm2Key sm2;
  if (Asym::Sm2Key::Generate(&sm2) != Asym::Rc::Ok) std::abort();
  d.slots[kHostileSm2Slot].sm2[0] = d.slots[kHostileSm2Slot].sm2[1] = AsymKey{sm2.ToBlob()};
  d.slots[kHostileSm2Slot].password = Secret("pw3");
  return d;
}

MessageContext Context() {
  MessageContext ctx{};
  ctx.head = ctx.tail = ctx.sysname = ctx.signkey = ctx.sm2PubKey = ctx.request = "";
  return ctx;
}

}  // namespace

HostileLink::HostileLink() : store_(std::make_unique<QuorSim::Store>()) { store_->OpenInMemory(Provisioned()); }

HostileLink::~HostileLink() = default;

void HostileLink::Arm(uint16_t command, Mutation m, const FieldTarget& target) {
  Relay();
  armed_ = true;
  command_ = command;
  mutation_ = m;
  target_ = target;
  recording_ = true;
}

void HostileLink::ArmEdit(uint16_t command, std::function<std::string(std::string)> edit) {
  Relay();
  armed_ = true;
  command_ = command;
  edit_ = std::move(edit);
  recording_ = true;
}

void HostileLink::Replay(std::vector<RealAnswer> answers) {
  Relay();
  replay_ = std::move(answers);
}

void HostileLink::Relay() {
  armed_ = fired_ = recording_ = false;
  edit_ = nullptr;
  recorded_.clear();
  replay_.clear();
  replayAt_ = 0;
}

int HostileLink::Receive(const std::string& request, const std::vector<Piece>& wire, std::string& body) const {
  std::string bytes;
  int waited = 0;
  for (const Piece& p : wire) {
    waited += p.delayMs;
    bytes += p.bytes;
    // The client reads the frame by the deadline, then looks no further.
    if (bytes.size() >= 2 && bytes.size() >= 2 + (static_cast<size_t>(static_cast<unsigned char>(bytes[0])) << 8 |
                                                  static_cast<unsigned char>(bytes[1]))) {
      break;
    }
  }
  if (bytes.size() < 2) return Quor::Base::kErrTimeout;
  const size_t length =
      static_cast<size_t>(static_cast<unsigned char>(bytes[0])) << 8 | static_cast<unsigned char>(bytes[1]);
  if (bytes.size() < 2 + length || waited >= kTimeoutMs) return Quor::Base::kErrTimeout;
  bytes.resize(2 + length);  // anything after the frame ends the connection, unread

  MessageContext ctx = Context();
  std::string framed(request.size() + 2, '\0');
  size_t framedLength = framed.size();
  if (Quor::Base::FormatFrame(request.data(), request.size(), &ctx, framed.data(), &framedLength) < 0) {
    return Quor::Base::kErrFormatRequest;
  }
  ctx.request = framed.data();
  ctx.requestLen = framedLength;
  size_t need = 0;
  if (Quor::Base::ParseAnswerFrame(bytes.data(), bytes.size(), &ctx, nullptr, &need) < 0) {
    return Quor::Base::kErrParseResponse;
  }
  body.assign(need, '\0');
  if (Quor::Base::ParseAnswerFrame(bytes.data(), bytes.size(), &ctx, body.data(), &need) < 0) {
    return Quor::Base::kErrParseResponse;
  }
  return 0;
}

int HostileLink::Communicate(const char* request, unsigned long requestLen, void* answer,
                             unsigned long* answerLen) noexcept {
  try {
    const std::string req(request, requestLen);
    const uint16_t command = CommandOf(req);
    std::string real;
    if (replayAt_ < replay_.size() && replay_[replayAt_].command == command) {
      real = replay_[replayAt_++].body;
    } else {
      replayAt_ = replay_.size();  // out of step: the rest comes from the device
      real = QuorSim::HandleRequest(*store_, req);
      if (recording_) recorded_.push_back({command, real});
    }
    std::vector<Piece> wire = {{0, Frame(real)}};
    if (armed_ && !fired_ && command == command_) {
      std::vector<Piece> spoiled;
      if (edit_) {
        spoiled = {{0, Frame(edit_(real))}};
      } else {
        spoiled = MutateFrame(real, mutation_, target_, kTimeoutMs);
      }
      if (!spoiled.empty()) {
        wire = std::move(spoiled);
        fired_ = true;
      }
    }
    std::string body;
    if (const int rc = Receive(req, wire, body)) return rc;
    if (body.size() > *answerLen) return Quor::Base::kErrBufferTooSmall;
    if (!body.empty()) std::memcpy(answer, body.data(), body.size());
    *answerLen = body.size();
    return 0;
  } catch (...) {
    return Quor::Base::kErrBaseUnknown;
  }
}

HostileDevice::HostileDevice() {
  auto link = std::make_unique<HostileLink>();
  link_ = link.get();
  device_ = Quor::Sdf::OpenDevice(std::move(link));
  Renew();
}

HostileDevice::~HostileDevice() {
  if (session_) SDF_CloseSession(session_);
  SDF_CloseDevice(device_);
}

void HostileDevice::Renew() {
  if (session_) SDF_CloseSession(session_);
  session_ = nullptr;
  SDF_OpenSession(device_, &session_);
  GrantHostileRights(session_);
  WriteHostileFile(session_);
}

}  // namespace QuorTest
