// Saves that run out of memory: every allocation of a whole save through
// the file writer (riegeli::OpenWriter, Write, Close) fails in turn
// (base/allocation_failure_injector.h), for each form a local save
// takes: a new file renamed over the old one, a new name, and the old file
// written in place (a file of the user in a directory it may not write).
// After each failure the save either throws std::bad_alloc, with the old
// file exactly as it was (content and inode) and nothing else in its
// directory, or succeeds as a run without the failure does; it never
// reports a failure of its own, leaves a new file behind, or keeps a
// descriptor open.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "base/fresh_process_test_util.h"
#include "base/allocation_failure_injector.h"
#include "gtest/gtest.h"
#include "riegeli/writer.h"

namespace riegeli {
namespace {

// The uid and gid of "nobody" and "nogroup" on Debian.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

ino_t InodeOf(const std::string& path) {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The descriptors the process has open.
size_t OpenDescriptors() { return base_testing::DirectoryNames("/proc/self/fd").size(); }

// What a save of `content` to `path` came to with its n-th allocation
// failing.
struct Attempt {
  bool thrown = false;
  absl::Status status;
  bool reached = false;  // the n-th allocation was made (and failed)
};

// Saves `content` to `path` as the engine does (the writer opened, the
// content handed over in pieces, closed), its n-th allocation failing.
Attempt SaveFailing(int64_t n, const std::string& path, const std::string& content) {
  Attempt attempt;
  allocation_failure::FailureRecord record;
  allocation_failure::Arm(n, &record);
  try {
    std::unique_ptr<Writer> writer = OpenWriter(path);
    constexpr size_t kPiece = 1000;
    for (size_t at = 0; at < content.size(); at += kPiece) {
      if (!writer->Write(absl::string_view(content).substr(at, kPiece))) break;
    }
    writer->Close();
    attempt.status = writer->status();
  } catch (const std::bad_alloc&) {
    attempt.thrown = true;
  }
  attempt.reached = allocation_failure::Disarm().failed;
  return attempt;
}

// Fails each allocation of a save to `path` in turn until a save makes no
// n-th allocation. `old_content` is what the name holds before each try
// (none: the name does not exist). Returns the number of allocation points.
int64_t FailEachAllocation(const std::string& dir, const std::string& name,
                           const std::string* old_content, const std::string& label) {
  const std::string path = dir + "/" + name;
  const std::string content(300000, 'n');  // several of the writer's buffers
  const auto reset = [&] {
    if (old_content != nullptr) {
      WriteAll(path, *old_content);
    } else {
      ::unlink(path.c_str());
    }
  };
  reset();
  const std::vector<std::string> names = base_testing::DirectoryNames(dir);
  const size_t descriptors = OpenDescriptors();
  int64_t n = 1;
  for (;; ++n) {
    const ino_t inode = InodeOf(path);
    const Attempt attempt = SaveFailing(n, path, content);
    const std::string at = absl::StrCat(label, ", allocation ", n);
    EXPECT_EQ(OpenDescriptors(), descriptors) << at;
    if (attempt.thrown) {
      if (old_content != nullptr) {
        EXPECT_TRUE(Slurp(path) == *old_content) << at << ": the old file changed";
        EXPECT_EQ(InodeOf(path), inode) << at;
      } else {
        EXPECT_EQ(InodeOf(path), 0u) << at << ": a file was left at the name";
      }
    } else {
      EXPECT_TRUE(attempt.status.ok()) << at << ": a failure other than running out of memory: "
                                       << attempt.status;
      EXPECT_TRUE(Slurp(path) == content) << at;
      reset();
    }
    EXPECT_EQ(base_testing::DirectoryNames(dir), names) << at;
    if (!attempt.reached) break;
  }
  return n;
}

class WriterAllocationFailureTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = base_testing::MakeTempDir("writer_oom"); }
  std::string dir_;
};

TEST_F(WriterAllocationFailureTest, ReplacedFileAndNewName) {
  const std::string old_content = "# the previous placement\n0 1 2 N 0\n";
  const int64_t replaced = FailEachAllocation(dir_, "saved.plc", &old_content, "replaced");
  const int64_t created = FailEachAllocation(dir_, "new.plc", nullptr, "new name");
  std::cerr << "allocation points: " << replaced << " replacing a file, " << created
            << " making a new name\n";
  EXPECT_GT(replaced, 10);
  EXPECT_GT(created, 10);
}

// Nobody's file in root's directory, saved as nobody: written in place.
TEST_F(WriterAllocationFailureTest, FileWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody in a directory of root's";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string old_content = "# the previous placement\n0 1 2 N 0\n";
  const std::string path = dir_ + "/saved.plc";
  WriteAll(path, old_content);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_PASSES_IN_CHILD_PROCESS({
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setresgid(kNogroup, kNogroup, kNogroup), 0);
    ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
    // Not a save in place unless the directory refuses the new file.
    ASSERT_NE(::access(dir_.c_str(), W_OK), 0);
    const int64_t points = FailEachAllocation(dir_, "saved.plc", &old_content, "in place");
    std::cerr << "allocation points: " << points << " writing a file in place\n";
    EXPECT_GT(points, 10);
  });
}

}  // namespace
}  // namespace riegeli
