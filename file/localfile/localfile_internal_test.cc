// The local back end's building blocks: mode strings, the synchronous-name
// pattern, status conversions, stat records, page-cache drops and mappings.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "base/commandlineflags.h"
#include "base/log_capture.h"
#include "base/nsscache.h"
#include "file/base/file_error_space.h"
#include "file/base/fileops.h"
#include "file/localfile/localfile.h"
#include "file/localfile/localfile_internal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tech/file/proto/types.pb.h"
#include "util/task/status.h"

// Checks the local back end's helpers one at a time, most of them table-driven: each table row
// gives an input and the exact code, flags or text expected. The synchronous-name pattern is
// process-wide and compiled at most once, so its cases run in death-test children and report
// through the exit code. FillFileStat is fed hand-made stat records as well as real files.
// MapFileRange runs against files made by the fixture, whose bytes are kept so that a mapping can
// be compared with them.
DECLARE_V1_FLAG(string, osync_files_re);

namespace file::localfile {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- Mode strings --------------------------------------------------------

TEST(OpenFlagsForModeTest, Table) {
  // kUnparsed is the answer that sends the mode string to fopen untouched.
  constexpr int kUnparsed = internal::kUnparsedMode;
  constexpr int kR = O_RDONLY, kRPlus = O_RDWR;
  constexpr int kW = O_WRONLY | O_CREAT | O_TRUNC, kWPlus = O_RDWR | O_CREAT | O_TRUNC;
  constexpr int kA = O_WRONLY | O_CREAT | O_APPEND, kAPlus = O_RDWR | O_CREAT | O_APPEND;
  struct Case {
    const char* mode;
    int flags;            // the default
    int forward_binary;   // with --localfile_forward_binary_mode_flag
  };
  // Each row gives the flags with and without forward_binary_mode. With it, any "b" or "t" makes
  // the string unparsed, while "r", "r+", "w", "w+", "a" and "a+" parse the same either way.
  const Case cases[] = {
      {"r", kR, kR},          {"rb", kR, kUnparsed},      {"rt", kR, kUnparsed},
      {"r+", kRPlus, kRPlus}, {"rb+", kRPlus, kUnparsed}, {"r+b", kRPlus, kUnparsed},
      {"rt+", kRPlus, kUnparsed}, {"r+t", kRPlus, kUnparsed},
      {"w", kW, kW},          {"wb", kW, kUnparsed},      {"w+", kWPlus, kWPlus},
      {"wb+", kWPlus, kUnparsed}, {"w+t", kWPlus, kUnparsed},
      {"a", kA, kA},          {"at", kA, kUnparsed},      {"a+", kAPlus, kAPlus},
      {"a+b", kAPlus, kUnparsed}, {"ab+", kAPlus, kUnparsed},
      // Never parsed: they reach fopen as they are.
      {"", kUnparsed, kUnparsed},     {"s", kUnparsed, kUnparsed},
      {"p", kUnparsed, kUnparsed},    {"c", kUnparsed, kUnparsed},
      {"x", kUnparsed, kUnparsed},    {"rw", kUnparsed, kUnparsed},
      {"rbt", kUnparsed, kUnparsed},  {"r++", kUnparsed, kUnparsed},
      {"rx", kUnparsed, kUnparsed},   {"b", kUnparsed, kUnparsed},
      {"rb+x", kUnparsed, kUnparsed}, {"r+b+", kUnparsed, kUnparsed},
      {"ab++", kUnparsed, kUnparsed}, {"re", kUnparsed, kUnparsed},
  };
  // Every mode is checked under both settings. SCOPED_TRACE names the string, which helps most for
  // "", since that row would otherwise print as empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("mode \"", c.mode, "\""));
    EXPECT_EQ(internal::OpenFlagsForMode(c.mode, false), c.flags);
    EXPECT_EQ(internal::OpenFlagsForMode(c.mode, true), c.forward_binary);
  }
}

// --- The synchronous-name pattern ------------------------------------------
// The pattern is compiled once per process, so each case runs in a child.

TEST(SyncPatternDeathTest, BadPatternEndsTheProcess) {
  // "a(" does not compile, so CompileSyncPatternOnce ends the child. The expected text is a regex,
  // which is why the parenthesis is escaped.
  EXPECT_DEATH(
      {
        FLAGS_osync_files_re = "a(";
        internal::CompileSyncPatternOnce();
      },
      "Bad RE \"a\\(\": ");
}

// Worked case: "^/a/" is compiled first and the second call is ignored, so "/a/x" matches (1) and
// "/b/x" does not, giving exit 1. In the second child nothing matches before (0), then "^/b/" is
// compiled, giving 0 * 4 + 2 = 2. Each EXPECT_EXIT is a fresh child, so the first pattern does not
// leak into the second.
TEST(SyncPatternDeathTest, CompiledOnceAndNeverReplaced) {
  // Exit status: bit 0 "/a/x" matches, bit 1 "/b/x" matches.
  auto matches = [] {
    return (internal::MatchesSyncPattern("/a/x") ? 1 : 0) |
           (internal::MatchesSyncPattern("/b/x") ? 2 : 0);
  };
  EXPECT_EXIT(
      {
        FLAGS_osync_files_re = "^/a/";
        internal::CompileSyncPatternOnce();
        FLAGS_osync_files_re = "^/b/";
        internal::CompileSyncPatternOnce();
        std::_Exit(matches());
      },
      ::testing::ExitedWithCode(1), "");
  // An empty flag compiles nothing, so a later non-empty one still counts.
  EXPECT_EXIT(
      {
        FLAGS_osync_files_re = "";
        internal::CompileSyncPatternOnce();
        const int before = matches();
        FLAGS_osync_files_re = "^/b/";
        internal::CompileSyncPatternOnce();
        std::_Exit(before * 4 + matches());
      },
      ::testing::ExitedWithCode(2), "");
}

// --- Status conversions ------------------------------------------------------

TEST(LocalErrnoToStatusTest, Table) {
  struct Case {
    int error;
    absl::StatusCode code;
    std::string message;
  };
  // ENAMETOOLONG (NOT_FOUND) and EBADF (fixed text) are LocalErrnoToStatus's own cases. The other
  // rows come from util::ErrnoToStatus, with the context put before strerror's text.
  const Case cases[] = {
      {0, absl::StatusCode::kOk, ""},
      {ENAMETOOLONG, absl::StatusCode::kNotFound, "open: File name too long"},
      {EBADF, absl::StatusCode::kInternal, "open: File descriptor unexpectedly closed"},
      {ENOENT, absl::StatusCode::kNotFound, "open: No such file or directory"},
      {EEXIST, absl::StatusCode::kAlreadyExists, "open: File exists"},
      {EACCES, absl::StatusCode::kPermissionDenied, "open: Permission denied"},
      {ENOSPC, absl::StatusCode::kResourceExhausted, "open: No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const absl::Status status = LocalErrnoToStatus(c.error, "open");
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
}

// The only UNKNOWN conversion of this binary: the first is logged, a second
// within 5 seconds is not.
TEST(LocalErrnoToStatusTest, UnknownIsLoggedAtMostEveryFiveSeconds) {
  base_logging::LogCapture capture;
  // 999 is no errno, so each call gives UNKNOWN. All three calls land inside one 5-second window
  // of LOG_EVERY_N_SEC, so exactly one log line is expected.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(LocalErrnoToStatus(999, "x").code(), absl::StatusCode::kUnknown);
  }
  int logged = 0;
  for (const auto& entry : capture.entries()) {
    if (entry.message == "Converted posix error 999 to UNKNOWN") ++logged;
  }
  EXPECT_EQ(logged, 1);
}

TEST(StickyStatusTest, IsTheErrnoStatusInTheFileSpace) {
  // The sticky status keeps ErrnoToStatus's code but passes through file::ToFileStatus. That gives
  // it the "canonical: " prefix and the file error space, which the next two checks compare
  // against a plain UNKNOWN.
  const absl::Status sticky = internal::StickyStatusFromErrno(EIO, "lseek");
  EXPECT_EQ(sticky.code(), absl::StatusCode::kUnknown);  // what EIO is canonically
  EXPECT_EQ(sticky.message(), "canonical: lseek: Input/output error");
  EXPECT_EQ(file::ToFileErrorCode(sticky), file::ToFileErrorCode(absl::UnknownError("")));
  EXPECT_THAT(util::StatusToString(sticky), StartsWith("file::"));

  const absl::Status not_found = internal::StickyStatusFromErrno(ENOENT, "open");
  EXPECT_EQ(not_found.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(file::ToFileErrorCode(not_found), 3);
  EXPECT_TRUE(internal::StickyStatusFromErrno(0, "open").ok());
}

// --- Stat records ------------------------------------------------------------

TEST(FillFileStatTest, FailuresNameThePath) {
  struct Case {
    int error;
    absl::StatusCode code;
    std::string message;
  };
  // ENOTDIR is special-cased to a bare NOT_FOUND without strerror's text. The other errors go
  // through LocalErrnoToStatus with "Stat failed for <path>" as the context.
  const Case cases[] = {
      {ENOTDIR, absl::StatusCode::kNotFound, "Stat failed for /p/q"},
      {ENOENT, absl::StatusCode::kNotFound, "Stat failed for /p/q: No such file or directory"},
      {ENAMETOOLONG, absl::StatusCode::kNotFound, "Stat failed for /p/q: File name too long"},
      {EACCES, absl::StatusCode::kPermissionDenied, "Stat failed for /p/q: Permission denied"},
  };
  struct stat st = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FileStat out;
    const absl::Status status = FillFileStat(-1, c.error, "/p/q", st, &out, file::Defaults());
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(out.length, -1) << "a failed stat fills nothing";
  }
  // With a result of 0 and a null output, FillFileStat returns OK before touching any field.
  EXPECT_TRUE(FillFileStat(0, 0, "/p/q", st, nullptr, file::Defaults()).ok());
}

TEST(FillFileStatTest, RealFile) {
  const std::string path = base_testing::MakeTempDir("stat") + "/f";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("hello", f);
    std::fclose(f);
  }
  // 01640 sets the sticky bit on top of 0640, which must come back as FileStat::kSticky.
  ASSERT_EQ(::chmod(path.c_str(), 01640), 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  FileStat out;
  ASSERT_TRUE(FillFileStat(0, 0, path, st, &out, file::Defaults()).ok());
  EXPECT_EQ(out.length, 5);
  EXPECT_EQ(out.mtime, st.st_mtime);
  EXPECT_EQ(out.properties.mtime_nsecs(),
            int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(out.attributes, FileStat::kSticky);
  EXPECT_EQ(out.mode, static_cast<int32_t>(st.st_mode));
  EXPECT_TRUE((out.mode & S_IFREG) != 0);
  // The version is the inode number, widened to int128.
  EXPECT_EQ(out.version, absl::int128(st.st_ino));
  EXPECT_EQ(out.owner, UserNameFromUid(st.st_uid));
  EXPECT_FALSE(out.group.empty());
}

// The default statmask asks for owner and group. A uid or gid with no name falls back to its
// decimal text. Without the sticky bit, attributes stays 0.
TEST(FillFileStatTest, OwnerAndGroupFollowTheMaskAndFallBackToNumbers) {
  struct stat st = {};
  st.st_mode = S_IFREG | 0644;
  st.st_uid = 4242421;  // no user or group has these ids
  st.st_gid = 4242422;
  FileStat all;
  ASSERT_TRUE(FillFileStat(0, 0, "/x", st, &all, file::Defaults()).ok());
  EXPECT_EQ(all.owner, "4242421");
  EXPECT_EQ(all.group, "4242422");
  EXPECT_EQ(all.attributes, 0);

  // A mask of STAT_LENGTH alone skips both name lookups, so the strings stay empty.
  file::Options length_only = file::Defaults();
  length_only.mutable_stat()->set_statmask(tech::file::STAT_LENGTH);
  FileStat some;
  ASSERT_TRUE(FillFileStat(0, 0, "/x", st, &some, length_only).ok());
  EXPECT_EQ(some.owner, "");
  EXPECT_EQ(some.group, "");
}

// Times after 2262 (or before 1678) do not fit in int64 nanoseconds; they are
// held at the range instead of wrapping.
TEST(FillFileStatTest, NanosecondTimesSaturate) {
  // 10413792000 s times 10^9 is far beyond int64's roughly 9.22e18, so it must clamp to max, and
  // its negation to min. In the second row, -1 s plus 0.5e9 ns gives -500000000.
  constexpr int64_t kYear2300 = 10413792000;
  struct Case {
    int64_t seconds;
    int64_t nanos;
    int64_t expected;
  };
  const Case cases[] = {
      {1000000000, 5, int64_t{1000000000} * 1000000000 + 5},
      {-1, 500000000, -500000000},
      {kYear2300, 0, std::numeric_limits<int64_t>::max()},
      {-kYear2300, 0, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    struct stat st = {};
    st.st_mtim.tv_sec = c.seconds;
    st.st_mtim.tv_nsec = c.nanos;
    FileStat out;
    ASSERT_TRUE(FillFileStat(0, 0, "/x", st, &out, file::Defaults()).ok());
    EXPECT_EQ(out.properties.mtime_nsecs(), c.expected);
    // The seconds field is copied as it is and never clamped.
    EXPECT_EQ(out.mtime, c.seconds);
  }

  // The same from a file touched to the year 2300.
  const std::string path = base_testing::MakeTempDir("future") + "/f";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const struct timespec times[2] = {{kYear2300, 0}, {kYear2300, 0}};
  // Flags 0 sets both times on the path itself. A file system that cannot store the value skips
  // the test rather than failing it.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    GTEST_SKIP() << "this file system refuses a time in 2300: " << std::strerror(errno);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  FileStat out;
  ASSERT_TRUE(FillFileStat(0, 0, path, st, &out, file::Defaults()).ok());
  EXPECT_EQ(out.mtime, kYear2300);
  EXPECT_EQ(out.properties.mtime_nsecs(), std::numeric_limits<int64_t>::max());
}

// --- Mappings ----------------------------------------------------------------

class MapFileRangeTest : public ::testing::Test {
 protected:
  // A file of `size` bytes, byte i being i * 7 mod 251.
  int MakeFile(int64_t size, int flags = O_RDONLY) {
    const std::string path = base_testing::MakeTempDir("map") + "/f";
    std::string data(size, '\0');
    for (int64_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 % 251);
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    contents_ = data;
    // flags lets a test open the file write-only, so that a read mapping can be made to fail.
    const int fd = ::open(path.c_str(), flags);
    fds_.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  std::string contents_;
  std::vector<int> fds_;
};

TEST_F(MapFileRangeTest, BlockCoversExactlyTheRange) {
  // Worked case: 5000 % 4096 = 904, so the mapping starts at 4096 and is 100 + 904 = 1004 bytes
  // long. Skip then hides the 904 leading bytes, leaving a block of exactly 100.
  ASSERT_EQ(::sysconf(_SC_PAGESIZE), 4096) << "the sizes below assume 4 KiB pages";
  const int fd = MakeFile(10000);
  int error = -1;
  std::unique_ptr<strings::MemBlock> block = internal::MapFileRange(fd, 5000, 100, &error);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(block->length(), 100u);
  EXPECT_EQ(std::string(block->data(), block->length()), contents_.substr(5000, 100));
  // The mapping itself: 1004 bytes from offset 4096 (usage is mapping + 48).
  EXPECT_EQ(block->MemoryUsage().second, 1004u + 48u);

  // The whole file, and a range ending exactly at the end.
  block = internal::MapFileRange(fd, 0, 10000, &error);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block->data(), block->length()), contents_);
}

// Pages past the end of a file raise SIGBUS when read: a range that does not
// fit is not mapped, so the caller reads it instead.
TEST_F(MapFileRangeTest, RangePastTheEndIsNotMapped) {
  const int fd = MakeFile(4096);
  struct Case {
    int64_t position;
    int64_t size;
  };
  // Each range ends past the 4096-byte file: 40960, 4097, 4000 + 97 = 4097, and 8193. mmap is
  // never called, so the error stays 0.
  for (const Case c : {Case{0, 40 * 1024}, Case{0, 4097}, Case{4000, 97}, Case{8192, 1}}) {
    SCOPED_TRACE(absl::StrCat(c.position, "+", c.size));
    int error = -1;
    EXPECT_EQ(internal::MapFileRange(fd, c.position, c.size, &error), nullptr);
    EXPECT_EQ(error, 0);
  }
}

TEST_F(MapFileRangeTest, RangesThatCannotBeDescribedAreLogged) {
  const int fd = MakeFile(100);
  struct Case {
    int64_t position;
    int64_t size;
    std::string logged;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The logged pair is the rounded start and length. For -1, C++'s -1 % 4096 is -1, so the start
  // becomes 0 and the length 10 - 1 = 9. Position < 0 still refuses it. kMax - 10 plus 100 passes
  // kMax, so the end check refuses that one.
  const Case cases[] = {
      {0, -1, "(0, -1) "},
      {-4096, 10, "(-4096, 10) "},
      // 64-bit values are printed as such, not cut to 32 bits.
      {kMax - 10, 100, absl::StrCat("(", kMax - 10 - (kMax - 10) % 4096, ", ",
                                    100 + (kMax - 10) % 4096, ") ")},
      // A negative position with a page-aligned start is refused too.
      {-1, 10, "(0, 9) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    base_logging::LogCapture capture;
    int error = -1;
    EXPECT_EQ(internal::MapFileRange(fd, c.position, c.size, &error), nullptr);
    bool found = false;
    for (const auto& entry : capture.entries()) {
      found |= entry.message ==
               "Offset/size out of range for mmap. Tried offset/size " + c.logged;
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(MapFileRangeTest, FailedMappingReportsItsError) {
  // fstat succeeds and the range fits, so mmap is actually tried. A PROT_READ shared mapping of a
  // write-only descriptor fails with EACCES, which is passed back through error, starting from 0.
  const int fd = MakeFile(8192, O_WRONLY);  // a read mapping needs a readable descriptor
  base_logging::LogCapture capture;
  int error = 0;
  EXPECT_EQ(internal::MapFileRange(fd, 0, 8192, &error), nullptr);
  EXPECT_EQ(error, EACCES);
  ASSERT_FALSE(capture.entries().empty());
  EXPECT_EQ(capture.entries().back().message, "Mmap error");
}

}  // namespace
}  // namespace file::localfile
