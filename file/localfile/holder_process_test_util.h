// Test helpers: processes of their own that hold something on a file, as
// another program would, while the test works on it (HolderProcess); one
// that holds a lease (F_SETLEASE), as a file server does, and answers the
// kernel's request to give it up as the test says (LeaseHolder).
//
//   LeaseHolder holder(path, F_RDLCK, absl::Milliseconds(300), "old\n");
//   ASSERT_TRUE(holder.Ready());
//   ... open `path` for writing: the open waits until the holder gives up ...
//   EXPECT_EQ(holder.Finish(), 'k');
//
// Forked, the child opens the file read-only and takes a read or write
// lease, then says so. When another process opens the file in a way that
// conflicts with the lease (a write open for a read lease, any open for a
// write lease), the kernel sends the holder the lease-break signal (SIGIO):
// given a duration, the child waits that long and then gives the lease up
// (F_UNLCK); given absl::InfiniteDuration(), it keeps the lease until
// Finish. Either way it reads the file just before the lease goes, so the
// test knows whether anything was written while it was held.
//
// Taking a lease needs the caller to own the file or to have CAP_LEASE
// (root has it). The kernel takes away a lease not given up after
// /proc/sys/fs/lease-break-time (45 s by default): a test that keeps one
// must end its wait well before that. The child makes only
// async-signal-safe calls (the test process may have threads). For tests
// only; not thread-safe.
#ifndef FILE_LOCALFILE_HOLDER_PROCESS_TEST_UTIL_H_
#define FILE_LOCALFILE_HOLDER_PROCESS_TEST_UTIL_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace file_testing {

// A forked child that holds something on a file for a test (a lease here,
// a lock elsewhere) and says how it went on a pipe: 'r' once it holds it,
// then one byte when it lets go. Closing the test's end of a second pipe
// tells it to end. The child makes only async-signal-safe calls.
class HolderProcess {
 public:
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;
  ~HolderProcess() { Finish(); }

  pid_t pid() const { return pid_; }

  // Whether the child holds what it took (it says so, or ends having
  // failed).
  bool Ready() {
    char byte = 0;
    return report_ >= 0 && ::read(report_, &byte, 1) == 1 && byte == 'r';
  }

  // Tells the child to end, and waits for it: the byte it wrote when it let
  // go, or 0 when it failed.
  char Finish() {
    if (go_ >= 0) ::close(std::exchange(go_, -1));
    char byte = 0;
    if (report_ >= 0) {
      if (::read(report_, &byte, 1) != 1) byte = 0;
      ::close(std::exchange(report_, -1));
    }
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(std::exchange(pid_, -1), &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) byte = 0;
    }
    return byte;
  }

 protected:
  HolderProcess() = default;

  // Forks the child, which runs `hold(go, report)` and ends with _exit(0)
  // (or sooner, with another status, having failed): `go` reads the end
  // (0 bytes once the test closes its end), `report` takes its bytes.
  template <typename Hold>
  void Start(Hold hold) {
    int go[2];
    int report[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(report[0]);
      hold(go[0], report[1]);
      _exit(0);
    }
    ::close(go[0]);
    ::close(report[1]);
    go_ = go[1];
    report_ = report[0];
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int report_ = -1;
};

// Holds a lease (see the top). Finish gives 'k' when the child was asked
// to give the lease up and the file read as it did when the lease went,
// 'c' when it had changed, 'n' when the child was never asked, 0 when the
// child failed; a kept lease goes at Finish.
class LeaseHolder : public HolderProcess {
 public:
  // `type` F_RDLCK or F_WRLCK. `unchanged` is what the file holds now
  // (under 4 KiB).
  LeaseHolder(const std::string& path, int type, absl::Duration give_up_after,
              const std::string& unchanged) {
    const bool keeps = give_up_after == absl::InfiniteDuration();
    const timespec pause = absl::ToTimespec(keeps ? absl::ZeroDuration() : give_up_after);
    Start([&](int go, int report) {
      sigset_t signals;
      sigemptyset(&signals);
      sigaddset(&signals, SIGIO);
      if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) _exit(2);
      const int told = ::signalfd(-1, &signals, SFD_CLOEXEC);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (told < 0 || fd < 0 || ::fcntl(fd, F_SETLEASE, type) != 0) _exit(3);
      char byte = 'r';  // ready
      if (::write(report, &byte, 1) != 1) _exit(4);
      bool asked = false;
      struct pollfd waits[2] = {{go, POLLIN, 0}, {told, POLLIN, 0}};
      for (;;) {
        if (::poll(waits, 2, -1) < 0) {
          if (errno == EINTR) continue;
          _exit(5);
        }
        if ((waits[1].revents & POLLIN) != 0) {
          struct signalfd_siginfo info;
          if (::read(told, &info, sizeof(info)) != sizeof(info)) _exit(6);
          asked = true;
          if (!keeps) {
            ::nanosleep(&pause, nullptr);
            break;
          }
          waits[1].fd = -1;  // kept: only the end is waited for now
        }
        if (waits[0].revents != 0) break;  // Finish
      }
      char now[4096];
      const ssize_t got = ::pread(fd, now, sizeof(now), 0);
      byte = !asked ? 'n'
             : got == static_cast<ssize_t>(unchanged.size()) &&
                     std::memcmp(now, unchanged.data(), unchanged.size()) == 0
                 ? 'k'
                 : 'c';
      if (::fcntl(fd, F_SETLEASE, F_UNLCK) != 0) _exit(7);
      if (::write(report, &byte, 1) != 1) _exit(8);
      while (::read(go, &byte, 1) > 0) {
      }
      ::close(fd);
    });
  }
};

}  // namespace file_testing

#endif  // FILE_LOCALFILE_HOLDER_PROCESS_TEST_UTIL_H_
