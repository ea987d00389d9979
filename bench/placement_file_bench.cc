// SavePlacement and RestorePlacement of 100k placed nodes, against writing
// and reading the same bytes with plain stdio in the same run.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/logging.h"
#include "benchmark/benchmark.h"
#include "engine/placement_cost.h"
#include "engine/synthetic_netlist.h"

namespace veldrana {
namespace {

// 1000 macros (4 pins each, not written), 1000 ports and 98000 standard
// cells: 100000 lines in the placement file.
SyntheticNetlistOptions Options() {
  SyntheticNetlistOptions options;
  options.num_macros = 1000;
  options.pins_per_macro = 4;
  options.num_ports = 1000;
  options.num_stdcells = 98000;
  options.fanout = 2;
  return options;
}

PlacementCost& Shared() {
  // The netlist is built once and released, and it is never deleted. All four benchmarks therefore
  // share one PlacementCost for the life of the process. CHECK_OK aborts the process if the build
  // fails.
  static PlacementCost* plc = [] {
    const SyntheticNetlistOptions options = Options();
    // The canvas is square, with its side taken from SyntheticCanvasSide. The two 100 arguments
    // are passed to Build as given.
    const double side = SyntheticCanvasSide(options);
    absl::StatusOr<std::unique_ptr<PlacementCost>> built =
        MakeSyntheticNetlist(options).Build(side, side, 100, 100);
    CHECK_OK(built.status());
    return built->release();
  }();
  return *plc;
}

std::string Path(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  // TMPDIR is used when it is set, and /tmp otherwise. For example, TMPDIR=/scratch with name
  // "save.plc" gives /scratch/placement_file_bench_save.plc.
  return std::string(dir != nullptr ? dir : "/tmp") + "/placement_file_bench_" + name;
}

// The bytes of a saved placement file.
const std::string& SavedBytes() {
  // Computed once: the shared placement is saved to reference.plc, and the file is read back in 64
  // KiB chunks until fread returns 0. Every benchmark takes its byte count from this string, so
  // all four report throughput over the same size.
  static const std::string* bytes = [] {
    const std::string path = Path("reference.plc");
    CHECK_OK(Shared().SavePlacement(path, "benchmark"));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    CHECK(f != nullptr);
    auto* contents = new std::string;
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) contents->append(buffer, n);
    std::fclose(f);
    return contents;
  }();
  return *bytes;
}

void BM_SavePlacement(benchmark::State& state) {
  PlacementCost& plc = Shared();
  // Each benchmark writes its own file, so one run never reads what another wrote.
  const std::string path = Path("save.plc");
  for (auto _ : state) {
    CHECK_OK(plc.SavePlacement(path, "benchmark"));
  }
  // The byte count comes from the reference save, not from the files written in the loop.
  state.SetBytesProcessed(state.iterations() * SavedBytes().size());
}
BENCHMARK(BM_SavePlacement)->Unit(benchmark::kMillisecond);

void BM_StdioWriteSameBytes(benchmark::State& state) {
  const std::string& bytes = SavedBytes();
  const std::string path = Path("stdio.plc");
  for (auto _ : state) {
    // The open and the close sit inside the timed loop, so creating and closing the file is timed
    // along with the write.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    CHECK(f != nullptr);
    CHECK_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    CHECK_EQ(std::fclose(f), 0);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_StdioWriteSameBytes)->Unit(benchmark::kMillisecond);

void BM_RestorePlacement(benchmark::State& state) {
  PlacementCost& plc = Shared();
  const std::string path = Path("restore.plc");
  // The file is written once, before timing starts. Each iteration then restores that same
  // placement into the shared object.
  CHECK_OK(plc.SavePlacement(path, "benchmark"));
  for (auto _ : state) {
    CHECK_OK(plc.RestorePlacement(path));
  }
  state.SetBytesProcessed(state.iterations() * SavedBytes().size());
}
BENCHMARK(BM_RestorePlacement)->Unit(benchmark::kMillisecond);

void BM_StdioReadLinesSameBytes(benchmark::State& state) {
  const std::string path = Path("stdio_read.plc");
  {
    // This fixture is written once, outside the timed loop.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(SavedBytes().data(), 1, SavedBytes().size(), f);
    std::fclose(f);
  }
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    CHECK(f != nullptr);
    // fgets stops at a newline or after 255 characters, so a longer line would count as more than
    // one. The count only feeds DoNotOptimize, which keeps the reading loop from being removed.
    char line[256];
    size_t lines = 0;
    while (std::fgets(line, sizeof(line), f) != nullptr) ++lines;
    std::fclose(f);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(state.iterations() * SavedBytes().size());
}
BENCHMARK(BM_StdioReadLinesSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veldrana
