#include "strings/memblock.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "absl/flags/flag.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/test_limits.h"
#include "gtest/gtest.h"

namespace {

const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

char* NewBuffer(uint64_t size) { return new char[size]; }

TEST(MemBlockTest, SkipAndUsage) {
  strings::NewedMemBlock block(NewBuffer(1000), 1000);
  const char* start = block.data();
  block.Skip(10);
  EXPECT_EQ(block.data(), start + 10);
  EXPECT_EQ(block.length(), 990u);
  block.Skip(990);
  EXPECT_EQ(block.length(), 0u);
  EXPECT_EQ(block.MemoryUsage(), std::make_pair(int32_t{-1}, uint64_t{1048}));
  EXPECT_DEATH(block.Skip(1), "Check failed: n <= length\\(\\)");
}

TEST(MemBlockTest, Lock) {
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t chunk;
    uint64_t max_bytes;
    uint64_t locked;
  } cases[] = {
      {"max below a page", 4 * kPage, 0, kPage - 1, 0},
      {"whole block with its partial page", 4 * kPage + 100, 0, ~uint64_t{0}, 4 * kPage + 100},
      {"chunked, partial page left", 4 * kPage + 100, 1, ~uint64_t{0}, 4 * kPage},
      {"limited", 4 * kPage, kPage, 2 * kPage + 5, 2 * kPage},
      {"smaller than a page", 100, 0, ~uint64_t{0}, 0},
  };
  for (const Case& c : cases) {
    strings::NewedMemBlock block(NewBuffer(c.size), c.size);
    if (!block.Lock(false, c.chunk, c.max_bytes)) GTEST_SKIP() << "mlock refused here";
    EXPECT_EQ(block.locked_bytes(), c.locked) << c.name;
    block.Unlock();
    EXPECT_EQ(block.locked_bytes(), 0u) << c.name;
  }
}

// Locks with a small RLIMIT_MEMLOCK, in a child: without shrinking nothing
// stays locked; with shrinking, up to nine reductions and a stop below ten
// pages, keeping what got locked.
// In the child: locks 64-page blocks under a RLIMIT_MEMLOCK of 40 pages, as
// nobody (root may lock past the limit), and prints what happened. Each
// reduction takes a tenth off: 58, 53, 48, 44, 40, 36 pages, and 36 pages
// (37 touched, the block not being page-aligned) fit. Nine reductions end
// at 27 pages: a limit below 28 pages leaves nothing locked.
int LockUnderLimitAndReport() {
  struct rlimit limit = {40 * kPage, 40 * kPage};
  setrlimit(RLIMIT_MEMLOCK, &limit);
  if (geteuid() == 0 && setuid(65534) != 0) return 3;
  strings::NewedMemBlock failing(NewBuffer(64 * kPage), 64 * kPage);
  const bool plain = failing.Lock(false, 0, ~uint64_t{0});
  const bool plain_locked = failing.locked_bytes() > 0;
  strings::NewedMemBlock shrinking(NewBuffer(64 * kPage), 64 * kPage);
  const bool shrunk = shrinking.Lock(true, 0, ~uint64_t{0});
  std::printf("plain=%d locked=%d shrunk=%d locked=%d\n", plain, plain_locked, shrunk,
              shrinking.locked_bytes() > 0);
  return 0;
}

std::string TmpDir();

// Without shrinking a refused lock leaves nothing locked; with shrinking the
// lock retries smaller and keeps what it got.
TEST(MemBlockTest, LockUnderMemoryLimit) {
  const std::string out = TmpDir() + "/memblock_limit.out";
  ASSERT_EQ(std::system(absl::StrCat("MEMBLOCK_CHILD=limit ", QUORIX_SELF, " > ", out).c_str()), 0);
  std::ifstream in(out);
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (report.rfind("plain=1", 0) == 0) GTEST_SKIP() << "mlock is not limited here (a sanitizer build stubs it out, or the process keeps its privileges)";
  EXPECT_EQ(report, "plain=0 locked=0 shrunk=1 locked=1\n");
}

// ---------------------------------------------------------------------------
// Releasing and unmapping, seen with strace from outside.

// In the child: maps 64 pages, optionally locks them, prints the address and
// destroys the block.
int ChildMain(const std::string& mode) {
  const uint64_t size = 64 * kPage;
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (address == MAP_FAILED) return 2;
  std::memset(address, 1, size);
  auto* block = new strings::MMappedMemBlock(address, size);
  // The system call itself: the sanitizers' mlock is a no-op that would
  // leave nothing locked.
  if (mode == "locked" && syscall(SYS_mlock, address, size) != 0) return 3;
  std::printf("%llu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address)));
  std::fflush(stdout);
  delete block;
  return 0;
}

struct Calls {
  std::map<std::string, int> count;  // "madvise" / "munmap" / "sched_yield" with results
  int failed_madvise = 0;
};

std::string TmpDir() {
  const char* dir = std::getenv("TEST_TMPDIR");
  return dir != nullptr ? dir : TEST_BINDIR_FALLBACK;
}

// Runs this binary as the child under strace; counts the calls on the block.
bool TraceChild(const std::string& mode, const std::string& flags, Calls* calls) {
  const std::string trace = absl::StrCat(TmpDir(), "/memblock_", mode, ".strace");
  const std::string out = absl::StrCat(TmpDir(), "/memblock_", mode, ".out");
  const std::string command = absl::StrCat(
      // LeakSanitizer cannot run under ptrace.
      "ASAN_OPTIONS=detect_leaks=0 MEMBLOCK_CHILD=", mode, " strace -qq -e trace=madvise,munmap,sched_yield -o ", trace, " ",
      QUORIX_SELF, " ", flags, " > ", out, " 2>/dev/null");
  const int rc = std::system(command.c_str());
  if (rc != 0) return false;
  std::ifstream out_stream(out);
  uint64_t start = 0;
  out_stream >> start;
  const uint64_t end = start + 64 * kPage;
  std::ifstream trace_stream(trace);
  std::string line;
  bool after_start = false;
  while (std::getline(trace_stream, line)) {
    const size_t paren = line.find('(');
    if (paren == std::string::npos) continue;
    const std::string call = line.substr(0, paren);
    if (call == "sched_yield") {
      if (after_start) ++calls->count[call];
      continue;
    }
    const size_t comma = line.find(',', paren);
    uint64_t address = 0;
    if (!absl::SimpleHexAtoi(line.substr(paren + 1, comma - paren - 1), &address)) continue;
    if (address < start || address >= end) continue;
    after_start = true;
    ++calls->count[call];
    if (call == "madvise" && line.find("= -1") != std::string::npos) ++calls->failed_madvise;
  }
  return start != 0;
}

TEST(MMappedMemBlockTest, ReleaseAndUnmapSeenWithStrace) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* name;
    const char* mode;
    const char* flags;
    int madvise;
    int failed_madvise;
    int yields;
    int munmap;
  } cases[] = {
      // One call each.
      {"both flags 0", "plain", "", 1, 0, 0, 1},
      // Probe at page 1, page 0, fifteen chunks of four pages from page 2 with a
      // yield after each, the last two pages in one call; one munmap.
      {"chunked release", "plain", "--mmappedmemblock_madvdontneed_pages_per_call=4", 18, 0, 15, 1},
      // Locked pages refuse MADV_DONTNEED, so the unmap is chunked the same way.
      {"locked block", "locked", "--mmappedmemblock_munmap_pages_per_call=4", 1, 1, 0, 18},
      // The unmap is chunked only when a release failed.
      {"munmap flag alone", "plain", "--mmappedmemblock_munmap_pages_per_call=4", 1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    Calls calls;
    if (!TraceChild(c.mode, c.flags, &calls)) {
      if (std::string(c.mode) == "locked") {
        GTEST_SKIP() << "this machine refuses mlock or ptrace";
      }
      FAIL() << c.name << ": the traced child failed";
    }
    EXPECT_EQ(calls.count["madvise"], c.madvise) << c.name;
    EXPECT_EQ(calls.failed_madvise, c.failed_madvise) << c.name;
    EXPECT_EQ(calls.count["sched_yield"], c.yields) << c.name;
    EXPECT_EQ(calls.count["munmap"], c.munmap) << c.name;
  }
}

}  // namespace

int main(int argc, char** argv) {
  base_testing::LowerSoftCoreLimit();
  ::testing::InitGoogleTest(&argc, argv);
  if (const char* mode = std::getenv("MEMBLOCK_CHILD")) {
    for (int i = 1; i < argc; ++i) {
      std::vector<std::string> parts = absl::StrSplit(argv[i], absl::MaxSplits('=', 1));
      if (parts.size() != 2) continue;
      int64_t value = 0;
      if (!absl::SimpleAtoi(parts[1], &value)) return 4;
      if (parts[0] == "--mmappedmemblock_madvdontneed_pages_per_call") {
        absl::SetFlag(&FLAGS_mmappedmemblock_madvdontneed_pages_per_call, value);
      } else if (parts[0] == "--mmappedmemblock_munmap_pages_per_call") {
        absl::SetFlag(&FLAGS_mmappedmemblock_munmap_pages_per_call, value);
      }
    }
    if (std::string(mode) == "limit") return LockUnderLimitAndReport();
    return ChildMain(mode);
  }
  return RUN_ALL_TESTS();
}
