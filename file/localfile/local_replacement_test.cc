// Whole new contents of local files through file::OpenReplacement: a new
// name, an existing file, links at the name (planted by another user, and
// the process's own), a FIFO, a directory, failures and what they leave.
#include "file/localfile/local_replacement.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/cord.h"
#include "base/child_process_test_util.h"
#include "base/quorixinit.h"
#include "file/base/file.h"
#include "file/base/fileops.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

DECLARE_MODULE_INITIALIZER(localfile);

namespace file::localfile {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The uid and gid of "nobody" on Debian.
constexpr uid_t kNobody = 65534;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// Writes `content` through a replacement of `path` and commits it.
absl::Status Replace(const std::string& path, const std::string& content) {
  std::unique_ptr<Replacement> replacement;
  if (absl::Status opened = file::OpenReplacement(path, &replacement, file::Defaults());
      !opened.ok()) {
    return opened;
  }
  if (absl::Status written =
          replacement->file()->Write(absl::Cord(content), nullptr, file::Defaults());
      !written.ok()) {
    return written;
  }
  return replacement->Commit(file::Defaults());
}

class LocalReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MODULE_INITIALIZED(localfile);
    dir_ = base_testing::MakeTempDir("replacement");
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(LocalReplacementTest, NewNameGetsTheContentWithTheModeOfAFileOpenedForWriting) {
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(Replace(Path("new.plc"), "placement\n").ok());
  ::umask(mask);
  EXPECT_EQ(Slurp(Path("new.plc")), "placement\n");
  struct stat st;
  ASSERT_EQ(::lstat(Path("new.plc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // 0666 under the umask 022
  EXPECT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("new.plc"));
}

TEST_F(LocalReplacementTest, ExistingFileIsReplacedOnCommitAndKeptOnAbandon) {
  const std::string path = Path("saved.plc");
  WriteAll(path, "old content\n");
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    std::unique_ptr<Replacement> replacement;
    ASSERT_TRUE(file::OpenReplacement(path, &replacement, file::Defaults()).ok());
    ASSERT_TRUE(replacement->file()
                    ->Write(absl::Cord(std::string(1 << 20, 'x')), nullptr, file::Defaults())
                    .ok());
    ASSERT_TRUE(replacement->file()->Flush(file::Defaults()).ok());
    // Written but not committed: readers of the name still see the old file.
    EXPECT_EQ(Slurp(path), "old content\n");
    EXPECT_EQ(base_testing::DirectoryNames(dir_).size(), 2u);
    replacement->Abandon();
    replacement->Abandon();  // once only
    EXPECT_EQ(replacement->Commit(file::Defaults()).code(),
              absl::StatusCode::kFailedPrecondition);
  }
  EXPECT_EQ(Slurp(path), "old content\n");
  EXPECT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("saved.plc"));
  {
    // Dropped without a word: abandoned as well.
    std::unique_ptr<Replacement> replacement;
    ASSERT_TRUE(file::OpenReplacement(path, &replacement, file::Defaults()).ok());
    ASSERT_TRUE(replacement->file()->Write(absl::Cord("lost"), nullptr, file::Defaults()).ok());
  }
  EXPECT_EQ(Slurp(path), "old content\n");
  EXPECT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("saved.plc"));

  ASSERT_TRUE(Replace(path, "new content\n").ok());
  EXPECT_EQ(Slurp(path), "new content\n");
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file, not the old one rewritten
  EXPECT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("saved.plc"));
}

// A link another user planted at the name, in a sticky directory open to
// all: the link is replaced by a regular file; its target is never opened.
TEST_F(LocalReplacementTest, LinkPlantedByAnotherUserIsReplacedNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  const std::string shared = Path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string target = Path("victim");
  WriteAll(target, "the victim's data\n");
  const std::string name = shared + "/out.plc";
  ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0);
  ASSERT_EQ(::lchown(name.c_str(), kNobody, kNobody), 0);

  ASSERT_TRUE(Replace(name, "placement\n").ok());
  EXPECT_EQ(Slurp(target), "the victim's data\n");
  struct stat st;
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(Slurp(name), "placement\n");
  EXPECT_THAT(base_testing::DirectoryNames(shared), ElementsAre("out.plc"));
}

// The process's own link is followed: the file it leads to is replaced
// where it lies, and the link stays.
TEST_F(LocalReplacementTest, OwnLinkToARegularFileReplacesItsTarget) {
  const std::string target = Path("real.plc");
  WriteAll(target, "old\n");
  const std::string name = Path("latest.plc");
  ASSERT_EQ(::symlink("real.plc", name.c_str()), 0);
  ASSERT_TRUE(Replace(name, "new\n").ok());
  struct stat st;
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Slurp(target), "new\n");
  EXPECT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("latest.plc", "real.plc"));

  // A dangling link of its own is replaced by the file.
  const std::string dangling = Path("dangling.plc");
  ASSERT_EQ(::symlink("nowhere/at/all", dangling.c_str()), 0);
  ASSERT_TRUE(Replace(dangling, "placed\n").ok());
  ASSERT_EQ(::lstat(dangling.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Slurp(dangling), "placed\n");
}

// A FIFO is written in place as a stream: the open waits for the reader,
// which receives every byte; the FIFO stays a FIFO and nothing is left.
TEST_F(LocalReplacementTest, FifoIsStreamedInPlace) {
  const std::string fifo = Path("stream");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string content(300000, 'f');
  std::string received;
  std::thread reader([&] { received = Slurp(fifo); });
  const absl::Status status = Replace(fifo, content);
  reader.join();
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_EQ(received, content);
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("stream"));

  // A character device too: /dev/null takes the bytes and stays a device.
  ASSERT_TRUE(Replace("/dev/null", content).ok());
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(LocalReplacementTest, NamesThatCannotBeReplacedFailAsOpeningThemDoes) {
  ASSERT_EQ(::mkdir(Path("directory").c_str(), 0755), 0);
  struct Case {
    std::string name;
    absl::StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Path("directory"), absl::StatusCode::kFailedPrecondition, "Open failed: Is a directory"},
      {Path("missing/x.plc"), absl::StatusCode::kNotFound,
       "open failed for " + Path("missing/x.plc") + ": No such file or directory"},
      {dir_ + "//./missing/x.plc", absl::StatusCode::kNotFound,
       "open failed for " + Path("missing/x.plc") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Replacement> replacement;
    const absl::Status status = file::OpenReplacement(c.name, &replacement, file::Defaults());
    EXPECT_EQ(status.code(), c.code) << c.name << ": " << status;
    EXPECT_EQ(status.message(), c.message) << c.name;
    EXPECT_EQ(replacement, nullptr);
  }
  EXPECT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("directory"));
}

// A write that fails (here past the file-size limit, with SIGXFSZ ignored
// as the program's start-up does) leaves the old file whole and no new file
// behind, whether the failure shows at the write or at the commit.
TEST_F(LocalReplacementTest, FailedWriteLeavesTheOldFileAndNoNewOne) {
  const std::string path = Path("saved.plc");
  const std::string old_content(20000, 'o');
  WriteAll(path, old_content);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_action;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_action), 0);
  rlimit previous_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  rlimit limit = previous_limit;
  limit.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

  // Larger than the limit in one write: the write itself fails.
  const absl::Status at_write = Replace(path, std::string(1 << 20, 'n'));
  // Failed writes the caller passes over: the commit still refuses.
  std::unique_ptr<Replacement> replacement;
  ASSERT_TRUE(file::OpenReplacement(path, &replacement, file::Defaults()).ok());
  for (int i = 0; i < 20; ++i) {
    replacement->file()->Write(absl::Cord(std::string(4000, 'n')), nullptr, file::Defaults())
        .IgnoreError();
  }
  const absl::Status at_commit = replacement->Commit(file::Defaults());

  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &previous_action, nullptr), 0);
  EXPECT_EQ(at_write.message(), "LocalFile::SharedWrite: File too large") << at_write;
  EXPECT_FALSE(at_commit.ok());
  EXPECT_EQ(Slurp(path), old_content);
  EXPECT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("saved.plc"));
}

}  // namespace
}  // namespace file::localfile
