#include "kalvorn/api/base/rcu.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace {

using std::chrono::milliseconds;

// Polls `done` for up to ten seconds.
template <typename Predicate>
bool Eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

void Increment(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

// Tests that need clean-up enabled and the callback thread running; the
// process has run no start-up, so the first one runs the module's.
class RcuTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rcu::Domain::EnableCleanup();
    rcu::RunModuleInitializer();
  }
};

TEST_F(RcuTest, CallbackWaitsForTheReaderInsideAndRunsAfterItLeaves) {
  rcu::Domain domain;
  std::atomic<int> ran{0};
  std::atomic<bool> inside{false}, leave{false};
  std::thread reader([&] {
    rcu::Domain::ReaderToken token = domain.ReadLock();
    inside = true;
    while (!leave) std::this_thread::sleep_for(milliseconds(1));
    domain.ReadUnlock(token);
  });
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  domain.Defer(&Increment, &ran);
  EXPECT_EQ(domain.PendingCallbacks(), 1);
  // Several grace periods' worth of time: the callback must still wait.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(ran.load(), 0);
  leave = true;
  reader.join();
  EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return domain.PendingCallbacks() == 0; }));
}

TEST_F(RcuTest, ReaderThatLeavesOnAnotherCpuEndsTheGracePeriod) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "needs two CPUs";
  rcu::Domain domain;
  std::atomic<int> ran{0};
  std::thread reader([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) return;
    rcu::Domain::ReaderToken token = domain.ReadLock();
    EXPECT_EQ(sched_getcpu(), 0);
    CPU_ZERO(&set);
    CPU_SET(1, &set);
    if (sched_setaffinity(0, sizeof(set), &set) != 0) return;
    EXPECT_EQ(sched_getcpu(), 1);
    domain.ReadUnlock(token);
  });
  reader.join();
  domain.Defer(&Increment, &ran);
  EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
}

TEST_F(RcuTest, CallbacksRunInDeferOrderAcrossDomains) {
  rcu::Domain a, b;
  std::vector<int> order;
  std::atomic<int> count{0};
  struct Step {
    std::vector<int>* order;
    std::atomic<int>* count;
    int index;
  };
  std::vector<Step> steps;
  for (int i = 0; i < 6; ++i) steps.push_back(Step{&order, &count, i});
  for (Step& step : steps) {
    (step.index % 2 == 0 ? a : b).Defer(
        [](void* p) {
          Step* s = static_cast<Step*>(p);
          s->order->push_back(s->index);
          s->count->fetch_add(1);
        },
        &step);
  }
  ASSERT_TRUE(Eventually([&] { return count.load() == 6; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Readers copy a published string while a writer replaces it and retires
// the old one: every copy is one of the published values, whole. Under the
// address sanitizer a string freed too early is a use-after-free report.
TEST_F(RcuTest, ReadersNeverSeeAFreedString) {
  rcu::Domain domain;
  std::atomic<std::string*> current{new std::string(100, 'a')};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        rcu::Domain::ReaderToken token = domain.ReadLock();
        std::string copy = *current.load(std::memory_order_seq_cst);
        domain.ReadUnlock(token);
        ASSERT_EQ(copy.size(), 100u);
        ASSERT_EQ(copy.find_first_not_of(copy[0]), std::string::npos) << copy;
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
    std::string* old = current.exchange(new std::string(100, static_cast<char>('a' + i % 26)));
    domain.Defer([](void* p) { delete static_cast<std::string*>(p); }, old);
    if (i % 16 == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(Eventually([&] { return domain.PendingCallbacks() == 0; }));
  delete current.load();
}

TEST_F(RcuTest, DestroyedDomainRunsWhatIsStillQueued) {
  std::atomic<int> ran{0};
  {
    rcu::Domain domain;
    for (int i = 0; i < 100; ++i) domain.Defer(&Increment, &ran);
  }
  EXPECT_EQ(ran.load(), 100);
}

TEST(RcuDeathTest, DeferBeforeCleanupIsEnabledEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        rcu::Domain domain;
        int unused = 0;
        domain.Defer([](void*) {}, &unused);
      },
      "Check failed: internal::CleanupEnabled\\(\\) did not call Domain::EnableCleanup");
}

// Enabling clean-up first leaves deferred callbacks waiting until the
// module's start-up starts the thread.
TEST(RcuDeathTest, ThreadStartsWithTheModuleInitializerWhenCleanupCameFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rcu::Domain* domain = new rcu::Domain;
        std::atomic<int> ran{0};
        rcu::Domain::EnableCleanup();
        domain->Defer(&Increment, &ran);
        std::this_thread::sleep_for(milliseconds(50));
        if (ran.load() != 0) _exit(1);
        rcu::RunModuleInitializer();
        _exit(Eventually([&] { return ran.load() == 1; }) ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RcuDeathTest, ModuleInitializerRunsOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        rcu::RunModuleInitializer();
        rcu::RunModuleInitializer();
      },
      "Check failed: !module_initializer_ran_ Module initializer can only be called "
      "once\\.");
}

}  // namespace
