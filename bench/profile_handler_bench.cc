// Registration with the CPU profile handler, per thread: a thread that
// starts, registers and ends, against one that only starts and ends.
// Per-thread timers are chosen by the environment when the handler is first
// used, so run it twice:
//
//   profile_handler_bench
//   CPUPROFILE_USE_PER_THREAD_TIMERS=1 profile_handler_bench
#include <thread>

#include "base/profile-handler.h"
#include "benchmark/benchmark.h"

namespace {

void BM_ThreadStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::thread thread([] { benchmark::ClobberMemory(); });
    thread.join();
  }
}
BENCHMARK(BM_ThreadStartJoin);

void BM_ThreadStartRegisterJoin(benchmark::State& state) {
  quorix::ProfileHandler::RegisterThread();  // the main thread, as start-up does
  state.SetLabel(quorix::ProfileHandler::Instance()->per_thread_timers() ? "per-thread timers"
                                                                          : "no per-thread timers");
  for (auto _ : state) {
    std::thread thread([] { quorix::ProfileHandlerRegisterThread(); });
    thread.join();
  }
}
BENCHMARK(BM_ThreadStartRegisterJoin);

}  // namespace

BENCHMARK_MAIN();
