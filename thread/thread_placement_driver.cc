// One thread-placement action per process, for the tests that watch it from
// outside (strace, the thread list, start-up flags and logs).
//
//   thread_placement_driver trim [flags]   a worker with a 1 MiB stack runs
//       the stack trimmer: prints "stack <low> <size>" before touching and
//       trimming its stack, then "reclaiming <0|1>"
//   thread_placement_driver threads [flags]  prints the kernel name of every
//       thread of the process, one a line
#include <dirent.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/init_quorix.h"
#include "thread/thread.h"
#include "thread/thread_stack_trimmer.h"

namespace {

// Touches about `depth` KiB of stack below the caller.
__attribute__((noinline)) int TouchStack(int depth) {
  volatile char block[1024];
  memset(const_cast<char*>(block), depth, sizeof(block));
  return depth == 0 ? block[0] : TouchStack(depth - 1) + block[1];
}

void Trim() {
  ClosureThread worker(ThreadOptions().set_joinable(true).set_stack_size(1 << 20), "trimmed", [] {
    ThreadStackTrimmer trimmer;
    trimmer.Init();
    pthread_attr_t attr;
    void* low = nullptr;
    size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    printf("stack %p %zu\n", low, size);
    fflush(stdout);
    TouchStack(512);
    trimmer.Reclaim(ThreadStackTrimmer::kKeepBytes);
    printf("reclaiming %d\n", trimmer.reclaiming() ? 1 : 0);
    fflush(stdout);
  });
  worker.Start();
  worker.Join();
}

void Threads() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    printf("%s\n", name.c_str());
  }
  closedir(tasks);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  if (mode == "trim") {
    Trim();
  } else if (mode == "threads") {
    Threads();
  } else {
    fprintf(stderr, "usage: %s trim|threads [flags]\n", argv[0]);
    return 2;
  }
  return 0;
}
