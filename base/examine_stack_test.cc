/*
 * Tests for the stack-dump routines. Each test runs a dump through one of the writers, collects
 * the text in a string or a buffer, and checks its lines against the formats the header gives.
 * NOINLINE helpers provide frames of their own, whose names must appear first in the dump. Tests
 * that change flags set them back to a limit of 128 and symbolisation on. The signal-context test
 * dumps from a SIGUSR2 handler into a preallocated global buffer and checks that the process's
 * mapped bytes are the same after the dump as before it.
 */
#include "base/examine_stack.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "absl/debugging/internal/symbolize.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/init_quorix_flags.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// NOINLINE keeps a frame of this function's own, so with skip 0 the first line written must name
// it.
ABSL_ATTRIBUTE_NOINLINE std::string DumpFromNamedCaller() {
  std::string text;
  DumpStackTrace(0, AppendToString, &text);
  return text;
}

ABSL_ATTRIBUTE_NOINLINE std::string CurrentTraceFromNamedCaller() {
  return GetCurrentStackTrace();
}

// pcs[0] is the return address into this function; pc - 1 lies within the call, so it is named by
// this function. An empty record or a failed lookup returns "", so the test's match fails instead
// of reading garbage.
ABSL_ATTRIBUTE_NOINLINE std::string FirstCapturedFrameName() {
  StackTraceRecord record;
  CaptureStackTrace(&record, 0);
  if (record.depth <= 0) return "";
  char name[512];
  const char* pc = static_cast<const char*>(record.pcs[0]);
  if (!absl::Symbolize(pc - 1, name, sizeof(name))) return "";
  return name;
}

TEST(ExamineStackTest, TracesStartAtTheCaller) {
  const std::string dump = DumpFromNamedCaller();
  const std::vector<std::string> lines = absl::StrSplit(dump, '\n', absl::SkipEmpty());
  // At least two lines: this helper, and the test that called it.
  ASSERT_GE(lines.size(), 2u) << dump;
  EXPECT_THAT(lines[0], HasSubstr("DumpFromNamedCaller")) << dump;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::MatchesRegex("    @ +0x[0-9a-f]+  .+")) << dump;
  }

  const std::string trace = CurrentTraceFromNamedCaller();
  ASSERT_THAT(trace, StartsWith("Stack trace:\n    @ "));
  // "Stack trace:\n" ends at index 12, so a search from 14 finds the end of the first frame line;
  // the substring is the header plus the innermost frame.
  EXPECT_THAT(trace.substr(0, trace.find('\n', 14)), HasSubstr("CurrentTraceFromNamedCaller"))
      << trace;

  EXPECT_THAT(FirstCapturedFrameName(), HasSubstr("FirstCapturedFrameName"));
}

TEST(ExamineStackTest, FlagsSetLimitAndSymbolisation) {
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 2);
  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  const std::string dump = DumpFromNamedCaller();
  // The flags are restored before any ASSERT, so a failure cannot leave a limit of 2 and unnamed
  // frames to later tests.
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 128);
  absl::SetFlag(&FLAGS_symbolize_stacktrace, true);
  const std::vector<std::string> lines = absl::StrSplit(dump, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 2u) << dump;
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::MatchesRegex("    @ +0x[0-9a-f]+")) << dump;
  }
}

TEST(ExamineStackTest, WriteToStderrIsOneWriteAndKeepsErrno) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int saved_stderr = dup(STDERR_FILENO);
  // Standard error now goes to the pipe; the few bytes written fit in its buffer, so no write
  // blocks.
  dup2(pipe_fds[1], STDERR_FILENO);
  // EDOM serves as a marker that no write sets; both forms of the writer must leave it in errno.
  errno = EDOM;
  WriteToStderr("one line\n", nullptr);
  const int errno_after = errno;
  // An empty text writes nothing, so the expected bytes have no gap between the two texts.
  WriteToStderr("", nullptr);
  // The form for log lines writes NUL bytes too.
  WriteToStderr(absl::string_view("a\0b\n", 4));
  const int errno_after_view = errno;
  // Standard error is restored before reading, so any failure messages reach the real descriptor.
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(pipe_fds[1]);
  char buffer[64];
  const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
  close(pipe_fds[0]);
  EXPECT_EQ(errno_after, EDOM);
  EXPECT_EQ(errno_after_view, EDOM);
  // "one line\n" is 9 bytes and "a\0b\n" is 4, so the one read must return all 13 bytes, with the
  // NUL kept.
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), std::string("one line\na\0b\n", 13));
}

// An empty NOINLINE function has a symbol of its own, and its address + 1 lies inside it.
ABSL_ATTRIBUTE_NOINLINE void NamedForFrames() {}

TEST(ExamineStackTest, DumpStackFramesWithAndWithoutSymbols) {
  // A return address just past a call into NamedForFrames: pc - 1 names it.
  void* const inside = reinterpret_cast<char*>(&NamedForFrames) + 1;
  // The null frame names no symbol, which gives the "(unknown)" line.
  void* frames[] = {inside, nullptr};
  std::string text;
  // The pc line plus two frame lines make three lines.
  DumpStackFrames(inside, frames, 2, AppendToString, &text);
  const std::vector<std::string> lines = absl::StrSplit(text, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 3u) << text;
  // 26 = 6 for "    @ " + 18 for the padded address + 2 blanks; rebuilding the line from %18p and
  // its own tail compares only the prefix.
  EXPECT_EQ(lines[0], absl::StrFormat("    @ %18p  %s", inside, lines[0].substr(26)));
  EXPECT_THAT(lines[0], HasSubstr("NamedForFrames"));
  EXPECT_THAT(lines[1], HasSubstr("NamedForFrames"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("  (unknown)"));

  absl::SetFlag(&FLAGS_symbolize_stacktrace, false);
  text.clear();
  // With a null pc and a count of 1, exactly one bare address line is written.
  DumpStackFrames(nullptr, frames, 1, AppendToString, &text);
  absl::SetFlag(&FLAGS_symbolize_stacktrace, true);
  EXPECT_EQ(text, absl::StrFormat("    @ %18p\n", inside));
}

TEST(ExamineStackTest, StreamAndFileWriters) {
  std::ostringstream stream;
  WriteToOstream("to a stream\n", &stream);
  EXPECT_EQ(stream.str(), "to a stream\n");
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  WriteToFile("to a file\n", file);
  std::rewind(file);
  char buffer[32] = {};
  // "to a file\n" is 10 bytes; the zeroed buffer keeps it NUL-terminated for the string
  // comparison.
  EXPECT_EQ(std::fread(buffer, 1, sizeof(buffer), file), 10u);
  std::fclose(file);
  EXPECT_STREQ(buffer, "to a file\n");
}

// ---------------------------------------------------------------------------
// The stack of a signal context.

// The dump goes to a buffer made beforehand: nothing but the dump itself
// may map memory while the mappings are counted.
char g_context_dump[1 << 20];
// Reset before each case, so each dump starts at the front of the buffer.
size_t g_context_dump_length = 0;

// Runs inside the signal handler: it copies without allocating and truncates at the buffer's end
// rather than overflowing it.
void AppendToContextDump(const char* text, void*) {
  const size_t length = std::min(strlen(text), sizeof(g_context_dump) - g_context_dump_length);
  memcpy(g_context_dump + g_context_dump_length, text, length);
  g_context_dump_length += length;
}

void DumpContextToString(int, siginfo_t*, void* context) {
  DumpStackTraceFromContext(static_cast<const ucontext_t*>(context), AppendToContextDump,
                            nullptr);
}

// RaiseAtDepth(n) puts n + 1 frames of itself on the stack. Using the result after the call, and
// blocking tail-call optimisation, keeps each frame from being folded into its caller.
ABSL_ATTRIBUTE_NOINLINE int RaiseAtDepth(int depth) {
  if (depth == 0) {
    raise(SIGUSR2);
    return 0;
  }
  const int below = RaiseAtDepth(depth - 1);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
  return below + 1;
}

// Bytes mapped in this process (a mapping left behind may merge with a
// neighbour: its lines need not change, its bytes do), but for the C
// library's brk heap: it grows and shrinks with the strings and streams of
// this reading itself (malloc trims its top), which the dump never maps.
uint64_t MappedBytes() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uint64_t bytes = 0;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    // The brk heap is left out of the count.
    if (absl::EndsWith(line, "[heap]")) continue;
    if (sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2) bytes += end - start;
  }
  return bytes;
}

// More frames than the 128 the stack holds come from a mapped area, which
// is gone afterwards; what the limit leaves out is counted.
TEST(ExamineStackTest, ContextDumpBeyond128FramesAndItsLimit) {
  // The previous handler is kept in old and put back at the end.
  struct sigaction action = {}, old;
  action.sa_sigaction = &DumpContextToString;
  action.sa_flags = SA_SIGINFO;
  ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
  struct Case {
    int limit;
    int min_frames, max_frames;
    bool dropped;
  } cases[] = {{1000, 300, 1000, false}, {128, 127, 127, true}, {200, 199, 199, true}};
  // The symbolizer maps what it caches on first use.
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 1000);
  // A warm-up dump lets the symbolizer make its first-use mappings before any counting starts.
  RaiseAtDepth(300);
  MappedBytes();  // and the reading of the maps file its buffers
  for (const Case& c : cases) {
    absl::SetFlag(&FLAGS_dump_stack_frames_limit, c.limit);
    g_context_dump_length = 0;
    const uint64_t mapped_before = MappedBytes();
    RaiseAtDepth(300);
    // Whatever the dump mapped for more than 128 frames must be unmapped by the time it returns.
    EXPECT_EQ(MappedBytes(), mapped_before) << c.limit;
    const std::string dump(g_context_dump, g_context_dump_length);
    const std::vector<std::string> lines = absl::StrSplit(dump, '\n', absl::SkipEmpty());
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], ::testing::StartsWith("PC: @ ")) << c.limit;
    int frames = 0, at_depth = 0;
    bool dropped = false;
    for (const std::string& line : lines) {
      // The note begins with the same "    @ " prefix, so it is tested first to keep it out of the
      // frame count.
      if (line.rfind("    @ ... and at least ", 0) == 0) {
        dropped = true;
      } else if (line.rfind("    @ ", 0) == 0) {
        ++frames;
        if (line.find("RaiseAtDepth") != std::string::npos) ++at_depth;
      }
    }
    EXPECT_GE(frames, c.min_frames) << c.limit;
    EXPECT_LE(frames, c.max_frames) << c.limit;
    EXPECT_EQ(dropped, c.dropped) << c.limit;
    if (c.limit == 1000) {
      // Depths 300 down to 0 make 301 RaiseAtDepth frames.
      EXPECT_EQ(at_depth, 301) << dump;
    }
  }
  absl::SetFlag(&FLAGS_dump_stack_frames_limit, 128);
  sigaction(SIGUSR2, &old, nullptr);
}

TEST(ExamineStackTest, CpuRegistersNeedAContext) {
  std::string text;
  // Without a context, not even the header line is written.
  DumpCpuRegisters(nullptr, AppendToString, &text);
  EXPECT_EQ(text, "");
}

// ---------------------------------------------------------------------------
// The memory map.

// Executable anonymous pages that file-mapping hints name, as the huge-page
// remap of the program text leaves them, with PROT_NONE pages between.
class MemoryMapTest : public ::testing::Test {
 protected:
  static constexpr int kPages = 7;
  // Pages 1, 3 and 5 become readable and executable. The PROT_NONE pages between them keep each
  // one a separate mapping, with a maps line of its own.
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    area_ = static_cast<char*>(
        mmap(nullptr, kPages * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area_, MAP_FAILED);
    for (int i : {1, 3, 5}) {
      ASSERT_EQ(mprotect(area_ + i * page_, page_, PROT_READ | PROT_EXEC), 0);
    }
  }
  void TearDown() override { munmap(area_, kPages * page_); }
  char* Page(int i) const { return area_ + i * page_; }
  std::string Range(int i) const {
    // Formats a range the way DumpMemoryMap does: two blanks, the start and end in hex, and ": ".
    return absl::StrFormat("  %08x-%08x: ", reinterpret_cast<uintptr_t>(Page(i)),
                           reinterpret_cast<uintptr_t>(Page(i + 1)));
  }
  size_t page_ = 0;
  char* area_ = nullptr;
};

TEST_F(MemoryMapTest, HintsNameAnonymousTextAndBuildPrefixesShorten) {
  // Only page 1's hint has a nonzero offset, 0x2000, shown as " (@2000)". The "build=" line is
  // written when the prefix changes: before page 1, not again for page 3, and anew for page 5's
  // app-dbg prefix.
  ASSERT_TRUE(absl::debugging_internal::RegisterFileMappingHint(Page(1), Page(2), 0x2000,
                                                                "/out/app-opt/bin/tool"));
  ASSERT_TRUE(absl::debugging_internal::RegisterFileMappingHint(Page(3), Page(4), 0,
                                                                "/out/app-opt/lib/libx.so"));
  ASSERT_TRUE(absl::debugging_internal::RegisterFileMappingHint(Page(5), Page(6), 0,
                                                                "/out/app-dbg/bin/other"));
  std::string text;
  DumpMemoryMap(AppendToString, &text);
  ASSERT_THAT(text, ::testing::StartsWith("--- Memory map: ---\n"));
  EXPECT_THAT(text, HasSubstr(absl::StrCat("  build=/out/app-opt\n", Range(1),
                                           "$build/bin/tool (@2000)\n", Range(3),
                                           "$build/lib/libx.so\n", "  build=/out/app-dbg\n",
                                           Range(5), "$build/bin/other\n")))
      << text;
  // Only executable mappings of files: none of the PROT_NONE pages.
  EXPECT_THAT(text, ::testing::Not(HasSubstr(Range(0))));

  // With all maps shown, PROT_NONE page 0 appears with nothing after its range, and the hinted
  // pages keep their names.
  FLAGS_dump_all_maps_on_failure = true;
  text.clear();
  DumpMemoryMap(AppendToString, &text);
  FLAGS_dump_all_maps_on_failure = false;
  EXPECT_THAT(text, HasSubstr(Range(0) + "\n")) << text;
  EXPECT_THAT(text, HasSubstr(Range(1) + "$build/bin/tool (@2000)\n")) << text;
}

TEST(DumpAddressMapOnFailureTest, OneInfoMessageUnlessSkipped) {
  for (const bool skip : {false, true}) {
    FLAGS_skip_address_map = skip;
    // A fresh capture in each iteration keeps the two runs' messages apart.
    base_logging::LogCapture capture;
    DumpAddressMapOnFailure(nullptr);
    const auto entries = capture.entries();
    if (skip) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].severity, base_logging::INFO);
      EXPECT_THAT(entries[0].message, ::testing::StartsWith("--- Memory map: ---\n  "));
    }
  }
  // Restored so later tests still log the map.
  FLAGS_skip_address_map = false;
}

}  // namespace
