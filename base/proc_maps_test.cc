#include "base/proc_maps.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "base/regular_file.h"
#include "gtest/gtest.h"

namespace {

int CodeMarker() { return 1; }

// The iterator finds a mapping made here, with its permissions, and the
// file-backed mapping of this program with its path; with the caller's
// buffer as with its own.
TEST(ProcMapsIteratorTest, SeesOwnMappings) {
  void* mapping = mmap(nullptr, 3 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
  const uint64_t code = reinterpret_cast<uint64_t>(&CodeMarker);
  char caller_buffer[ProcMapsIterator::kBufferSize];
  for (char* buffer : {static_cast<char*>(nullptr), caller_buffer}) {
    ProcMapsIterator it(0, buffer);
    ASSERT_TRUE(it.Valid());
    uint64_t start, end, offset, device;
    int64_t inode;
    char* permissions;
    char* file;
    int lines = 0;
    bool found_mapping = false, found_code = false;
    uint64_t last_start = 0;
    while (it.NextExt(&start, &end, &permissions, &offset, &inode, &file, &device)) {
      ++lines;
      EXPECT_GE(start, last_start);
      last_start = start;
      if (start <= reinterpret_cast<uint64_t>(mapping) &&
          end >= reinterpret_cast<uint64_t>(mapping) + 3 * 4096) {
        found_mapping = strcmp(permissions, "r--p") == 0 && file[0] == '\0' && device == 0;
      }
      if (start <= code && code < end) {
        found_code = std::string(file) == exe && permissions[2] == 'x' && inode != 0 &&
                     device != 0;
      }
    }
    EXPECT_GT(lines, 5);
    EXPECT_TRUE(found_mapping);
    EXPECT_TRUE(found_code);
  }
  munmap(mapping, 3 * 4096);
  EXPECT_FALSE(ProcMapsIterator(999999999).Valid());
}

struct Entry {
  uint64_t start, end, offset, device;
  int64_t inode;
  std::string permissions, file;
  bool operator==(const Entry&) const = default;
};

// The maps file of process 4242 under a scratch directory, reached
// through --procfs_prefix.
class ProcMapsFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_testing::MakeTempDir("maps");
    ASSERT_FALSE(root_.empty());
    ASSERT_EQ(std::system(absl::StrCat("mkdir -p ", root_, "/proc/4242/task/4242").c_str()), 0);
    absl::SetFlag(&FLAGS_procfs_prefix, root_);
  }
  void TearDown() override { absl::SetFlag(&FLAGS_procfs_prefix, ""); }

  std::vector<Entry> Read(const std::string& text, bool caller_buffer = false) {
    std::ofstream(root_ + "/proc/4242/task/4242/maps") << text;
    static char buffer[ProcMapsIterator::kBufferSize];
    ProcMapsIterator it(4242, caller_buffer ? buffer : nullptr);
    EXPECT_TRUE(it.Valid());
    std::vector<Entry> entries;
    Entry e;
    char* permissions;
    char* file;
    while (it.NextExt(&e.start, &e.end, &permissions, &e.offset, &e.inode, &file, &e.device)) {
      e.permissions = permissions;
      e.file = file;
      entries.push_back(e);
    }
    // Exhausted stays exhausted.
    EXPECT_FALSE(it.Next(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    return entries;
  }

  std::string root_;
};

TEST_F(ProcMapsFixtureTest, Lines) {
  const Entry prog{0x1000, 0x2000, 0, makedev(8, 2), 1234, "r-xp", "/usr/bin/prog"};
  const Entry anonymous{0x7f0000000000, 0x7f0000021000, 0, 0, 0, "rw-p", ""};
  const Entry spaces{0x3000, 0x4000, 0x2000, makedev(259, 1), 99, "r--s",
                     "/tmp/a name with  blanks (deleted)"};
  struct Case {
    const char* name;
    std::string text;
    std::vector<Entry> expected;
  } cases[] = {
      {"one line", "00001000-00002000 r-xp 00000000 08:02 1234 /usr/bin/prog\n", {prog}},
      {"padded file name and no final newline",
       "00001000-00002000 r-xp 00000000 08:02 1234                       /usr/bin/prog",
       {prog}},
      {"anonymous", "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n", {anonymous}},
      {"anonymous without the blank", "7f0000000000-7f0000021000 rw-p 00000000 00:00 0\n",
       {anonymous}},
      {"blanks inside the name",
       "00003000-00004000 r--s 00002000 103:01 99 /tmp/a name with  blanks (deleted)\n",
       {spaces}},
      {"malformed lines are skipped",
       "garbage\n\n00001000-00002000 r-xp 00000000 08:02 1234 /usr/bin/prog\n"
       "00001000-00002000 r-xp\nzzz-yyy r-xp 0 0:0 0\n"
       "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n",
       {prog, anonymous}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    for (const bool caller_buffer : {false, true}) {
      EXPECT_EQ(Read(c.text, caller_buffer), c.expected) << c.name;
    }
  }
}

// A line longer than the buffer is parsed as far as it fits; the rest of it
// is skipped and the lines after it are read as usual, across many refills.
TEST_F(ProcMapsFixtureTest, LineLongerThanTheBufferAndManyRefills) {
  const std::string long_name = "/" + std::string(3 * ProcMapsIterator::kBufferSize, 'n');
  std::string text = "00001000-00002000 r-xp 00000000 08:02 1234 " + long_name + "\n";
  std::vector<Entry> expected;
  for (int i = 0; i < 500; ++i) {
    const uint64_t start = 0x10000 + 0x1000 * i;
    absl::StrAppend(&text, absl::Hex(start, absl::kZeroPad8), "-",
                    absl::Hex(start + 0x1000, absl::kZeroPad8), " r--p 00000000 00:00 0 /f", i,
                    "\n");
    expected.push_back(Entry{start, start + 0x1000, 0, 0, 0, "r--p", absl::StrCat("/f", i)});
  }
  const std::vector<Entry> entries = Read(text);
  ASSERT_EQ(entries.size(), expected.size() + 1);
  EXPECT_EQ(entries[0].start, 0x1000u);
  // What fitted of the name: the buffer less the line's head and sentinel.
  EXPECT_LT(entries[0].file.size(), ProcMapsIterator::kBufferSize);
  EXPECT_GT(entries[0].file.size(), ProcMapsIterator::kBufferSize - 100);
  EXPECT_EQ(entries[0].file, long_name.substr(0, entries[0].file.size()));
  EXPECT_EQ(std::vector<Entry>(entries.begin() + 1, entries.end()), expected);
}

TEST_F(ProcMapsFixtureTest, MissingProcess) {
  EXPECT_FALSE(ProcMapsIterator(4343).Valid());
  uint64_t start;
  EXPECT_FALSE(ProcMapsIterator(4343).Next(&start, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// A maps file that is not a regular file is refused at once, without
// waiting for a writer or reading for ever: a named pipe nobody writes, a
// link to a device that never ends, a directory. The file readers of
// base/sysinfo take the same way.
TEST_F(ProcMapsFixtureTest, SpecialFilesAreRefusedWithoutWaiting) {
  const std::string maps = root_ + "/proc/4242/task/4242/maps";
  struct Case {
    const char* name;
    std::string make;
  } cases[] = {
      {"named pipe", "mkfifo " + maps},
      {"device", "ln -s /dev/zero " + maps},
      {"directory", "mkdir " + maps},
  };
  for (const Case& c : cases) {
    std::remove(maps.c_str());
    ASSERT_EQ(std::system(c.make.c_str()), 0) << c.name;
    ProcMapsIterator it(4242);
    EXPECT_FALSE(it.Valid()) << c.name;
    EXPECT_FALSE(it.Next(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) << c.name;
    errno = 0;
    EXPECT_EQ(OpenRegularFileForReading(maps.c_str(), KernelFiles::kRead), -1) << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
  }
  std::remove(maps.c_str());
  // A regular file opens.
  std::ofstream(maps) << "00001000-00002000 r-xp 00000000 08:02 1234 /usr/bin/prog\n";
  const int fd = OpenRegularFileForReading(maps.c_str(), KernelFiles::kRead);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

// What stands at the name is judged on a node that opens nothing and then
// opened through that node's descriptor: a device is refused (EINVAL)
// without its open running; and the way through the descriptor is the
// calling thread's, which still leads to the file once the main thread has
// ended (a process whose end came from another thread). Run in a child
// whose main thread ends first.
TEST(RegularFileTest, OpensThroughTheNodeAfterTheMainThreadHasEnded) {
  const std::string dir = base_testing::MakeTempDir("regular");
  const std::string plain = dir + "/plain";
  std::ofstream(plain) << "text";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pthread_t worker;
    static std::string path;
    path = plain;
    if (pthread_create(
            &worker, nullptr,
            [](void*) -> void* {
              usleep(50 * 1000);  // the main thread has ended by then
              const int fd = OpenRegularFileForReading(path.c_str(), KernelFiles::kRead);
              char text[8] = {};
              const bool read_back = fd >= 0 && read(fd, text, sizeof(text)) == 4 &&
                                     std::strcmp(text, "text") == 0;
              errno = 0;
              const bool device_refused =
                  OpenRegularFileForReading("/dev/zero", KernelFiles::kRead) == -1 &&
                  errno == EINVAL;
              _exit(read_back ? (device_refused ? 0 : 2) : 1);
            },
            nullptr) != 0) {
      _exit(3);
    }
    // The main thread alone ends (no unwinding through the test's frames).
    syscall(SYS_exit, 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the file did not open or read back; 2: the device "
                                       "was not refused";
}

// The kernel's files, regular as their kind goes, are refused unopened by
// a reader of files a user names (EINVAL, as any file that is not regular),
// and read by the runtime's own readers of /proc, which read them on
// purpose: whole (/proc/version), or refused once a read passes the bound
// (/proc/self/pagemap, of length 0 and far longer). A stored file opens
// either way; a pipe reached through /proc/self/fd is a pipe, refused as
// one (EINVAL either way).
TEST(RegularFileTest, KernelFilesAreReadOnlyOnPurpose) {
  using Outcome = RegularFileContents::Outcome;
  const std::string dir = base_testing::MakeTempDir("regular");
  const std::string plain = dir + "/plain";
  std::ofstream(plain) << "text";
  int piped[2];
  ASSERT_EQ(pipe2(piped, O_CLOEXEC), 0);
  const std::string pipe_name = "/proc/self/fd/" + std::to_string(piped[0]);
  struct Case {
    std::string path;
    Outcome refused;  // with KernelFiles::kRefused
    Outcome read;     // with KernelFiles::kRead
  };
  const Case cases[] = {
      {"/proc/version", Outcome::kNotOpened, Outcome::kRead},
      {"/proc/self/status", Outcome::kNotOpened, Outcome::kRead},
      {"/sys/kernel/uevent_seqnum", Outcome::kNotOpened, Outcome::kRead},
      {"/proc/self/pagemap", Outcome::kNotOpened, Outcome::kTooLarge},
      {plain, Outcome::kRead, Outcome::kRead},
      {pipe_name, Outcome::kNotOpened, Outcome::kNotOpened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const RegularFileContents refused =
        ReadRegularFile(c.path.c_str(), 1 << 20, KernelFiles::kRefused);
    EXPECT_EQ(refused.outcome, c.refused);
    if (refused.outcome == Outcome::kNotOpened) {
      EXPECT_EQ(refused.error, EINVAL);
    }
    const RegularFileContents read = ReadRegularFile(c.path.c_str(), 1 << 20, KernelFiles::kRead);
    EXPECT_EQ(read.outcome, c.read);
    if (read.outcome == Outcome::kRead) {
      EXPECT_FALSE(read.bytes.empty());
    }
  }
  close(piped[0]);
  close(piped[1]);
}

TEST(ProcMapsFormatLineTest, Lines) {
  struct Case {
    uint64_t start, end;
    const char* permissions;
    uint64_t offset;
    int64_t inode;
    const char* file;
    uint64_t device;
    const char* expected;
  } cases[] = {
      {0x1000, 0x2000, "r-xp", 0, 1234, "/usr/bin/prog", makedev(8, 2),
       "00001000-00002000 r-xp 00000000 08:02 1234        /usr/bin/prog\n"},
      {0x1000, 0x2000, "rw-s", 0x3000, 7, "/dev/shm/x", makedev(0, 5),
       "00001000-00002000 rw-- 00003000 00:05 7           /dev/shm/x\n"},
      {0x7f0000000000, 0x7f0000021000, "rwxp", 0x123456789, 0, "", 0,
       "7f0000000000-7f0000021000 rwxp 123456789 00:00 0           \n"},
      {0x1000, 0x2000, "r", 0, 1, "f", 0, "00001000-00002000 r--p 00000000 00:00 1           f\n"},
      {0x1000, 0x2000, nullptr, 0, 1, "f", 0,
       "00001000-00002000 ---p 00000000 00:00 1           f\n"},
      {0x1000, 0x2000, "xwrq", 0, 1, "f", 0, "00001000-00002000 -w-- 00000000 00:00 1           f\n"},
  };
  for (const Case& c : cases) {
    char buffer[128];
    const int length = ProcMapsIterator::FormatLine(buffer, sizeof(buffer), c.start, c.end,
                                                    c.permissions, c.offset, c.inode, c.file,
                                                    c.device);
    EXPECT_EQ(std::string(buffer, length > 0 ? length : 0), c.expected);
    EXPECT_EQ(length, static_cast<int>(strlen(c.expected)));
  }
  // Does not fit: 0.
  char small[20];
  EXPECT_EQ(ProcMapsIterator::FormatLine(small, sizeof(small), 0x1000, 0x2000, "r-xp", 0, 1,
                                         "/usr/bin/prog", 0),
            0);
}

}  // namespace
