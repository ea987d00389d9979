// The main() of benchmarks that need a started process (code that opens
// files through the file layer, whose back ends start-up registers): Google
// Benchmark takes its own flags first, then InitQuorix parses the rest as
// the program's flags, then the benchmarks run.
#include "base/init_quorix.h"
#include "benchmark/benchmark.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
