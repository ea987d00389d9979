// The file layer's potentially blocking regions on a real scheduling domain:
// a task blocked in a local-file call gives its slot to other work, and the
// call's errno survives the return to the slot.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/scheduling/domain.h"
#include "base/scheduling/ordered_scheduler.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "file/base/file.h"
#include "gtest/gtest.h"
#include "thread/fiber/internal/domain_test_util.h"
#include "thread/fiber/internal/pthread_domain.h"

namespace {

using base::scheduling::DomainWakeupAndDispatch;
using thread::OrderedScheduler;
using thread::internal::PthreadDomain;

using thread::testing_util::WaitUntil;

void Start(PthreadDomain* domain, std::function<void()> body) {
  DomainWakeupAndDispatch(
      thread::testing_util::NewClosureTask(domain, domain->root_scheduler(), std::move(body)));
}

bool WaitFor(const std::atomic<bool>& flag) {
  return WaitUntil([&] { return flag.load(); });
}

class LocalFileDomainTest : public testing::Test {
 protected:
  LocalFileDomainTest() : domain_(PthreadDomain::Create("filetest", 1)) {
    new OrderedScheduler(OrderedScheduler::kFifo, domain_);
  }
  PthreadDomain* domain_;
};

TEST_F(LocalFileDomainTest, TaskBlockedInAPipeReadLetsAnotherTaskRun) {
  const std::string fifo = std::string(getenv("TEST_TMPDIR") ? getenv("TEST_TMPDIR") : "/tmp") +
                           "/domain_fifo_" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  std::atomic<bool> reader_done{false};
  std::atomic<bool> other_ran{false};
  absl::Status status;
  std::string contents;
  Start(domain_, [&] {
    // Opening a FIFO for reading blocks until a writer opens it, then the
    // read blocks until the writer closes.
    status = file::GetContents(fifo, &contents, file::Defaults());
    reader_done = true;
  });
  // The only slot is the reader's unless its region gave it back.
  Start(domain_, [&] { other_ran = true; });
  ASSERT_TRUE(WaitFor(other_ran)) << "the blocked reader kept the only slot";
  EXPECT_FALSE(reader_done.load());
  const int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(write(fd, "through the pipe", 16), 16);
  close(fd);
  ASSERT_TRUE(WaitFor(reader_done));
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_EQ(contents, "through the pipe");
  unlink(fifo.c_str());
}

TEST_F(LocalFileDomainTest, ErrnoAfterTheCallIsTheCallsWhileAnotherTaskHeldTheSlot) {
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  struct timeval timeout = {0, 200 * 1000};
  ASSERT_EQ(setsockopt(sockets[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)), 0);
  std::atomic<bool> reading{false};
  std::atomic<bool> done{false};
  std::atomic<bool> other_done{false};
  std::atomic<int> read_result{0};
  std::atomic<int> read_errno{0};
  Start(domain_, [&] {
    reading = true;
    char c;
    errno = 0;
    read_result = static_cast<int>(
        base::scheduling::RunBlocking([&] { return ::read(sockets[0], &c, 1); }));
    read_errno = errno;
    done = true;
  });
  ASSERT_TRUE(WaitFor(reading));
  // Holds the slot past the read's time-out, so that the reader waits for
  // the slot on its own semaphore when the read has failed.
  Start(domain_, [&] {
    const absl::Time end = absl::Now() + absl::Milliseconds(400);
    while (absl::Now() < end) {
    }
    other_done = true;
  });
  ASSERT_TRUE(WaitFor(done));
  EXPECT_TRUE(other_done.load()) << "the reader returned before it had a slot again";
  EXPECT_EQ(read_result.load(), -1);
  EXPECT_EQ(read_errno.load(), EAGAIN);
  close(sockets[0]);
  close(sockets[1]);
}

}  // namespace
