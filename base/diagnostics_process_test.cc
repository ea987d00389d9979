// The dumps, stack bounds and tracer test of a real process, seen from
// outside: base/diagnostics_driver.cc, compared with its own /proc/self/maps
// and with `nm -C` of its file. Run twice: against the driver of the
// sanitized tree, and against the one built without sanitizers
// (base_diagnostics_process_nosan_test names it).
#include <elf.h>
#include <sys/wait.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::ChildResult;
using ::base_testing::RunChild;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Every test runs this program, either directly or under prlimit or strace; ExpectFramesDownToMain
// also resolves it to a real path and reads its symbols with nm.
const std::string kDriver =
    base_testing::ProgramPath("QUORIX_DIAGNOSTICS_DRIVER_PATH", QUORIX_DIAGNOSTICS_DRIVER_PATH);

// True only when the child exits normally with status 0. A child killed by a signal or exiting
// non-zero counts as not working, and the callers turn that into a skip.
bool ToolWorks(const std::vector<std::string>& argv) {
  const ChildResult r = RunChild(argv);
  return WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0;
}

// The driver's output split at its "== <name>" lines.
std::map<std::string, std::vector<std::string>> Sections(const std::string& text) {
  std::map<std::string, std::vector<std::string>> sections;
  // Lines before the first header belong to no section and are dropped, and SkipEmpty drops blank
  // lines. A header name seen twice appends to the same vector, because operator[] returns the
  // existing entry.
  std::vector<std::string>* current = nullptr;
  for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
    if (absl::ConsumePrefix(&line, "== ")) {
      // The text after "== " becomes the key, so "== DumpMemoryMap" starts the "DumpMemoryMap"
      // section.
      current = &sections[std::string(line)];
    } else if (current != nullptr) {
      current->emplace_back(line);
    }
  }
  return sections;
}

// "f(int, char const*)" and "f()" (absl's form) are both "f"; a trailing
// " const" goes too.
std::string WithoutParameters(std::string name) {
  // " const" is removed first, so "S::f() const" becomes "S::f()" and then "S::f"; 6 is the length
  // of " const".
  if (absl::EndsWith(name, " const")) name.resize(name.size() - 6);
  if (name.empty() || name.back() != ')') return name;
  int depth = 0;
  // The scan runs backwards, balancing parentheses, so that parentheses inside parameter types are
  // skipped. For "f(void (*)(int))" the depth goes 1, 2, 1, 2, 1 and reaches 0 only at the '('
  // after "f", which returns "f".
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) return name.substr(0, i);
  }
  // With unbalanced parentheses the name is returned unchanged.
  return name;
}

// The functions of the driver's file by address, from `nm -C`.
class DriverSymbols {
 public:
  bool Load() {
    // -S adds each symbol's size, so each function's end is known, and --defined-only leaves out
    // undefined symbols.
    const ChildResult r = RunChild({"nm", "-C", "-S", "--defined-only", kDriver});
    if (!WIFEXITED(r.wait_status) || WEXITSTATUS(r.wait_status) != 0) return false;
    for (absl::string_view line : absl::StrSplit(r.stdout_text, '\n', absl::SkipEmpty())) {
      // "<address> <size> <type> <name>"
      std::vector<absl::string_view> parts = absl::StrSplit(line, absl::MaxSplits(' ', 3));
      // Only text symbols, global T or local t, are kept as functions; lines of any other shape
      // are ignored.
      if (parts.size() != 4 || (parts[2] != "T" && parts[2] != "t")) continue;
      uint64_t address, size;
      if (!absl::SimpleHexAtoi(parts[0], &address) || !absl::SimpleHexAtoi(parts[1], &size)) {
        continue;
      }
      // Each entry maps a start address to (end, name). A second symbol at the same address
      // overwrites the first.
      functions_[address] = {address + size, std::string(parts[3])};
    }
    // An nm run that yields no functions counts as a failure, just like one that did not exit
    // cleanly.
    return !functions_.empty();
  }
  // The function holding file address `address`, or "".
  std::string At(uint64_t address) const {
    // upper_bound finds the first function starting above the address, so the one before it starts
    // at or below it. With a function at 0x1000 of size 0x20, 0x1010 gives its name and 0x1030,
    // past the end 0x1020, gives "".
    auto it = functions_.upper_bound(address);
    if (it == functions_.begin()) return "";
    --it;
    return address < it->second.first ? it->second.second : "";
  }

 private:
  // Holds file addresses, before any load bias is added.
  std::map<uint64_t, std::pair<uint64_t, std::string>> functions_;
};

// One line of /proc/self/maps: the range [start, end), the file offset, the permission letters and
// the path, which is empty for anonymous mappings.
struct Mapping {
  uint64_t start, end, offset;
  std::string permissions, file;
};

std::vector<Mapping> ParseMaps(const std::vector<std::string>& lines) {
  std::vector<Mapping> maps;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string range, permissions, offset, device, inode, file;
    in >> range >> permissions >> offset >> device >> inode;
    // The path is the rest of the line after the blanks, so a path that contains spaces stays
    // whole.
    std::getline(in >> std::ws, file);
    std::vector<std::string> ends = absl::StrSplit(range, '-');
    Mapping m;
    // A line whose range or offset is not hex is dropped rather than stopping the parse.
    if (ends.size() != 2 || !absl::SimpleHexAtoi(ends[0], &m.start) ||
        !absl::SimpleHexAtoi(ends[1], &m.end) || !absl::SimpleHexAtoi(offset, &m.offset)) {
      continue;
    }
    m.permissions = permissions;
    m.file = file;
    maps.push_back(m);
  }
  return maps;
}

// The address the driver's file was loaded at (0 for a file that is not
// position-independent).
uint64_t LoadBias(const std::vector<Mapping>& maps, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  Elf64_Ehdr header;
  in.read(reinterpret_cast<char*>(&header), sizeof(header));
  // Only an ET_DYN file has nm addresses relative to where it was loaded. Any other type, or a
  // file too short for a header, gets bias 0.
  if (!in || header.e_type != ET_DYN) return 0;
  for (const Mapping& m : maps) {
    // The mapping of file offset 0 is taken to start at the load address.
    if (m.file == file && m.offset == 0) return m.start;
  }
  return 0;
}

struct Frame {
  uint64_t address;
  std::string symbol;  // empty without one
};

// "    @     0x55d0c1a2b3c4  name" (DumpStackTrace), and with a frame size
// "    @     0x55d0c1a2b3c4        128  name" or "... (unknown)  name".
std::vector<Frame> ParseFrames(const std::vector<std::string>& lines) {
  // Group 1 is the hex address and group 2 the name after two blanks; the optional middle field is
  // a frame size or "(unknown)". regex_match needs the whole line to match, so header lines such
  // as "Stack trace:" or "PC: ..." are not frames.
  static const std::regex kFrame(
      R"(    @ +0x([0-9a-f]+)(?: +(?:[0-9]+|\(unknown\)))?(?:  (.*))?)");
  std::vector<Frame> frames;
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_match(line, match, kFrame)) continue;
    Frame frame;
    if (!absl::SimpleHexAtoi(match[1].str(), &frame.address)) continue;
    // A line without a name leaves group 2 unmatched, and str() then gives "".
    frame.symbol = match[2].str();
    frames.push_back(frame);
  }
  return frames;
}

class DiagnosticsDriverTest : public ::testing::Test {
 protected:
  // The driver runs once for the whole suite, and every test reads the sections it kept. When the
  // maps section is absent, maps_ is an empty vector rather than null.
  static void SetUpTestSuite() {
    const ChildResult r = RunChild({kDriver, "dumps"});
    exit_status_ = r.wait_status;
    stderr_ = new std::string(r.stderr_text);
    sections_ = new std::map<std::string, std::vector<std::string>>(Sections(r.stdout_text));
    if (sections_->count("/proc/self/maps") != 0) {
      maps_ = new std::vector<Mapping>(ParseMaps((*sections_)["/proc/self/maps"]));
    } else {
      maps_ = new std::vector<Mapping>;
    }
  }
  // A driver that crashed or exited non-zero fails each test here, showing its standard error,
  // before any section is read.
  void SetUp() override {
    ASSERT_TRUE(WIFEXITED(exit_status_) && WEXITSTATUS(exit_status_) == 0) << *stderr_;
  }
  // operator[] gives an empty vector for a section the driver never wrote, which the tests' size
  // assertions then catch.
  const std::vector<std::string>& Lines(const std::string& name) { return (*sections_)[name]; }

  // Every frame in the driver's file is named as `nm -C` names the
  // function holding it, and the named ones appear in `expected` order,
  // ending with main.
  void ExpectFramesDownToMain(const std::vector<Frame>& frames,
                              const std::vector<std::string>& expected) {
    DriverSymbols symbols;
    if (!symbols.Load()) GTEST_SKIP() << "nm (binutils) is not installed";
    char resolved[PATH_MAX];
    // The paths in /proc/self/maps are compared with kDriver's resolved path, not with kDriver as
    // given.
    ASSERT_NE(realpath(kDriver.c_str(), resolved), nullptr);
    const std::string file = resolved;
    const uint64_t bias = LoadBias(*maps_, file);
    std::vector<std::string> named;
    for (const Frame& frame : frames) {
      bool in_driver = false;
      // Frames outside the driver's own mappings, such as those in shared libraries, are skipped,
      // because nm describes only the driver's file.
      for (const Mapping& m : *maps_) {
        if (m.file == file && m.start <= frame.address && frame.address < m.end) in_driver = true;
      }
      if (!in_driver) continue;
      // Return addresses are looked up at the call, one byte before.
      const std::string function = symbols.At(frame.address - bias - 1);
      EXPECT_EQ(WithoutParameters(frame.symbol), WithoutParameters(function))
          << std::hex << frame.address;
      named.push_back(WithoutParameters(function));
      if (named.back() == "main") break;  // the C library's start-up code follows
    }
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(named.back(), "main");
    // expected is matched in order as a subsequence, by suffix. Frames may sit between the
    // expected ones, and EndsWith lets "(anonymous namespace)::RunDumps" match "RunDumps".
    size_t at = 0;
    for (const std::string& name : named) {
      if (at < expected.size() && absl::EndsWith(name, expected[at])) ++at;
    }
    EXPECT_EQ(at, expected.size()) << absl::StrJoin(named, "\n");
  }

  // Filled once by SetUpTestSuite and shared by every test of the fixture; exit_status_ stays -1
  // until the driver has run.
  static int exit_status_;
  static std::string* stderr_;
  static std::map<std::string, std::vector<std::string>>* sections_;
  static std::vector<Mapping>* maps_;
};
int DiagnosticsDriverTest::exit_status_ = -1;
std::string* DiagnosticsDriverTest::stderr_ = nullptr;
std::map<std::string, std::vector<std::string>>* DiagnosticsDriverTest::sections_ = nullptr;
std::vector<Mapping>* DiagnosticsDriverTest::maps_ = nullptr;

TEST_F(DiagnosticsDriverTest, StackTracesNameTheDriversFunctionsDownToMain) {
  const std::vector<std::string> expected = {"DumpFromNamedFrame", "RunDumps", "main"};
  const std::vector<Frame> symbolized = ParseFrames(Lines("DumpStackTrace symbolized"));
  ASSERT_FALSE(symbolized.empty());
  // The trace must begin in the driver function that asked for it.
  EXPECT_THAT(symbolized.front().symbol, HasSubstr("DumpFromNamedFrame"));
  ExpectFramesDownToMain(symbolized, expected);

  // The same addresses without names.
  const std::vector<Frame> addresses = ParseFrames(Lines("DumpStackTrace addresses"));
  ASSERT_EQ(addresses.size(), symbolized.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    EXPECT_EQ(addresses[i].symbol, "");
    // The first frame is exempt because the two dumps come from different calls inside
    // DumpFromNamedFrame, so its address differs; every frame below returns to the same place.
    if (i > 0) {
      EXPECT_EQ(addresses[i].address, symbolized[i].address) << i;
    }
  }
  // Without symbolization a line holds only the address, with neither a frame size nor a name.
  for (const std::string& line : Lines("DumpStackTrace addresses")) {
    EXPECT_THAT(line, MatchesRegex("    @ +0x[0-9a-f]+"));
  }

  const std::vector<std::string>& current = Lines("GetCurrentStackTrace");
  ASSERT_FALSE(current.empty());
  // The header line does not match the frame pattern, so ParseFrames skips it.
  EXPECT_EQ(current[0], "Stack trace:");
  ExpectFramesDownToMain(ParseFrames(current), expected);
}

TEST_F(DiagnosticsDriverTest, ContextDumpStartsAtTheInterruptedCode) {
  const std::vector<std::string>& lines = Lines("DumpStackTraceFromContext");
  ASSERT_GE(lines.size(), 3u);
  // The first line is the interrupted program counter, followed by more text.
  EXPECT_THAT(lines[0], MatchesRegex("PC: @ +0x[0-9a-f]+ .*")) << lines[0];
  // The program counter is the context's instruction pointer.
  std::string rip;
  // rip comes from the register dump written in the same signal handler, so both lines describe
  // one context and must print the same hex digits.
  for (const std::string& line : Lines("DumpCpuRegisters")) {
    for (absl::string_view entry : absl::StrSplit(line, ' ', absl::SkipEmpty())) {
      if (absl::ConsumePrefix(&entry, "rip=")) rip = std::string(entry);
    }
  }
  EXPECT_THAT(lines[0], HasSubstr("0x" + rip)) << rip;
  ExpectFramesDownToMain(ParseFrames(lines),
                         {"RaiseFromNamedFrame", "DumpFromNamedFrame", "RunDumps", "main"});
}

TEST_F(DiagnosticsDriverTest, RegisterLines) {
  const std::vector<std::string>& lines = Lines("DumpCpuRegisters");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "--- CPU registers: ---");
  std::vector<std::string> names;
  for (size_t i = 1; i < lines.size(); ++i) {
    // Each register line must be shorter than 80 characters and begin with a blank.
    EXPECT_LT(lines[i].size(), 80u) << lines[i];
    EXPECT_EQ(lines[i][0], ' ') << lines[i];
    // Entries are name=hex; SkipEmpty drops the blanks used for padding.
    for (absl::string_view entry : absl::StrSplit(absl::string_view(lines[i]).substr(1), ' ',
                                                  absl::SkipEmpty())) {
      std::vector<std::string> parts = absl::StrSplit(entry, '=');
      ASSERT_EQ(parts.size(), 2u) << lines[i];
      uint64_t value;
      EXPECT_TRUE(absl::SimpleHexAtoi(parts[1], &value)) << entry;
      names.push_back(parts[0]);
    }
  }
  // All 23 names must appear in exactly this order across the lines; this list fits only x86-64
  // register dumps.
  EXPECT_THAT(names, ::testing::ElementsAre("r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15",
                                            "rdi", "rsi", "rbp", "rbx", "rdx", "rax", "rcx", "rsp",
                                            "rip", "efl", "cgf", "err", "trp", "msk", "cr2"));
  // The line's blank, the entry's and " r8", three characters wide.
  EXPECT_THAT(lines[1], ::testing::StartsWith("   r8="));
}

// The dump holds the executable file mappings of /proc/self/maps, each as
// "  start-end: file" with the offset when it is not 0.
TEST_F(DiagnosticsDriverTest, MemoryMapListsTheExecutableFileMappings) {
  const std::vector<std::string>& dump = Lines("DumpMemoryMap");
  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(dump[0], "--- Memory map: ---");
  std::vector<std::string> expected;
  for (const Mapping& m : *maps_) {
    // Only mappings with execute permission (third letter 'x') and a path are expected.
    if (m.permissions.size() < 3 || m.permissions[2] != 'x' || m.file.empty()) continue;
    // %08x pads to at least eight hex digits, and wider addresses print in full.
    std::string line = absl::StrFormat("  %08x-%08x: %s", m.start, m.end, m.file);
    if (m.offset != 0) absl::StrAppendFormat(&line, " (@%x)", m.offset);
    expected.push_back(line);
  }
  ASSERT_FALSE(expected.empty());
  // The dump must list exactly these lines, in the same order as /proc/self/maps read right after
  // it.
  EXPECT_EQ(std::vector<std::string>(dump.begin() + 1, dump.end()), expected);
}

TEST(DiagnosticsProcessTest, MainThreadStackBounds) {
  if (!ToolWorks({"prlimit", "--version"})) GTEST_SKIP() << "prlimit (util-linux) is missing";
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"8 MiB", {"prlimit", "--stack=8388608", kDriver, "stack-bounds"}},
      {"unlimited", {"prlimit", "--stack=unlimited", kDriver, "stack-bounds"}},
      // A finite limit larger than the top address: no wrap below 0.
      {"above the top", {"prlimit", "--stack=4611686018427387904", kDriver, "stack-bounds"}},
  };
  for (const Case& c : cases) {
    const ChildResult r = RunChild(c.argv);
    // A "prlimit: " message means prlimit itself could not set the limit, so that case is skipped
    // rather than failed.
    if (r.stderr_text.find("prlimit: ") != std::string::npos) {
      // Raising the hard limit needs privileges.
      std::cerr << c.name << ": skipped, " << r.stderr_text;
      continue;
    }
    ASSERT_TRUE(WIFEXITED(r.wait_status) && WEXITSTATUS(r.wait_status) == 0)
        << c.name << r.stderr_text;
    std::map<std::string, std::string> values;
    for (absl::string_view line : absl::StrSplit(r.stdout_text, '\n', absl::SkipEmpty())) {
      std::vector<std::string> parts = absl::StrSplit(line, '=');
      if (parts.size() == 2) values[parts[0]] = parts[1];
    }
    uint64_t low, high, environment;
    int64_t size, remaining, limit;
    ASSERT_TRUE(absl::SimpleHexAtoi(values["low"], &low)) << r.stdout_text;
    ASSERT_TRUE(absl::SimpleHexAtoi(values["high"], &high));
    ASSERT_TRUE(absl::SimpleHexAtoi(values["environ"], &environment));
    ASSERT_TRUE(absl::SimpleAtoi(values["size"], &size));
    ASSERT_TRUE(absl::SimpleAtoi(values["remaining"], &remaining));
    ASSERT_TRUE(absl::SimpleAtoi(values["limit"], &limit));
    // The reported high bound is one 8-byte word below the stack's top.
    const uint64_t top = high + 8;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // The top is the page above the environment strings.
    EXPECT_EQ(top % page, 0u) << c.name;
    EXPECT_GE(top, environment) << c.name;
    // With 4096-byte pages, for example, the last environment string must end within 8192 bytes of
    // the top.
    EXPECT_LT(top - environment, 2 * page) << c.name;
    EXPECT_GT(remaining, 0) << c.name;
    // 4611686018427387904 is 2^62, which is above the top address, so that case is treated like
    // unlimited: the stack reaches down to 0 and its size is the top itself.
    if (limit < 0 || static_cast<uint64_t>(limit) > top) {
      // Unlimited, or more than the address space below the top: every
      // address below the top counts as on the stack.
      EXPECT_EQ(low, 0u) << c.name;
      EXPECT_EQ(static_cast<uint64_t>(size), top) << c.name;
    } else {
      // Only the 8 MiB case gets here. 8 << 20 is 8388608, the value given to prlimit; the stack
      // spans exactly that much below the top, and part of it is in use, so remaining is less than
      // size.
      EXPECT_EQ(limit, 8 << 20) << c.name;
      EXPECT_EQ(top - low, 8u << 20) << c.name;
      EXPECT_EQ(size, 8 << 20) << c.name;
      EXPECT_LT(remaining, size) << c.name;
    }
  }
}

TEST(DiagnosticsProcessTest, TracedOnlyUnderStrace) {
  // Without a tracer the output must be exactly "traced=0", and this is checked before strace is
  // even looked for.
  const ChildResult plain = RunChild({kDriver, "traced"});
  EXPECT_EQ(plain.stdout_text, "traced=0\n") << plain.stderr_text;
  if (!ToolWorks({"strace", "-V"})) GTEST_SKIP() << "strace is not installed";
  // The sanitizer's leak checker cannot run under a tracer.
  const ChildResult traced = RunChild({"strace", "-f", "-o", "/dev/null", kDriver, "traced"},
                                      {"ASAN_OPTIONS=detect_leaks=0"});
  // A ptrace message from strace means it could not attach, so the test is skipped rather than
  // failed.
  if (traced.stderr_text.find("ptrace") != std::string::npos) {
    GTEST_SKIP() << "strace cannot trace here: " << traced.stderr_text;
  }
  EXPECT_EQ(traced.stdout_text, "traced=1\n") << traced.stderr_text;
}

}  // namespace
