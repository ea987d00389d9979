// A small program for the tests that watch the blocking hooks and the
// context markers from outside (strace).
//
//   synch_driver contend
//       a contended absl::Mutex, an absl::CondVar wait and signal, a
//       contended absl spin lock and an absl::SleepFor, between two threads
//   synch_driver markers <on|off> <same|differ>
//       getuid(), then with --rpc_add_trelvik_annotations on or off a
//       base::WithContext scope whose rpc_id is the thread's own or another,
//       then getuid() again: the markers fall between the two getuid calls
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "absl/base/internal/spinlock.h"
#include "absl/flags/flag.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/context.h"
#include "base/init_quorix_flags.h"

namespace {

int Contend() {
  absl::Mutex mu;
  absl::CondVar cv;
  bool ready = false;
  std::thread waiter([&] {
    absl::MutexLock lock(&mu);
    while (!ready) cv.Wait(&mu);
  });
  absl::SleepFor(absl::Milliseconds(50));
  {
    absl::MutexLock lock(&mu);
    ready = true;
    cv.Signal();
  }
  waiter.join();

  std::thread holder;
  {
    absl::MutexLock lock(&mu);
    holder = std::thread([&] { absl::MutexLock inner(&mu); });
    absl::SleepFor(absl::Milliseconds(50));
  }
  holder.join();

  static absl::base_internal::SpinLock spin(absl::kConstInit,
                                            absl::base_internal::SCHEDULE_KERNEL_ONLY);
  std::thread spinner;
  {
    absl::base_internal::SpinLockHolder lock(&spin);
    spinner = std::thread([] { absl::base_internal::SpinLockHolder inner(&spin); });
    absl::SleepFor(absl::Milliseconds(50));
  }
  spinner.join();
  return 0;
}

int Markers(bool on, bool differ) {
  absl::SetFlag(&FLAGS_rpc_add_trelvik_annotations, on);
  base::Context::Current()->set_trace_context({0x10001, 0, 0, 0});
  base::Context scope;
  scope.set_trace_context({differ ? 0x2abcdu : 0x10001u, 0, 0, 0});
  syscall(SYS_getuid);
  { base::WithContext with(std::move(scope)); }
  syscall(SYS_getuid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "contend") == 0) return Contend();
  if (argc == 4 && strcmp(argv[1], "markers") == 0) {
    return Markers(strcmp(argv[2], "on") == 0, strcmp(argv[3], "differ") == 0);
  }
  fprintf(stderr, "usage: synch_driver contend | markers <on|off> <same|differ>\n");
  return 2;
}
