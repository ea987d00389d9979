// The cost of the log files and of the task status file, each against the
// bare stdio or system calls doing the same writing, in the same directory
// and the same run:
//  - INFO lines into the INFO file against fwrite of the same formatted
//    lines (lines per second and bytes per second);
//  - WARNING lines, which are flushed one by one and also reach the INFO
//    file, against fwrite + fflush of the same line to two files;
//  - INFO lines from four threads at once;
//  - WriteTaskStatus against a bare open, write, close and rename.
// The files go to a new directory under $TMPDIR (or the working directory).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "absl/flags/flag.h"
#include "base/auxiliary/task_status.h"
#include "base/log_file_flags.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"

namespace {

std::string& Dir() {
  static std::string* dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto* d = new std::string(std::string(tmp != nullptr && *tmp ? tmp : ".") +
                              "/log_files_bench.XXXXXX");
    if (mkdtemp(d->data()) == nullptr) std::abort();
    return d;
  }();
  return *dir;
}

// The text of a line as the log writes it: prefix, message, newline.
constexpr char kLine[] =
    "I1212 19:00:00.123456 12345 log_files_bench.cc:42] a log line of ordinary length 123456\n";

void BM_FwriteLines(benchmark::State& state) {
  FILE* f = std::fopen((Dir() + "/fwrite.txt").c_str(), "a");
  for (auto _ : state) std::fwrite(kLine, 1, sizeof(kLine) - 1, f);
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (sizeof(kLine) - 1));
}
BENCHMARK(BM_FwriteLines);

void BM_InfoLinesToFile(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) LOG(INFO) << "a log line of ordinary length " << ++i + 100000;
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (sizeof(kLine) - 1));
}
BENCHMARK(BM_InfoLinesToFile);
BENCHMARK(BM_InfoLinesToFile)->Threads(4);

void BM_FwriteFflushTwoFiles(benchmark::State& state) {
  FILE* a = std::fopen((Dir() + "/fflush_a.txt").c_str(), "a");
  FILE* b = std::fopen((Dir() + "/fflush_b.txt").c_str(), "a");
  for (auto _ : state) {
    std::fwrite(kLine, 1, sizeof(kLine) - 1, a);
    std::fflush(a);
    std::fwrite(kLine, 1, sizeof(kLine) - 1, b);
    std::fflush(b);
  }
  std::fclose(a);
  std::fclose(b);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FwriteFflushTwoFiles);

void BM_WarningLinesToFiles(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) LOG(WARNING) << "a log line of ordinary length " << ++i + 100000;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WarningLinesToFiles);

constexpr char kStatus[] = "Flag error: --max_log_size=abc is not a number";

void BM_BareStatusWrite(benchmark::State& state) {
  const std::string path = Dir() + "/bare_STATUS";
  const std::string temp = path + ".new";
  for (auto _ : state) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    benchmark::DoNotOptimize(::write(fd, kStatus, sizeof(kStatus) - 1));
    ::close(fd);
    ::rename(temp.c_str(), path.c_str());
  }
}
BENCHMARK(BM_BareStatusWrite);

void BM_WriteTaskStatus(benchmark::State& state) {
  setenv("QUORIX_STATUS_DIR", Dir().c_str(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(WriteTaskStatus(kStatus, sizeof(kStatus) - 1, false));
}
BENCHMARK(BM_WriteTaskStatus);

}  // namespace

int main(int argc, char** argv) {
  absl::SetFlag(&FLAGS_log_dir, Dir());
  logging_internal::SetLoggingFlagsParsed();
  base_logging::Initialize();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
