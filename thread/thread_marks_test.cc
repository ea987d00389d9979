/*
 * Tests that ScopedWaitingForWork scopes nest and restore in reverse order, that the scope does
 * nothing on a thread without an identity, and that the fiber-name view is per thread.
 */
#include "thread/thread_marks.h"

#include <thread>

#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"

namespace thread {
namespace {

TEST(ScopedWaitingForWorkTest, NestedScopesRestoreInReverseOrder) {
  // Without a record the mark would stay 0 and the nesting checks would fail; a lock round trip
  // creates the identity that holds the mark.
  absl::Mutex mu;
  mu.Lock();  // the thread now has an identity
  mu.Unlock();
  EXPECT_EQ(CurrentThreadWaitingForWork(), 0);
  {
    ScopedWaitingForWork outer;
    EXPECT_EQ(CurrentThreadWaitingForWork(), 1);
    {
      ScopedWaitingForWork inner(2);
      EXPECT_EQ(CurrentThreadWaitingForWork(), 2);
    }
    EXPECT_EQ(CurrentThreadWaitingForWork(), 1);
  }
  EXPECT_EQ(CurrentThreadWaitingForWork(), 0);
}

TEST(ScopedWaitingForWorkTest, ThreadWithoutIdentityIsLeftAlone) {
  std::thread([] {
    ASSERT_EQ(absl::base_internal::CurrentThreadIdentityIfPresent(), nullptr);
    {
      ScopedWaitingForWork waiting;
      EXPECT_EQ(CurrentThreadWaitingForWork(), 0);
    }
    // Creating the scope must not have made an identity as a side effect.
    EXPECT_EQ(absl::base_internal::CurrentThreadIdentityIfPresent(), nullptr);
  }).join();
}

TEST(FiberNameTest, ViewIsPerThread) {
  EXPECT_TRUE(CurrentFiberName().empty());
  static const char kName[] = "fiber-7xyz";
  // A length of 7 covers only the first seven characters, which shows that the view keeps the
  // given length instead of reading up to the terminator.
  SetCurrentFiberName(kName, 7);
  EXPECT_EQ(CurrentFiberName(), "fiber-7");
  std::thread([] { EXPECT_TRUE(CurrentFiberName().empty()); }).join();
  SetCurrentFiberName(nullptr, 0);
  EXPECT_TRUE(CurrentFiberName().empty());
}

}  // namespace
}  // namespace thread
