// Copying by path, its pacing, and directory creation, each against its
// baseline measured in interleaved batches of the same run:
//
// - BM_Copy/0 (tmpfs, /dev/shm) and /1 (disk, $TMPDIR): file::Copy of a
//   1 GiB file (overwriting), against `cp` of the same file and against a
//   copy_file_range(2) loop. ratio_cp = cp time / file::Copy time (relative
//   throughput; target on tmpfs >= 0.8), ratio_cfr likewise for the loop.
// - BM_CopyChunk/1, /4, /16: the tmpfs copy with 1, 4 and 16 MiB chunks
//   (copy.buffer_size_bytes), against `cp`; ratio_cp as above.
// - BM_PacedCopy: file::Copy of 16 MiB at --copy_bwlimit=4096 (4 MiB/s),
//   against the 4 s the rate asks for and against `pv -L 4m` of the same
//   file. ratio_expected = copy time / 4 s, ratio_pv = copy time / pv time
//   (1.0 is exact pacing).
// - BM_Snapshot/0 (tmpfs) and /1 (disk): the local factory's Snapshot of a
//   tree of 1,000 files of 4 KiB in 111 directories (three levels of ten)
//   to a new directory, against `cp -r` of the same tree. ratio_cp = cp
//   time / Snapshot time.
// - BM_RecursivelyCreateDir: a 20-level path under a new directory each
//   time, against `mkdir -p` of the same depth and against an in-process
//   mkdir(2) loop over the components. ratio_mkdir_p = mkdir -p time /
//   file time, ratio_syscalls = loop time / file time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/commandlineflags.h"
#include "base/logging.h"
#include "bench/bench_util.h"
#include "benchmark/benchmark.h"
#include "file/bandwidthlimit/copy_flags.h"
#include "file/base/file.h"
#include "file/base/file_functions.h"
#include "file/base/fileops.h"

DECLARE_V1_FLAG(bool, allow_localfile_snapshot);

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kGiB = 1024 * kMiB;

using bench::Clock;
using bench::Run;
using bench::SecondsSince;

std::string Dir(int where) {
  if (where == 0) return "/dev/shm";
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr ? dir : "/tmp";
}

// A file of `size` bytes in `dir` (kept while it has that size; each
// benchmark removes it at its end), read once so that its pages are cached.
std::string SourceFile(int where, int64_t size) {
  const std::string path = absl::StrCat(Dir(where), "/copy_bench_source_", size);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && st.st_size == size) return path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CHECK_GE(fd, 0) << path;
  std::string block(kMiB, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (int64_t done = 0; done < size; done += kMiB) {
    CHECK_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  }
  ::close(fd);
  Run({"cat", path});
  return path;
}

void CopyFileRange(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CHECK(in >= 0 && out >= 0);
  ssize_t n;
  while ((n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)) > 0) {
  }
  CHECK_EQ(n, 0) << errno;
  ::close(in);
  ::close(out);
}

file::Options Overwrite(int64_t chunk) {
  file::Options options;
  options.mutable_copy()->set_overwrite(true);
  if (chunk > 0) options.mutable_copy()->set_buffer_size_bytes(chunk);
  return options;
}

void BM_Copy(benchmark::State& state) {
  const int where = static_cast<int>(state.range(0));
  const std::string from = SourceFile(where, kGiB);
  const std::string to = Dir(where) + "/copy_bench_to";
  double seconds[3] = {0, 0, 0};
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    CHECK_OK(file::Copy(from, to, nullptr, Overwrite(0)));
    seconds[0] += SecondsSince(start);
    ::unlink(to.c_str());

    start = Clock::now();
    Run({"cp", from, to});
    seconds[1] += SecondsSince(start);
    ::unlink(to.c_str());

    start = Clock::now();
    CopyFileRange(from, to);
    seconds[2] += SecondsSince(start);
    ::unlink(to.c_str());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["copy_s"] = seconds[0] / n;
  state.counters["cp_s"] = seconds[1] / n;
  state.counters["cfr_s"] = seconds[2] / n;
  state.counters["ratio_cp"] = seconds[1] / seconds[0];
  state.counters["ratio_cfr"] = seconds[2] / seconds[0];
  state.SetLabel(where == 0 ? "tmpfs" : "disk");
  std::remove(from.c_str());
}
BENCHMARK(BM_Copy)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kSecond);

void BM_CopyChunk(benchmark::State& state) {
  const std::string from = SourceFile(0, kGiB);
  const std::string to = Dir(0) + "/copy_bench_to";
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    CHECK_OK(file::Copy(from, to, nullptr, Overwrite(state.range(0) * kMiB)));
    seconds[0] += SecondsSince(start);
    ::unlink(to.c_str());

    start = Clock::now();
    Run({"cp", from, to});
    seconds[1] += SecondsSince(start);
    ::unlink(to.c_str());
  }
  state.counters["copy_s"] = seconds[0] / static_cast<double>(state.iterations());
  state.counters["ratio_cp"] = seconds[1] / seconds[0];
  state.SetLabel(absl::StrCat(state.range(0), " MiB chunks, tmpfs"));
  std::remove(from.c_str());
}
BENCHMARK(BM_CopyChunk)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->Unit(benchmark::kSecond);

void BM_PacedCopy(benchmark::State& state) {
  const std::string from = SourceFile(0, 16 * kMiB);
  const std::string to = Dir(0) + "/copy_bench_paced";
  constexpr double kExpectedSeconds = 16.0 / 4.0;
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    absl::SetFlag(&FLAGS_copy_bwlimit, 4096);
    Clock::time_point start = Clock::now();
    CHECK_OK(file::Copy(from, to, nullptr, Overwrite(0)));
    seconds[0] += SecondsSince(start);
    absl::SetFlag(&FLAGS_copy_bwlimit, 0);
    ::unlink(to.c_str());

    start = Clock::now();
    Run({"pv", "-q", "-L", "4m", from});
    seconds[1] += SecondsSince(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["copy_s"] = seconds[0] / n;
  state.counters["pv_s"] = seconds[1] / n;
  state.counters["ratio_expected"] = seconds[0] / n / kExpectedSeconds;
  state.counters["ratio_pv"] = seconds[0] / seconds[1];
  std::remove(from.c_str());
}
BENCHMARK(BM_PacedCopy)->Iterations(1)->Unit(benchmark::kSecond);

void BM_Snapshot(benchmark::State& state) {
  const int where = static_cast<int>(state.range(0));
  const std::string base = Dir(where) + "/copy_bench_snapshot";
  Run({"rm", "-rf", base});
  CHECK_EQ(::mkdir(base.c_str(), 0755), 0);
  const std::string from = base + "/from";
  CHECK_EQ(::mkdir(from.c_str(), 0755), 0);
  const std::string block(4096, 's');
  for (int a = 0; a < 10; ++a) {
    const std::string one = absl::StrCat(from, "/d", a);
    CHECK_EQ(::mkdir(one.c_str(), 0755), 0);
    for (int b = 0; b < 10; ++b) {
      const std::string two = absl::StrCat(one, "/d", b);
      CHECK_EQ(::mkdir(two.c_str(), 0755), 0);
      for (int c = 0; c < 10; ++c) {
        const std::string path = absl::StrCat(two, "/f", c);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        CHECK_GE(fd, 0) << path;
        CHECK_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        ::close(fd);
      }
    }
  }
  FLAGS_allow_localfile_snapshot = true;
  FileFactory* local = file::FindLocalFactory();
  double seconds[2] = {0, 0};
  int64_t round = 0;
  for (auto _ : state) {
    const std::string to = absl::StrCat(base, "/snap", round);
    Clock::time_point start = Clock::now();
    CHECK_OK(local->Snapshot(from, to, file::Defaults()));
    seconds[0] += SecondsSince(start);

    const std::string cp_to = absl::StrCat(base, "/cp", round++);
    start = Clock::now();
    Run({"cp", "-r", from, cp_to});
    seconds[1] += SecondsSince(start);
    Run({"rm", "-rf", to, cp_to});
  }
  FLAGS_allow_localfile_snapshot = false;
  const double n = static_cast<double>(state.iterations());
  state.counters["snapshot_ms"] = seconds[0] / n * 1e3;
  state.counters["cp_ms"] = seconds[1] / n * 1e3;
  state.counters["ratio_cp"] = seconds[1] / seconds[0];
  state.SetLabel(where == 0 ? "tmpfs" : "disk");
  Run({"rm", "-rf", base});
}
BENCHMARK(BM_Snapshot)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_RecursivelyCreateDir(benchmark::State& state) {
  constexpr int kDepth = 20;
  const std::string base = Dir(1) + "/copy_bench_dirs";
  Run({"rm", "-rf", base});
  CHECK_EQ(::mkdir(base.c_str(), 0755), 0);
  std::string tail;
  for (int i = 0; i < kDepth; ++i) absl::StrAppend(&tail, "/level", i);
  double seconds[3] = {0, 0, 0};
  int64_t round = 0;
  for (auto _ : state) {
    const std::string root = absl::StrCat(base, "/", round++);
    Clock::time_point start = Clock::now();
    CHECK_OK(file::RecursivelyCreateDir(root + "/f" + tail, file::Defaults()));
    seconds[0] += SecondsSince(start);

    start = Clock::now();
    Run({"mkdir", "-p", root + "/p" + tail});
    seconds[1] += SecondsSince(start);

    start = Clock::now();
    std::string path = root + "/s";
    ::mkdir(path.c_str(), 0777);
    for (int i = 0; i < kDepth; ++i) {
      absl::StrAppend(&path, "/level", i);
      CHECK(::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST);
    }
    seconds[2] += SecondsSince(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["file_us"] = seconds[0] / n * 1e6;
  state.counters["mkdir_p_us"] = seconds[1] / n * 1e6;
  state.counters["syscalls_us"] = seconds[2] / n * 1e6;
  state.counters["ratio_mkdir_p"] = seconds[1] / seconds[0];
  state.counters["ratio_syscalls"] = seconds[2] / seconds[0];
  Run({"rm", "-rf", base});
}
BENCHMARK(BM_RecursivelyCreateDir)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
