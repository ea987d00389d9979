#include "util/os/core/buffer_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/child_process_test_util.h"
#include "gtest/gtest.h"

namespace util_os_core_buffer_cache {
namespace {

class FadviseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string path = base_testing::MakeTempDir("fadvise") + "/data";
    file_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file_fd_, 0);
    ASSERT_EQ(::write(file_fd_, "0123456789", 10), 10);
    ASSERT_EQ(::pipe(pipe_fds_), 0);
  }
  void TearDown() override {
    ::close(file_fd_);
    ::close(pipe_fds_[0]);
    ::close(pipe_fds_[1]);
  }

  int file_fd_ = -1;
  int pipe_fds_[2] = {-1, -1};
};

TEST_F(FadviseTest, EveryAdviceAppliesToARegularFile) {
  for (int advice = kNormal; advice <= kNoReuse; ++advice) {
    SCOPED_TRACE(advice);
    EXPECT_EQ(Fadvise(file_fd_, 0, 0, advice), kFadviseOk);
    EXPECT_EQ(Fadvise(file_fd_, 4096, 8192, advice), kFadviseOk);
  }
}

// The system call returns its error; Fadvise must put it in errno, over
// whatever an earlier call left there (here a stale EEXIST, or 0).
TEST_F(FadviseTest, FailureLeavesTheSystemErrorInErrno) {
  struct Case {
    const char* what;
    int fd;
    int advice;
    int expected_errno;
  };
  const Case cases[] = {
      {"pipe, normal", pipe_fds_[0], kNormal, ESPIPE},
      {"pipe, don't need", pipe_fds_[1], kDontNeed, ESPIPE},
      {"pipe, advice 6 is don't need too", pipe_fds_[0], kNoReuse, ESPIPE},
      {"closed descriptor", 999, kSequential, EBADF},
  };
  for (const Case& c : cases) {
    for (int stale : {0, EEXIST}) {
      SCOPED_TRACE(std::string(c.what) + ", stale errno " + std::to_string(stale));
      errno = stale;
      EXPECT_EQ(Fadvise(c.fd, 0, 0, c.advice), kFadviseFailed);
      EXPECT_EQ(errno, c.expected_errno);
    }
  }
}

// Advice outside 1..6 is not given to the system: even on a pipe, which
// refuses every advice, it "succeeds" and errno stays as it was.
TEST_F(FadviseTest, AdviceOutsideTheRangeDoesNothing) {
  for (int advice : {-1, 0, 7, 1000}) {
    SCOPED_TRACE(advice);
    errno = EEXIST;
    EXPECT_EQ(Fadvise(pipe_fds_[0], 0, 0, advice), kFadviseOk);
    EXPECT_EQ(errno, EEXIST);
  }
}

}  // namespace
}  // namespace util_os_core_buffer_cache
