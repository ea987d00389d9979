// The cost of the log files and of the task status file, each against the
// bare stdio or system calls doing the same writing, in the same directory
// and the same run:
//  - INFO lines into the INFO file against fwrite of the same formatted
//    lines (lines per second and bytes per second);
//  - WARNING lines, which are flushed one by one and also reach the INFO
//    file, against fwrite + fflush of the same line to two files;
//  - INFO lines from four threads at once;
//  - one rotation of a full log file (closing it, creating the next one with
//    its header and links, writing the line that caused it) against the
//    same system calls by hand: fclose, an exclusive open, fdopen, the
//    header, the link replaced, the line;
//  - WriteTaskStatus against a bare open, write, close and rename.
// The files go to a new directory under $TMPDIR (or the working directory).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "absl/flags/flag.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/auxiliary/task_status.h"
#include "base/commandlineflags.h"
#include "base/log_file_flags.h"
#include "base/logger.h"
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

// Rotation. Between the timed steps, untimed, the file is filled to the
// 1 MiB limit with one write; the timed line comes two seconds (of the
// timestamps it carries) after the file was created, so it rotates. The
// ERROR file serves, which no other benchmark here writes.
constexpr uint32_t kMiB = 1 << 20;

const std::string& Filler() {
  static const std::string* const filler = new std::string(kMiB, 'x');
  return *filler;
}

void BM_BareRotation(benchmark::State& state) {
  constexpr char kHeader[] =
      "Log file created at: 2026/12/12 19:00:00\nRunning on machine: host\n"
      "Binary: Built on ...\nBinary: Built at ...\nBinary: Built for ...\n"
      "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  const std::string link = Dir() + "/bare.ERROR";
  // Numbers and times go on across the runs of a benchmark, so that every
  // file name is new.
  static int64_t n = 0;
  FILE* f = nullptr;
  auto open_next = [&] {
    const std::string name = Dir() + "/bare.log.ERROR." + std::to_string(++n);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
    f = ::fdopen(fd, "a");
    std::fwrite(kHeader, 1, sizeof(kHeader) - 1, f);
    ::unlink(link.c_str());
    benchmark::DoNotOptimize(::symlink(name.c_str() + Dir().size() + 1, link.c_str()));
  };
  open_next();
  for (auto _ : state) {
    state.PauseTiming();
    std::fwrite(Filler().data(), 1, Filler().size(), f);
    std::fflush(f);
    // As the log file does when it flushes across 256 KiB.
    ::posix_fadvise(::fileno(f), 0, 0, POSIX_FADV_DONTNEED);
    const std::string previous = Dir() + "/bare.log.ERROR." + std::to_string(n);
    state.ResumeTiming();
    std::fclose(f);
    open_next();
    std::fwrite(kLine, 1, sizeof(kLine) - 1, f);
    state.PauseTiming();
    ::unlink(previous.c_str());
    state.ResumeTiming();
  }
  std::fclose(f);
}
BENCHMARK(BM_BareRotation);

void BM_Rotation(benchmark::State& state) {
  const int32_t saved_limit = absl::GetFlag(FLAGS_max_log_size);
  absl::SetFlag(&FLAGS_max_log_size, 1);
  base_logging::Logger* const logger = base_logging::GetLoggerForSeverity(base_logging::ERROR, true);
  static int64_t t = absl::ToUnixSeconds(absl::Now());
  logger->Write(false, t, kLine, sizeof(kLine) - 1);
  // The file each rotation leaves behind is removed, untimed, through the
  // link that still names it.
  const std::string link = Dir() + "/" + GetArgv0Basename() + ".ERROR";
  char target[4096];
  for (auto _ : state) {
    state.PauseTiming();
    const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
    logger->Write(false, t, Filler().data(), kMiB);
    t += 2;
    state.ResumeTiming();
    logger->Write(false, t, kLine, sizeof(kLine) - 1);
    state.PauseTiming();
    if (length > 0) ::unlink((Dir() + "/" + std::string(target, length)).c_str());
    state.ResumeTiming();
  }
  absl::SetFlag(&FLAGS_max_log_size, saved_limit);
}
BENCHMARK(BM_Rotation);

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
