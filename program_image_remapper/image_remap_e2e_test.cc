// The program-image services seen from outside: the driver runs one
// operation on itself in a child process; its output is checked against
// readelf, strace and /proc.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "program_image_remapper/classified_sections.h"
#include "re2/re2.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDriver[] = IMAGE_REMAP_DRIVER_PATH;

struct ChildRun {
  int exit_code = -1;  // 128 + the signal for a child killed by one
  std::string out;
  std::string err;
};

ChildRun RunProcess(const std::vector<std::string>& argv,
                    const std::vector<std::string>& env = {}) {
  const base_testing::ChildResult child = base_testing::RunChild(argv, env);
  ChildRun run;
  if (child.wait_status != -1) {
    run.exit_code = WIFEXITED(child.wait_status) ? WEXITSTATUS(child.wait_status)
                                                 : 128 + WTERMSIG(child.wait_status);
  }
  run.out = child.stdout_text;
  run.err = child.stderr_text;
  return run;
}

// The driver's raw and ordinary INFO lines reach standard error only with
// --stderrthreshold=0 (they are invisible by default), so every run but
// those that say otherwise passes it.
constexpr char kShowInfo[] = "--stderrthreshold=0";

ChildRun Driver(std::vector<std::string> args, const std::vector<std::string>& env = {},
                bool show_info = true) {
  args.insert(args.begin(), kDriver);
  if (show_info) args.push_back(kShowInfo);
  return RunProcess(args, env);
}

bool ToolPresent(const std::string& tool) {
  return RunProcess({"sh", "-c", "command -v " + tool}).exit_code == 0;
}

// The value after `key ` on its own line of `text`.
std::string Field(const std::string& text, const std::string& key) {
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    if (absl::ConsumePrefix(&line, key + " ")) return std::string(line);
  }
  return "";
}

uint64_t Hex(absl::string_view s) {
  uint64_t v = 0;
  return absl::SimpleHexAtoi(s, &v) ? v : UINT64_MAX;
}

using Range = std::tuple<int, uint64_t, uint64_t, uint64_t>;  // class, start, end, alignment

std::vector<Range> DriverRanges(const std::string& out) {
  std::vector<Range> ranges;
  for (absl::string_view line : absl::StrSplit(out, '\n')) {
    if (!absl::ConsumePrefix(&line, "range ")) continue;
    std::vector<std::string> f = absl::StrSplit(line, ' ');
    int c = 0;
    uint64_t align = 0;
    if (f.size() != 4 || !absl::SimpleAtoi(f[0], &c) || !absl::SimpleAtoi(f[3], &align)) {
      ADD_FAILURE() << "bad range line: " << line;
      continue;
    }
    ranges.emplace_back(c, Hex(f[1]), Hex(f[2]), align);
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// The classified list as readelf shows the file: the ELF header and program
// header table (from -h), and every section with the A flag (from -SW).
std::vector<Range> ReadelfRanges(uint64_t bias, bool lock_buildid) {
  const ChildRun sections = RunProcess({"readelf", "-SW", kDriver});
  const ChildRun header = RunProcess({"readelf", "-hW", kDriver});
  const ChildRun segments = RunProcess({"readelf", "-lW", kDriver});
  std::vector<Range> ranges;
  uint64_t lowest_load = UINT64_MAX;
  for (absl::string_view line : absl::StrSplit(segments.out, '\n')) {
    std::vector<std::string> f = absl::StrSplit(line, ' ', absl::SkipEmpty());
    if (f.size() > 3 && f[0] == "LOAD") lowest_load = std::min(lowest_load, Hex(f[2]));
  }
  int ehsize = 0, phoff = 0, phentsize = 0, phnum = 0;
  RE2::PartialMatch(header.out, R"(Size of this header:\s+(\d+))", &ehsize);
  RE2::PartialMatch(header.out, R"(Start of program headers:\s+(\d+))", &phoff);
  RE2::PartialMatch(header.out, R"(Size of program headers:\s+(\d+))", &phentsize);
  RE2::PartialMatch(header.out, R"(Number of program headers:\s+(\d+))", &phnum);
  const uint64_t image = bias + lowest_load;
  const int header_class = lock_buildid ? kBuildIdSection : kColdSection;
  ranges.emplace_back(header_class, image, image + ehsize, 0);
  ranges.emplace_back(header_class, image + phoff, image + phoff + phentsize * phnum, 0);
  absl::SetFlag(&FLAGS_lock_buildid, lock_buildid);
  for (absl::string_view line : absl::StrSplit(sections.out, '\n')) {
    const size_t bracket = line.find(']');
    if (line.find('[') == absl::string_view::npos || bracket == absl::string_view::npos) continue;
    std::vector<std::string> f =
        absl::StrSplit(line.substr(bracket + 1), ' ', absl::SkipEmpty());
    // Name Type Address Off Size ES [Flg] Lk Inf Al
    if (f.size() != 10 || f[6].find('A') == std::string::npos) continue;
    uint64_t align = 0;
    if (!absl::SimpleAtoi(f[9], &align)) ADD_FAILURE() << "bad section line: " << line;
    const uint64_t start = bias + Hex(f[2]);
    ranges.emplace_back(ClassifySection(f[0]), start, start + Hex(f[4]), align);
  }
  absl::SetFlag(&FLAGS_lock_buildid, true);
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

class ImageRemapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ToolPresent("readelf")) GTEST_SKIP() << "readelf is not installed";
  }
};

TEST_F(ImageRemapTest, ClassifiedSectionsMatchReadelf) {
  for (bool lock_buildid : {true, false}) {
    const ChildRun run = Driver({"sections", absl::StrCat("--lock_buildid=", lock_buildid)});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const uint64_t bias = Hex(Field(run.out, "load_bias"));
    const std::vector<Range> got = DriverRanges(run.out);
    EXPECT_EQ(got, ReadelfRanges(bias, lock_buildid)) << run.out;
    const bool any_buildid = std::any_of(got.begin(), got.end(), [](const Range& r) {
      return std::get<0>(r) == kBuildIdSection;
    });
    EXPECT_EQ(any_buildid, lock_buildid);
  }
  // The build identifier is the one readelf -n shows.
  const ChildRun notes = RunProcess({"readelf", "-n", kDriver});
  std::string readelf_id;
  ASSERT_TRUE(RE2::PartialMatch(notes.out, R"(Build ID: ([0-9a-f]+))", &readelf_id));
  EXPECT_EQ(Field(Driver({"sections"}).out, "build_id"), readelf_id);
}

// "mlock()-ed N bytes using K syscalls.": K is what strace counts, N their
// lengths added up.
TEST_F(ImageRemapTest, ExecutableLockingMatchesStrace) {
  if (!ToolPresent("strace")) GTEST_SKIP() << "strace is not installed";
  std::map<std::string, uint64_t> totals;
  for (const char* op : {"mlock-all", "mlock-hot", "mlock-buildid"}) {
    const ChildRun run = RunProcess({"strace", "-f", "-qq", "-e", "trace=mlock", kDriver, op, kShowInfo});
    if (run.exit_code != 0 || !absl::StrContains(run.err, "mlock(")) {
      GTEST_SKIP() << "strace cannot trace here: " << run.err;
    }
    if (Field(run.out, "result") != "1") GTEST_SKIP() << "this machine refuses mlock: " << run.err;
    int calls = 0;
    uint64_t bytes = 0;
    re2::StringPiece input(run.err);
    std::string length;
    while (RE2::FindAndConsume(&input, R"((?m)^(?:\[pid\s+\d+\] )?mlock\(0x[0-9a-f]+, (\d+)\)\s+= 0)",
                               &length)) {
      ++calls;
      bytes += std::stoull(length);
    }
    const std::string line =
        std::string(op) == "mlock-buildid"
            ? absl::StrCat("mlock()-ed ", bytes, " bytes for BuildID, using ", calls, " syscalls.")
            : absl::StrCat("mlock()-ed ", bytes, " bytes using ", calls, " syscalls.");
    EXPECT_TRUE(absl::StrContains(run.err, line)) << op << ": no line " << line;
    EXPECT_GT(calls, 0) << op;
    int vmlck_kb = 0;
    ASSERT_TRUE(RE2::PartialMatch(run.out, R"(VmLck:\s+(\d+) kB)", &vmlck_kb)) << run.out;
    EXPECT_GT(vmlck_kb, 0) << op;
    EXPECT_LE(static_cast<uint64_t>(vmlck_kb) * 1024, bytes) << op;
    totals[op] = bytes;
  }
  // Hot mode leaves out cold huge pages, never adds any; the build-id pages
  // are one page here (header, program headers and note share it).
  EXPECT_LE(totals["mlock-hot"], totals["mlock-all"]);
  EXPECT_EQ(totals["mlock-buildid"], static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
}

// Without CAP_IPC_LOCK and with a small RLIMIT_MEMLOCK the kernel refuses:
// the first failing range is an ERROR line and the process goes on.
TEST_F(ImageRemapTest, RealLockingFailureIsReportedNotFatal) {
  const ChildRun run = Driver({"mlock-limited"});
  if (run.exit_code == 3) GTEST_SKIP() << "cannot drop CAP_IPC_LOCK here: " << run.err;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Field(run.out, "result"), "0");
  EXPECT_THAT(run.err, ContainsRegex("E[0-9]{4} .* mlock\\.cc:[0-9]+\\] Could not lock page "
                                     "starting at 0x[0-9a-f]+: [A-Za-z ]+ \\[(12|1|11)\\]"));
  EXPECT_THAT(run.err, Not(HasSubstr("mlock()-ed")));
}

TEST_F(ImageRemapTest, StartupLockingStep) {
  // The hint fills an empty style.
  ChildRun run = Driver({"mlock-style"}, {"QUORIX_MLOCK_HINT=startup"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Field(run.out, "mlock_style"), "'startup'");
  if (!absl::StrContains(run.err, "mlockall() failed")) {
    int vmlck_kb = 0;
    ASSERT_TRUE(RE2::PartialMatch(run.out, R"(VmLck:\s+(\d+) kB)", &vmlck_kb));
    EXPECT_GT(vmlck_kb, 0);
  }
  // The flag wins over the hint.
  run = Driver({"mlock-style", "--mlock_style=none"}, {"QUORIX_MLOCK_HINT=startup"});
  EXPECT_EQ(Field(run.out, "mlock_style"), "'none'");
  EXPECT_THAT(run.out, HasSubstr("VmLck:\t       0 kB"));
  // A bogus style: one ERROR line, nothing locked.
  run = Driver({"mlock-style", "--mlock_style=bogus"});
  EXPECT_THAT(run.err, HasSubstr("'executable-hot',  not: 'bogus'\n"));
  EXPECT_EQ(Field(run.out, "mlock_style"), "''");
  EXPECT_THAT(run.out, HasSubstr("VmLck:\t       0 kB"));
  // "executable" is "executable-hot".
  std::string calls[2];
  int i = 0;
  for (const char* style : {"--mlock_style=executable", "--mlock_style=executable-hot"}) {
    run = Driver({"mlock-style", style});
    RE2::PartialMatch(run.err, R"((mlock\(\)-ed \d+ bytes using \d+ syscalls\.))", &calls[i++]);
  }
  EXPECT_FALSE(calls[0].empty());
  EXPECT_EQ(calls[0], calls[1]);
}

TEST_F(ImageRemapTest, Hints) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string text_hint, data_hint;
  } cases[] = {
      {{}, {}, "0", "0"},
      {{"--mlock_style=executable"}, {}, "1", "0"},
      {{"--mlock_style=startup"}, {}, "0", "0"},
      {{}, {"QUORIX_HUGEPAGE_TEXT_HINT=1", "QUORIX_HUGEPAGE_DATA_HINT= true "}, "1", "1"},
      {{"--hugepage_text=false", "--hugepage_data=true"},
       {"QUORIX_HUGEPAGE_TEXT_HINT=1", "QUORIX_HUGEPAGE_DATA_HINT=1"}, "0", "0"},
      {{"--mlock_style=all"}, {"QUORIX_HUGEPAGE_TEXT_HINT=no way"}, "0", "0"},
      // The retired name is accepted and changes nothing.
      {{"--hugepage_text_apply_to_aligned_mappings_only"}, {}, "0", "0"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"hints"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ChildRun run = Driver(args, c.env);
    EXPECT_EQ(Field(run.out, "text_hint"), c.text_hint) << absl::StrJoin(args, " ");
    EXPECT_EQ(Field(run.out, "data_hint"), c.data_hint) << absl::StrJoin(args, " ");
  }
}

class HugePageTest : public ImageRemapTest {
 protected:
  void SetUp() override {
    ImageRemapTest::SetUp();
    if (IsSkipped()) return;
    std::string meminfo = RunProcess({"cat", "/proc/meminfo"}).out;
    if (!RE2::PartialMatch(meminfo, R"(Hugepagesize:\s+2048 kB)")) {
      GTEST_SKIP() << "the driver is laid out for 2 MiB huge pages; this machine has others";
    }
    const std::string thp = RunProcess({"cat", "/sys/kernel/mm/transparent_hugepage/enabled"}).out;
    if (thp.empty() || absl::StrContains(thp, "[never]")) {
      GTEST_SKIP() << "transparent huge pages are off on this machine";
    }
  }

  // Runs the text operation; checks that the bytes are unchanged and that
  // code in the remapped text still runs.
  ChildRun Text(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), "text");
    ChildRun run = Driver(args, env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Field(run.out, "before"), Field(run.out, "after"));
    EXPECT_EQ(Field(run.out, "call"), "42");
    return run;
  }
};

bool AnonymousNamesWork() {
  void* p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const bool ok = prctl(0x53564d41, 0, reinterpret_cast<unsigned long>(p), 4096UL, "probe") == 0;
  munmap(p, 4096);
  return ok;
}

TEST_F(HugePageTest, TextByAnonymousHugePages) {
  const ChildRun run = Text({"--hugepage_text", "--hugepage_text_allow_file_backed_thp=false"});
  std::string address;
  ASSERT_TRUE(RE2::PartialMatch(
      run.err, R"(RAW: remapped segment 0x([0-9a-f]+) size 4194304 to hugepages via approach 2)",
      &address))
      << run.err;
  // Raw INFO lines are invisible by default; the remap happens all the same.
  const ChildRun quiet = Driver({"text", "--hugepage_text",
                                 "--hugepage_text_allow_file_backed_thp=false"}, {}, false);
  EXPECT_THAT(quiet.err, Not(HasSubstr("remapped segment")));
  EXPECT_THAT(quiet.out, ContainsRegex("maps [0-9a-f]+-[0-9a-f]+ r-xp 00000000 00:00 0"));
  // The remapped range is one anonymous mapping now.
  EXPECT_THAT(run.out, ContainsRegex("maps " + address + "-[0-9a-f]+ r-xp 00000000 00:00 0"));
  if (AnonymousNamesWork()) {
    const std::string id = Field(Driver({"sections"}).out, "build_id");
    EXPECT_THAT(run.out, HasSubstr("[anon:.buildid_" + id + ".address_" + address + ".offset_"));
  } else {
    std::cerr << "this kernel names no anonymous mappings (CONFIG_ANON_VMA_NAME); name not "
                 "checked\n";
  }
}

TEST_F(HugePageTest, TextByFileBackedHugePagesEitherWay) {
  const ChildRun run = Text({"--hugepage_text"});
  // The kernel's advice is accepted (approach 0), or refused, which ends the
  // attempt with default flags.
  EXPECT_TRUE(absl::StrContains(run.err, "via approach 0") ||
              absl::StrContains(run.err,
                                "Both File-backed THP and MemFs failed; not trying other approaches."))
      << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("via approach 2")));
  // The executable style alone asks for the remap.
  const ChildRun by_style = Text({"--mlock_style=executable"});
  EXPECT_THAT(by_style.err, ContainsRegex("via approach 0|Both File-backed THP"));
  EXPECT_THAT(Text({}).err, Not(HasSubstr("remapped segment")));
}

TEST_F(HugePageTest, TextThroughAFileOnTmpfs) {
  struct statfs fs;
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) {
    GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  }
  const std::string memfs = absl::StrCat("/dev/shm/quorix_remap_test.", getpid());
  const std::vector<std::string> flags = {"--hugepage_text", "--hugepage_text_use_memfs_path",
                                          "--memfs_malloc_path=" + memfs,
                                          "--hugepage_text_allow_file_backed_thp=false",
                                          "--hugepage_text_madvise_collapse=false"};
  // A tmpfs without huge=1 is refused unless small pages are allowed; the
  // anonymous approach follows.
  ChildRun run = Text(flags);
  EXPECT_THAT(run.err, HasSubstr("doesn't seem to be on a hugepage file system falling back to "
                                 "small pages"));
  EXPECT_THAT(run.err, HasSubstr("via approach 2"));
  std::vector<std::string> small = flags;
  small.push_back("--hugepage_text_allow_remap_on_small_pages");
  run = Text(small);
  EXPECT_THAT(run.err, ContainsRegex("remapped segment via memfs on " + memfs +
                                     " starting at: 0x[0-9a-f]+ size 4194304 to hugepages"));
  EXPECT_THAT(run.err, HasSubstr("via approach 1"));
  EXPECT_THAT(run.out, ContainsRegex("r-xs [0-9a-f]+ 00:[0-9a-f]+ [0-9]+ +" + memfs +
                                     "\\.buildid_[0-9a-f]+\\.[A-Za-z0-9]{6} \\(deleted\\)"));
}

// A --memfs_malloc_path that holds a newline, control bytes and bytes that
// are not UTF-8 is quoted escaped in every line that names it or the file
// made from it, each staying one line; the remap goes on as it would.
TEST_F(HugePageTest, HostileMemfsPathIsQuotedEscaped) {
  struct statfs fs;
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) {
    GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  }
  // A name that would forge a raw log line, with a terminal escape, a
  // carriage return and a byte that is not UTF-8.
  const std::string hostile = "q\nE0101 00:00:00.000000 1 forged.cc:1] forged\r\x1b[31m\xff";
  const std::string shown = "q\\nE0101 00:00:00.000000 1 forged.cc:1] forged\\r\\x1b[31m\\xff";
  const std::string pid = absl::StrCat(getpid());
  const std::vector<std::string> memfs_flags = {
      "--hugepage_text", "--hugepage_text_use_memfs_path",
      "--hugepage_text_allow_file_backed_thp=false", "--hugepage_text_madvise_collapse=false"};
  struct Case {
    std::string memfs;
    std::vector<std::string> more_flags;
    std::string line;  // the start of the line that quotes it
  };
  const Case cases[] = {
      // mkostemp fails: no such directory.
      {"/nonexistent/" + hostile, {},
       "RAW: unable to create hugetlbfs file, /nonexistent/" + shown + ".buildid_"},
      // A tmpfs without huge pages is refused.
      {"/dev/shm/" + hostile + pid, {},
       "RAW: /dev/shm/" + shown + pid + ".buildid_"},
      // ... unless small pages are allowed: the remap names the path.
      {"/dev/shm/" + hostile + pid, {"--hugepage_text_allow_remap_on_small_pages"},
       "RAW: remapped segment via memfs on /dev/shm/" + shown + pid + " starting at: 0x"},
      // Longer than a path: named cut short.
      {"/" + hostile + std::string(5000, 'p'), {},
       "RAW: memfs_malloc_path (/" + shown + "ppp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> flags = memfs_flags;
    flags.push_back("--memfs_malloc_path=" + c.memfs);
    flags.insert(flags.end(), c.more_flags.begin(), c.more_flags.end());
    const ChildRun run = Text(flags);
    int quoting = 0;
    for (absl::string_view line : absl::StrSplit(run.err, '\n')) {
      if (!absl::StrContains(line, "forged")) continue;
      ++quoting;
      EXPECT_TRUE(absl::StrContains(line, c.line)) << line;
      EXPECT_LT(line.size(), 2000u);
    }
    EXPECT_EQ(quoting, 1) << run.err;
    // Nothing of the name is written raw.
    for (const char ch : run.err) {
      const unsigned char u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(ch == '\n' || (u >= 0x20 && u < 0x7f)) << "byte " << static_cast<int>(u);
    }
    EXPECT_THAT(run.err, Not(HasSubstr("\nE0101")));
  }
}

// An executable that itself lies on tmpfs is left alone unless allowed.
TEST_F(HugePageTest, ExecutableOnTmpfs) {
  struct statfs fs;
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994) {
    GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  }
  const std::string copy = absl::StrCat("/dev/shm/quorix_driver.", getpid());
  ASSERT_EQ(RunProcess({"cp", kDriver, copy}).exit_code, 0);
  const std::vector<std::string> anonymous = {copy, "text", "--hugepage_text",
                                              "--hugepage_text_allow_file_backed_thp=false",
                                              kShowInfo};
  ChildRun run = RunProcess(anonymous);
  EXPECT_EQ(Field(run.out, "call"), "42") << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("remapped segment")));
  std::vector<std::string> allowed = anonymous;
  allowed.push_back("--hugepage_text_allow_remap_on_tmpfs");
  run = RunProcess(allowed);
  EXPECT_EQ(Field(run.out, "before"), Field(run.out, "after"));
  // MADV_COLLAPSE (still allowed) can succeed on a tmpfs file.
  EXPECT_THAT(run.err, ContainsRegex("to hugepages via approach [02]"));
  unlink(copy.c_str());
}

TEST_F(HugePageTest, TextMbindNodes) {
  const std::vector<std::string> approach2 = {"--hugepage_text",
                                              "--hugepage_text_allow_file_backed_thp=false"};
  std::vector<std::string> args = approach2;
  args.push_back("--hugepage_text_mbind_preferred_node=0");
  ChildRun run = Text(args);
  EXPECT_THAT(run.err, HasSubstr("via approach 2"));
  EXPECT_THAT(run.err, Not(HasSubstr("failed to mbind")));
  struct stat st;
  if (stat("/sys/devices/system/node/node1", &st) == 0) {
    GTEST_SKIP() << "this machine has a NUMA node 1";
  }
  args = approach2;
  args.push_back("--hugepage_text_mbind_preferred_node=1");
  run = Text(args);
  EXPECT_THAT(run.err, ContainsRegex("RAW: failed to mbind remapped text, errno=[0-9]+"));
  EXPECT_THAT(run.err, HasSubstr("via approach 2"));
}

TEST_F(HugePageTest, DataReload) {
  // With the hint: reloaded, bytes kept, still writable.
  ChildRun run = Driver({"data"}, {"QUORIX_HUGEPAGE_DATA_HINT=1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Field(run.out, "intact"), "1");
  EXPECT_EQ(Field(run.out, "written"), "1");
  EXPECT_THAT(run.err, HasSubstr("RAW: Trying to reload program data into hugepages."));
  std::string start;
  ASSERT_TRUE(RE2::PartialMatch(
      run.err, R"(Segment reload attempt at \(0x([0-9a-f]+), 0x[0-9a-f]+\) succeeded\.)", &start))
      << run.err;
  EXPECT_THAT(run.err, HasSubstr("via approach 2"));
  EXPECT_THAT(run.out, ContainsRegex("maps " + start + "-[0-9a-f]+ rw-p 00000000 00:00 0"));
  EXPECT_THAT(run.err, HasSubstr("RAW: Done reloading program data into hugepages."));
  // Without padding, the read-only-after-relocation part ends before the next
  // boundary, and the first read-only segment holds no whole huge page: both
  // stay where they are.
  EXPECT_THAT(run.err, ContainsRegex("will not be attempted; segment does not fit in a hugepage\\."));
  EXPECT_THAT(run.err, ContainsRegex("Segment reload attempt at \\(0x[0-9a-f]+, 0x[0-9a-f]+\\) "
                                     "failed; couldn't remap\\."));

  // With padding every piece is widened to whole huge pages and reloaded.
  run = Driver({"data", "--hugepage_remap_pad_sections"}, {"QUORIX_HUGEPAGE_DATA_HINT=1"});
  EXPECT_EQ(Field(run.out, "intact"), "1");
  EXPECT_EQ(Field(run.out, "written"), "1");
  EXPECT_THAT(run.err, Not(HasSubstr("does not fit")));
  EXPECT_THAT(run.err, Not(HasSubstr("couldn't remap")));
  EXPECT_THAT(run.err, HasSubstr("succeeded."));

  // No hint, or the flag given on the command line: nothing read or logged.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"data"}, std::vector<std::string>{"data", "--hugepage_data=false"}}) {
    run = Driver(args, {"QUORIX_HUGEPAGE_DATA_HINT=" + std::string(args.size() == 1 ? "0" : "1")});
    EXPECT_EQ(Field(run.out, "intact"), "1");
    EXPECT_THAT(run.err, Not(HasSubstr("reload")));
  }

  // A second thread: a warning and no remap.
  run = Driver({"data-thread"}, {"QUORIX_HUGEPAGE_DATA_HINT=1"});
  EXPECT_EQ(Field(run.out, "intact"), "1");
  EXPECT_THAT(run.err, HasSubstr("RAW: Not remapping .data into huge pages; there is more than "
                                 "one thread running."));
  EXPECT_THAT(run.err, Not(HasSubstr("Segment reload attempt")));
}

}  // namespace

namespace {

// The soft and hard value prlimit printed for `resource` ("AS", "CORE").
std::pair<std::string, std::string> Limit(const std::string& out, const std::string& resource) {
  std::string soft, hard;
  for (absl::string_view line : absl::StrSplit(out, '\n')) {
    std::vector<std::string> words = absl::StrSplit(line, ' ', absl::SkipEmpty());
    if (words.size() == 3 && words[0] == resource) return {words[1], words[2]};
  }
  return {"", ""};
}

int64_t VmLckKb(const std::string& out) {
  int64_t kb = -1;
  RE2::PartialMatch(out, R"(VmLck:\s+(\d+) kB)", &kb);
  return kb;
}

// The whole start-up, in a program built without the sanitizers (whose
// terabytes of reserved address space no address-space limit would admit),
// seen through VmLck, prlimit and its standard error. The program starts
// with a core-file soft limit of 1 MiB.
TEST(StartUpTest, LockingLimitsAndDataReload) {
  if (!ToolPresent("prlimit")) GTEST_SKIP() << "prlimit (util-linux) is missing";
  struct rlimit core;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  if (core.rlim_max != RLIM_INFINITY && core.rlim_max < (1 << 20)) {
    GTEST_SKIP() << "the hard core-file limit is below 1 MiB here";
  }
  const std::string hard_core =
      core.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(core.rlim_max);
  auto start_up = [](std::vector<std::string> flags, const std::vector<std::string>& env) {
    std::vector<std::string> argv = {"prlimit", "--core=1048576:", kDriver, "startup",
                                     kShowInfo};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return RunProcess(argv, env);
  };

  const ChildRun plain = start_up({}, {});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // Kernel cores are allowed by default: both core limits kept.
  EXPECT_EQ(Limit(plain.out, "CORE"), std::make_pair(std::string("1048576"), hard_core))
      << plain.out;
  // Without them, the soft limit lowered to 0 and the hard one kept.
  const ChildRun no_kernel_cores = start_up({"--allow_kernel_coredumps=false"}, {});
  ASSERT_EQ(no_kernel_cores.exit_code, 0) << no_kernel_cores.err;
  EXPECT_EQ(Limit(no_kernel_cores.out, "CORE"), std::make_pair(std::string("0"), hard_core))
      << no_kernel_cores.out;
  EXPECT_THAT(plain.err, Not(HasSubstr("Virtual memory limit")));
  EXPECT_THAT(plain.err, Not(HasSubstr("reload")));

  // The address-space limit, soft and hard equal.
  const ChildRun limited = start_up({"--virtual_memory_limit_mb=8192"}, {});
  ASSERT_EQ(limited.exit_code, 0) << limited.err;
  EXPECT_THAT(limited.err, HasSubstr("] Virtual memory limit is 8589934592 bytes\n"));
  EXPECT_EQ(Limit(limited.out, "AS"),
            std::make_pair(std::string("8589934592"), std::string("8589934592")))
      << limited.out;

  // The locking hint: every page present at start-up is locked.
  const ChildRun locked = start_up({}, {"QUORIX_MLOCK_HINT=startup"});
  ASSERT_EQ(locked.exit_code, 0) << locked.err;
  EXPECT_GT(VmLckKb(locked.out), VmLckKb(plain.out) + 1024) << plain.out << locked.out;

  // The data hint: the reload's lines.
  const ChildRun reloaded = start_up({}, {"QUORIX_HUGEPAGE_DATA_HINT=1"});
  ASSERT_EQ(reloaded.exit_code, 0) << reloaded.err;
  EXPECT_THAT(reloaded.err, HasSubstr("RAW: Trying to reload program data into hugepages."));
  EXPECT_THAT(reloaded.err, HasSubstr("RAW: Done reloading program data into hugepages."));
}

}  // namespace
