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

#include "absl/flags/flag.h"
#include "base/context.h"
#include "base/init_quorix_flags.h"
#include "base/synch_test_util.h"

namespace {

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
  if (argc == 2 && strcmp(argv[1], "contend") == 0) {
    synch_testing::ContendEveryLock();
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "markers") == 0) {
    return Markers(strcmp(argv[2], "on") == 0, strcmp(argv[3], "differ") == 0);
  }
  fprintf(stderr, "usage: synch_driver contend | markers <on|off> <same|differ>\n");
  return 2;
}
