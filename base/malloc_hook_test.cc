// The allocator hook adapter against the minimal allocator's real hooks.
// A program without sanitizers, linked with libtcmalloc_minimal.
#include "base/malloc_hook.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Test code whose frames the tests look for: its own section, whose bounds
// the linker provides.
#define TEST_MAPPER __attribute__((section("quorix_test_mapper"), noinline))
// Bounds of the section that TEST_MAPPER puts code in; the linker defines both symbols because the
// section name is a valid C identifier.
extern "C" char __start_quorix_test_mapper[];
extern "C" char __stop_quorix_test_mapper[];

namespace quorix {
namespace {

using Section = MallocHook::Section;
using testing::HasSubstr;
using testing::Not;

// Tests a return address, which points just past a call instruction, so it lies after the
// section's first byte and may equal its end when the call is the section's last instruction.
bool InTestMapper(const void* pc) {
  const char* p = static_cast<const char*>(pc);
  return __start_quorix_test_mapper < p && p <= __stop_quorix_test_mapper;
}

// What the hooks saw, recorded only while `recording` is set.
struct Event {
  std::string kind;
  const void* result = nullptr;
  const void* address = nullptr;
  size_t size = 0;
  ptrdiff_t increment = 0;
  int protection = 0;
  int flags = 0;
  int munmap_result = -1;
  int depth = 0;
  void* frames[8] = {};
  Section sections[8] = {};
};
// Off outside the calls under test, so mappings made by gtest or by the test's own cleanup leave
// no events.
bool recording = false;
Event events[16];
int event_count = 0;

// Returns null when not recording or when all 16 slots are used, so every hook drops the event
// instead of writing past the array.
Event* NextEvent(const char* kind) {
  if (!recording || event_count == 16) return nullptr;
  Event* e = &events[event_count++];
  *e = Event();
  e->kind = kind;  // short: no allocation
  // Captured inside the hook, so the trace starts at the allocator's mapping function, which is
  // what the trace tests check.
  e->depth = MallocHook::GetCallerStackTrace(e->frames, e->sections, 8, 0);
  return e;
}

void OnMmap(const void* result, const void* start, size_t size, int protection, int flags, int,
            off_t) {
  if (Event* e = NextEvent("mmap")) {
    e->result = result;
    e->address = start;
    e->size = size;
    e->protection = protection;
    e->flags = flags;
  }
}
void OnMmapSecond(const void*, const void*, size_t, int, int, int, off_t) {
  // Records only that it ran; its event following OnMmap's shows that hooks of one kind run in the
  // order they were added.
  if (Event* e = NextEvent("mmap2")) e->depth = 0;
}
void OnMremap(const void* result, const void* old_addr, size_t old_size, size_t new_size, int,
              const void*) {
  if (Event* e = NextEvent("mremap")) {
    e->result = result;
    e->address = old_addr;
    e->size = new_size;
    // Unsigned difference cast to signed: 8192 - 4096 gives 4096, and a shrink wraps round to a
    // negative value.
    e->increment = static_cast<ptrdiff_t>(new_size - old_size);
  }
}
void OnMunmap(const void* ptr, size_t size, int result) {
  if (Event* e = NextEvent("munmap")) {
    e->address = ptr;
    e->size = size;
    e->munmap_result = result;
  }
}
void OnSbrk(const void* result, ptrdiff_t increment) {
  if (Event* e = NextEvent("sbrk")) {
    e->result = result;
    e->increment = increment;
  }
}

// Each test starts with one hook of each mapping kind registered and an empty event log.
class MallocHookTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MallocHook::AddMmapHook(&OnMmap));
    ASSERT_TRUE(MallocHook::AddMremapHook(&OnMremap));
    ASSERT_TRUE(MallocHook::AddMunmapHook(&OnMunmap));
    ASSERT_TRUE(MallocHook::AddSbrkHook(&OnSbrk));
    // Cleared after the hooks are added; recording is still off, so nothing registered above can
    // add an event.
    event_count = 0;
  }
  void TearDown() override {
    // Turned off first, so an assertion that left a test early leaves no hook recording.
    recording = false;
    EXPECT_TRUE(MallocHook::RemoveMmapHook(&OnMmap));
    EXPECT_TRUE(MallocHook::RemoveMremapHook(&OnMremap));
    EXPECT_TRUE(MallocHook::RemoveMunmapHook(&OnMunmap));
    EXPECT_TRUE(MallocHook::RemoveSbrkHook(&OnSbrk));
  }
};

TEST_F(MallocHookTest, HooksSeeEveryMappingCall) {
  ASSERT_TRUE(MallocHook::HooksAvailable());
  recording = true;
  // A 100-byte request maps one whole page, which the mremap below treats as 4096 bytes, but the
  // hook sees the size as asked (100).
  void* page = mmap(nullptr, 100, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // An address that is not page-aligned makes a MAP_FIXED mmap fail, which gives the hook a
  // MAP_FAILED result.
  void* failed = mmap(reinterpret_cast<void*>(4095), 4096, PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  void* moved = mremap(page, 4096, 8192, MREMAP_MAYMOVE);
  const int unmapped = munmap(moved, 8192);
  void* old_break = sbrk(0);
  void* grown = sbrk(4096);
  // sbrk returns the previous break, so `shrunk` is old_break + 4096, the break before shrinking.
  void* shrunk = sbrk(-4096);
  recording = false;
  ASSERT_NE(page, MAP_FAILED);
  ASSERT_EQ(failed, MAP_FAILED);
  ASSERT_NE(moved, MAP_FAILED);
  ASSERT_EQ(unmapped, 0);
  ASSERT_NE(grown, reinterpret_cast<void*>(-1));
  // The first non-zero sbrk returns the break sbrk(0) just read.
  ASSERT_EQ(grown, old_break);

  ASSERT_EQ(event_count, 6);  // sbrk(0) is not reported
  EXPECT_EQ(events[0].kind, "mmap");
  EXPECT_EQ(events[0].result, page);
  EXPECT_EQ(events[0].size, 100u);
  EXPECT_EQ(events[0].protection, PROT_READ | PROT_WRITE);
  EXPECT_EQ(events[0].flags, MAP_PRIVATE | MAP_ANONYMOUS);
  EXPECT_EQ(events[1].kind, "mmap");  // a failed one too
  EXPECT_EQ(events[1].result, MAP_FAILED);
  EXPECT_EQ(events[2].kind, "mremap");
  EXPECT_EQ(events[2].result, moved);
  EXPECT_EQ(events[2].address, page);
  EXPECT_EQ(events[2].size, 8192u);
  EXPECT_EQ(events[3].kind, "munmap");
  EXPECT_EQ(events[3].address, moved);
  EXPECT_EQ(events[3].size, 8192u);
  EXPECT_EQ(events[3].munmap_result, 0);  // never told: counted as done
  EXPECT_EQ(events[4].kind, "sbrk");
  EXPECT_EQ(events[4].result, old_break);
  EXPECT_EQ(events[4].increment, 4096);
  EXPECT_EQ(events[5].kind, "sbrk");
  EXPECT_EQ(events[5].result, shrunk);
  EXPECT_EQ(events[5].increment, -4096);
}

TEST_F(MallocHookTest, AddAndRemove) {
  EXPECT_FALSE(MallocHook::AddMmapHook(&OnMmap));  // already there
  // Null is refused as a hook, and removing null finds nothing.
  EXPECT_FALSE(MallocHook::AddMmapHook(nullptr));
  EXPECT_FALSE(MallocHook::RemoveMmapHook(&OnMmapSecond));  // never added
  EXPECT_FALSE(MallocHook::RemoveSbrkHook(nullptr));

  // Hooks of one kind run in the order they were added.
  ASSERT_TRUE(MallocHook::AddMmapHook(&OnMmapSecond));
  recording = true;
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  recording = false;
  ASSERT_EQ(event_count, 2);
  EXPECT_EQ(events[0].kind, "mmap");
  EXPECT_EQ(events[1].kind, "mmap2");
  EXPECT_TRUE(MallocHook::RemoveMmapHook(&OnMmapSecond));
  event_count = 0;
  recording = true;
  // Unmapped while recording, so the two events are munmap then mmap; no mmap2 event shows that
  // the removed hook no longer runs.
  munmap(page, 4096);
  page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  recording = false;
  // Outside recording, so it adds no event.
  munmap(page, 4096);
  ASSERT_EQ(event_count, 2);
  EXPECT_EQ(events[1].kind, "mmap");
}

// Distinct functions for the slots of one kind.
template <int N>
void Numbered(const void*, ptrdiff_t) {}

TEST_F(MallocHookTest, SlotsPerKindAreLimited) {
  // OnSbrk holds one slot of the kMaxHooksPerKind (4).
  EXPECT_TRUE(MallocHook::AddSbrkHook(&Numbered<1>));
  EXPECT_TRUE(MallocHook::AddSbrkHook(&Numbered<2>));
  EXPECT_TRUE(MallocHook::AddSbrkHook(&Numbered<3>));
  // OnSbrk and the three above fill all four slots.
  EXPECT_FALSE(MallocHook::AddSbrkHook(&Numbered<4>));
  EXPECT_TRUE(MallocHook::RemoveSbrkHook(&Numbered<2>));
  // Removing one frees its slot for another.
  EXPECT_TRUE(MallocHook::AddSbrkHook(&Numbered<4>));
  // OnSbrk stays registered so that TearDown's removal of it succeeds.
  for (auto hook : {&Numbered<1>, &Numbered<3>, &Numbered<4>}) {
    EXPECT_TRUE(MallocHook::RemoveSbrkHook(hook));
  }
}

TEST_MAPPER void* MapFromTestCode() {
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  asm volatile("");  // keeps the call from being a tail call
  return page;
}

TEST_F(MallocHookTest, TraceInsideAHookStartsAtTheMappingFunction) {
  recording = true;
  void* page = MapFromTestCode();
  recording = false;
  munmap(page, 4096);
  ASSERT_EQ(event_count, 1);
  const Event& e = events[0];
  ASSERT_GE(e.depth, 2);
  // The allocator's mmap, then the code that called it: the hook, the
  // adapter and the allocator's dispatch are left out.
  EXPECT_EQ(e.sections[0], Section::kHook);
  // frames[1] is the return address inside MapFromTestCode, just past its call to mmap.
  EXPECT_TRUE(InTestMapper(e.frames[1])) << e.frames[1];
  EXPECT_EQ(e.sections[1], Section::kOther);
  for (int i = 1; i < e.depth; ++i) EXPECT_EQ(e.sections[i], Section::kOther) << i;
}

TEST_F(MallocHookTest, ExtraAllocatorCodeIsTaggedAsTheAllocators) {
  // MapFromTestCode's section now counts as allocator code, so its frame between the kHook frame
  // and the test body is tagged kAllocator.
  MallocHook::SetExtraAllocatorCodeForTesting(__start_quorix_test_mapper,
                                              __stop_quorix_test_mapper);
  recording = true;
  void* page = MapFromTestCode();
  recording = false;
  // Cleared right away, so later tests see the section as ordinary code again.
  MallocHook::SetExtraAllocatorCodeForTesting(nullptr, nullptr);
  munmap(page, 4096);
  ASSERT_EQ(event_count, 1);
  ASSERT_GE(events[0].depth, 3);
  EXPECT_EQ(events[0].sections[0], Section::kHook);
  EXPECT_EQ(events[0].sections[1], Section::kAllocator);
  EXPECT_EQ(events[0].sections[2], Section::kOther);
}

// Returns the trace GetCallerStackTrace gives it, and where it will return.
__attribute__((noinline)) int TraceHere(void** frames, Section* sections, int max_depth, int skip,
                                        void** return_address) {
  *return_address = __builtin_return_address(0);
  const int depth = MallocHook::GetCallerStackTrace(frames, sections, max_depth, skip);
  asm volatile("");
  return depth;
}

TEST(MallocHookTraceTest, OutsideHooksStartsAtTheCaller) {
  void* frames[4];
  Section sections[4];
  void* return_address = nullptr;
  ASSERT_EQ(TraceHere(frames, sections, 4, 0, &return_address), 4);
  // With skip 0 the trace starts at the caller of GetCallerStackTrace, which is TraceHere.
  EXPECT_EQ(frames[1], return_address);  // frames[0] is in TraceHere itself
  for (const Section s : sections) EXPECT_EQ(s, Section::kOther);
  // Skipping one frame drops TraceHere's frame, so the trace starts at the test body; null
  // sections are allowed.
  ASSERT_EQ(TraceHere(frames, nullptr, 2, 1, &return_address), 2);
  EXPECT_EQ(frames[0], return_address);
  // A depth of zero writes nothing, and a skip deeper than the stack leaves nothing to write.
  EXPECT_EQ(TraceHere(frames, nullptr, 0, 0, &return_address), 0);
  EXPECT_EQ(TraceHere(frames, nullptr, 4, 1000, &return_address), 0);  // deeper than the stack
}

// What `argv` writes to standard output.
std::string Output(const std::vector<std::string>& argv) {
  // Fails the calling test, while still returning the output, unless the child exits normally with
  // status 0.
  const base_testing::ChildResult result = base_testing::RunChild(argv);
  EXPECT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 0)
      << argv[0] << " " << argv.back() << ": " << result.stderr_text;
  return result.stdout_text;
}

// The dynamic symbols `library` defines (nm -D --defined-only).
std::set<std::string> DefinedSymbols(const std::string& library) {
  std::set<std::string> symbols;
  const std::string listing = Output({"nm", "-D", "--defined-only", library});
  for (absl::string_view line : absl::StrSplit(listing, '\n')) {
    std::vector<absl::string_view> fields = absl::StrSplit(line, ' ', absl::SkipEmpty());
    // Defined symbols list as address, type and name; lines with another field count, such as the
    // blank last line, are skipped.
    if (fields.size() == 3) symbols.emplace(fields[2]);
  }
  return symbols;
}

TEST(AllocatorLinkTest, TestProgramsUseOnlyTheMinimalAllocator) {
  const std::string bindir = getenv("TEST_BINDIR") != nullptr ? getenv("TEST_BINDIR") : "";
  ASSERT_FALSE(bindir.empty()) << "TEST_BINDIR is not set";
  char self[4096] = {};
  // readlink does not terminate the path; the zeroed buffer and the one byte left free keep it
  // terminated.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  const std::vector<std::string> programs = {
      self,
      bindir + "/base/base_memory_region_map_test",
      bindir + "/base/base_heap_profile_table_nosan_test",
  };
  // Where the minimal library is, and the package's other libraries beside it.
  const std::string ldd_self = Output({"ldd", self});
  // ldd prints "name => path (address)", so the path runs from after the arrow to the next space.
  const size_t arrow = ldd_self.find("libtcmalloc_minimal.so.4 => ");
  ASSERT_NE(arrow, std::string::npos) << ldd_self;
  const size_t path_start = arrow + strlen("libtcmalloc_minimal.so.4 => ");
  const std::string minimal =
      ldd_self.substr(path_start, ldd_self.find(' ', path_start) - path_start);
  const std::string libdir = minimal.substr(0, minimal.rfind('/'));
  const std::set<std::string> minimal_symbols = DefinedSymbols(minimal);
  ASSERT_GT(minimal_symbols.count("MallocHook_AddMmapHook"), 0u);
  // Symbols that a program could only get from one of these libraries, not from the minimal one.
  std::set<std::string> others_only;  // defined by another library of the package alone
  for (const char* other : {"libtcmalloc.so.4", "libtcmalloc_debug.so.4",
                            "libtcmalloc_minimal_debug.so.4", "libtcmalloc_and_profiler.so.4",
                            "libprofiler.so.0"}) {
    const std::string path = libdir + "/" + other;
    if (access(path.c_str(), R_OK) != 0) continue;  // not installed: nothing to pull in
    for (const std::string& symbol : DefinedSymbols(path)) {
      if (minimal_symbols.count(symbol) == 0) others_only.insert(symbol);
    }
  }
  // Shows at least one other library was found and read; with none installed the checks below
  // could not fail.
  EXPECT_GT(others_only.count("HeapProfilerStart"), 0u) << "the package's other libraries";

  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << strerror(errno);
    const std::string ldd = Output({"ldd", program});
    EXPECT_THAT(ldd, HasSubstr("libtcmalloc_minimal.so.4 => "));
    // "libtcmalloc.so" is not a substring of "libtcmalloc_minimal.so.4", so the minimal library
    // does not match it.
    for (const char* other : {"libtcmalloc.so", "libtcmalloc_debug", "libtcmalloc_minimal_debug",
                              "libtcmalloc_and_profiler", "libprofiler"}) {
      EXPECT_THAT(ldd, Not(HasSubstr(other)));
    }
    // No symbol of the program takes the place of one of the allocator's
    // own (the program's definition would serve the allocator's calls).
    for (const std::string& symbol : DefinedSymbols(program)) {
      // A definition the program exports under an allocator symbol name would take the place of
      // the allocator's own.
      EXPECT_EQ(minimal_symbols.count(symbol), 0u) << symbol;
    }
    // Nothing the program needs comes from another library of the package.
    const std::string undefined = Output({"nm", "-D", "--undefined-only", program});
    for (absl::string_view line : absl::StrSplit(undefined, '\n')) {
      std::vector<absl::string_view> fields = absl::StrSplit(line, ' ', absl::SkipEmpty());
      if (fields.empty()) continue;
      // The symbol name is the last field, whether or not an address column comes before it.
      EXPECT_EQ(others_only.count(std::string(fields.back())), 0u) << fields.back();
    }
  }
}

}  // namespace
}  // namespace quorix
