// The handle registry: lookups by address only, and objects that outlive
// their removal while someone still holds them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "session/HandleRegistry.h"

namespace {

// Counts the live objects and checks each is read only while alive.
struct Tracked {
  explicit Tracked(std::atomic<int>& live, int value) : live(live), value(value) { ++live; }
  ~Tracked() {
    value = -1;
    --live;
  }
  std::atomic<int>& live;
  int value;
};

// The per-session registries have one map; the process-wide ones spread
// handles over shards.
template <class Registry>
class HandleRegistry : public ::testing::Test {};
using Registries = ::testing::Types<Quor::Sdf::HandleRegistry<Tracked>, Quor::Sdf::HandleRegistry<Tracked, 16>>;
TYPED_TEST_SUITE(HandleRegistry, Registries);

TYPED_TEST(HandleRegistry, HandleIsTheAddressAndOnlyRegisteredHandlesAreFound) {
  std::atomic<int> live{0};
  TypeParam registry;
  auto object = std::make_shared<Tracked>(live, 7);
  Tracked* const address = object.get();
  EXPECT_EQ(registry.Add(object), address);
  EXPECT_EQ(registry.Add(object), nullptr);  // already registered
  EXPECT_EQ(registry.Add(nullptr), nullptr);
  EXPECT_EQ(registry.Size(), 1u);
  object.reset();

  EXPECT_EQ(registry.Find(address)->value, 7);
  // Handles are compared, never read: an unmapped address is just unknown.
  const auto* bogus = reinterpret_cast<const void*>(uintptr_t{0x10});
  EXPECT_EQ(registry.Find(bogus), nullptr);
  EXPECT_EQ(registry.Remove(bogus), nullptr);
  EXPECT_EQ(registry.Find(nullptr), nullptr);
  EXPECT_EQ(live, 1);
}

TYPED_TEST(HandleRegistry, ObjectInUseOutlivesItsRemoval) {
  std::atomic<int> live{0};
  TypeParam registry;
  Tracked* const handle = registry.Add(std::make_shared<Tracked>(live, 7));
  const std::shared_ptr<Tracked> inUse = registry.Find(handle);

  EXPECT_NE(registry.Remove(handle), nullptr);  // the registry's share, dropped at once
  EXPECT_EQ(registry.Find(handle), nullptr);
  EXPECT_EQ(registry.Remove(handle), nullptr);  // a second destroy finds nothing
  EXPECT_EQ(registry.Size(), 0u);
  ASSERT_EQ(live, 1);
  EXPECT_EQ(inUse->value, 7);

  // Clear behaves the same for objects in use.
  Tracked* const other = registry.Add(std::make_shared<Tracked>(live, 8));
  const std::shared_ptr<Tracked> otherInUse = registry.Find(other);
  for (int i = 0; i < 20; ++i) registry.Add(std::make_shared<Tracked>(live, 9));  // over several shards
  EXPECT_EQ(registry.Size(), 21u);
  registry.Clear();
  EXPECT_EQ(registry.Size(), 0u);
  EXPECT_EQ(live, 2);
  EXPECT_EQ(otherInUse->value, 8);
}

// Run under ThreadSanitizer: lookups, additions and removals from several
// threads, each reading what it found after others may have removed it.
TYPED_TEST(HandleRegistry, ConcurrentUseAndRemoval) {
  std::atomic<int> live{0};
  TypeParam registry;
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<std::atomic<Tracked*>> published(kThreads);
  std::atomic<int> badReads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        published[t] = registry.Add(std::make_shared<Tracked>(live, i));
        // Use a neighbour's object, which its owner may be removing now.
        if (auto found = registry.Find(published[(t + 1) % kThreads].load())) {
          if (found->value < 0) ++badReads;
        }
        registry.Remove(published[t].load());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(badReads, 0);
  EXPECT_EQ(registry.Size(), 0u);
  EXPECT_EQ(live, 0);
}

}  // namespace
