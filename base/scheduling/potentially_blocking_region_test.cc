#include "base/scheduling/potentially_blocking_region.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace
}  // namespace base::scheduling
