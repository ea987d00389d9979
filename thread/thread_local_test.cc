/*
 * Tests ThreadLocal<Counted> through a global count of live Counted objects, so each test checks
 * the count against its own starting value rather than zero. Cases cover a first Get that makes
 * one value, a value that dies with its thread, a destroyed variable that frees every thread's
 * value and hands its index to the next variable, variables destroyed while threads run and exit,
 * and process exit, where nothing is freed.
 */
#include "thread/thread_local.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "thread/notification_for_test.h"
#include "base/signal-handler.h"
#include "gtest/gtest.h"

namespace {

// Counts live values.
std::atomic<int> live_values{0};
struct Counted {
  Counted() { live_values.fetch_add(1); }
  ~Counted() { live_values.fetch_sub(1); }
  // 7 is the default-constructed value, so a Get that returns 7 shows a fresh value rather than
  // one a test overwrote.
  int value = 7;
};

TEST(ThreadLocalTest, FirstGetMakesOneValueLaterGetsReturnIt) {
  const int before = live_values.load();
  ThreadLocal<Counted> var;
  Counted* const first = var.Get();
  EXPECT_EQ(first->value, 7);
  EXPECT_EQ(var.Get(), first);
  EXPECT_EQ(live_values.load(), before + 1);
  Counted* other = nullptr;
  std::thread([&] {
    other = var.Get();
    EXPECT_EQ(var.Get(), other);
  }).join();
  EXPECT_NE(other, first);
  // The other thread's value went with the thread.
  EXPECT_EQ(live_values.load(), before + 1);
}

TEST(ThreadLocalTest, DestroyedVariableFreesEveryThreadsValueAndItsIndexIsReused) {
  const int before = live_values.load();
  thread_testing::Notification made;
  thread_testing::Notification destroyed;
  thread_testing::Notification checked;
  auto var = std::make_unique<ThreadLocal<Counted>>();
  var->Get()->value = 1;
  std::unique_ptr<ThreadLocal<Counted>> next;
  std::thread other([&] {
    var->Get()->value = 2;
    made.Notify();
    destroyed.WaitForNotification();
    // The same index, a new variable: a fresh value, not the stale entry.
    EXPECT_EQ(next->Get()->value, 7);
    checked.Notify();
  });
  made.WaitForNotification();
  EXPECT_EQ(live_values.load(), before + 2);
  // Releasing the slot destroys both threads' values, including the other thread's value while
  // that thread is still alive, so the count drops back to before.
  var.reset();
  EXPECT_EQ(live_values.load(), before);
  // The new variable takes the index var just freed, so the other thread's entry at that index
  // must have been nulled by the release; otherwise its Get there would return the stale value 2.
  next = std::make_unique<ThreadLocal<Counted>>();
  EXPECT_EQ(next->Get()->value, 7);
  destroyed.Notify();
  checked.WaitForNotification();
  other.join();
  next.reset();
  EXPECT_EQ(live_values.load(), before);
}

TEST(ThreadLocalTest, AThreadThatUsedNoVariableExitsCleanly) {
  size_t size_in_thread = 1;
  std::thread([&] { size_in_thread = thread::local::internal::per_thread_instances_.size; }).join();
  EXPECT_EQ(size_in_thread, 0u);
}

TEST(ThreadLocalTest, VariablesDestroyedWhileThreadsExitAndInstallValues) {
  const int before = live_values.load();
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<ThreadLocal<Counted>>> vars;
    for (int i = 0; i < 8; ++i) vars.push_back(std::make_unique<ThreadLocal<Counted>>());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Spinning on go starts the four threads together, so their first Gets race with the
        // destructions on the main thread.
        while (!go.load()) {
        }
        // Only variables that outlive this thread's use are touched: the
        // first half stays until every thread is joined.
        for (int i = 0; i < 4; ++i) vars[static_cast<size_t>((i + t) % 4)]->Get();
      });
    }
    go = true;
    // The second half is destroyed while the threads run and exit.
    for (int i = 4; i < 8; ++i) vars[static_cast<size_t>(i)].reset();
    for (auto& thread : threads) thread.join();
  }
  EXPECT_EQ(live_values.load(), before);
}

using ThreadLocalDeathTest = ::testing::Test;

TEST_F(ThreadLocalDeathTest, AtProcessExitNothingIsFreed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 3 means the value survived the delete; _exit ends the child without running its
  // static destructors.
  EXPECT_EXIT(
      {
        auto* var = new ThreadLocal<Counted>;
        const int before = live_values.load();
        var->Get();
        SetProcessExiting();
        delete var;
        // The value is still there.
        _exit(live_values.load() == before + 1 ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
