// The local back end against the bare system calls, each pair measured in
// interleaved batches of the same run so that both see the same machine load.
// Every benchmark reports the time per operation of each side and `ratio`:
//
// - BM_SequentialRead/0 (tmpfs, /dev/shm) and /1 (disk, $TMPDIR): a 256 MiB
//   file with a warm cache read whole by File::Read in 2 MiB passes, against
//   a read(2) loop with one 2 MiB buffer. ratio = read(2) time / File time
//   (throughput of the file layer relative to read(2); target >= 0.9).
// - BM_RandomPRead: 4 KiB File::PRead at random offsets of the warm disk
//   file, against pread(2). ratio = File time / pread time (target <= 1.5).
// - BM_SequentialWrite: 1 MiB File::Write calls against 1 MiB write(2)
//   calls, 64 MiB per round. ratio = write(2) time / File time (target >= 0.9).
// - BM_SmallWrites: 10^6 File::Write calls of 100 bytes (buffered by the
//   stream) against as many write(2) calls. ratio = write(2) time / File time
//   (buffering must win: target >= 3).
// - BM_BulkStat/0 (tmpfs) and /1 (disk): the factory's BulkStat of 10,000
//   files with a warm cache against a sequential stat(2) loop over the same
//   paths and against a loop of the factory's own Stat (which also names
//   the owner and group). speedup = stat(2) loop time / BulkStat time,
//   speedup_items = Stat loop time / BulkStat time (the gain of running the
//   items concurrently).
// Opening and closing is measured by file_open_bench.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "bench/bench_util.h"
#include "benchmark/benchmark.h"
#include "file/base/file.h"
#include "file/base/filestat.h"
#include "file/base/fileops.h"

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kLargeFile = 256 * kMiB;
constexpr int64_t kPass = 2 * kMiB;

using bench::Clock;
using bench::SecondsSince;

std::string DiskDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr ? dir : "/tmp";
}

// A file of `size` bytes at `path`, written once per run and read once so
// that its pages are cached.
const std::string& LargeFile(int where) {
  static std::string paths[2];
  std::string& path = paths[where];
  if (path.empty()) {
    path = (where == 0 ? std::string("/dev/shm") : DiskDir()) + "/localfile_bench_large";
    // 256 MiB each: removed when the run ends.
    std::atexit([] {
      for (const std::string& made : paths) {
        if (!made.empty()) std::remove(made.c_str());
      }
    });
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK_GE(fd, 0) << path;
    std::string block(kMiB, 'b');
    for (int64_t done = 0; done < kLargeFile; done += kMiB) {
      CHECK_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    ::close(fd);
    const int in = ::open(path.c_str(), O_RDONLY);
    while (::read(in, block.data(), block.size()) > 0) {
    }
    ::close(in);
  }
  return path;
}

File* OpenOrDie(const std::string& path, const char* mode) {
  File* f = nullptr;
  CHECK_OK(file::Open(path, mode, &f, file::Defaults()));
  return f;
}

void Report(benchmark::State& state, const double seconds[2], double operations,
            bool ratio_is_baseline_over_file) {
  state.counters["file_ns"] = seconds[0] / operations * 1e9;
  state.counters["system_ns"] = seconds[1] / operations * 1e9;
  state.counters["ratio"] =
      ratio_is_baseline_over_file ? seconds[1] / seconds[0] : seconds[0] / seconds[1];
}

void BM_SequentialRead(benchmark::State& state) {
  const std::string& path = LargeFile(static_cast<int>(state.range(0)));
  std::vector<char> buffer(kPass);
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    File* f = OpenOrDie(path, "r");
    int64_t total = 0;
    absl::Cord data;
    while (total < kLargeFile) {
      data.Clear();
      CHECK_OK(f->Read(&data, kPass, file::Defaults()));
      total += static_cast<int64_t>(data.size());
    }
    CHECK_OK(f->Close(file::Defaults()));
    seconds[0] += SecondsSince(start);

    start = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    total = 0;
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) total += n;
    ::close(fd);
    seconds[1] += SecondsSince(start);
    CHECK_EQ(total, kLargeFile);
  }
  Report(state, seconds, static_cast<double>(state.iterations()), true);
  state.SetLabel(state.range(0) == 0 ? "tmpfs" : "disk");
}
BENCHMARK(BM_SequentialRead)->Arg(0)->Arg(1)->MinTime(3.0)->Unit(benchmark::kMillisecond);

void BM_RandomPRead(benchmark::State& state) {
  constexpr int kBatch = 4096;
  constexpr int64_t kBlock = 4096;
  const std::string& path = LargeFile(1);
  std::mt19937_64 random(5);
  std::vector<int64_t> offsets(kBatch);
  for (int64_t& offset : offsets) offset = (random() % (kLargeFile / kBlock)) * kBlock;
  File* f = OpenOrDie(path, "r");
  const int fd = ::open(path.c_str(), O_RDONLY);
  char buffer[kBlock];
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    for (int64_t offset : offsets) {
      absl::Cord data;
      CHECK_OK(f->PRead(offset, &data, kBlock, file::Defaults()));
      benchmark::DoNotOptimize(data);
    }
    seconds[0] += SecondsSince(start);
    start = Clock::now();
    for (int64_t offset : offsets) {
      CHECK_EQ(::pread(fd, buffer, kBlock, offset), kBlock);
      benchmark::DoNotOptimize(buffer);
    }
    seconds[1] += SecondsSince(start);
  }
  CHECK_OK(f->Close(file::Defaults()));
  ::close(fd);
  Report(state, seconds, static_cast<double>(state.iterations()) * kBatch, false);
}
BENCHMARK(BM_RandomPRead)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// Per round, `writes` File::Write calls of `size` bytes to a new file at
// `path` (then Close), against as many write(2) calls of the same bytes to
// a new file; removes the file at the end. ratio = write(2) time / File
// time.
void WritesAgainstSyscalls(benchmark::State& state, const std::string& path, size_t size,
                           int writes) {
  const std::string bytes(size, 'w');
  const absl::Cord data(bytes);
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    File* f = OpenOrDie(path, "w");
    for (int i = 0; i < writes; ++i) CHECK_OK(f->Write(data, nullptr, file::Defaults()));
    CHECK_OK(f->Close(file::Defaults()));
    seconds[0] += SecondsSince(start);
    start = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < writes; ++i) {
      CHECK_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
    seconds[1] += SecondsSince(start);
  }
  std::remove(path.c_str());
  Report(state, seconds, static_cast<double>(state.iterations()) * writes, true);
}

void BM_SequentialWrite(benchmark::State& state) {
  WritesAgainstSyscalls(state, DiskDir() + "/localfile_bench_write", kMiB, 64);
}
BENCHMARK(BM_SequentialWrite)->MinTime(3.0)->Unit(benchmark::kMillisecond);

void BM_SmallWrites(benchmark::State& state) {
  WritesAgainstSyscalls(state, DiskDir() + "/localfile_bench_small", 100, 1000000);
}
BENCHMARK(BM_SmallWrites)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BulkStat(benchmark::State& state) {
  constexpr int kFiles = 10000;
  const int where = static_cast<int>(state.range(0));
  const std::string dir =
      (where == 0 ? std::string("/dev/shm") : DiskDir()) + "/localfile_bench_bulk";
  ::mkdir(dir.c_str(), 0755);
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back(absl::StrCat(dir, "/f", i));
    const int fd = ::open(names.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK_GE(fd, 0) << names.back();
    ::close(fd);
  }
  const std::vector<std::string_view> paths(names.begin(), names.end());
  FileFactory* local = file::FindLocalFactory();
  std::vector<absl::Status> statuses;
  std::vector<FileStat> stats;
  double seconds[3] = {0, 0, 0};
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    CHECK_OK(local->BulkStat(paths, &statuses, &stats, file::Defaults()));
    seconds[0] += SecondsSince(start);
    start = Clock::now();
    for (const std::string& name : names) {
      struct stat st;
      CHECK_EQ(::stat(name.c_str(), &st), 0);
      benchmark::DoNotOptimize(st.st_size);
    }
    seconds[1] += SecondsSince(start);
    start = Clock::now();
    FileStat record;
    for (const std::string& name : names) CHECK_OK(local->Stat(name, &record, file::Defaults()));
    seconds[2] += SecondsSince(start);
  }
  for (const std::string& name : names) std::remove(name.c_str());
  ::rmdir(dir.c_str());
  const double n = static_cast<double>(state.iterations());
  state.counters["bulk_ms"] = seconds[0] / n * 1e3;
  state.counters["loop_ms"] = seconds[1] / n * 1e3;
  state.counters["item_loop_ms"] = seconds[2] / n * 1e3;
  state.counters["speedup"] = seconds[1] / seconds[0];
  state.counters["speedup_items"] = seconds[2] / seconds[0];
  state.SetLabel(where == 0 ? "tmpfs" : "disk");
}
BENCHMARK(BM_BulkStat)->Arg(0)->Arg(1)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
