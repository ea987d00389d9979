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

// A reader on a thread of its own that stays inside its read section until
// Leave(): the grace period of `domain` cannot end meanwhile.
class HeldReadSection {
 public:
  explicit HeldReadSection(rcu::Domain& domain)
      : reader_([this, &domain] {
          rcu::Domain::ReaderToken token = domain.ReadLock();
          inside_ = true;
          while (!leave_) std::this_thread::sleep_for(milliseconds(1));
          domain.ReadUnlock(token);
        }) {}
  ~HeldReadSection() { Leave(); }
  HeldReadSection(const HeldReadSection&) = delete;
  HeldReadSection& operator=(const HeldReadSection&) = delete;

  // Whether the reader has entered its section yet.
  bool inside() const { return inside_.load(); }
  // Ends the section and waits for the reader.
  void Leave() {
    leave_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::atomic<bool> inside_{false}, leave_{false};
  std::thread reader_;
};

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
  HeldReadSection reader(domain);
  ASSERT_TRUE(Eventually([&] { return reader.inside(); }));
  domain.Defer(&Increment, &ran);
  EXPECT_EQ(domain.PendingCallbacks(), 1);
  // Several grace periods' worth of time: the callback must still wait.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(ran.load(), 0);
  reader.Leave();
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

// From one thread pinned to one CPU, callbacks run in the order of their
// Defer calls, across the chunk boundary at 256.
TEST_F(RcuTest, CallbacksOfOneCpuRunInDeferOrder) {
  rcu::Domain domain;
  std::vector<int> order;
  std::atomic<int> count{0};
  struct Step {
    std::vector<int>* order;
    std::atomic<int>* count;
    int index;
  };
  std::vector<Step> steps;
  for (int i = 0; i < 300; ++i) steps.push_back(Step{&order, &count, i});
  std::thread writer([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof(set), &set);
    for (Step& step : steps) {
      domain.Defer(
          [](void* p) {
            Step* s = static_cast<Step*>(p);
            s->order->push_back(s->index);
            s->count->fetch_add(1);
          },
          &step);
    }
  });
  writer.join();
  ASSERT_TRUE(Eventually([&] { return count.load() == 300; }));
  std::vector<int> expected(300);
  for (int i = 0; i < 300; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

// The 257th item of a CPU maps that CPU's second slice (4 KiB of 256 items
// is the first); a run that no longer needs it gives it back later.
TEST_F(RcuTest, The257thItemOfACpuMapsTheSecondSlice) {
  rcu::Domain domain;
  std::atomic<int> ran{0};
  // A reader holds the epoch so that the items stay in the pile meanwhile.
  HeldReadSection reader(domain);
  ASSERT_TRUE(Eventually([&] { return reader.inside(); }));
  // One callback makes the callback thread flip; the reader then holds the
  // retiring epoch, so no further flip happens until it leaves and the
  // items below all land in the new current epoch.
  const uint64_t entered = domain.current_epoch();
  domain.Defer(&Increment, &ran);
  ASSERT_TRUE(Eventually([&] { return domain.current_epoch() != entered; }));
  int cpu = -1;
  uint64_t epoch = 0;
  std::thread writer([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof(set), &set);
    cpu = sched_getcpu();
    epoch = domain.current_epoch();
    for (int i = 0; i < 256; ++i) domain.Defer(&Increment, &ran);
    const rcu::internal::Pile& pile = domain.pile(static_cast<int>(epoch));
    EXPECT_NE(pile.SliceAddress(cpu, 0), 0u);
    EXPECT_EQ(pile.SliceAddress(cpu, 1), 0u);
    domain.Defer(&Increment, &ran);
    EXPECT_NE(pile.SliceAddress(cpu, 1), 0u);
    EXPECT_EQ(pile.SliceAddress(cpu, 2), 0u);
  });
  writer.join();
  // Nothing runs while the reader is inside.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(ran.load(), 0);
  reader.Leave();
  EXPECT_TRUE(Eventually([&] { return ran.load() == 258; }));
  EXPECT_TRUE(Eventually([&] { return domain.PendingCallbacks() == 0; }));
}

int64_t fake_now = 0;
std::vector<int64_t> fake_sleeps;
int64_t FakeNow() { return fake_now; }
void FakeSleep(int64_t nanos) {
  fake_sleeps.push_back(nanos);
  fake_now += nanos;
}

// A burst of flips: 10 at once, then one per 5 ms; the debt stops at -10.
TEST(RcuRateLimiterTest, TenAtOnceThenOnePerFiveMilliseconds) {
  fake_now = 1'000'000'000;
  fake_sleeps.clear();
  rcu::internal::RateLimiter limiter(&FakeNow, &FakeSleep);
  const int64_t start = fake_now;
  std::vector<int64_t> grants;
  for (int i = 0; i < 15; ++i) {
    limiter.WaitForToken();
    grants.push_back(fake_now - start);
    limiter.Take(1);
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(grants[i], 0) << i;
  for (int i = 10; i < 15; ++i) EXPECT_EQ(grants[i], (i - 9) * 5'000'000) << i;
  // A step with many flips leaves at most 10 tokens of debt.
  limiter.Take(100);
  EXPECT_EQ(limiter.tokens(), -10);
  fake_now += 3 * 5'000'000 + 1'000'000;  // refills 3, drops the rest
  fake_sleeps.clear();
  limiter.WaitForToken();
  EXPECT_GT(limiter.tokens(), 0);
  // From -10: 11 refills are needed; the first check already saw 16 ms.
  EXPECT_EQ(limiter.tokens(), 1);
  // The limiter caps at 10 after a long idle time.
  fake_now += int64_t{1'000'000'000};
  limiter.Take(1);
  limiter.WaitForToken();
  EXPECT_LE(limiter.tokens(), 10);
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
      "Check internal::CleanupEnabled\\(\\) failed: did not call Domain::EnableCleanup");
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
      "Check !module_initializer_ran_ failed: Module initializer can only be called "
      "once\\.");
}

}  // namespace
