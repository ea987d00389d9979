// The injector's stacks: the failed allocation's record and the stack files
// (base/allocation_failure_injector.h).
#include "base/allocation_failure_injector.h"

#include <link.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/child_process_test_util.h"
#include "base/resource.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace allocation_failure {
namespace {

using ::testing::HasSubstr;

// Where the allocations of the tests are kept, so that none is left out.
void* volatile g_sink;
// A count the compiler cannot see, so that a loop keeps one call site.
volatile int g_three = 3;

// Grows a stream's buffer through the standard library's own code (the
// stream's growth is compiled into the shared library, without frame
// pointers: a walk along frame pointers stops there).
[[gnu::noinline]] void GrowStreamThroughTheLibrary(const std::string& text,
                                                 std::ostringstream* out) {
  *out << text;
  asm volatile("");
}

[[gnu::noinline]] void AllocateBytes(size_t size) {
  void* const block = ::operator new(size);
  g_sink = block;
  ::operator delete(block);
  asm volatile("");
}

// Allocates at each depth of a recursion `depth` deep: a stack of its own
// each time.
[[gnu::noinline]] void AllocateAtDepth(int depth) {
  AllocateBytes(12349);
  if (depth > 1) AllocateAtDepth(depth - 1);
  asm volatile("");
}

// The fields of a stack file's line ("key=value" after its kind).
struct StackLine {
  std::string kind;
  std::map<std::string, std::string, std::less<>> fields;
  std::vector<uintptr_t> frames;
};

std::vector<StackLine> ReadStackLines(const std::string& path) {
  std::vector<StackLine> lines;
  for (absl::string_view text :
       absl::StrSplit(base_testing::ReadFileOrEmpty(path), '\n', absl::SkipEmpty())) {
    StackLine line;
    std::vector<absl::string_view> words = absl::StrSplit(text, ' ');
    line.kind = std::string(words[0]);
    for (size_t i = 1; i < words.size(); ++i) {
      const size_t equals = words[i].find('=');
      if (equals == absl::string_view::npos) continue;
      line.fields[std::string(words[i].substr(0, equals))] =
          std::string(words[i].substr(equals + 1));
    }
    for (absl::string_view frame : absl::StrSplit(line.fields["frames"], ',')) {
      uint64_t address = 0;
      if (frame != "..." && absl::SimpleHexAtoi(frame, &address)) line.frames.push_back(address);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string ScratchFile(absl::string_view name) {
  const char* const tmp = getenv("TEST_TMPDIR");
  const std::string path = absl::StrCat(tmp != nullptr ? tmp : "/tmp", "/", name, ".", getpid());
  unlink(path.c_str());
  return path;
}

int OnFirstObject(dl_phdr_info* info, size_t, void* argument) {
  *static_cast<uintptr_t*>(argument) = info->dlpi_addr;
  return 1;
}

TEST(AllocationFailureStackTest, RecordReachesThroughTheStandardLibrary) {
  std::ostringstream out;
  const std::string text(1000, 'x');
  FailureRecord record;
  Arm(1, &record);
  // (The stream takes the failure as a bad state of its own.)
  GrowStreamThroughTheLibrary(text, &out);
  const Counts counts = Disarm();
  ASSERT_TRUE(counts.failed);
  EXPECT_TRUE(out.bad());
  // The caller of the library's growth code and the test above it.
  const std::string stack = SymbolizedStack(record);
  EXPECT_THAT(stack, HasSubstr("GrowStreamThroughTheLibrary")) << stack;
  EXPECT_THAT(stack, HasSubstr("RecordReachesThroughTheStandardLibrary")) << stack;
}

TEST(AllocationFailureStackTest, FailedAllocationIsAppendedToTheFailuresFile) {
  const std::string path = ScratchFile("failures");
  ASSERT_EQ(setenv("QUORIX_ALLOCATION_FAILURES_FILE", path.c_str(), 1), 0);
  FailureRecord records[2];
  for (FailureRecord& record : records) {
    Arm(1, &record);
    try {
      AllocateBytes(4321);
    } catch (const std::bad_alloc&) {
    }
    ASSERT_TRUE(Disarm().failed);
  }
  unsetenv("QUORIX_ALLOCATION_FAILURES_FILE");

  const std::vector<StackLine> lines = ReadStackLines(path);
  ASSERT_EQ(lines.size(), 2u) << base_testing::ReadFileOrEmpty(path);
  uintptr_t base = 0;
  dl_iterate_phdr(&OnFirstObject, &base);
  char exe[4096];
  const ssize_t exe_size = readlink("/proc/self/exe", exe, sizeof(exe));
  ASSERT_GT(exe_size, 0);
  for (size_t i = 0; i < lines.size(); ++i) {
    const StackLine& line = lines[i];
    EXPECT_EQ(line.kind, "failed");
    EXPECT_EQ(line.fields.at("pid"), absl::StrCat(getpid()));
    EXPECT_EQ(line.fields.at("thread"), "main");
    EXPECT_EQ(line.fields.at("entry"), "operator_new");
    EXPECT_EQ(line.fields.at("size"), "4321");
    EXPECT_EQ(line.fields.at("base"), absl::StrCat("0x", absl::Hex(base)));
    EXPECT_EQ(line.fields.at("exe"), std::string(exe, static_cast<size_t>(exe_size)));
    // The frames of the record, which the file's line continues.
    const FailureRecord& record = records[i];
    ASSERT_GE(line.frames.size(), static_cast<size_t>(record.depth));
    ASSERT_GT(record.depth, 2);
    EXPECT_THAT(SymbolizedStack(record), HasSubstr("AllocateBytes"));
    for (int f = 0; f < record.depth; ++f) {
      EXPECT_EQ(line.frames[f], reinterpret_cast<uintptr_t>(record.frames[f])) << "frame " << f;
    }
  }
}

TEST(AllocationFailureStackTest, RecordingWritesEachDistinctStackOnce) {
  const std::string path = ScratchFile("sites");
  // The recorder watches the whole process for the rest of its life: a
  // child of its own.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!StartRecordingSites(path.c_str())) _exit(2);
    for (int i = 0; i < g_three; ++i) AllocateBytes(12345);  // one stack three times
    AllocateBytes(12346);                                    // one stack
    AllocateBytes(12347);                                    // two stacks: two call sites
    AllocateBytes(12347);
    std::thread([] { AllocateBytes(12348); }).join();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::map<std::string, int> lines_by_size;
  std::map<std::string, std::string> thread_by_size;
  for (const StackLine& line : ReadStackLines(path)) {
    ASSERT_EQ(line.kind, "site");
    EXPECT_EQ(line.fields.at("pid"), absl::StrCat(pid));
    ++lines_by_size[line.fields.at("size")];
    thread_by_size[line.fields.at("size")] = line.fields.at("thread");
  }
  EXPECT_EQ(lines_by_size["12345"], 1);
  EXPECT_EQ(lines_by_size["12346"], 1);
  EXPECT_EQ(lines_by_size["12347"], 2);
  EXPECT_EQ(lines_by_size["12348"], 1);
  EXPECT_EQ(thread_by_size["12345"], "main");
  EXPECT_EQ(thread_by_size["12348"], "other");
}

TEST(AllocationFailureStackTest, RecordingKeepsWithinTheFileSizeLimit) {
  const std::string path = ScratchFile("limited");
  constexpr rlim_t kLimit = 4096;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const rlimit limit = {kLimit, kLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    if (!StartRecordingSites(path.c_str())) _exit(3);
    // A hundred stacks, each a line of more than a hundred bytes: far more
    // than the limit holds.
    AllocateAtDepth(100);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Not ended by SIGXFSZ.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = base_testing::ReadFileOrEmpty(path);
  EXPECT_GT(text.size(), 0u);
  EXPECT_LE(text.size(), kLimit);
  EXPECT_EQ(text.back(), '\n');
}

TEST(AllocationFailureStackTest, RecordingRefusesAPathLongerThanItsRoom) {
  const std::string long_path(5000, 'x');
  EXPECT_FALSE(StartRecordingSites(long_path.c_str()));
}

// The reason in the fatal message of a process that ran out of memory is
// made without allocating: an allocation there may fail again and throw out
// of the message (the process would end by an uncaught std::bad_alloc
// instead of the out-of-memory report).
TEST(MemoryExhaustionReasonTest, IsMadeWithoutAllocating) {
  FailureRecord record;
  Arm(1, &record);
  const MemoryExhaustionReason reason;
  const Counts counts = Disarm();
  EXPECT_FALSE(counts.failed);
  EXPECT_EQ(reason.text(), MemoryExhaustionText());
}

}  // namespace
}  // namespace allocation_failure
