// One fiber scenario per process, for the tests that watch the choice of
// the default domain and the process limits from outside.
//
//   fiber_driver run [flags]     runs one closure fiber and joins it; prints
//       "domain <name> <concurrency>" and "ran 1"
//   fiber_driver rlimit <soft> <hard> [flags]   sets RLIMIT_NPROC first
//       (a child of the test: the limits are the process's), then as "run",
//       then prints "nproc <soft> <hard>"
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/init_quorix.h"
#include "thread/fiber/default_domain.h"
#include "thread/fiber/fiber.h"

namespace {

rlim_t ParseLimit(const char* text) {
  return std::string(text) == "unlimited" ? RLIM_INFINITY : strtoull(text, nullptr, 10);
}

void PrintLimit(rlim_t value) {
  if (value == RLIM_INFINITY) {
    printf("unlimited");
  } else {
    printf("%llu", static_cast<unsigned long long>(value));
  }
}

int RunOneFiber() {
  std::atomic<int> ran{0};
  thread::Fiber* group = thread::NewDynamicFiber();
  new thread::Fiber(group, [&ran] { ++ran; });
  thread::FinishAndJoin(group);
  thread::DeleteFiber(group);
  base::scheduling::Domain* domain = thread::GetDefaultDomain();
  printf("domain %s %d\nran %d\n", domain->name().c_str(), domain->concurrency(), ran.load());
  return ran.load() == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "rlimit" && argc > 3) {
    struct rlimit limit = {ParseLimit(argv[2]), ParseLimit(argv[3])};
    if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
      perror("setrlimit");
      return 3;
    }
  }
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  if (mode == "run") return RunOneFiber();
  if (mode == "rlimit") {
    const int status = RunOneFiber();
    struct rlimit limit;
    getrlimit(RLIMIT_NPROC, &limit);
    printf("nproc ");
    PrintLimit(limit.rlim_cur);
    printf(" ");
    PrintLimit(limit.rlim_max);
    printf("\n");
    return status;
  }
  fprintf(stderr, "usage: %s run|rlimit <soft> <hard> [flags]\n", argv[0]);
  return 2;
}
