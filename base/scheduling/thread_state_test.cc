#include "base/scheduling/thread_state.h"

#include <cstring>
#include <thread>

#include "absl/base/internal/thread_identity.h"
#include "absl/synchronization/internal/create_thread_identity.h"
#include "base/scheduling/recording_downcalls.h"
#include "gtest/gtest.h"

namespace base::scheduling {
namespace {

using absl::base_internal::ThreadIdentity;

TEST(ThreadStateTest, ThreadWithoutIdentityHasNoState) {
  std::thread([] {
    EXPECT_EQ(absl::base_internal::CurrentThreadIdentityIfPresent(), nullptr);
    EXPECT_EQ(CurrentThreadStateIfPresent(), nullptr);
    ThreadState* state = GetOrCreateCurrentThreadState();
    ASSERT_NE(state, nullptr);
    ThreadIdentity* identity = absl::base_internal::CurrentThreadIdentityIfPresent();
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(state->identity.load(), identity);
    EXPECT_EQ(ThreadStateOf(identity), state);
    EXPECT_EQ(CurrentThreadStateIfPresent(), state);
  }).join();
}

// A poster only follows a pointer that leads to the record bound to that very
// identity: never the uninitialised bytes of an identity nobody bound, nor a
// record bound to another identity.
TEST(ThreadStateTest, LookupRefusesPointersNotBoundToTheIdentity) {
  ThreadState* bound = GetOrCreateCurrentThreadState();
  alignas(ThreadIdentity) unsigned char storage[sizeof(ThreadIdentity)];
  auto* stranger = reinterpret_cast<ThreadIdentity*>(storage);

  memset(storage, 0xab, sizeof(storage));  // garbage
  EXPECT_EQ(ThreadStateOf(stranger), nullptr);
  memset(storage, 0, sizeof(storage));
  EXPECT_EQ(ThreadStateOf(stranger), nullptr);
  // A record of the pool, but bound to the calling thread's identity.
  internal::WaiterStorageOf(stranger)->state.store(bound);
  EXPECT_EQ(ThreadStateOf(stranger), nullptr);
  // Inside the pool but not at a record's start.
  internal::WaiterStorageOf(stranger)->state.store(
      reinterpret_cast<ThreadState*>(reinterpret_cast<char*>(bound) + 8));
  EXPECT_EQ(ThreadStateOf(stranger), nullptr);
}

// absl hands an exited thread's identity to the next thread: the record goes
// with it, cleared.
TEST(ThreadStateTest, RecordIsClearedForTheIdentitysNextThread) {
  RecordingDowncalls domain;
  SetDowncalls(&domain);
  ThreadIdentity* first_identity = nullptr;
  ThreadState* first_state = nullptr;
  std::thread([&] {
    first_state = GetOrCreateCurrentThreadState();
    first_identity = absl::base_internal::CurrentThreadIdentityIfPresent();
    SetCurrentSchedulable(domain.self());
    first_state->waiting_for_work = 1;
    first_state->blocking_region_depth = 3;
    first_state->rescheduling_disabled_depth = 2;
  }).join();
  EXPECT_EQ(first_state->link.load(), nullptr);
  EXPECT_EQ(first_state->waiting_for_work, 0);
  EXPECT_EQ(first_state->blocking_region_depth, 0);
  EXPECT_EQ(first_state->rescheduling_disabled_depth, 0);

  std::thread([&] {
    ThreadState* state = GetOrCreateCurrentThreadState();
    if (absl::base_internal::CurrentThreadIdentityIfPresent() != first_identity) {
      GTEST_SKIP() << "absl gave the second thread a new identity";
    }
    EXPECT_EQ(state, first_state);
    EXPECT_EQ(state->link.load(), nullptr);
  }).join();
  SetDowncalls(nullptr);
}

TEST(ThreadStateTest, SetCurrentSchedulableSetsAndClearsTheLink) {
  RecordingDowncalls domain;
  ThreadState* state = GetOrCreateCurrentThreadState();
  SetCurrentSchedulable(domain.self());
  EXPECT_EQ(state->link.load(), domain.self());
  SetCurrentSchedulable(nullptr);
  EXPECT_EQ(state->link.load(), nullptr);
}

}  // namespace
}  // namespace base::scheduling
