// Glob matching and tree listing on the local disk, each against its
// baseline measured in interleaved batches of the same run:
//
// - BM_MatchFlat/<kind>: the pattern "<dir>/f*7*" in a directory of 10,000
//   files (3,439 matches), against glob(3) called directly with the same
//   pattern. kind 0 is the callback match, 1 the stat-callback (generic)
//   match, 2 the legacy glob match; all without stat records, and every
//   matched name read on both sides. ratio = match time / glob(3) time
//   (target for the legacy match: <= 1.2). The legacy match also reports
//   altdir_ratio: glob(3) with the directory functions the legacy match
//   gives it (GLOB_ALTDIRFUNC, lstat for both stat functions) against plain
//   glob(3), the part of the ratio that is glob's own.
// - BM_MatchTree/<kind>: "<dir>/a*/b*/c*.txt" over a three-level tree of
//   20 x 20 x 25 files, likewise.
// - BM_ListTree: file::ListTree of that tree (10,000 files, 421
//   directories) against `find <dir>` (a child process, output to
//   /dev/null). ratio = ListTree time / find time.
//
// The trees are made once per run under $TMPDIR (or /tmp) and removed at
// exit.
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "bench/bench_util.h"
#include "benchmark/benchmark.h"
#include "file/base/file.h"
#include "file/base/fileops.h"
#include "file/base/list_tree.h"

namespace {

using bench::Clock;
using bench::Run;
using bench::SecondsSince;

void Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CHECK_GE(fd, 0) << path;
  ::close(fd);
}

// The root of this run's trees: flat/ with 10,000 files and tree/ with
// 20 x 20 x 25.
const std::string& Root() {
  static const std::string* const root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = absl::StrCat(tmp != nullptr ? tmp : "/tmp", "/match_bench.XXXXXX");
    CHECK(::mkdtemp(pattern.data()) != nullptr);
    auto* r = new std::string(pattern);
    CHECK_EQ(::mkdir((*r + "/flat").c_str(), 0755), 0);
    for (int i = 0; i < 10000; ++i) Touch(absl::StrFormat("%s/flat/f%05d", *r, i));
    CHECK_EQ(::mkdir((*r + "/tree").c_str(), 0755), 0);
    for (int a = 0; a < 20; ++a) {
      const std::string da = absl::StrFormat("%s/tree/a%02d", *r, a);
      CHECK_EQ(::mkdir(da.c_str(), 0755), 0);
      for (int b = 0; b < 20; ++b) {
        const std::string db = absl::StrFormat("%s/b%02d", da, b);
        CHECK_EQ(::mkdir(db.c_str(), 0755), 0);
        for (int c = 0; c < 25; ++c) Touch(absl::StrFormat("%s/c%02d.txt", db, c));
      }
    }
    std::atexit([] { Run({"rm", "-rf", Root()}); });
    return r;
  }();
  return *root;
}

// One match of `pattern` by the given kind, reading every matched name;
// returns the number of matches.
size_t MatchOnce(int kind, const std::string& pattern) {
  FileFactory* local = file::FindLocalFactory();
  static const file::Options* const no_stat = [] {
    auto* o = new file::Options(file::Defaults());
    o->mutable_stat()->set_statmask(0);
    return o;
  }();
  size_t count = 0;
  size_t bytes = 0;
  switch (kind) {
    case 0:
      CHECK_OK(local->Match(
          pattern,
          file::MatchCallback([&](absl::string_view name, const FileStat*, bool*) {
            ++count;
            bytes += name.size();
          }),
          *no_stat));
      break;
    case 1:
      CHECK_OK(local->Match(pattern,
                            file::StatMatchCallback(
                                [&](absl::string_view name,
                                    const absl::StatusOr<tech::file::StatProto>&, bool*) {
                                  ++count;
                                  bytes += name.size();
                                }),
                            *no_stat));
      break;
    default: {
      std::vector<std::string> names;
      CHECK(local->Match(pattern, &names, 0, nullptr));
      count = names.size();
      for (const std::string& name : names) bytes += name.size();
    }
  }
  benchmark::DoNotOptimize(bytes);
  return count;
}

// The directory functions the legacy match hands to glob(3).
void* OpenDir(const char* path) { return ::opendir(path); }
void CloseDir(void* dir) { ::closedir(static_cast<DIR*>(dir)); }
struct dirent* ReadDir(void* dir) { return ::readdir(static_cast<DIR*>(dir)); }

// glob(3) called directly; with `alt_dir_functions` as the legacy match calls
// it (GLOB_ALTDIRFUNC, lstat for both stat functions), else plainly. Reads
// every returned name, as MatchOnce does; returns the number of names.
size_t GlobOnce(const std::string& pattern, bool alt_dir_functions) {
  glob_t result = {};
  int flags = 0;
  if (alt_dir_functions) {
    flags = GLOB_ALTDIRFUNC;
    result.gl_opendir = &OpenDir;
    result.gl_readdir = &ReadDir;
    result.gl_closedir = &CloseDir;
    result.gl_lstat = &::lstat;
    result.gl_stat = &::lstat;
  }
  const int rc = ::glob(pattern.c_str(), flags, nullptr, &result);
  CHECK(rc == 0 || rc == GLOB_NOMATCH);
  size_t bytes = 0;
  for (size_t i = 0; i < result.gl_pathc; ++i) bytes += std::strlen(result.gl_pathv[i]);
  benchmark::DoNotOptimize(bytes);
  const size_t count = result.gl_pathc;
  ::globfree(&result);
  return count;
}

// Times the match of `kind` against plain glob(3); for the legacy match
// (kind 2) also glob(3) with the legacy match's directory functions, the
// least the legacy match can cost: altdir_ratio = that time / plain glob(3)
// time. Each side leaves the heap grown or trimmed for the next one, and
// fresh heap pages are a large part of a match's cost, so the sides take
// turns at going first: each runs after each other equally often.
void MatchAgainstGlob(benchmark::State& state, const std::string& pattern) {
  const int kind = static_cast<int>(state.range(0));
  const int sides = kind == 2 ? 3 : 2;
  double seconds[3] = {0, 0, 0};
  size_t counts[3] = {0, 0, 0};
  int64_t round = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < sides; ++turn) {
      const int side = static_cast<int>((round + turn) % sides);
      const Clock::time_point start = Clock::now();
      counts[side] = side == 0 ? MatchOnce(kind, pattern) : GlobOnce(pattern, side == 2);
      seconds[side] += SecondsSince(start);
    }
    ++round;
    CHECK_EQ(counts[0], counts[1]) << pattern;
    if (sides == 3) CHECK_EQ(counts[2], counts[1]) << pattern;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["matches"] = static_cast<double>(counts[0]);
  state.counters["match_ms"] = seconds[0] / n * 1e3;
  state.counters["glob_ms"] = seconds[1] / n * 1e3;
  state.counters["ratio"] = seconds[0] / seconds[1];
  if (sides == 3) {
    state.counters["altdir_ms"] = seconds[2] / n * 1e3;
    state.counters["altdir_ratio"] = seconds[2] / seconds[1];
  }
}

void BM_MatchFlat(benchmark::State& state) {
  MatchAgainstGlob(state, Root() + "/flat/f*7*");
}
BENCHMARK(BM_MatchFlat)->DenseRange(0, 2)->MinTime(2.0)->Unit(benchmark::kMillisecond);

void BM_MatchTree(benchmark::State& state) {
  MatchAgainstGlob(state, Root() + "/tree/a*/b*/c*.txt");
}
BENCHMARK(BM_MatchTree)->DenseRange(0, 2)->MinTime(2.0)->Unit(benchmark::kMillisecond);

void BM_ListTree(benchmark::State& state) {
  const std::string tree = Root() + "/tree";
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    std::vector<std::string> files;
    std::vector<std::string> directories;
    int bad = 0;
    Clock::time_point start = Clock::now();
    file::ListTree(tree, 0, &files, &directories, &bad);
    seconds[0] += SecondsSince(start);
    CHECK_EQ(files.size(), 10000u);
    CHECK_EQ(directories.size(), 421u);
    start = Clock::now();
    Run({"find", tree});
    seconds[1] += SecondsSince(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["list_ms"] = seconds[0] / n * 1e3;
  state.counters["find_ms"] = seconds[1] / n * 1e3;
  state.counters["ratio"] = seconds[0] / seconds[1];
}
BENCHMARK(BM_ListTree)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace
