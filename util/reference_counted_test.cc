/*
 * Checks that ReferenceCounted deletes an object exactly when its last reference is dropped, first
 * one owner at a time with several counts of extra references, then with eight threads at once.
 * Tracked adds one to a caller's int when destroyed, so each test can see whether it happened and
 * how often.
 */
#include "util/reference_counted.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

class Tracked : public util::ReferenceCounted {
 public:
  explicit Tracked(int* destroyed) : destroyed_(destroyed) {}

 private:
  // Private, so the object goes only through Unref, which deletes it through the base's virtual
  // destructor.
  ~Tracked() override { ++*destroyed_; }
  int* destroyed_;
};

TEST(ReferenceCountedTest, LastUnrefDestroys) {
  struct Case {
    int extra_refs;
  };
  for (const Case c : {Case{0}, Case{1}, Case{5}}) {
    SCOPED_TRACE(c.extra_refs);
    int destroyed = 0;
    Tracked* object = new Tracked(&destroyed);
    for (int i = 0; i < c.extra_refs; ++i) object->Ref();
    for (int i = 0; i < c.extra_refs; ++i) {
      EXPECT_FALSE(object->Unref());
      EXPECT_EQ(destroyed, 0);
    }
    // The creator's initial reference is the last one left, so this Unref returns true.
    EXPECT_TRUE(object->Unref());
    EXPECT_EQ(destroyed, 1);
  }
}

TEST(ReferenceCountedTest, ConcurrentOwnersDestroyExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds / 100; ++round) {
    int destroyed = 0;
    Tracked* object = new Tracked(&destroyed);
    // One reference per thread: the initial one plus seven more, so each thread's final Unref
    // drops its own.
    for (int i = 0; i < kThreads - 1; ++i) object->Ref();
    std::atomic<int> last_releases{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([object, &last_releases] {
        for (int i = 0; i < 100; ++i) object->Ref();
        // The thread's own reference keeps the count at 2 or more here, so none of these Unrefs
        // can be the last.
        for (int i = 0; i < 100; ++i) object->Unref();
        if (object->Unref()) last_releases.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(last_releases.load(), 1);
    EXPECT_EQ(destroyed, 1);
  }
}

}  // namespace
