#include "base/scheduling/potentially_blocking_region.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/scheduling/recording_downcalls.h"
#include "base/scheduling/thread_state.h"
#include "gtest/gtest.h"

namespace base::scheduling {
namespace {

// The error a bracketed call leaves is what the caller reads after the
// region, for a failing system call and for nested regions.
TEST(PotentiallyBlockingRegionTest, CallersSeeTheBracketedCallsErrno) {
  errno = 0;
  const int fd = RunBlocking([] { return ::open("/nonexistent-dir/x", O_RDONLY); });
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, ENOENT);

  errno = 0;
  {
    PotentiallyBlockingRegion outer;
    {
      PotentiallyBlockingRegion inner;
      EXPECT_EQ(::close(-1), -1);
    }
    EXPECT_EQ(errno, EBADF);
  }
  EXPECT_EQ(errno, EBADF);
}

TEST(PotentiallyBlockingRegionTest, EndKeepsErrno) {
  for (int error : {0, EINTR, EIO, ENOSPC}) {
    BlockingRegionBegin();
    errno = error;
    BlockingRegionEnd();
    EXPECT_EQ(errno, error);
  }
}

// A thread under a domain reports the outermost region of a nest, once at
// its start and once at its end; errno survives an end-of-region downcall
// that changes it.
class ManagedThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    SetDowncalls(&domain_);
    state_ = GetOrCreateCurrentThreadState();
    SetCurrentSchedulable(domain_.self());
  }
  void TearDown() override {
    SetCurrentSchedulable(nullptr);
    SetDowncalls(nullptr);
  }

  RecordingDowncalls domain_;
  ThreadState* state_ = nullptr;
};

TEST_F(ManagedThreadTest, OutermostRegionIsReported) {
  {
    PotentiallyBlockingRegion outer;
    EXPECT_EQ(domain_.start_pbr.load(), 1);
    EXPECT_EQ(domain_.last_self.load(), domain_.self());
    {
      PotentiallyBlockingRegion inner;
      errno = ENOENT;
    }
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(domain_.start_pbr.load(), 1);
    EXPECT_EQ(domain_.end_pbr.load(), 0);
    errno = EAGAIN;
  }
  EXPECT_EQ(errno, EAGAIN);  // the downcall set EIO
  EXPECT_EQ(domain_.end_pbr.load(), 1);
  EXPECT_EQ(state_->blocking_region_depth, 0);
  EXPECT_EQ(state_->rescheduling_disabled_depth, 0);
}

TEST_F(ManagedThreadTest, NoRegionBeginsWhileReschedulingIsDisabled) {
  state_->rescheduling_disabled_depth = 1;
  {
    PotentiallyBlockingRegion region;
    EXPECT_EQ(state_->rescheduling_disabled_depth, 2);
  }
  EXPECT_EQ(domain_.start_pbr.load(), 0);
  EXPECT_EQ(domain_.end_pbr.load(), 0);
  EXPECT_EQ(state_->rescheduling_disabled_depth, 1);
  state_->rescheduling_disabled_depth = 0;
}

TEST_F(ManagedThreadTest, PlainThreadsReportNothing) {
  std::thread([] {
    PotentiallyBlockingRegion region;
  }).join();
  SetCurrentSchedulable(nullptr);
  { PotentiallyBlockingRegion region; }
  EXPECT_EQ(domain_.start_pbr.load(), 0);
  EXPECT_EQ(domain_.end_pbr.load(), 0);
}

}  // namespace
}  // namespace base::scheduling
