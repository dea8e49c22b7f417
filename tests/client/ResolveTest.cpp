// Name resolution of a host: numeric addresses are never looked up, a name
// is looked up once per pool start (requests reuse it), and a lookup that
// does not answer ends at the host's timeout or when cancelled.
//
// This binary replaces the resolver functions with a scripted one: names
// ending in ".test" resolve to 127.0.0.1, "slow.test" never answers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/Connection.h"
#include "client/ConnectionPool.h"
#include "client/Errors.h"
#include "client/FakeHost.h"

namespace {

std::atomic<int> gLookups{0};  // lookups of names (not of the numeric 127.0.0.1 below)

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

// The answer for a name: EAI_INPROGRESS for one that never comes.
int Answer(const char* name, const char* service, const addrinfo* hints, addrinfo** out) {
  gLookups.fetch_add(1);
  const std::string n = name ? name : "";
  if (n == "slow.test") return EAI_INPROGRESS;
  if (!n.ends_with(".test")) return EAI_NONAME;
  static const auto real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  addrinfo numeric = hints ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST;
  return real("127.0.0.1", service, &numeric, out);
}

std::mutex gLock;
std::map<const gaicb*, int> gState;  // request -> its gai_error value

}  // namespace

extern "C" {

int getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** out) {
  const int rc = Answer(name, service, hints, out);
  return rc == EAI_INPROGRESS ? EAI_AGAIN : rc;
}

int getaddrinfo_a(int, gaicb* list[], int n, sigevent*) {
  for (int i = 0; i < n; ++i) {
    const int rc = Answer(list[i]->ar_name, list[i]->ar_service, list[i]->ar_request, &list[i]->ar_result);
    std::lock_guard lk(gLock);
    gState[list[i]] = rc;
  }
  return 0;
}

int gai_error(gaicb* req) noexcept {
  std::lock_guard lk(gLock);
  const auto it = gState.find(req);
  return it == gState.end() ? EAI_ALLDONE : it->second;
}

int gai_cancel(gaicb* req) noexcept {
  std::lock_guard lk(gLock);
  int& state = gState[req];
  if (state != EAI_INPROGRESS) return EAI_ALLDONE;
  state = EAI_CANCELED;
  return EAI_CANCELED;
}

int gai_suspend(const gaicb* const list[], int n, const timespec* timeout) {
  {
    std::lock_guard lk(gLock);
    for (int i = 0; i < n; ++i) {
      if (gState[list[i]] != EAI_INPROGRESS) return 0;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec));
  return EAI_AGAIN;
}

}  // extern "C"

namespace {

using Quor::Base::Connection;
using Quor::Base::ConnectionPool;
using QuorTest::FakeHost;
using Clock = std::chrono::steady_clock;

int32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Quor::Exception& e) {
    return e.Code();
  }
  return 0;
}

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Starts the pool, lends three connections at once (two opened by Take),
// gives them back; returns the lookups this made.
int LookupsOfOneLife(ConnectionPool& pool) {
  const int before = gLookups.load();
  pool.Start();
  std::vector<std::shared_ptr<Connection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool.Take());
  for (auto& c : held) pool.Give(std::move(c));
  return gLookups.load() - before;
}

TEST(ResolveTest, NumericAddressesAreNeverLookedUp) {
  FakeHost host;
  ConnectionPool pool("127.0.0.1", host.Port(), 2, 1, 0);
  EXPECT_EQ(LookupsOfOneLife(pool), 0);
  const int before = gLookups.load();
  const Quor::Base::Endpoint v6 = Quor::Base::Resolve("::1", 7, 2);
  EXPECT_EQ(v6.family, AF_INET6);
  EXPECT_EQ(gLookups.load(), before);
}

TEST(ResolveTest, NameIsLookedUpOncePerStart) {
  FakeHost host;
  ConnectionPool pool("quorhost.test", host.Port(), 2, 1, 0);
  EXPECT_EQ(LookupsOfOneLife(pool), 1);
  pool.Stop();
  EXPECT_EQ(LookupsOfOneLife(pool), 1);  // a restart looks the name up again
  for (int i = 0; i < 200 && host.Accepted() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host.Accepted(), 6);  // all went to the resolved address
  EXPECT_EQ(CodeOf([] { ConnectionPool("unknown.invalid", 1, 2, 1, 0).Start(); }), Quor::Base::kErrResolve);
}

TEST(ResolveTest, UnansweredLookupEndsAtTimeoutOrWhenCancelled) {
  FakeHost host;
  ConnectionPool pool("slow.test", host.Port(), 1, 1, 0);
  auto t0 = Clock::now();
  EXPECT_EQ(CodeOf([&] { pool.Start(); }), Quor::Base::kErrResolve);
  EXPECT_GE(MsSince(t0), 900);
  EXPECT_LT(MsSince(t0), 1800);

  ConnectionPool patient("slow.test", host.Port(), 30, 1, 0);
  std::atomic<bool> cancel{false};
  auto started = std::async(std::launch::async, [&] { return CodeOf([&] { patient.Start(&cancel); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  t0 = Clock::now();
  cancel.store(true);
  EXPECT_EQ(started.get(), Quor::Base::kErrResolve);
  EXPECT_LT(MsSince(t0), 500);
  EXPECT_FALSE(patient.IsAlive());
}

}  // namespace
