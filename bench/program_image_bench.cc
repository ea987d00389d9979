// The program image services: building the classified section list (once
// per process in production) against filtering the cached list; moving an
// 8 MiB range onto huge pages by each approach that runs here against a
// plain 8 MiB memcpy; and the lock calls each memory-locking style makes for
// this program's own image (counter lock_calls; nothing is really locked).
//
// The remaps write raw log lines; run with 2>/dev/null.
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "absl/flags/flag.h"
#include "base/init_quorix_flags.h"
#include "base/mlock.h"
#include "benchmark/benchmark.h"
#include "program_image_remapper/classified_sections.h"
#include "program_image_remapper/hugepage_text.h"

namespace {

constexpr size_t kSegment = 8 << 20;

void BM_BuildClassifiedList(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(classified_sections_internal::BuildClassifiedList());
  }
}
BENCHMARK(BM_BuildClassifiedList);

void BM_GetClassifiedSectionsCached(benchmark::State& state) {
  GetClassifiedSections(kColdSection);
  for (auto _ : state) benchmark::DoNotOptimize(GetClassifiedSections(kColdSection));
}
BENCHMARK(BM_GetClassifiedSectionsCached);

// An 8 MiB region aligned to a huge page, filled, with protection `prot`.
struct Region {
  explicit Region(int prot) {
    const uint64_t huge = HugePageSize();
    raw = mmap(nullptr, kSegment + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
               0);
    const uint64_t start = reinterpret_cast<uint64_t>(raw);
    base = reinterpret_cast<char*>((start + huge - 1) / huge * huge);
    memset(base, 0x5a, kSegment);
    mprotect(base, kSegment, prot);
  }
  ~Region() { munmap(raw, kSegment + HugePageSize()); }
  void* raw;
  char* base;
};

void BM_Memcpy8MiB(benchmark::State& state) {
  Region from(PROT_READ), to(PROT_READ | PROT_WRITE);
  for (auto _ : state) {
    memcpy(to.base, from.base, kSegment);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kSegment);
}
BENCHMARK(BM_Memcpy8MiB);

void Remap(benchmark::State& state, int prot, const HugepageTextOptions& options) {
  if (HugePageSize() == 0) {
    state.SkipWithError("no huge pages on this machine");
    return;
  }
  Region region(prot);
  bool ok = true;
  for (auto _ : state) {
    ok = RemapSegmentToHugePages(nullptr, reinterpret_cast<uint64_t>(region.base), prot, kSegment,
                                 0, "bench", options) &&
         ok;
  }
  if (!ok) state.SkipWithError("the approach failed on this machine");
  state.SetBytesProcessed(state.iterations() * kSegment);
}

// Approach 0: advice on the range (MADV_COLLAPSE, then MADV_HUGEPAGE).
void BM_Remap8MiBApproach0(benchmark::State& state) {
  HugepageTextOptions options;
  Remap(state, PROT_READ, options);
}
BENCHMARK(BM_Remap8MiBApproach0);

// Approach 1: a copy through an unlinked file on /dev/shm.
void BM_Remap8MiBApproach1(benchmark::State& state) {
  struct statfs fs;
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) {
    state.SkipWithError("/dev/shm is not a tmpfs here");
    return;
  }
  HugepageTextOptions options;
  options.allow_file_backed_thp = false;
  options.madvise_collapse = false;
  options.use_memfs_path = true;
  options.allow_remap_on_small_pages = true;
  options.memfs_path = "/dev/shm/quorix_bench." + std::to_string(getpid());
  Remap(state, PROT_READ | PROT_WRITE, options);
}
BENCHMARK(BM_Remap8MiBApproach1);

// Approach 2: a copy into anonymous transparent huge pages.
void BM_Remap8MiBApproach2(benchmark::State& state) {
  HugepageTextOptions options;
  options.allow_file_backed_thp = false;
  options.madvise_collapse = false;
  Remap(state, PROT_READ | PROT_WRITE, options);
}
BENCHMARK(BM_Remap8MiBApproach2);

class CountingLocker : public base::MLockWrapper {
 public:
  int Lock(const void*, size_t length) override {
    ++calls;
    bytes += length;
    return 0;
  }
  int64_t calls = 0;
  int64_t bytes = 0;
};

void BM_MlockStyle(benchmark::State& state) {
  absl::SetFlag(&FLAGS_silent_init, true);
  CountingLocker locker;
  for (auto _ : state) {
    locker = CountingLocker();
    switch (state.range(0)) {
      case 0: MLockExecutable(MLockMode::kHot, &locker, nullptr); break;
      case 1: MLockExecutable(MLockMode::kAll, &locker, nullptr); break;
      default: MLockBuildIdRanges(&locker, nullptr); break;
    }
  }
  state.counters["lock_calls"] = static_cast<double>(locker.calls);
  state.counters["locked_MiB"] = static_cast<double>(locker.bytes) / (1 << 20);
  state.SetLabel(state.range(0) == 0 ? "executable-hot"
                 : state.range(0) == 1 ? "executable-all" : "buildid");
}
BENCHMARK(BM_MlockStyle)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
