// The failure path's diagnostics against plain counterparts, measured in
// the same run:
//  - DumpStackTraceFromContext of a SIGUSR1 context 200 frames deep, with
//    32 and 128 frames printed, symbolized and not (the time per dump),
//    against the C library's backtrace() of the whole stack (the dump, too,
//    walks past its limit to count the frames it leaves out) and the same
//    number of lines, "    @ <address>" or backtrace_symbols_fd's; the
//    lines go to /dev/null;
//  - ProcMapsIterator over a maps file of 2,000 lines (lines per second)
//    against getline + sscanf of the same fields over the same file;
//  - ListAllThreads with 1, 64 and 512 threads besides the caller (the time
//    per listing) against reading the task directory.
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/optimization.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/examine_stack.h"
#include "base/proc_maps.h"
#include "base/thread_lister.h"
#include "benchmark/benchmark.h"

namespace {

// ---------------------------------------------------------------------------
// Stacks from a signal context.

int g_dev_null = -1;

void WriteToDevNull(const char* text, void*) {
  if (write(g_dev_null, text, std::strlen(text)) < 0) std::abort();
}

enum class Dumper { kContext, kBacktrace };
struct ContextCase {
  benchmark::State* state;
  Dumper dumper;
  int frames;
  bool symbolize;
};
ContextCase g_case;

void TimeInHandler(int, siginfo_t*, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  benchmark::State& state = *g_case.state;
  void* frames[256];
  for (auto _ : state) {
    if (g_case.dumper == Dumper::kContext) {
      DumpStackTraceFromContext(uc, WriteToDevNull, nullptr);
      continue;
    }
    const int depth = backtrace(frames, 256);
    const int printed = std::min(depth, g_case.frames);
    if (g_case.symbolize) {
      backtrace_symbols_fd(frames, printed, g_dev_null);
    } else {
      for (int i = 0; i < printed; ++i) {
        char line[64];
        snprintf(line, sizeof(line), "    @ %18p\n", frames[i]);
        WriteToDevNull(line, nullptr);
      }
    }
  }
}

ABSL_ATTRIBUTE_NOINLINE int RaiseAtDepth(int depth) {
  if (depth == 0) {
    raise(SIGUSR1);
    return 0;
  }
  const int below = RaiseAtDepth(depth - 1);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return below + 1;
}

void RunFromContext(benchmark::State& state, Dumper dumper) {
  if (g_dev_null < 0) g_dev_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  g_case = {&state, dumper, static_cast<int>(state.range(0)), state.range(1) != 0};
  // The printed frames: the limit less the "PC: " line's slot.
  examine_stack_internal::SetFramesLimit(g_case.frames + 1);
  examine_stack_internal::SetSymbolize(g_case.symbolize);
  struct sigaction action = {};
  action.sa_sigaction = &TimeInHandler;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGUSR1, &action, nullptr);
  RaiseAtDepth(200);
  examine_stack_internal::SetFramesLimit(128);
  examine_stack_internal::SetSymbolize(true);
  state.SetLabel(absl::StrCat(g_case.frames, " frames", g_case.symbolize ? ", symbolized" : ""));
}

void BM_DumpStackTraceFromContext(benchmark::State& state) {
  RunFromContext(state, Dumper::kContext);
}
BENCHMARK(BM_DumpStackTraceFromContext)
    ->ArgsProduct({{32, 128}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_Backtrace(benchmark::State& state) { RunFromContext(state, Dumper::kBacktrace); }
BENCHMARK(BM_Backtrace)->ArgsProduct({{32, 128}, {0, 1}})->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Maps files.

constexpr int kMapsLines = 2000;

// A maps file of kMapsLines lines for process 4242 under a scratch
// directory, which --procfs_prefix points at.
const std::string& MapsFile() {
  static const std::string* path = [] {
    char dir_template[] = "/tmp/diagnostics_bench.XXXXXX";
    const std::string root = mkdtemp(dir_template);
    const std::string dir = root + "/proc/4242/task/4242";
    if (std::system(("mkdir -p " + dir).c_str()) != 0) std::abort();
    std::ofstream out(dir + "/maps");
    std::ifstream self("/proc/self/maps");
    std::vector<std::string> lines;
    for (std::string line; std::getline(self, line);) lines.push_back(line);
    for (int i = 0; i < kMapsLines; ++i) out << lines[i % lines.size()] << "\n";
    absl::SetFlag(&FLAGS_procfs_prefix, root);
    return new std::string(dir + "/maps");
  }();
  return *path;
}

void BM_ProcMapsIterator(benchmark::State& state) {
  MapsFile();
  static char buffer[ProcMapsIterator::kBufferSize];
  int64_t lines = 0;
  for (auto _ : state) {
    ProcMapsIterator it(4242, buffer);
    uint64_t start, end, offset, device;
    int64_t inode;
    char* permissions;
    char* file;
    while (it.NextExt(&start, &end, &permissions, &offset, &inode, &file, &device)) {
      benchmark::DoNotOptimize(file);
      ++lines;
    }
  }
  if (lines != state.iterations() * kMapsLines) state.SkipWithError("lines lost");
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_ProcMapsIterator);

void BM_GetlineSscanf(benchmark::State& state) {
  const std::string path = MapsFile();
  int64_t lines = 0;
  char* line = nullptr;
  size_t capacity = 0;
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    while (getline(&line, &capacity, file) > 0) {
      unsigned long long start, end, offset;
      long long inode;
      unsigned major, minor;
      char permissions[5];
      int name_at = 0;
      if (std::sscanf(line, "%llx-%llx %4s %llx %x:%x %lld %n", &start, &end, permissions,
                      &offset, &major, &minor, &inode, &name_at) == 7) {
        benchmark::DoNotOptimize(line + name_at);
        ++lines;
      }
    }
    std::fclose(file);
  }
  free(line);
  if (lines != state.iterations() * kMapsLines) state.SkipWithError("lines lost");
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_GetlineSscanf);

// ---------------------------------------------------------------------------
// Listings.

class Sleepers {
 public:
  explicit Sleepers(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load()) usleep(1000);
      });
    }
  }
  ~Sleepers() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

int Resume(void*, int count, const pid_t* ids, va_list) {
  ResumeAllThreads(count, ids);
  return count;
}

void BM_ListAllThreads(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (ListAllThreads(nullptr, &Resume) != state.range(0) + 1) {
      state.SkipWithError("threads missing");
      break;
    }
  }
}
BENCHMARK(BM_ListAllThreads)->Arg(1)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_ReadTaskDirectory(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    DIR* dir = opendir("/proc/self/task");
    int n = 0;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ReadTaskDirectory)->Arg(1)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  absl::InitializeSymbolizer(argv[0]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
