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
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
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


// Why a file system cannot be loop-mounted here in a mount namespace of the
// test's own (unshare -m, mkfs.ext2 from e2fsprogs, mount -o loop), or "".
std::string LoopMountRefusal(const std::string& dir) {
  if (::geteuid() != 0) return "needs root to mount file systems";
  const std::string image = dir + "/probe.img";
  const std::string mount_point = dir + "/probe";
  ::mkdir(mount_point.c_str(), 0755);
  { std::ofstream made(image, std::ios::binary); }
  std::string why;
  if (::truncate(image.c_str(), 256 * 1024) != 0) return std::strerror(errno);
  const base_testing::ChildResult made =
      base_testing::RunChild({"mkfs.ext2", "-q", "-F", "-b", "1024", "-m", "0", image});
  if (!WIFEXITED(made.wait_status) || WEXITSTATUS(made.wait_status) != 0) {
    why = "mkfs.ext2 (e2fsprogs) cannot make a file system: " + made.stderr_text;
  } else {
    const base_testing::ChildResult mounted = base_testing::RunChild(
        {"unshare", "-m", "--propagation", "private", "mount", "-o", "loop", image, mount_point});
    if (!WIFEXITED(mounted.wait_status) || WEXITSTATUS(mounted.wait_status) != 0) {
      why = "cannot loop-mount a file system in a mount namespace of its own: " +
            mounted.stderr_text;
    }
  }
  ::unlink(image.c_str());
  ::rmdir(mount_point.c_str());
  return why;
}

// Runs `argv`, failing the test unless it exits 0.
void RunTool(const std::vector<std::string>& argv) {
  const base_testing::ChildResult result = base_testing::RunChild(argv);
  ASSERT_TRUE(WIFEXITED(result.wait_status) && WEXITSTATUS(result.wait_status) == 0)
      << argv[0] << ": " << result.stderr_text;
}

// A save written in place that fails after its first byte (its sync: the
// ext2 file system lies in a file on a tmpfs that is full, so that the new
// blocks cannot reach the device) replies that failure, and when the memory
// to tell it runs out, a failure made ahead that says as much: never
// std::bad_alloc, whose "Out of memory" reply would say the file is as it
// was. Each allocation of the commit fails in turn, each time on a new file
// system.
TEST_F(WriterAllocationFailureTest, FileWrittenInPlaceThatFailsAfterItsFirstByte) {
  if (const std::string why = LoopMountRefusal(dir_); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Shared with each child: whether its n-th allocation was reached, and
  // how its save ended.
  struct Outcome {
    bool reached;
    bool thrown;
    bool untold;
  };
  void* const shared =
      ::mmap(nullptr, sizeof(Outcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  Outcome* const outcome = static_cast<Outcome*>(shared);
  const std::string old_content = "# the previous placement\n0 1 2 N 0\n";
  const std::string content(300000, 'n');
  int untold = 0;
  int thrown = 0;
  int64_t n = 1;
  for (;; ++n) {
    *outcome = Outcome{};
    const std::string backing = absl::StrCat(dir_, "/backing", n);
    const std::string mount_point = absl::StrCat(dir_, "/fs", n);
    ASSERT_EQ(::mkdir(backing.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
    EXPECT_PASSES_IN_CHILD_PROCESS({
      ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
      ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      ASSERT_EQ(::mount("tmpfs", backing.c_str(), "tmpfs", 0, "size=600k"), 0)
          << std::strerror(errno);
      const std::string image = backing + "/fs.img";
      { std::ofstream made(image, std::ios::binary); }
      ASSERT_EQ(::truncate(image.c_str(), 8 << 20), 0);
      ASSERT_NO_FATAL_FAILURE(RunTool({"mkfs.ext2", "-q", "-F", "-b", "1024", "-m", "0", image}));
      ASSERT_NO_FATAL_FAILURE(RunTool({"mount", "-o", "loop", image, mount_point}));
      ASSERT_EQ(::chmod(mount_point.c_str(), 0755), 0);
      const std::string path = mount_point + "/saved.plc";
      WriteAll(path, old_content);
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      ::sync();
      {
        // The backing file system fills: blocks the image has not used yet
        // can no longer be written.
        std::ofstream filler(backing + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
      }
      ASSERT_EQ(::setgroups(0, nullptr), 0);
      ASSERT_EQ(::setresgid(kNogroup, kNogroup, kNogroup), 0);
      ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
      std::unique_ptr<Writer> writer = OpenWriter(path);
      ASSERT_TRUE(writer->Write(content));
      absl::Status status;
      allocation_failure::FailureRecord record;
      allocation_failure::Arm(n, &record);
      try {
        writer->Close();
        status = writer->status();
      } catch (const std::bad_alloc&) {
        outcome->thrown = true;
      }
      outcome->reached = allocation_failure::Disarm().failed;
      if (outcome->thrown) {
        EXPECT_TRUE(Slurp(path) == old_content) << "allocation " << n << ": the old file changed";
        return;
      }
      const std::string told = "fsync failed on " + path + ": No space left on device; " + path +
                               ", written in place, may now be cut or mixed";
      const std::string untold_text =
          "The in-place save of " + path + " failed part way, and memory ran out telling why; " +
          path + ", written in place, may now be cut or mixed";
      outcome->untold = status.message() == untold_text;
      if (outcome->untold) {
        EXPECT_EQ(status.code(), absl::StatusCode::kDataLoss);
      } else {
        EXPECT_EQ(status.message(), told) << "allocation " << n;
      }
    });
    thrown += outcome->thrown ? 1 : 0;
    untold += outcome->untold ? 1 : 0;
    if (!outcome->reached || ::testing::Test::HasFailure()) break;
  }
  ::munmap(shared, sizeof(Outcome));
  std::cerr << "allocation points: " << n << " in the commit, " << thrown
            << " before its first byte, " << untold << " after it\n";
  EXPECT_GT(thrown, 0);
  EXPECT_GT(untold, 0);
}

}  // namespace
}  // namespace riegeli
