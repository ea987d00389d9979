// The create-never-follow open of the crash-time writers: what it does with
// each thing that can be at the name beforehand, in a sticky, world-writable
// directory of the test's own. Files of "another user" belong to nobody
// (65534); the cases that need root to make them skip without it.
#include "base/new_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "base/name_swapper_test_util.h"
#include "base/raw_syscall.h"
#include "base/thread_lister.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::MakeTempDir;
using ::base_testing::ReadFileOrEmpty;

constexpr uid_t kNobody = 65534;
constexpr char kPlanted[] = "planted by another user\n";

class NewFileTest : public testing::Test {
 protected:
  NewFileTest() : dir_(MakeTempDir("new_file")) { chmod(dir_.c_str(), 01777); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A regular file holding `text`, owned by `owner`.
  static void PlantFile(const std::string& path, const std::string& text, uid_t owner) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
    chmod(path.c_str(), 0666);  // writable by everybody: still never written
    if (owner != geteuid()) {
      ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
    }
  }

  static uid_t Owner(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  static ino_t Inode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  static void Write(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  std::string dir_;
};

TEST_F(NewFileTest, ANewFileIsCreatedWithTheModeAndCloseOnExec) {
  const std::string path = Path("core");
  const mode_t old_mask = umask(0);
  quorix::NewFile file;
  const long fd = quorix::OpenNewFile(path.c_str(), 0600, quorix::TakenName::kFreshName, 7, &file);
  umask(old_mask);
  ASSERT_GE(fd, 0) << -fd;
  EXPECT_EQ(file.fd, fd);
  EXPECT_EQ(std::string(file.path), path);
  EXPECT_FALSE(file.replacing);
  EXPECT_FALSE(file.fresh_name);
  EXPECT_NE(fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC, 0);
  Write(static_cast<int>(fd), "bytes");
  EXPECT_EQ(quorix::FinishNewFile(&file), 0);
  close(static_cast<int>(fd));
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFileOrEmpty(path), "bytes");
}

// Whatever another user left at the name stays exactly as it was: refused
// with EEXIST, or the bytes go to "<name>.<tag>" beside it. The open never
// blocks on a FIFO and never creates a dangling link's target.
TEST_F(NewFileTest, WhatAnotherUserPlantedIsNeverWrittenOrFollowed) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    bool needs_root;  // the planted thing belongs to another user
    std::function<void(const std::string& name, const std::string& target)> plant;
  } cases[] = {
      {"another user's file", true,
       [](const std::string& name, const std::string&) { PlantFile(name, kPlanted, kNobody); }},
      {"a link to a file", false,
       [](const std::string& name, const std::string& target) {
         PlantFile(target, kPlanted, geteuid());
         ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
       }},
      {"a dangling link", false,
       [](const std::string& name, const std::string& target) {
         ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
       }},
      {"a FIFO", false,
       [](const std::string& name, const std::string&) {
         ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
       }},
      {"a directory", false,
       [](const std::string& name, const std::string&) {
         ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
       }},
  };
  int n = 0;
  std::string not_run;
  for (const Case& c : cases) {
    if (c.needs_root && !root) {
      not_run += absl::StrCat(" ", c.what);
      continue;
    }
    SCOPED_TRACE(c.what);
    const std::string name = Path(absl::StrCat("out", ++n));
    const std::string target = Path(absl::StrCat("target", n));
    c.plant(name, target);
    // As root, everything planted belongs to the other user.
    if (root) {
      ASSERT_EQ(lchown(name.c_str(), kNobody, kNobody), 0);
    }
    struct stat before;
    ASSERT_EQ(lstat(name.c_str(), &before), 0);
    const std::string target_before = ReadFileOrEmpty(target);

    EXPECT_EQ(quorix::CreateNewFile(name.c_str(), 0600), -EEXIST);
    EXPECT_EQ(quorix::OpenNewFileInPlace(name.c_str(), 0600), -EEXIST);
    quorix::NewFile refused;
    EXPECT_EQ(quorix::OpenNewFile(name.c_str(), 0600, quorix::TakenName::kRefuse, 42, &refused),
              -EEXIST);
    EXPECT_EQ(refused.fd, -1);
    errno = 0;
    EXPECT_EQ(quorix::RawOpenForWrite(name.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);

    quorix::NewFile fresh;
    const long fd =
        quorix::OpenNewFile(name.c_str(), 0600, quorix::TakenName::kFreshName, 42, &fresh);
    ASSERT_GE(fd, 0) << -fd;
    EXPECT_TRUE(fresh.fresh_name);
    EXPECT_EQ(std::string(fresh.path), name + ".42");
    Write(static_cast<int>(fd), "ours");
    EXPECT_EQ(quorix::FinishNewFile(&fresh), 0);
    EXPECT_EQ(std::string(fresh.path), name + ".42");
    close(static_cast<int>(fd));
    EXPECT_EQ(ReadFileOrEmpty(name + ".42"), "ours");

    struct stat after;
    ASSERT_EQ(lstat(name.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(ReadFileOrEmpty(name), kPlanted);
    }
    EXPECT_EQ(ReadFileOrEmpty(target), target_before);
    EXPECT_EQ(access(target.c_str(), F_OK) == 0, !target_before.empty());
  }
  if (!not_run.empty()) GTEST_SKIP() << "not root: cannot plant files of another user:" << not_run;
}

// The process's own earlier file is replaced whole: a new file beside it,
// renamed over the name; the old file's bytes are never touched (a reader
// holding it open still reads them).
TEST_F(NewFileTest, AnOwnEarlierFileIsReplacedByARename) {
  const std::string path = Path("core");
  PlantFile(path, "earlier core", geteuid());
  const int reader = open(path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  const ino_t old_inode = Inode(path);

  quorix::NewFile file;
  const long fd = quorix::OpenNewFile(path.c_str(), 0600, quorix::TakenName::kRefuse, 9, &file);
  ASSERT_GE(fd, 0) << -fd;
  EXPECT_TRUE(file.replacing);
  EXPECT_EQ(std::string(file.path), path + ".new");
  Write(static_cast<int>(fd), "new core");
  EXPECT_EQ(ReadFileOrEmpty(path), "earlier core");  // until it is finished
  EXPECT_EQ(quorix::FinishNewFile(&file), 0);
  close(static_cast<int>(fd));
  EXPECT_EQ(std::string(file.path), path);
  EXPECT_EQ(ReadFileOrEmpty(path), "new core");
  EXPECT_NE(Inode(path), old_inode);
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
  char old_bytes[32] = {};
  EXPECT_EQ(pread(reader, old_bytes, sizeof(old_bytes) - 1, 0), 12);
  EXPECT_STREQ(old_bytes, "earlier core");
  close(reader);

  // In place at once, for a file read while it is written.
  const long in_place = quorix::OpenNewFileInPlace(path.c_str(), 0644);
  ASSERT_GE(in_place, 0) << -in_place;
  EXPECT_EQ(ReadFileOrEmpty(path), "");
  Write(static_cast<int>(in_place), "third");
  close(static_cast<int>(in_place));
  EXPECT_EQ(ReadFileOrEmpty(path), "third");
}

// The name of the replacement may be taken too ("<name>.new" planted as a
// link): the replacement goes under a fresh name and still ends at the name.
TEST_F(NewFileTest, APlantedReplacementNameIsPassedBy) {
  const std::string path = Path("trace");
  PlantFile(path, "earlier", geteuid());
  const std::string target = Path("target");
  PlantFile(target, kPlanted, geteuid());
  ASSERT_EQ(symlink(target.c_str(), (path + ".new").c_str()), 0);
  ASSERT_EQ(mkfifo((path + ".new.5").c_str(), 0666), 0);
  quorix::NewFile file;
  const long fd = quorix::OpenNewFile(path.c_str(), 0600, quorix::TakenName::kRefuse, 5, &file);
  ASSERT_GE(fd, 0) << -fd;
  EXPECT_TRUE(absl::StartsWith(file.path, path + ".new.5.")) << file.path;
  Write(static_cast<int>(fd), "later");
  EXPECT_EQ(quorix::FinishNewFile(&file), 0);
  close(static_cast<int>(fd));
  EXPECT_EQ(ReadFileOrEmpty(path), "later");
  EXPECT_EQ(ReadFileOrEmpty(target), kPlanted);

  // The fresh name "<name>.<tag>" taken as well: a random one after it.
  ASSERT_EQ(symlink(target.c_str(), Path("link").c_str()), 0);
  PlantFile(Path("link.5"), "x", geteuid());
  quorix::NewFile fresh;
  const long fresh_fd =
      quorix::OpenNewFile(Path("link").c_str(), 0600, quorix::TakenName::kFreshName, 5, &fresh);
  ASSERT_GE(fresh_fd, 0) << -fresh_fd;
  EXPECT_TRUE(absl::StartsWith(fresh.path, Path("link.5."))) << fresh.path;
  EXPECT_EQ(std::string(fresh.path).size(), Path("link.5.").size() + 6);
  close(static_cast<int>(fresh_fd));
  EXPECT_EQ(ReadFileOrEmpty(Path("link.5")), "x");
}

// Between the open and the rename the own file was swapped for something
// else: the rename does not replace it, and the bytes stay in the new file.
TEST_F(NewFileTest, TheRenameReplacesOnlyTheFileItSaw) {
  const std::string path = Path("status");
  PlantFile(path, "earlier", geteuid());
  quorix::NewFile file;
  const long fd = quorix::OpenNewFile(path.c_str(), 0644, quorix::TakenName::kRefuse, 3, &file);
  ASSERT_GE(fd, 0) << -fd;
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink("/etc/hostname", path.c_str()), 0);
  Write(static_cast<int>(fd), "new");
  EXPECT_EQ(quorix::FinishNewFile(&file), -EEXIST);
  close(static_cast<int>(fd));
  char link[64] = {};
  EXPECT_GT(readlink(path.c_str(), link, sizeof(link) - 1), 0);
  EXPECT_STREQ(link, "/etc/hostname");
  EXPECT_EQ(std::string(file.path), path + ".new");
  EXPECT_EQ(ReadFileOrEmpty(file.path), "new");
}

// The log links: a free name or an own link is pointed at the new file;
// what another user put at the name stays.
TEST_F(NewFileTest, OnlyOwnLinksAreRepointed) {
  const std::string link = Path("prog.INFO");
  EXPECT_EQ(quorix::PointOwnSymlink("first", link.c_str()), 0);
  EXPECT_EQ(quorix::PointOwnSymlink("second", link.c_str()), 0);
  char text[64] = {};
  ASSERT_GT(readlink(link.c_str(), text, sizeof(text) - 1), 0);
  EXPECT_STREQ(text, "second");
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot plant a link of another user";
  ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(quorix::PointOwnSymlink("third", link.c_str()), -EEXIST);
  const std::string file = Path("prog.ERROR");
  PlantFile(file, kPlanted, kNobody);
  EXPECT_EQ(quorix::PointOwnSymlink("third", file.c_str()), -EEXIST);
  std::fill(text, text + sizeof(text), 0);
  ASSERT_GT(readlink(link.c_str(), text, sizeof(text) - 1), 0);
  EXPECT_STREQ(text, "second");
  EXPECT_EQ(Owner(link), kNobody);
  EXPECT_EQ(ReadFileOrEmpty(file), kPlanted);
  EXPECT_EQ(Owner(file), kNobody);
}

// A core may go to a FIFO of the process's own user (a reader the user put
// there); another user's FIFO gets nothing.
TEST_F(NewFileTest, OnlyAnOwnFifoIsWrittenInto) {
  const std::string fifo = Path("core.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  quorix::NewFile file;
  const long fd =
      quorix::OpenNewFile(fifo.c_str(), 0600, quorix::TakenName::kFreshNameOrOwnFifo, 4, &file);
  ASSERT_GE(fd, 0) << -fd;
  EXPECT_TRUE(file.own_fifo);
  EXPECT_FALSE(file.fresh_name);
  Write(static_cast<int>(fd), "core");
  EXPECT_EQ(quorix::FinishNewFile(&file), 0);
  close(static_cast<int>(fd));
  char got[8] = {};
  EXPECT_EQ(read(reader, got, sizeof(got)), 4);
  close(reader);
  // Refused under the other rules.
  quorix::NewFile fresh;
  const long fresh_fd =
      quorix::OpenNewFile(fifo.c_str(), 0600, quorix::TakenName::kFreshName, 4, &fresh);
  ASSERT_GE(fresh_fd, 0);
  EXPECT_EQ(std::string(fresh.path), fifo + ".4");
  close(static_cast<int>(fresh_fd));
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot plant a FIFO of another user";
  ASSERT_EQ(lchown(fifo.c_str(), kNobody, kNobody), 0);
  quorix::NewFile other;
  const long other_fd =
      quorix::OpenNewFile(fifo.c_str(), 0600, quorix::TakenName::kFreshNameOrOwnFifo, 5, &other);
  ASSERT_GE(other_fd, 0) << -other_fd;
  EXPECT_FALSE(other.own_fifo);
  EXPECT_EQ(std::string(other.path), fifo + ".5");
  close(static_cast<int>(other_fd));
}

// The name of the user's FIFO and a regular file of another user swap
// places (renameat2 RENAME_EXCHANGE) while cores are opened: a core goes
// into the FIFO it judged, or under a fresh name of its own, never into the
// other user's file that took the FIFO's name meanwhile.
TEST_F(NewFileTest, AFifoSwappedForAnotherUsersFileIsNotWrittenInto) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot plant a file of another user";
  std::string why;
  if (!base_testing::NamesCanBeExchangedIn(dir_, &why)) GTEST_SKIP() << why;
  const std::string fifo = Path("core");
  const std::string other = Path("other");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The FIFO's reader, for the whole test: opens for writing do not wait.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct stat fifo_stat;
  ASSERT_EQ(fstat(reader, &fifo_stat), 0);
  PlantFile(other, kPlanted, kNobody);
  const ino_t planted = Inode(other);

  int into_fifo = 0;
  int fresh = 0;
  base_testing::NameSwapper swapper(fifo, other);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 500 || ((into_fifo == 0 || fresh == 0) &&
                              std::chrono::steady_clock::now() < end);
       ++i) {
    quorix::NewFile file;
    const long fd =
        quorix::OpenNewFile(fifo.c_str(), 0600, quorix::TakenName::kFreshNameOrOwnFifo, 7, &file);
    ASSERT_GE(fd, 0) << -fd;
    struct stat st;
    ASSERT_EQ(fstat(static_cast<int>(fd), &st), 0);
    if (file.own_fifo) {
      EXPECT_TRUE(S_ISFIFO(st.st_mode) && st.st_ino == fifo_stat.st_ino)
          << "a core opened as the FIFO went to inode " << st.st_ino << ", mode " << st.st_mode;
      ++into_fifo;
    } else {
      // A file of its own, made now.
      EXPECT_TRUE(file.fresh_name);
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_size == 0);
      EXPECT_NE(st.st_ino, planted);
      ++fresh;
      unlink(file.path);
    }
    close(static_cast<int>(fd));
    if (HasFailure()) break;
  }
  EXPECT_GT(swapper.Stop(), 0u);
  EXPECT_EQ(swapper.error(), 0) << strerror(swapper.error());
  fprintf(stderr, "into the FIFO %d times, under a fresh name %d times\n", into_fifo, fresh);
  close(reader);
  const std::string at_fifo = Inode(fifo) == planted ? fifo : other;
  EXPECT_EQ(ReadFileOrEmpty(at_fifo), kPlanted);
  EXPECT_EQ(Owner(at_fifo), kNobody);
}

TEST_F(NewFileTest, NamesLongerThanAPathAreRefused) {
  const std::string path = Path(std::string(quorix::kNewFilePathSize, 'n'));
  quorix::NewFile file;
  EXPECT_EQ(quorix::OpenNewFile(path.c_str(), 0600, quorix::TakenName::kFreshName, 1, &file),
            -ENAMETOOLONG);
  EXPECT_EQ(quorix::OpenNewFile("", 0600, quorix::TakenName::kFreshName, 1, &file), -ENOENT);
}

}  // namespace
