/*
 * Unit tests for the huge-page text helpers. They cover the line reader over a file descriptor,
 * the huge page size read from a meminfo-style file, the mount-table check for a tmpfs with
 * huge=1, the text hint from the environment or the mlock style, and RemapSegmentToHugePages on
 * ranges of this process. The parsers are given fixture files written under the test temp
 * directory instead of the real /proc files. The remap tests skip when no huge page size is shown,
 * or when transparent huge pages are set to never.
 */
#include "program_image_remapper/hugepage_text.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "base/mlock_flags.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using hugepage_internal::LineReader;

// std::ofstream truncates on open, so a loop that reuses one name gives every case fresh contents
// at the same path.
std::string WriteFixture(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// Calls ReadLine until it returns null and copies each line into a string, so the result outlives
// the reader and its buffer.
std::vector<std::string> AllLines(LineReader& reader) {
  std::vector<std::string> lines;
  while (const char* line = reader.ReadLine()) lines.push_back(line);
  return lines;
}

TEST(LineReaderTest, LinesPiecesAndTheLastPartialLine) {
  struct Case {
    std::string text;
    size_t buffer;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nbb\n", 16, {"a", "bb"}},
      {"a\nbb", 16, {"a", "bb"}},  // the last line without a newline
      {"\n\nx\n", 16, {"", "", "x"}},
      {"abcdefgh\nij\n", 4, {"abc", "def", "gh", "ij"}},  // 3 bytes a piece
      {"", 16, {}},
  };
  for (const Case& c : cases) {
    const std::string path = WriteFixture("lines", c.text);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buffer(c.buffer);
    LineReader reader(fd, buffer.data(), buffer.size());
    EXPECT_THAT(AllLines(reader), ::testing::ElementsAreArray(c.lines)) << c.text;
    // Reaching the end normally, even on an empty file, leaves error() at 0.
    EXPECT_EQ(reader.error(), 0);
    close(fd);
  }
}

// On a pipe, input ends for good once a zero-timeout poll finds nothing more
// after some bytes were read: what is written later is never returned.
TEST(LineReaderTest, AnEmptyPollEndsThePipeForGood) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "one\ntw", 6), 6);
  char buffer[64];
  LineReader reader(fds[0], buffer, sizeof(buffer));
  ASSERT_STREQ(reader.ReadLine(), "one");
  ASSERT_EQ(write(fds[1], "o\nthree\n", 8), 8);
  // Returns "tw" and not "two": the "o" written after the first call is never read.
  EXPECT_STREQ(reader.ReadLine(), "tw");
  EXPECT_EQ(reader.ReadLine(), nullptr);
  close(fds[0]);
  close(fds[1]);
}

TEST(LineReaderTest, AReadErrorEndsTheLines) {
  // Opening a directory with O_DIRECTORY succeeds, but read on it fails with EISDIR, which the
  // reader keeps in error().
  const int fd = open(::testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  char buffer[16];
  LineReader reader(fd, buffer, sizeof(buffer));
  EXPECT_EQ(reader.ReadLine(), nullptr);
  EXPECT_EQ(reader.error(), EISDIR);
  close(fd);
}

TEST(ReadHugePageSizeTest, FromTheHugepagesizeLine) {
  struct Case {
    std::string meminfo;
    uint64_t size;
  } cases[] = {
      {"MemTotal: 100 kB\nHugepagesize:       2048 kB\n", 2097152},
      {"Hugepagesize: 1048576 kB", 1073741824},
      {"Hugepagesize: lots\nHugepagesize: 4 kB\n", 4096},  // a bad line is skipped
      {"MemTotal: 100 kB\n", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hugepage_internal::ReadHugePageSize(WriteFixture("meminfo", c.meminfo).c_str()),
              c.size)
        << c.meminfo;
  }
  EXPECT_EQ(hugepage_internal::ReadHugePageSize("/nonexistent/meminfo"), 0u);
}

// The mount whose mount point is the longest prefix of the directory decides;
// "huge=1" must be one of its options, and it must be tmpfs.
TEST(TmpfsDirectoryHasHugePagesTest, ParsesTheMountTable) {
  const std::string mounts =
      "proc /proc proc rw 0 0\n"
      "tmpfs /run/huge tmpfs rw,size=1g,huge=1 0 0\n"
      "tmpfs /run tmpfs rw,size=1g 0 0\n"
      "tmpfs /dev/shm tmpfs rw,huge=always 0 0\n"
      "none /mnt/huge=1 ext4 rw 0 0\n"
      "tmpfs /srv tmpfs rw,huge=1 0 0\n"
      "/dev/sda1 /srv/disk ext4 rw 0 0\n"
      "tmpfs /with\\040space tmpfs rw,huge=1 0 0\n";
  const std::string path = WriteFixture("mounts", mounts);
  struct Case {
    std::string directory;
    bool huge;
  } cases[] = {
      {"/run/huge", true},
      {"/run/huge/sub", true},
      {"/run", false},
      {"/run/hugepages", false},  // not below /run/huge
      {"/dev/shm", false},        // huge=always is not huge=1
      {"/mnt/huge=1", false},     // the text in the mount point is no option
      {"/srv/disk/x", false},     // the deeper ext4 mount decides
      {"/srv/other", true},
      {"/with space/a", true},
      {"/proc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hugepage_internal::TmpfsDirectoryHasHugePages(c.directory, path.c_str()), c.huge)
        << c.directory;
  }
}

TEST(HugepageTextHintTest, FromTheEnvironmentOrTheMlockStyle) {
  struct Case {
    const char* env;  // null: unset
    std::string style;
    bool hint;
  } cases[] = {
      {nullptr, "", false},          {nullptr, "none", false},
      {nullptr, "startup", false},   {nullptr, "all", true},
      {nullptr, "executable", true}, {nullptr, "executable-hot", true},
      {nullptr, "executable-all", true},
      {"1", "", true},               {" true ", "", true},
      {"0", "all", false},           {"maybe", "all", false},
  };
  for (const Case& c : cases) {
    if (c.env == nullptr) {
      // Unset, the mlock style decides; set, the variable alone decides: "0" and the unparsable
      // "maybe" both give false even with style "all".
      unsetenv("QUORIX_HUGEPAGE_TEXT_HINT");
    } else {
      setenv("QUORIX_HUGEPAGE_TEXT_HINT", c.env, 1);
    }
    absl::SetFlag(&FLAGS_mlock_style, c.style);
    EXPECT_EQ(HugepageTextHint(), c.hint) << (c.env ? c.env : "(unset)") << " " << c.style;
  }
  // Restores the environment and the flag so later tests start from an unset hint and an empty
  // style.
  unsetenv("QUORIX_HUGEPAGE_TEXT_HINT");
  absl::SetFlag(&FLAGS_mlock_style, "");
}

TEST(RemapSegmentToHugePagesTest, ARangeWithoutAWholeHugePageStaysSilently) {
  const uint64_t huge = HugePageSize();
  if (huge == 0) GTEST_SKIP() << "this machine shows no huge page size in /proc/meminfo";
  HugepageTextOptions options;
  // Starts one byte after a boundary: after moving up, less than a page is left.
  ::testing::internal::CaptureStderr();
  // From huge + 1 the range ends at 3 * huge - 1; rounded up to 2 * huge, only huge - 1 bytes
  // remain, less than one huge page.
  EXPECT_FALSE(RemapSegmentToHugePages(nullptr, huge + 1, PROT_READ, 2 * huge - 2, 0, "", options));
  // Ends at huge - 1, before the first boundary above 0.
  EXPECT_FALSE(RemapSegmentToHugePages(nullptr, 0, PROT_READ, huge - 1, 0, "", options));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Approach 2 on a writable anonymous range of this process: the bytes stay,
// the range stays writable, and it is one new mapping.
TEST(RemapSegmentToHugePagesTest, AnonymousApproachKeepsTheBytes) {
  const uint64_t huge = HugePageSize();
  if (huge == 0) GTEST_SKIP() << "this machine shows no huge page size in /proc/meminfo";
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes((std::istreambuf_iterator<char>(thp)), std::istreambuf_iterator<char>());
  if (modes.empty() || modes.find("[never]") != std::string::npos) {
    GTEST_SKIP() << "transparent huge pages are off on this machine";
  }
  // Three huge pages hold at least two whole aligned ones wherever mmap places the range, since
  // rounding the start up loses less than one page.
  const size_t length = 3 * huge;
  void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(raw, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(raw);
  // The pattern ties each byte to its offset, so any byte moved or lost by the remap shows up at
  // its index.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i * 13 + 5);
  HugepageTextOptions options;
  // With both file-backed ways off, the anonymous approach is the one left to run.
  options.allow_file_backed_thp = false;
  options.madvise_collapse = false;
  const uint64_t start = reinterpret_cast<uint64_t>(raw);
  // Rounds start up to the next huge boundary: with 2 MiB pages, 0x7f0000100000 becomes
  // 0x7f0000200000.
  const uint64_t aligned = (start + huge - 1) / huge * huge;
  ASSERT_TRUE(RemapSegmentToHugePages(nullptr, start, PROT_READ | PROT_WRITE, length, 0, "abc",
                                      options));
  for (size_t i = 0; i < length; ++i) {
    ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 13 + 5)) << i;
  }
  // Flips the first byte of the aligned part, which lies inside the remapped huge pages.
  bytes[aligned - start] ^= 1;  // still writable
  EXPECT_EQ(bytes[aligned - start], static_cast<unsigned char>((aligned - start) * 13 + 5) ^ 1);
  munmap(raw, length);
}

}  // namespace
