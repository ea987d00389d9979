// Whole new contents of local files through file::OpenReplacement: a new
// name, an existing file and what it keeps (mode, owner, group), links at
// the name and in its directories (planted by another user, and the
// process's own), FIFOs and files planted in a shared directory, a
// directory the process cannot write (in place, with the room made sure of
// first, on a file system that reserves space and on one that cannot, two
// saves of one file at once, and a lock another process holds on it, past
// the save's wait and within it), an append-only directory, a FIFO (with
// its reader on time, late, missing or stopping part way), a directory, sockets, devices, slashes, long names, failures and what they
// leave, names quoted in the warnings, and names swapped while saves look
// at them.
#include "file/localfile/local_replacement.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/fresh_process_test_util.h"
#include "base/log_capture.h"
#include "base/name_swapper_test_util.h"
#include "base/quorixinit.h"
#include "file/base/file.h"
#include "file/base/fileops.h"
#include "file/base/path.h"
#include "file/localfile/holder_process_test_util.h"
#include "file/localfile/localfile_internal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

DECLARE_MODULE_INITIALIZER(localfile);

namespace file::localfile {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The uid and gid of "nobody" on Debian.
constexpr uid_t kNobody = 65534;
// The gid of "nogroup" on Debian.
constexpr gid_t kNogroup = 65534;
// Ids no account has: a user and two groups of nobody's choosing.
constexpr uid_t kOtherUser = 4243;
constexpr gid_t kOtherGroup = 4242;
constexpr gid_t kThirdGroup = 4244;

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

// Sets the waits on a pipe's other end for one scope, the production
// bounds back after it.
class StreamWaits {
 public:
  StreamWaits(absl::Duration open, absl::Duration progress) {
    internal::SetStreamOpenWaitForTesting(open);
    internal::SetStreamProgressWaitForTesting(progress);
  }
  ~StreamWaits() {
    internal::SetStreamOpenWaitForTesting(absl::ZeroDuration());
    internal::SetStreamProgressWaitForTesting(absl::ZeroDuration());
  }
};

// A save to a FIFO waits for its reader, and for each write to be read,
// only within the bounds: no reader at all fails the open, saying so, and
// nothing is written; a reader that comes late (within the bound) gets
// every byte; a reader that stops part way fails the save with the count
// of bytes the FIFO took, which is exactly what the reader gets in the end
// (a prefix of the content). The FIFO stays, and a save after a failure
// is written.
TEST_F(LocalReplacementTest, FifoWaitsForItsReaderOnlyWithinBounds) {
  const std::string fifo = Path("stream");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Larger than a pipe holds, so that a reader that stops stops the save.
  std::string content(4 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  enum class Reader { kNone, kLate, kStops };
  struct Case {
    std::string label;
    Reader reader;
    // Short where the wait is to run out, generous where it must not.
    absl::Duration wait;
    std::string message;  // empty: the save succeeds
  };
  const std::vector<Case> cases = {
      {"no reader", Reader::kNone, absl::Milliseconds(300),
       absl::StrCat("open failed for ", fifo,
                    ": No such device or address: no reader opened the named pipe within "
                    "300ms")},
      {"a reader that comes late", Reader::kLate, absl::Seconds(120), ""},
      {"a reader that stops after 1000 bytes", Reader::kStops, absl::Milliseconds(300),
       absl::StrCat("write failed for ", fifo,
                    ": Resource temporarily unavailable: the reader read nothing for 300ms; ",
                    fifo, " got only the first N bytes written")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const StreamWaits waits(c.wait, c.wait);
    std::string received;
    std::atomic<bool> go_on{false};
    std::thread reader;
    if (c.reader == Reader::kLate) {
      reader = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        received = Slurp(fifo);
      });
    } else if (c.reader == Reader::kStops) {
      // Open before the save, so that only the reading decides.
      const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::fcntl(fd, F_SETFL, O_RDONLY), 0);
      reader = std::thread([&, fd] {
        char buffer[65536];
        // 1000 bytes, then nothing until the save has failed, then the rest.
        while (received.size() < 1000) {
          const ssize_t n = ::read(fd, buffer, 1000 - received.size());
          if (n <= 0) break;
          received.append(buffer, static_cast<size_t>(n));
        }
        while (!go_on.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (ssize_t n; (n = ::read(fd, buffer, sizeof(buffer))) > 0;) {
          received.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
      });
    }
    const absl::Status status = Replace(fifo, content);
    go_on = true;
    if (reader.joinable()) reader.join();
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << status;
      EXPECT_TRUE(received == content) << received.size();
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << status;
      // What the FIFO took is what its reader got, no more and no less.
      EXPECT_EQ(status.message(),
                absl::StrReplaceAll(c.message, {{"first N bytes",
                                                 absl::StrCat("first ", received.size(),
                                                              " bytes")}}));
      if (c.reader == Reader::kStops) {
        EXPECT_GE(received.size(), 1000u);
        EXPECT_LT(received.size(), content.size());
        EXPECT_TRUE(received == content.substr(0, received.size()));
      } else {
        EXPECT_EQ(received, "");
      }
    }
    struct stat st;
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("stream"));
  }
  // After the failures, a save with its reader there is written whole.
  std::string received;
  std::thread reader([&] { received = Slurp(fifo); });
  const absl::Status again = Replace(fifo, "after\n");
  reader.join();
  EXPECT_TRUE(again.ok()) << again;
  EXPECT_EQ(received, "after\n");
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


struct stat StatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The WARNING lines the replacement logged, "W <message>".
std::vector<std::string> ReplacementWarnings(const base_logging::LogCapture& capture) {
  std::vector<std::string> warnings;
  for (const std::string& line : capture.LinesFrom({"local_replacement.cc"})) {
    if (absl::StartsWith(line, "W ")) warnings.push_back(line);
  }
  return warnings;
}

// The hidden new files beside `name` in `dir`.
std::vector<std::string> NewFilesOf(const std::string& dir, const std::string& name) {
  std::vector<std::string> found;
  for (const std::string& entry : base_testing::DirectoryNames(dir)) {
    if (absl::StartsWith(entry, "." + name + ".new-")) found.push_back(entry);
  }
  return found;
}

// A new name gets 0666 under whatever umask the process has.
TEST_F(LocalReplacementTest, NewNameGetsTheUmasksShareOf0666) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case& c : {Case{022, 0644}, Case{027, 0640}, Case{077, 0600}, Case{002, 0664}}) {
    const std::string path = Path(absl::StrFormat("new-%03o.plc", c.umask));
    const mode_t mask = ::umask(c.umask);
    const absl::Status status = Replace(path, "placement\n");
    ::umask(mask);
    ASSERT_TRUE(status.ok()) << status;
    EXPECT_EQ(StatOf(path).st_mode & 07777, c.mode) << absl::StrFormat("umask %03o", c.umask);
  }
}

// A replaced regular file passes its permission bits, owner and group on to
// the new one, whatever the umask; the new file has them before a byte is
// written to it. Set-ID and sticky bits are not carried over, with a
// warning.
TEST_F(LocalReplacementTest, ReplacedFileKeepsItsModeOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    mode_t kept;
    std::string warning;  // a part of the one warning expected, or "" for none
  };
  const std::vector<Case> cases = {
      {0600, 0, 0, 0600, ""},
      {0640, 0, 0, 0640, ""},
      {0644, 0, 0, 0644, ""},
      {0755, 0, 0, 0755, ""},
      {0666, 0, 0, 0666, ""},
      {0600, kNobody, kNogroup, 0600, ""},
      {0640, kOtherUser, kOtherGroup, 0640, ""},
      {0464, kNobody, kOtherGroup, 0464, ""},
      {04755, 0, 0, 0755, "does not carry over the set-ID and sticky bits of the file it "
                          "replaces (mode 4755); the new file has mode 0755"},
      {02750, kNobody, kOtherGroup, 0750, "(mode 2750); the new file has mode 0750"},
      {01644, 0, 0, 0644, "(mode 1644); the new file has mode 0644"},
  };
  // Bits the umask would take away stay.
  const mode_t mask = ::umask(077);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = absl::StrCat("saved-", i, ".plc");
    const std::string path = Path(name);
    const std::string label = absl::StrFormat("mode %04o, %d:%d", c.mode, c.uid, c.gid);
    WriteAll(path, "old content\n");
    ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const struct stat before = StatOf(path);
    base_logging::LogCapture capture;
    std::unique_ptr<Replacement> replacement;
    ASSERT_TRUE(file::OpenReplacement(path, &replacement, file::Defaults()).ok()) << label;
    // Nothing written yet: the new file has its final mode and owners.
    const std::vector<std::string> fresh = NewFilesOf(dir_, name);
    ASSERT_EQ(fresh.size(), 1u) << label;
    const struct stat early = StatOf(Path(fresh[0]));
    EXPECT_EQ(early.st_size, 0) << label;
    EXPECT_EQ(early.st_mode & 07777, c.kept) << label;
    EXPECT_EQ(early.st_uid, c.uid) << label;
    EXPECT_EQ(early.st_gid, c.gid) << label;
    ASSERT_TRUE(
        replacement->file()->Write(absl::Cord("new content\n"), nullptr, file::Defaults()).ok());
    ASSERT_TRUE(replacement->Commit(file::Defaults()).ok()) << label;

    const struct stat after = StatOf(path);
    EXPECT_EQ(Slurp(path), "new content\n") << label;
    EXPECT_NE(after.st_ino, before.st_ino) << label;
    EXPECT_TRUE(S_ISREG(after.st_mode)) << label;
    EXPECT_EQ(after.st_mode & 07777, c.kept) << label;
    EXPECT_EQ(after.st_uid, c.uid) << label;
    EXPECT_EQ(after.st_gid, c.gid) << label;
    const std::vector<std::string> warnings = ReplacementWarnings(capture);
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, IsEmpty()) << label;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << label;
      EXPECT_THAT(warnings[0], HasSubstr("The save of " + path)) << label;
      EXPECT_THAT(warnings[0], HasSubstr(c.warning)) << label;
    }
  }
  ::umask(mask);
  EXPECT_EQ(base_testing::DirectoryNames(dir_).size(), cases.size());
}

// Drops the process to user nobody (group nogroup) with the supplementary
// groups `groups`; for a child process of the test.
void BecomeNobody(const std::vector<gid_t>& groups) {
  ASSERT_EQ(::setgroups(groups.size(), groups.data()), 0) << std::strerror(errno);
  ASSERT_EQ(::setresgid(kNogroup, kNogroup, kNogroup), 0) << std::strerror(errno);
  ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0) << std::strerror(errno);
}

// A process that is not privileged keeps the group when it belongs to it;
// what it cannot keep it says in a warning, and the mode then grants no one
// more than before: the group and other bits both get what the old group
// and the others were both granted.
TEST_F(LocalReplacementTest, UnprivilegedSaveKeepsWhatItMayAndNeverWidens) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up files of several users";
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::vector<gid_t> groups;  // nobody's supplementary groups
    uid_t kept_uid;
    gid_t kept_gid;
    mode_t kept_mode;
    std::vector<std::string> warnings;  // a part of each warning expected, in order
  };
  const std::string owner_warning = "cannot keep the owner of the file it replaces (uid 4243): "
                                    "Operation not permitted; the new file belongs to uid 65534";
  const std::string group_warning =
      "cannot keep the group of the file it replaces (gid 4242): Operation not permitted; the "
      "new file has gid 65534";
  const std::vector<Case> cases = {
      {kNobody, kNogroup, 0640, {}, kNobody, kNogroup, 0640, {}},
      {kNobody, kOtherGroup, 0660, {kOtherGroup}, kNobody, kOtherGroup, 0660, {}},
      {kNobody, kOtherGroup, 0640, {kThirdGroup, kOtherGroup}, kNobody, kOtherGroup, 0640, {}},
      // Not a member: the old group's bits do not go to nogroup.
      {kNobody, kOtherGroup, 0640, {}, kNobody, kNogroup, 0600,
       {group_warning + " and mode 0600 (was 0640)"}},
      {kNobody, kOtherGroup, 0664, {}, kNobody, kNogroup, 0644,
       {group_warning + " and mode 0644 (was 0664)"}},
      // A group shut out (others may read, the group may not): the others'
      // bits go too, or a member of the old group would gain them.
      {kNobody, kOtherGroup, 0624, {}, kNobody, kNogroup, 0600,
       {group_warning + " and mode 0600 (was 0624)"}},
      // Another user's file that nobody may write through its group.
      {kOtherUser, kOtherGroup, 0660, {kOtherGroup}, kNobody, kOtherGroup, 0660,
       {owner_warning}},
      {kOtherUser, kOtherGroup, 0666, {}, kNobody, kNogroup, 0666,
       {owner_warning, group_warning + " and mode 0666 (was 0666)"}},
  };
  // The files lie in a directory of nobody's, which the child reaches by a
  // relative name (the test directory's parents may be closed to it).
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string home = Path("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNogroup), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = absl::StrCat("saved-", i, ".plc");
    const std::string path = home + "/" + name;
    const std::string label = absl::StrFormat("case %d: mode %04o, %d:%d", i, c.mode, c.uid, c.gid);
    WriteAll(path, "old content\n");
    ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_PASSES_IN_CHILD_PROCESS({
      ASSERT_EQ(::chdir(home.c_str()), 0);
      ASSERT_NO_FATAL_FAILURE(BecomeNobody(c.groups));
      base_logging::LogCapture capture;
      const absl::Status status = Replace(name, "new content\n");
      ASSERT_TRUE(status.ok()) << label << ": " << status;
      const std::vector<std::string> warnings = ReplacementWarnings(capture);
      ASSERT_EQ(warnings.size(), c.warnings.size()) << label << "\n"
                                                    << testing::PrintToString(warnings);
      for (size_t w = 0; w < warnings.size(); ++w) {
        EXPECT_THAT(warnings[w], HasSubstr("The save of " + name + " " + c.warnings[w])) << label;
      }
    });
    const struct stat after = StatOf(path);
    EXPECT_EQ(Slurp(path), "new content\n") << label;
    EXPECT_EQ(after.st_mode & 07777, c.kept_mode) << label;
    EXPECT_EQ(after.st_uid, c.kept_uid) << label;
    EXPECT_EQ(after.st_gid, c.kept_gid) << label;
  }
  EXPECT_EQ(base_testing::DirectoryNames(home).size(), cases.size());
}

// Where the process may write a file but not create one beside it, or not
// rename one over it (the directory owner's file in a sticky directory),
// the save writes the file in place (its inode, mode, owner and group
// stay). Every other refusal leaves the name as it was: a file it may not
// write, a new name there, another user's file in a sticky directory (the
// failure names the directory and why, or the shared-directory rule),
// another user's link at the name (never followed).
TEST_F(LocalReplacementTest, DirectoryTheProcessCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a directory closed to nobody";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Writable by nobody: "elsewhere". Root's, open for reading: "locked",
  // and "sticky" the same with the sticky bit.
  const std::string elsewhere = Path("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::chown(elsewhere.c_str(), kNobody, kNogroup), 0);
  const std::string locked = Path("locked");
  ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);  // whatever the umask
  const std::string sticky = Path("sticky");
  ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01755), 0);
  // Root's sticky directories where nobody may create files but not
  // rename them over another user's: open to all ("shared"), and to the
  // group kOtherGroup ("groupsticky").
  const std::string shared = Path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string groupsticky = Path("groupsticky");
  ASSERT_EQ(::mkdir(groupsticky.c_str(), 0755), 0);
  ASSERT_EQ(::chown(groupsticky.c_str(), 0, kOtherGroup), 0);
  ASSERT_EQ(::chmod(groupsticky.c_str(), 01775), 0);
  const auto plant = [&](const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    WriteAll(path, "old content of " + path + "\n");
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  plant(locked + "/mine.plc", kNobody, kNogroup, 0600);
  plant(locked + "/shared.plc", 0, kOtherGroup, 0664);
  plant(locked + "/roots.plc", 0, 0, 0644);
  plant(elsewhere + "/readonly.plc", kNobody, kNogroup, 0444);
  plant(sticky + "/others.plc", kOtherUser, kOtherGroup, 0666);
  plant(shared + "/roots.plc", 0, 0, 0666);
  plant(shared + "/others.plc", kOtherUser, kOtherGroup, 0666);
  plant(groupsticky + "/roots.plc", 0, 0, 0666);
  plant(groupsticky + "/others.plc", kOtherUser, kOtherGroup, 0666);
  plant(elsewhere + "/target.plc", kNobody, kNogroup, 0644);
  ASSERT_EQ(::symlink((elsewhere + "/target.plc").c_str(), (locked + "/planted.plc").c_str()), 0);
  ASSERT_EQ(::lchown((locked + "/planted.plc").c_str(), kOtherUser, kOtherGroup), 0);

  struct Case {
    std::string name;  // relative to the test directory
    std::vector<gid_t> groups;
    std::string failure;  // "" for a save that succeeds
  };
  const std::string denied = ": Permission denied";
  const std::vector<Case> cases = {
      {"locked/mine.plc", {}, ""},
      {"locked/shared.plc", {kOtherGroup}, ""},
      {"locked/roots.plc", {}, "open failed for locked/roots.plc" + denied},
      {"locked/new.plc", {}, "open failed for locked/new.plc" + denied},
      {"elsewhere/readonly.plc", {}, "open failed for elsewhere/readonly.plc" + denied},
      {"sticky/others.plc", {},
       "open failed for sticky/others.plc" + denied +
           ": the directory sticky does not let this process create the new file of the save "
           "(Permission denied), and the file, of uid 4243 in that sticky directory, is not "
           "written in place"},
      {"locked/planted.plc", {}, "open failed for locked/planted.plc" + denied},
      // The directory's owner's file: the rename would be refused, so it is
      // written in place.
      {"shared/roots.plc", {}, ""},
      {"groupsticky/roots.plc", {kOtherGroup}, ""},
      // A third user's: neither renamed over nor written, as a file
      // planted where the group may write.
      {"groupsticky/others.plc", {kOtherGroup},
       "open failed for groupsticky/others.plc" + denied +
           ": not replacing groupsticky/others.plc, a regular file of uid 4243 in the sticky "
           "directory groupsticky that its group may write (only files of this process's user "
           "or of the directory's owner are replaced there)"},
      {"shared/others.plc", {},
       "open failed for shared/others.plc" + denied +
           ": not replacing shared/others.plc, a regular file of uid 4243 in the sticky "
           "directory shared that all may write (only files of this process's user or of the "
           "directory's owner are replaced there)"},
  };
  for (const Case& c : cases) {
    const std::string path = Path(c.name);
    const std::string old_content = Slurp(path);
    struct stat before = {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    const std::string target_content = Slurp(elsewhere + "/target.plc");
    EXPECT_PASSES_IN_CHILD_PROCESS({
      ASSERT_EQ(::chdir(dir_.c_str()), 0);
      ASSERT_NO_FATAL_FAILURE(BecomeNobody(c.groups));
      const absl::Status status = Replace(c.name, "new content\n");
      if (c.failure.empty()) {
        EXPECT_TRUE(status.ok()) << c.name << ": " << status;
      } else {
        EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied) << c.name;
        EXPECT_EQ(status.message(), c.failure) << c.name;
      }
    });
    if (c.failure.empty()) {
      const struct stat after = StatOf(path);
      EXPECT_EQ(Slurp(path), "new content\n") << c.name;
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
      EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
      EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
      EXPECT_EQ(after.st_gid, before.st_gid) << c.name;
    } else if (existed) {
      EXPECT_EQ(Slurp(path), old_content) << c.name;
      EXPECT_EQ(StatOf(path).st_ino, before.st_ino) << c.name;
    }
    EXPECT_EQ(Slurp(elsewhere + "/target.plc"), target_content) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(locked + "/new.plc"));
  EXPECT_TRUE(S_ISLNK(StatOf(locked + "/planted.plc").st_mode));
  EXPECT_THAT(base_testing::DirectoryNames(elsewhere), ElementsAre("readonly.plc", "target.plc"));
  EXPECT_THAT(base_testing::DirectoryNames(sticky), ElementsAre("others.plc"));
  EXPECT_THAT(base_testing::DirectoryNames(shared), ElementsAre("others.plc", "roots.plc"));
  EXPECT_THAT(base_testing::DirectoryNames(groupsticky), ElementsAre("others.plc", "roots.plc"));
}

// A link in a directory of the name (not only at the name) is judged as the
// kernel's fs.protected_symlinks judges it: in a sticky directory that all
// may write, only a link of the process's user or of the directory's owner
// is followed; a refused one fails the save with its name, and the file it
// leads to stays as it was.
TEST_F(LocalReplacementTest, LinksInTheDirectoriesOfTheNameFollowTheSharedDirectoryRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to other users";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  struct Case {
    std::string label;
    mode_t directory_mode;  // of the directory holding the link
    uid_t directory_owner;
    uid_t link_owner;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"another user's link in a shared directory", 01777, 0, kNobody, false},
      {"another user's link in a shared directory of a third", 01777, kOtherUser, kNobody, false},
      {"the directory owner's link", 01777, kNobody, kNobody, true},
      {"the process's own link", 01777, kNobody, 0, true},
      {"another user's link, directory not sticky", 0777, 0, kNobody, true},
      {"another user's link, directory sticky but not open to all", 01775, 0, kNobody, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string root = Path(absl::StrCat("case", i));
    const std::string links = root + "/links";
    const std::string victim = root + "/victim";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(links.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(links.c_str(), c.directory_mode), 0);
    ASSERT_EQ(::chown(links.c_str(), c.directory_owner, c.directory_owner), 0);
    ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((victim + "/deeper").c_str(), 0755), 0);
    const std::string old_content = "the victim's placement\n";
    WriteAll(victim + "/out.plc", old_content);
    WriteAll(victim + "/deeper/out.plc", old_content);
    // One link with an absolute text, one with a relative one.
    ASSERT_EQ(::symlink(victim.c_str(), (links + "/dir").c_str()), 0);
    ASSERT_EQ(::symlink("../victim", (links + "/rel").c_str()), 0);
    ASSERT_EQ(::lchown((links + "/dir").c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(::lchown((links + "/rel").c_str(), c.link_owner, c.link_owner), 0);
    struct Save {
      std::string name;
      std::string link;
      std::string file;
    };
    for (const Save& save : {Save{links + "/dir/out.plc", links + "/dir", victim + "/out.plc"},
                             Save{links + "/rel/deeper/out.plc", links + "/rel",
                                  victim + "/deeper/out.plc"}}) {
      const std::string label = c.label + ": " + save.name;
      const absl::Status status = Replace(save.name, "new placement\n");
      if (c.followed) {
        EXPECT_TRUE(status.ok()) << label << ": " << status;
        EXPECT_EQ(Slurp(save.file), "new placement\n") << label;
      } else {
        EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied) << label;
        EXPECT_EQ(status.message(),
                  absl::StrCat("open failed for ", save.name, ": Permission denied: not following ",
                               save.link, ", a symbolic link of uid ", c.link_owner,
                               " in the sticky directory ", links,
                               " that all may write (only links of this process's user or of "
                               "the directory's owner are followed there)"))
            << label;
        EXPECT_EQ(Slurp(save.file), old_content) << label;
      }
    }
    EXPECT_THAT(base_testing::DirectoryNames(victim), ElementsAre("deeper", "out.plc"));
    EXPECT_THAT(base_testing::DirectoryNames(victim + "/deeper"), ElementsAre("out.plc"));
    EXPECT_THAT(base_testing::DirectoryNames(links), ElementsAre("dir", "rel"));
  }
}

// The process's own links keep working wherever they are in the name:
// relative and absolute texts, links to links, ".." in a text, a link at
// the name that leads through more links, and links of the process file
// system. The file they lead to is replaced where it lies; the links stay.
TEST_F(LocalReplacementTest, OwnLinksAtAnyDepthAreFollowed) {
  const std::string file = Path("real/a/b/out.plc");
  ASSERT_TRUE(std::filesystem::create_directories(Path("real/a/b")));
  WriteAll(file, "old\n");
  // A descriptor of the test directory, for a name through /proc/self/fd.
  const int held = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct Link {
    std::string name;
    std::string text;
  };
  const std::vector<Link> made = {
      {"l1", "real"},
      {"real/a/l2", "b"},
      {"abs", Path("real/a")},
      {"chain1", "chain2"},
      {"chain2", "l1"},
      {"real/a/b/up", "../../a/./b"},
      {"real/a/b/latest.plc", "out.plc"},
      {"real/latest2.plc", "a/l2/latest.plc"},
  };
  for (const Link& link : made) {
    ASSERT_EQ(::symlink(link.text.c_str(), Path(link.name).c_str()), 0) << link.name;
  }
  const std::vector<std::string> names = {
      Path("l1/a/b/out.plc"),
      Path("real/a/l2/out.plc"),
      Path("abs/b/out.plc"),
      Path("chain1/a/l2/out.plc"),
      Path("real/a/b/up/up/up/out.plc"),
      Path("chain1/latest2.plc"),
      Path("abs/l2/up/latest.plc"),
      absl::StrCat("/proc/self/fd/", held, "/chain1/a/b/out.plc"),
  };
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string content = absl::StrCat("content ", i, "\n");
    const absl::Status status = Replace(names[i], content);
    ASSERT_TRUE(status.ok()) << names[i] << ": " << status;
    EXPECT_EQ(Slurp(file), content) << names[i];
  }
  ::close(held);
  for (const Link& link : made) EXPECT_TRUE(S_ISLNK(StatOf(Path(link.name)).st_mode)) << link.name;
  EXPECT_THAT(base_testing::DirectoryNames(Path("real/a/b")),
              ElementsAre("latest.plc", "out.plc", "up"));

  // Links that lead back to themselves end the walk as the kernel ends it.
  ASSERT_EQ(::symlink("loop2", Path("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", Path("loop2").c_str()), 0);
  std::unique_ptr<Replacement> replacement;
  const absl::Status looped =
      file::OpenReplacement(Path("loop1/out.plc"), &replacement, file::Defaults());
  EXPECT_EQ(looped.message(),
            "open failed for " + Path("loop1/out.plc") + ": Too many levels of symbolic links");
  EXPECT_EQ(replacement, nullptr);
}


// A link that leads to a stream is written where it leads: /dev/stdout and
// /proc/self/fd/N (links of the process file system to a pipe the process
// holds), and the process's own link to a FIFO, which is judged in its own
// directory as if it had been named: another user's FIFO planted in a
// shared directory is not opened through a link either.
TEST_F(LocalReplacementTest, LinksToStreamsAreWrittenWhereTheyLead) {
  EXPECT_PASSES_IN_CHILD_PROCESS({
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_EQ(::dup2(pipe_fds[1], STDOUT_FILENO), STDOUT_FILENO);
    const absl::Status to_stdout = Replace("/dev/stdout", "through stdout\n");
    const absl::Status to_fd =
        Replace(absl::StrCat("/proc/self/fd/", pipe_fds[1]), "through the descriptor\n");
    ::close(pipe_fds[1]);
    ::close(STDOUT_FILENO);
    std::string received;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) received.append(buffer, n);
    EXPECT_TRUE(to_stdout.ok()) << to_stdout;
    EXPECT_TRUE(to_fd.ok()) << to_fd;
    EXPECT_EQ(received, "through stdout\nthrough the descriptor\n");
  });

  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("fifo", Path("to_fifo").c_str()), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const absl::Status own = Replace(Path("to_fifo"), "to my fifo\n");
  EXPECT_TRUE(own.ok()) << own;
  char buffer[256];
  ssize_t n = ::read(reader, buffer, sizeof(buffer));
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "to my fifo\n");
  ::close(reader);
  EXPECT_TRUE(S_ISLNK(StatOf(Path("to_fifo")).st_mode));

  if (::geteuid() != 0) GTEST_SKIP() << "the rest needs root to give a FIFO to another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string shared = Path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string planted = shared + "/fifo.plc";
  ASSERT_EQ(::mkfifo(planted.c_str(), 0622), 0);
  ASSERT_EQ(::chown(planted.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::symlink(planted.c_str(), Path("to_planted").c_str()), 0);
  reader = ::open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const absl::Status refused = Replace(Path("to_planted"), "not for the planter\n");
  EXPECT_EQ(refused.message(),
            absl::StrCat("open failed for ", Path("to_planted"),
                         ": Permission denied: not opening ",
                         planted, ", a FIFO of uid 65534 in the sticky directory ", shared,
                         " that all may write (only FIFOs of this process's user or of the "
                         "directory's owner are opened there)"));
  EXPECT_EQ(::read(reader, buffer, sizeof(buffer)), 0);  // no writer ever opened it
  ::close(reader);
  EXPECT_TRUE(S_ISLNK(StatOf(Path("to_planted")).st_mode));
}

// A FIFO or a regular file at the name in a sticky directory that all may
// write, or that its group may write, is taken only when it is the
// process's user's or the directory owner's (the kernel's fs.protected_fifos
// and fs.protected_regular rules at their strict setting, whatever those
// settings say). A refused one fails naming it and the rule, and stays as
// it was: no byte reaches a planted FIFO, a planted file keeps its content,
// inode, owner and mode.
TEST_F(LocalReplacementTest, PlantedFifosAndFilesInASharedDirectoryAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // The uid of "daemon" on Debian.
  constexpr uid_t kDaemon = 1;
  struct Directory {
    std::string name;
    mode_t mode;
    uid_t owner;
    gid_t group;
  };
  const std::vector<Directory> directories = {
      {"shared", 01777, 0, 0},                     // /tmp
      {"others", 01777, kOtherUser, kOtherUser},   // a shared directory of another user
      {"open", 0777, 0, 0},                        // open to all, not sticky
      {"groupsticky", 01775, 0, 0},                // sticky, open to its group only
      {"team", 01770, 0, kNogroup},                // the same, closed to the others
      {"teamsearch", 01730, 0, kNogroup},          // the group may write but not list
      {"private", 01755, 0, 0},                    // sticky, only its owner may write
  };
  for (const Directory& d : directories) {
    ASSERT_EQ(::mkdir(Path(d.name).c_str(), 0755), 0);
    ASSERT_EQ(::chown(Path(d.name).c_str(), d.owner, d.group), 0);
    ASSERT_EQ(::chmod(Path(d.name).c_str(), d.mode), 0);
  }
  struct Case {
    std::string name;  // in the test directory
    bool fifo;
    uid_t owner;
    mode_t mode;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"shared/fifo.plc", true, kNobody, 0622, true},
      {"shared/out.plc", false, kNobody, 0600, true},
      {"shared/open.plc", false, kNobody, 0666, true},
      {"shared/mine.plc", false, 0, 0600, false},
      {"shared/myfifo.plc", true, 0, 0600, false},
      {"others/theirs.plc", false, kOtherUser, 0644, false},
      {"others/theirfifo.plc", true, kOtherUser, 0622, false},
      {"others/third.plc", false, kNobody, 0666, true},
      {"open/out.plc", false, kNobody, 0666, false},
      {"groupsticky/out.plc", false, kNobody, 0666, true},
      {"groupsticky/daemon.plc", false, kDaemon, 0600, true},
      {"groupsticky/fifo.plc", true, kDaemon, 0622, true},
      {"team/out.plc", false, kNobody, 0600, true},
      {"team/fifo.plc", true, kNobody, 0622, true},
      {"team/mine.plc", false, 0, 0600, false},
      {"team/myfifo.plc", true, 0, 0600, false},
      {"teamsearch/out.plc", false, kNobody, 0600, true},
      {"private/out.plc", false, kNobody, 0644, false},
  };
  const std::string content = "root's placement\n";
  for (const Case& c : cases) {
    const std::string path = Path(c.name);
    const std::string old_content = "planted by uid " + std::to_string(c.owner) + "\n";
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), c.mode), 0) << c.name;
    } else {
      WriteAll(path, old_content);
    }
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0) << c.name;
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0) << c.name;
    const struct stat before = StatOf(path);
    const std::string directory = std::string(file::Dirname(path));
    // A reader that never blocks: a FIFO opened for writing by mistake
    // would neither hang the test nor hide the bytes it was given.
    const int reader = c.fifo ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (c.fifo) {
      ASSERT_GE(reader, 0) << c.name;
    }
    const absl::Status status = Replace(path, content);
    std::string received;
    if (c.fifo) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(reader, buffer, sizeof(buffer))) > 0) received.append(buffer, n);
      ::close(reader);
    }
    const struct stat after = StatOf(path);
    if (c.refused) {
      const std::string dir_name = std::string(file::Dirname(path));
      const bool all_may_write = (StatOf(dir_name).st_mode & S_IWOTH) != 0;
      EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied) << c.name;
      EXPECT_EQ(status.message(),
                absl::StrCat("open failed for ", path, ": Permission denied: ",
                             c.fifo ? "not opening " : "not replacing ", path,
                             c.fifo ? ", a FIFO of uid " : ", a regular file of uid ", c.owner,
                             " in the sticky directory ", dir_name,
                             all_may_write ? " that all may write (only "
                                           : " that its group may write (only ",
                             c.fifo ? "FIFOs" : "files",
                             " of this process's user or of the directory's owner are ",
                             c.fifo ? "opened" : "replaced", " there)"))
          << c.name;
      EXPECT_EQ(received, "") << c.name;
      EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
      if (!c.fifo) {
        EXPECT_EQ(Slurp(path), old_content) << c.name;
      }
    } else {
      EXPECT_TRUE(status.ok()) << c.name << ": " << status;
      if (c.fifo) {
        EXPECT_EQ(received, content) << c.name;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
      } else {
        EXPECT_EQ(Slurp(path), content) << c.name;
      }
    }
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
    EXPECT_THAT(NewFilesOf(directory, std::string(file::Basename(path))), IsEmpty()) << c.name;
  }
}

// What a name may hold that no save opens or replaces: a Unix socket
// (opening it fails), a block device (refused as a restore refuses it), a
// name that goes on past a file ("p.plc/"), a name longer than the kernel
// takes. Each fails as shown and leaves the name as it was.
TEST_F(LocalReplacementTest, SocketsDevicesSlashesAndLongNamesFail) {
  const std::string socket_path = Path("socket.plc");
  const int socket_fd = base_testing::BindUnixSocketAt(socket_path);
  ASSERT_GE(socket_fd, 0) << socket_path << ": " << std::strerror(errno);
  WriteAll(Path("p.plc"), "old\n");
  ASSERT_EQ(::symlink("p.plc", Path("to_p").c_str()), 0);
  ASSERT_EQ(::symlink("socket.plc", Path("to_socket").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("d").c_str(), 0755), 0);
  // A name of PATH_MAX bytes, and one byte less (which is saved, through
  // directories that make it long).
  std::string deep = dir_;
  while (deep.size() + 1 + 200 + 1 + 10 < PATH_MAX) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0) << std::strerror(errno);
  }
  const std::string longest = deep + "/" + std::string(PATH_MAX - 1 - deep.size() - 1, 'n');
  ASSERT_EQ(longest.size(), static_cast<size_t>(PATH_MAX - 1));
  const std::string too_long = longest + "x";
  struct Case {
    std::string name;
    absl::StatusCode code;
    std::string message;
  };
  std::vector<Case> cases = {
      {socket_path, absl::StatusCode::kNotFound,
       "open failed for " + socket_path + ": No such device or address"},
      {Path("to_socket"), absl::StatusCode::kNotFound,
       "open failed for " + Path("to_socket") + ": No such device or address"},
      {Path("p.plc/"), absl::StatusCode::kFailedPrecondition,
       "open failed for " + Path("p.plc/") + ": Not a directory"},
      {Path("p.plc//"), absl::StatusCode::kFailedPrecondition,
       "open failed for " + Path("p.plc/") + ": Not a directory"},
      {Path("to_p/"), absl::StatusCode::kFailedPrecondition,
       "open failed for " + Path("to_p/") + ": Not a directory"},
      {Path("d/"), absl::StatusCode::kFailedPrecondition, "Open failed: Is a directory"},
      {Path("missing/"), absl::StatusCode::kFailedPrecondition, "Open failed: Is a directory"},
      {too_long, absl::StatusCode::kNotFound,
       "open failed for " + too_long + ": File name too long"},
  };
  // Making a block device needs CAP_MKNOD, which a container may lack.
  const std::string disk = Path("disk.plc");
  if (::mknod(disk.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
    cases.push_back({disk, absl::StatusCode::kInvalidArgument,
                     "Cannot write " + disk + ": it is a block device"});
  } else {
    std::cerr << "not testing a block device: mknod: " << std::strerror(errno) << "\n";
  }
  const std::vector<std::string> names_before = base_testing::DirectoryNames(dir_);
  for (const Case& c : cases) {
    std::unique_ptr<Replacement> replacement;
    const absl::Status status = file::OpenReplacement(c.name, &replacement, file::Defaults());
    EXPECT_EQ(status.code(), c.code) << c.name.substr(0, 200) << ": " << status;
    EXPECT_EQ(status.message(), c.message) << c.name.substr(0, 200);
    EXPECT_EQ(replacement, nullptr);
  }
  EXPECT_EQ(base_testing::DirectoryNames(dir_), names_before);
  EXPECT_TRUE(S_ISSOCK(StatOf(socket_path).st_mode));
  if (::access(disk.c_str(), F_OK) == 0) {
    EXPECT_TRUE(S_ISBLK(StatOf(disk).st_mode));
  }
  EXPECT_EQ(Slurp(Path("p.plc")), "old\n");
  ::close(socket_fd);

  const absl::Status saved = Replace(longest, "long\n");
  EXPECT_TRUE(saved.ok()) << saved;
  EXPECT_EQ(Slurp(longest), "long\n");
}

// A file of the kernel's pseudo file systems whose directory lets no new
// file be made (a cgroup's control file: the save's new file is refused,
// EACCES) is never written in place, as a regular file there would be: its
// write acts. Refused as a block device is, unopened, the file as it was.
// In a cgroup made for the test.
TEST_F(LocalReplacementTest, KernelFilesAreNeverWrittenInPlace) {
  std::string group;
  for (const char* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
    struct statfs fs;
    if (::statfs(root, &fs) != 0 || fs.f_type != CGROUP2_SUPER_MAGIC) continue;
    const std::string made = absl::StrCat(root, "/quorix_save_test_", ::getpid());
    if (::mkdir(made.c_str(), 0755) == 0) {
      group = made;
      break;
    }
  }
  if (group.empty()) GTEST_SKIP() << "no cgroup (version 2) can be made here";
  const std::string control = group + "/cgroup.max.depth";
  const std::string before = Slurp(control);
  std::unique_ptr<Replacement> replacement;
  const absl::Status status = file::OpenReplacement(control, &replacement, file::Defaults());
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
  EXPECT_EQ(status.message(),
            "Cannot write " + control + ": it is a file of the kernel's cgroup file system");
  EXPECT_EQ(replacement, nullptr);
  replacement.reset();
  EXPECT_EQ(Slurp(control), before);
  EXPECT_EQ(::rmdir(group.c_str()), 0) << std::strerror(errno);
}

// More than 40 links in a chain at the name fails as the kernel's bound
// does, leaving the first link a link; 40 are followed to the file.
TEST_F(LocalReplacementTest, ChainOfMoreThanFortyLinksFails) {
  WriteAll(Path("real.plc"), "old\n");
  const auto chain = [&](const std::string& stem, int links) {
    for (int i = 0; i < links; ++i) {
      const std::string next = i + 1 < links ? absl::StrCat(stem, i + 1) : "real.plc";
      EXPECT_EQ(::symlink(next.c_str(), Path(absl::StrCat(stem, i)).c_str()), 0);
    }
    return Path(absl::StrCat(stem, 0));
  };
  const std::string too_many = chain("l", 41);
  std::unique_ptr<Replacement> replacement;
  const absl::Status status = file::OpenReplacement(too_many, &replacement, file::Defaults());
  EXPECT_EQ(status.message(),
            "open failed for " + too_many + ": Too many levels of symbolic links");
  EXPECT_EQ(replacement, nullptr);
  EXPECT_TRUE(S_ISLNK(StatOf(too_many).st_mode));
  EXPECT_EQ(Slurp(Path("real.plc")), "old\n");

  const std::string forty = chain("m", 40);
  const absl::Status saved = Replace(forty, "new\n");
  EXPECT_TRUE(saved.ok()) << saved;
  EXPECT_TRUE(S_ISLNK(StatOf(forty).st_mode));
  EXPECT_EQ(Slurp(Path("real.plc")), "new\n");
  EXPECT_THAT(NewFilesOf(dir_, "real.plc"), IsEmpty());
}

// A file written in place (nobody's file in root's directory, saved as
// nobody) keeps its old content, byte for byte, when the new one cannot
// fit: a file-size limit (SIGXFSZ left to its default action, which would
// end the process), a full file system. Content that fits replaces it
// whole, cut to its length, in the same inode; a file system that cannot
// reserve space (ramfs) is still written.
TEST_F(LocalReplacementTest, InPlaceSaveMakesSureOfTheRoomBeforeItWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount and to act as nobody";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  std::string why;
  const base_testing::ChildResult probe = base_testing::RunChild(
      {"unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "-o", "size=64k",
       "tmpfs", dir_});
  if (!WIFEXITED(probe.wait_status) || WEXITSTATUS(probe.wait_status) != 0) {
    GTEST_SKIP() << "cannot mount a file system in a mount namespace of the test's own "
                    "(unshare -m, mount): "
                 << probe.stderr_text;
  }
  struct Case {
    std::string label;
    std::string type;    // of the file system mounted for the case
    std::string options;
    rlim_t size_limit;   // RLIM_INFINITY for none
    size_t new_size;
    std::string failure;  // "" for a save that succeeds
  };
  const size_t old_size = 20000;
  const std::vector<Case> cases = {
      {"shorter", "tmpfs", "size=64k", RLIM_INFINITY, 9000, ""},
      {"longer", "tmpfs", "size=64k", RLIM_INFINITY, 30000, ""},
      {"past the file-size limit", "tmpfs", "size=64k", 25000, 30000,
       "LocalFile::SharedWrite: File too large"},
      {"within the file-size limit", "tmpfs", "size=64k", 25000, 25000, ""},
      {"larger than the file system", "tmpfs", "size=64k", RLIM_INFINITY, 100000,
       "LocalFile::SharedWrite: No space left on device"},
      {"no reservation (ramfs)", "ramfs", "", RLIM_INFINITY, 100000, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string mount_point = Path(absl::StrCat("fs", i));
    ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
    EXPECT_PASSES_IN_CHILD_PROCESS({
      ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
      ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
      ASSERT_EQ(::mount(c.type.c_str(), mount_point.c_str(), c.type.c_str(), 0,
                        c.options.c_str()),
                0)
          << std::strerror(errno);
      ASSERT_EQ(::chmod(mount_point.c_str(), 0755), 0);
      const std::string path = mount_point + "/saved.plc";
      const std::string old_content(old_size, 'o');
      WriteAll(path, old_content);
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      const struct stat before = StatOf(path);
      struct statvfs free_before;
      ASSERT_EQ(::statvfs(mount_point.c_str(), &free_before), 0);
      ASSERT_NO_FATAL_FAILURE(BecomeNobody({}));
      rlimit limit;
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
      limit.rlim_cur = c.size_limit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
      const std::string content(c.new_size, 'n');
      const absl::Status status = Replace(path, content);
      const struct stat after = StatOf(path);
      EXPECT_EQ(after.st_ino, before.st_ino) << c.label;
      EXPECT_THAT(base_testing::DirectoryNames(mount_point), ElementsAre("saved.plc"))
          << c.label;
      if (c.failure.empty()) {
        EXPECT_TRUE(status.ok()) << c.label << ": " << status;
        EXPECT_TRUE(Slurp(path) == content) << c.label;
      } else {
        EXPECT_EQ(status.message(), c.failure) << c.label;
        EXPECT_TRUE(Slurp(path) == old_content) << c.label;
        // What a reservation that failed part way took is given back.
        struct statvfs free_after;
        ASSERT_EQ(::statvfs(mount_point.c_str(), &free_after), 0);
        EXPECT_EQ(free_after.f_bavail, free_before.f_bavail) << c.label;
      }
    });
  }
}


// Makes the calling process's mount namespace its own, every mount in it
// private: for a child process of the test, whose mounts (and the loop
// devices under them) go when it ends.
void EnterOwnMountNamespace() {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << std::strerror(errno);
}

// Makes an ext2 file system of `kib` KiB in the file `image`, with 1 KiB
// blocks, none kept for root (mkfs.ext2 -m 0, from e2fsprogs), and mounts
// it at the directory `mount_point` through a loop device: a file system
// that cannot reserve space (fallocate) and keeps a block map beside each
// file's data. For a child process of the test, after
// EnterOwnMountNamespace.
void MountExt2(const std::string& image, const std::string& mount_point, int kib) {
  { std::ofstream made(image, std::ios::binary); }
  ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(kib) * 1024), 0) << std::strerror(errno);
  const base_testing::ChildResult made =
      base_testing::RunChild({"mkfs.ext2", "-q", "-F", "-b", "1024", "-m", "0", image});
  ASSERT_TRUE(WIFEXITED(made.wait_status) && WEXITSTATUS(made.wait_status) == 0)
      << made.stderr_text;
  const base_testing::ChildResult mounted =
      base_testing::RunChild({"mount", "-o", "loop", image, mount_point});
  ASSERT_TRUE(WIFEXITED(mounted.wait_status) && WEXITSTATUS(mounted.wait_status) == 0)
      << mounted.stderr_text;
}

// Why an ext2 file system cannot be loop-mounted here (in a mount namespace
// of the test's own), or "" when it can.
std::string Ext2Refusal(const std::string& dir) {
  if (::geteuid() != 0) return "needs root to mount a file system";
  const std::string image = dir + "/probe.img";
  const std::string mount_point = dir + "/probe";
  if (::mkdir(mount_point.c_str(), 0755) != 0) return std::strerror(errno);
  { std::ofstream made(image, std::ios::binary); }
  std::string why;
  base_testing::ChildResult made;
  base_testing::ChildResult mounted;
  if (::truncate(image.c_str(), 256 * 1024) != 0) {
    why = std::strerror(errno);
  } else if (made = base_testing::RunChild(
                 {"mkfs.ext2", "-q", "-F", "-b", "1024", "-m", "0", image});
             !WIFEXITED(made.wait_status) || WEXITSTATUS(made.wait_status) != 0) {
    why = "mkfs.ext2 (e2fsprogs) cannot make a file system: " + made.stderr_text;
  } else if (mounted = base_testing::RunChild({"unshare", "-m", "--propagation", "private",
                                               "mount", "-o", "loop", image, mount_point});
             !WIFEXITED(mounted.wait_status) || WEXITSTATUS(mounted.wait_status) != 0) {
    why = "cannot loop-mount a file system in a mount namespace of the test's own (unshare -m, "
          "mount -o loop): " +
          mounted.stderr_text;
  }
  ::unlink(image.c_str());
  ::rmdir(mount_point.c_str());
  return why;
}

// The file system's free blocks for everyone (f_bavail).
uint64_t FreeBlocks(const std::string& path) {
  struct statvfs fs = {};
  EXPECT_EQ(::statvfs(path.c_str(), &fs), 0) << path;
  return fs.f_bavail;
}

// Fills the file system of the directory `dir` (1 KiB blocks) until just
// `free_blocks` blocks stay free: a large file first, then files of one
// block each, some of which are removed again. Leaves its files in `dir`.
void FillUntilFree(const std::string& dir, uint64_t free_blocks) {
  const uint64_t start = FreeBlocks(dir);
  ASSERT_GT(start, free_blocks + 64);
  {
    // Leaves some 40 blocks beside its own block map.
    std::ofstream large(dir + "/large", std::ios::binary);
    large << std::string((start - free_blocks - 40) * 1024, 'f');
  }
  std::vector<std::string> smalls;
  for (int i = 0;; ++i) {
    const std::string path = absl::StrCat(dir, "/small", i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) break;
    char block[1024];
    std::memset(block, 's', sizeof(block));
    const ssize_t written = ::write(fd, block, sizeof(block));
    ::close(fd);
    if (written != static_cast<ssize_t>(sizeof(block))) {
      ::unlink(path.c_str());
      break;
    }
    smalls.push_back(path);
  }
  ASSERT_EQ(FreeBlocks(dir), 0u);
  ASSERT_GE(smalls.size(), free_blocks);
  for (uint64_t i = 0; i < free_blocks; ++i) ASSERT_EQ(::unlink(smalls[i].c_str()), 0);
  ASSERT_EQ(FreeBlocks(dir), free_blocks);
}

// A file written in place on a file system that cannot reserve space
// (ext2, 1 KiB blocks, 17 blocks free) either takes the new content whole
// or keeps its old content whole, whatever the size: the blocks the new
// content needs, its block map included (a file past its twelfth block
// needs one more), and the holes of the old file, are made sure of before
// the first old byte changes, and a save that cannot fit fails with "No
// space left on device", the space it took given back.
TEST_F(LocalReplacementTest, InPlaceSaveWithoutReservationsFitsWholeOrFailsWhole) {
  if (const std::string why = Ext2Refusal(dir_); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  constexpr uint64_t kFree = 17;
  // The old file: 3000 bytes in 3 blocks, or (sparse) 952 bytes after a
  // hole of two blocks, in 1 block.
  const std::string dense(3000, 'o');
  const std::string sparse = std::string(2048, '\0') + std::string(952, 'o');
  struct Case {
    bool sparse;
    size_t new_size;
    bool fits;
  };
  const std::vector<Case> cases = {
      {false, 1000, true},     // shorter
      {false, 3072, true},     // within the old blocks
      {false, 12288, true},    // twelve blocks, no map block yet: 9 more
      {false, 19456, true},    // 19 blocks and a map block: 17 more
      {false, 19457, false},   // one block more
      {false, 20000, false},   // 20 blocks and a map block: 18 more
      {false, 60000, false},   // far too large
      {true, 17408, true},     // 17 blocks, a map block and the two holes, 1 held
      {true, 17409, false},    // one block more
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string label =
        absl::StrCat(c.sparse ? "sparse" : "dense", " old file, ", c.new_size, " new bytes");
    const std::string mount_point = Path(absl::StrCat("fs", i));
    ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
    EXPECT_PASSES_IN_CHILD_PROCESS({
      ASSERT_NO_FATAL_FAILURE(EnterOwnMountNamespace());
      ASSERT_NO_FATAL_FAILURE(MountExt2(Path(absl::StrCat("fs", i, ".img")), mount_point, 1024));
      ASSERT_EQ(::chmod(mount_point.c_str(), 0755), 0);
      const std::string path = mount_point + "/saved.plc";
      const std::string& old_content = c.sparse ? sparse : dense;
      {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const size_t start = c.sparse ? 2048 : 0;
        ASSERT_EQ(::pwrite(fd, old_content.data() + start, old_content.size() - start, start),
                  static_cast<ssize_t>(old_content.size() - start));
        ::close(fd);
      }
      ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
      ASSERT_EQ(StatOf(path).st_blocks, c.sparse ? 2 : 6) << label;  // 512-byte units
      ASSERT_NO_FATAL_FAILURE(FillUntilFree(mount_point, kFree));
      const struct stat before = StatOf(path);
      ASSERT_NO_FATAL_FAILURE(BecomeNobody({}));
      const std::string content(c.new_size, 'n');
      const absl::Status status = Replace(path, content);
      const struct stat after = StatOf(path);
      EXPECT_EQ(after.st_ino, before.st_ino) << label;
      const std::string now = Slurp(path);
      if (c.fits) {
        EXPECT_TRUE(status.ok()) << label << ": " << status;
        EXPECT_TRUE(now == content) << label << ": " << now.size() << " bytes";
      } else {
        EXPECT_EQ(status.message(), "LocalFile::SharedWrite: No space left on device") << label;
        EXPECT_TRUE(now == old_content) << label << ": " << now.size() << " bytes";
        // What the new content took beyond the old end is given back (the
        // holes, filled with zeros, keep their blocks).
        if (!c.sparse) {
          EXPECT_EQ(FreeBlocks(mount_point), kFree) << label;
        }
      }
    });
  }
}

// Two saves of one file written in place at once (nobody's file in root's
// directory, saved as nobody from two threads, each with a descriptor of
// its own, their commits started together or one a little after the
// other) commit one after the other: the file ends as the one or the other,
// never pieces of both, cut, or with runs of zeros.
TEST_F(LocalReplacementTest, InPlaceSavesOfOneFileAtOnceEndWithOneOfThemWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody in a directory of root's";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string path = Path("saved.plc");
  WriteAll(path, "old\n");
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_PASSES_IN_CHILD_PROCESS({
    ASSERT_NO_FATAL_FAILURE(BecomeNobody({}));
    ASSERT_NE(::access(dir_.c_str(), W_OK), 0);  // in place: no new file may be made
    const absl::Cord contents[2] = {absl::Cord(std::string(1 << 20, 'a')),
                                    absl::Cord(std::string(300 * 1024, 'b'))};
    constexpr int kRounds = 24;
    int mixed = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::atomic<int> ready{0};
      absl::Status statuses[2];
      const auto save = [&](int which) {
        std::unique_ptr<Replacement> replacement;
        statuses[which] = file::OpenReplacement(path, &replacement, file::Defaults());
        if (statuses[which].ok()) {
          statuses[which] =
              replacement->file()->Write(contents[which], nullptr, file::Defaults());
        }
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        // In most rounds the second commit starts a little after the first.
        for (int spin = 0; which == 1 && spin < (round % 4) * 5000; ++spin) ready.load();
        if (statuses[which].ok()) statuses[which] = replacement->Commit(file::Defaults());
      };
      std::thread first(save, 0);
      std::thread second(save, 1);
      first.join();
      second.join();
      EXPECT_TRUE(statuses[0].ok()) << statuses[0];
      EXPECT_TRUE(statuses[1].ok()) << statuses[1];
      const std::string now = Slurp(path);
      if (now != contents[0] && now != contents[1]) ++mixed;
    }
    EXPECT_EQ(mixed, 0) << "of " << kRounds << " rounds";
    EXPECT_THAT(NewFilesOf(dir_, "saved.plc"), IsEmpty());
  });
}

// A process of its own that holds a lock on a file, as another user's tool
// would: forked, it opens the file (read-only for a read lock), takes the
// lock and says so, then holds it until Finish, or, given a hold, for that
// long, after which it checks that the file still reads as it did and lets
// the lock go. The child makes only async-signal-safe calls.
class LockHolder : public file_testing::HolderProcess {
 public:
  // `command` F_SETLK (a POSIX lock, of the process) or F_OFD_SETLK (of the
  // open file description); `type` F_RDLCK or F_WRLCK over [start, start +
  // length), 0 meaning to the end. `unchanged` is what the file holds now
  // (under 4 KiB). Finish gives 'k' when the file read as it did when the
  // lock went, 'c' when it changed meanwhile, 0 when the child failed.
  LockHolder(const std::string& path, int command, short type, off_t start, off_t length,
             absl::Duration hold, const std::string& unchanged) {
    const timespec pause = absl::ToTimespec(hold);
    const bool timed = hold > absl::ZeroDuration();
    Start([&](int go, int report) {
      const int fd = ::open(path.c_str(), (type == F_WRLCK ? O_RDWR : O_RDONLY) | O_CLOEXEC);
      struct flock lock = {};
      lock.l_type = type;
      lock.l_whence = SEEK_SET;
      lock.l_start = start;
      lock.l_len = length;
      if (fd < 0 || ::fcntl(fd, command, &lock) != 0) _exit(2);
      char byte = 'r';  // ready
      if (::write(report, &byte, 1) != 1) _exit(3);
      if (timed) {
        ::nanosleep(&pause, nullptr);
      } else {
        while (::read(go, &byte, 1) > 0) {
        }
      }
      char now[4096];
      const ssize_t got = ::pread(fd, now, sizeof(now), 0);
      byte = got == static_cast<ssize_t>(unchanged.size()) &&
                     std::memcmp(now, unchanged.data(), unchanged.size()) == 0
                 ? 'k'   // kept
                 : 'c';  // changed while the lock was held
      ::close(fd);  // the lock goes
      if (::write(report, &byte, 1) != 1) _exit(4);
    });
  }
};

// Nobody's file in root's directory, saved as nobody (in place), while
// another process holds a lock on it: a read lock on one byte beyond its
// end, a write lock on all of it (POSIX locks, whose holder the failure
// names), an open-file-description read lock (which names no process). Held
// past the save's wait, the save fails saying so, and the file stays byte
// for byte in its inode with nothing beside it; the next save, the lock
// gone, is written. A lock that goes within the wait is waited for: the
// save is written once it went, and not before.
TEST_F(LocalReplacementTest, InPlaceSaveWaitsForAnotherProcesssLockOnlyWithinABound) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody in a directory of root's";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string path = Path("saved.plc");
  const std::string old_content = "old content\n";
  struct Case {
    std::string label;
    int command;
    short type;
    off_t start;
    off_t length;
    bool names_pid;
  };
  const std::vector<Case> cases = {
      {"a POSIX read lock on one byte beyond the end", F_SETLK, F_RDLCK,
       static_cast<off_t>(old_content.size()) + 100, 1, true},
      {"a POSIX write lock on the whole file", F_SETLK, F_WRLCK, 0, 0, true},
      {"an open-file-description read lock", F_OFD_SETLK, F_RDLCK, 0, 1, false},
  };
  for (const Case& c : cases) {
    WriteAll(path, old_content);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_PASSES_IN_CHILD_PROCESS({
      // The lock is held until the save has failed, so that the wait's
      // length decides nothing here: a short one keeps the test short.
      internal::SetInPlaceLockWaitForTesting(absl::Milliseconds(300));
      LockHolder holder(path, c.command, c.type, c.start, c.length, absl::ZeroDuration(),
                        old_content);
      ASSERT_TRUE(holder.Ready()) << c.label;
      const pid_t holder_pid = holder.pid();
      const struct stat before = StatOf(path);
      ASSERT_NO_FATAL_FAILURE(BecomeNobody({}));
      const absl::Status status = Replace(path, "new content, longer than the old\n");
      EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << c.label;
      EXPECT_EQ(status.message(),
                absl::StrCat("lock failed for ", path,
                             ": Resource temporarily unavailable: the file is locked by another "
                             "process (",
                             c.names_pid ? absl::StrCat("pid ", holder_pid)
                                         : "an open-file-description lock, which names no "
                                           "process",
                             ") for longer than the save waits (300ms); it is left as it was"))
          << c.label;
      EXPECT_EQ(holder.Finish(), 'k') << c.label;
      EXPECT_EQ(Slurp(path), old_content) << c.label;
      const struct stat after = StatOf(path);
      EXPECT_EQ(after.st_ino, before.st_ino) << c.label;
      EXPECT_EQ(after.st_size, before.st_size) << c.label;
      EXPECT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("saved.plc")) << c.label;
      // The lock gone, the save is written.
      const absl::Status again = Replace(path, "new content\n");
      EXPECT_TRUE(again.ok()) << c.label << ": " << again;
      EXPECT_EQ(Slurp(path), "new content\n") << c.label;
    });
  }

  // Released within the wait: the save waits for it, then writes.
  WriteAll(path, old_content);
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_PASSES_IN_CHILD_PROCESS({
    // A wait far longer than the hold, however slow the machine.
    internal::SetInPlaceLockWaitForTesting(absl::Seconds(120));
    LockHolder holder(path, F_SETLK, F_RDLCK, static_cast<off_t>(old_content.size()) + 100, 1,
                      absl::Milliseconds(300), old_content);
    ASSERT_TRUE(holder.Ready());
    ASSERT_NO_FATAL_FAILURE(BecomeNobody({}));
    const absl::Status status = Replace(path, "new content\n");
    EXPECT_TRUE(status.ok()) << status;
    // The holder saw the old content until it let go.
    EXPECT_EQ(holder.Finish(), 'k');
    EXPECT_EQ(Slurp(path), "new content\n");
    EXPECT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("saved.plc"));
  });
}

// Nobody's file in root's directory, saved as nobody (in place), while
// another process holds a lease on it (F_SETLEASE, as a file server does):
// the save's open asks the holder to give the lease up. A read or a write
// lease given up a little later is waited for, and the save is written once
// it went, nothing written while it was held. One kept past the open's wait
// fails the save with a text that names the lease, the file byte for byte
// in its inode with nothing beside it; the next save, the lease gone, is
// written.
TEST_F(LocalReplacementTest, InPlaceSaveWaitsForALeaseOnlyWithinABound) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to act as nobody in a directory of root's, and to take leases";
  }
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string path = Path("saved.plc");
  const std::string old_content = "old content\n";
  struct Case {
    std::string label;
    int type;
    bool kept;
  };
  const Case cases[] = {
      {"a read lease given up", F_RDLCK, false},
      {"a write lease given up", F_WRLCK, false},
      {"a read lease kept", F_RDLCK, true},
      {"a write lease kept", F_WRLCK, true},
  };
  for (const Case& c : cases) {
    WriteAll(path, old_content);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    EXPECT_PASSES_IN_CHILD_PROCESS({
      // A kept lease is held until the save has failed, so that the wait's
      // length decides nothing there: a short one keeps the test short,
      // and ends long before the kernel would take the lease (45 s). One
      // given up is waited for far longer than its hold, however slow the
      // machine.
      internal::SetStreamOpenWaitForTesting(c.kept ? absl::Milliseconds(300)
                                                   : absl::Seconds(120));
      file_testing::LeaseHolder holder(
          path, c.type, c.kept ? absl::InfiniteDuration() : absl::Milliseconds(300),
          old_content);
      ASSERT_TRUE(holder.Ready()) << c.label;
      const struct stat before = StatOf(path);
      ASSERT_NO_FATAL_FAILURE(BecomeNobody({}));
      const std::string content = "new content, longer than the old\n";
      const absl::Status status = Replace(path, content);
      if (c.kept) {
        EXPECT_EQ(status.code(), absl::StatusCode::kDeadlineExceeded) << c.label;
        EXPECT_EQ(status.message(),
                  absl::StrCat("open failed for ", path,
                               ": Resource temporarily unavailable: another process holds a "
                               "lease on the file and did not give it up within 300ms"))
            << c.label;
      } else {
        EXPECT_TRUE(status.ok()) << c.label << ": " << status;
      }
      // Asked to give the lease up, and nothing written while it was held.
      EXPECT_EQ(holder.Finish(), 'k') << c.label;
      EXPECT_EQ(Slurp(path), c.kept ? old_content : content) << c.label;
      const struct stat after = StatOf(path);
      EXPECT_EQ(after.st_ino, before.st_ino) << c.label;
      if (c.kept) {
        EXPECT_EQ(after.st_size, before.st_size) << c.label;
      }
      EXPECT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("saved.plc")) << c.label;
      // The lease gone, the save is written.
      const absl::Status again = Replace(path, "new content\n");
      EXPECT_TRUE(again.ok()) << c.label << ": " << again;
      EXPECT_EQ(Slurp(path), "new content\n") << c.label;
    });
  }
}

// Sets or clears the append-only attribute of the directory `dir`
// (chattr, from e2fsprogs).
void SetAppendOnly(const std::string& dir, bool on) {
  const base_testing::ChildResult changed =
      base_testing::RunChild({"chattr", on ? "+a" : "-a", dir});
  ASSERT_TRUE(WIFEXITED(changed.wait_status) && WEXITSTATUS(changed.wait_status) == 0)
      << changed.stderr_text;
}

// The write calls the calling thread has made so far (syscw of
// /proc/thread-self/io), or -1 where the kernel does not count them.
int64_t WriteCalls() {
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  int64_t value;
  while (in >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

// An append-only directory (chattr +a) lets a file be made but no name be
// replaced or removed: a file there is written in place (same inode, in a
// handful of write calls for a megabyte), and no save leaves a new file
// behind; a new name is refused before anything is made. A directory made
// append-only after the save began fails its rename, and the new file that
// cannot be removed is named, escaped, in the warning.
TEST_F(LocalReplacementTest, AppendOnlyDirectoryIsWrittenInPlaceAndKeepsNoNewFile) {
  if (const std::string why = Ext2Refusal(dir_); !why.empty()) GTEST_SKIP() << why;
  const std::string mount_point = Path("fs");
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  EXPECT_PASSES_IN_CHILD_PROCESS({
    ASSERT_NO_FATAL_FAILURE(EnterOwnMountNamespace());
    ASSERT_NO_FATAL_FAILURE(MountExt2(Path("fs.img"), mount_point, 8192));
    const std::string dir = mount_point + "/kept";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/saved.plc";
    WriteAll(path, "old content\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const struct stat before = StatOf(path);
    ASSERT_NO_FATAL_FAILURE(SetAppendOnly(dir, true));
    std::string content;
    for (int i = 0; content.size() < (1u << 20); ++i) absl::StrAppend(&content, i, " 1 2 N 0\n");
    for (const std::string& saved : {content, std::string("shorter\n"), content}) {
      const int64_t calls = WriteCalls();
      const absl::Status status = Replace(path, saved);
      const int64_t made = WriteCalls() - calls;
      ASSERT_TRUE(status.ok()) << status;
      EXPECT_TRUE(Slurp(path) == saved);
      const struct stat after = StatOf(path);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      // One vectored write for the content beyond the old end, one for the
      // rest: some 260 when written chunk by chunk. (The count also takes
      // in writes the process makes for itself meanwhile, such as those of
      // a stack unwinder checking addresses through a pipe when the
      // allocator samples an allocation.)
      if (calls >= 0) {
        EXPECT_LT(made, 64) << saved.size() << " bytes";
      }
      EXPECT_THAT(base_testing::DirectoryNames(dir), ElementsAre("saved.plc"));
    }

    const std::string fresh = dir + "/new.plc";
    std::unique_ptr<Replacement> refused;
    const absl::Status status = file::OpenReplacement(fresh, &refused, file::Defaults());
    EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(status.message(),
              absl::StrCat("open failed for ", fresh, ": Operation not permitted: the directory ",
                           dir,
                           " is append-only (no name in it may be replaced or removed), and no "
                           "new file is made there"));
    EXPECT_EQ(refused, nullptr);
    EXPECT_THAT(base_testing::DirectoryNames(dir), ElementsAre("saved.plc"));

    // Append-only only once the new file is made: the rename fails, and so
    // does the removal, which the warning tells with the names escaped.
    ASSERT_NO_FATAL_FAILURE(SetAppendOnly(dir, false));
    const std::string odd = dir + "/odd\nE1215 00:00:00.000000 1 forged.cc:1] forged";
    const std::string odd_escaped = dir + "/odd\\nE1215 00:00:00.000000 1 forged.cc:1] forged";
    WriteAll(odd, "old\n");
    base_logging::LogCapture capture;
    std::unique_ptr<Replacement> late;
    ASSERT_TRUE(file::OpenReplacement(odd, &late, file::Defaults()).ok());
    ASSERT_TRUE(late->file()->Write(absl::Cord("new\n"), nullptr, file::Defaults()).ok());
    ASSERT_NO_FATAL_FAILURE(SetAppendOnly(dir, true));
    const absl::Status renamed = late->Commit(file::Defaults());
    EXPECT_EQ(renamed.message(), "rename failed for " + odd + ": Operation not permitted");
    EXPECT_EQ(Slurp(odd), "old\n");
    const std::vector<std::string> left = NewFilesOf(dir, std::string(file::Basename(odd)));
    ASSERT_EQ(left.size(), 1u);
    const std::string left_escaped = absl::StrReplaceAll(left[0], {{"\n", "\\n"}});
    EXPECT_THAT(ReplacementWarnings(capture),
                ElementsAre("W Could not remove the unused new file " + left_escaped +
                            " beside " + odd_escaped + ": Operation not permitted"));
    ASSERT_NO_FATAL_FAILURE(SetAppendOnly(dir, false));
  });
}

// The save's warnings quote the names they are about escaped, each on its
// one line: a name with a line feed and what reads as a log line's start, a
// carriage return, a terminal escape, a C1 control, a tab.
TEST_F(LocalReplacementTest, WarningsQuoteNamesEscaped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  struct Name {
    std::string raw;
    std::string escaped;
  };
  const std::vector<Name> names = {
      {"a\nE1215 00:00:00.000000 1 forged.cc:1] forged",
       "a\\nE1215 00:00:00.000000 1 forged.cc:1] forged"},
      {"cr\rname", "cr\\rname"},
      {"esc\x1b[1mname", "esc\\x1b[1mname"},
      {"c1\xc2\x85name", "c1\\xc2\\x85name"},
      {"tab\tname", "tab\\tname"},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string home = Path("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), kNobody, kNogroup), 0);
  for (const Name& name : names) {
    // Root's save of a set-user-ID file: the bit is not carried over.
    const std::string path = Path(name.raw);
    WriteAll(path, "old\n");
    ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
    {
      base_logging::LogCapture capture;
      ASSERT_TRUE(Replace(path, "new\n").ok());
      EXPECT_THAT(ReplacementWarnings(capture),
                  ElementsAre("W The save of " + Path(name.escaped) +
                              " does not carry over the set-ID and sticky bits of the file it "
                              "replaces (mode 4755); the new file has mode 0755"));
    }
    // Nobody's save of another user's file: neither owner nor group kept.
    const std::string theirs = home + "/" + name.raw;
    WriteAll(theirs, "old\n");
    ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherGroup), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    EXPECT_PASSES_IN_CHILD_PROCESS({
      ASSERT_NO_FATAL_FAILURE(BecomeNobody({}));
      base_logging::LogCapture capture;
      ASSERT_TRUE(Replace(theirs, "new\n").ok());
      const std::string quoted = home + "/" + name.escaped;
      EXPECT_THAT(
          ReplacementWarnings(capture),
          ElementsAre("W The save of " + quoted +
                          " cannot keep the owner of the file it replaces (uid 4243): Operation "
                          "not permitted; the new file belongs to uid 65534",
                      "W The save of " + quoted +
                          " cannot keep the group of the file it replaces (gid 4242): Operation "
                          "not permitted; the new file has gid 65534 and mode 0666 (was 0666), "
                          "no wider for the new group"));
    });
  }
}

// Names swapped (renameat2 RENAME_EXCHANGE) while saves look at them: what
// a save does is decided by the node it judged, never by one that took the
// name meanwhile. Each case runs saves (opened and abandoned: which node a
// save took shows in where its new file lies, or in what it opened) while
// a thread swaps the name with another, until both nodes have been seen at
// the name or a few seconds have passed.
class SwappedNameTest : public LocalReplacementTest {
 protected:
  // Opens a replacement of `name` again and again while `swapper` runs,
  // calling `check` with each outcome (the replacement, or null and the
  // failure) before it is abandoned; stops once `done` says so (after at
  // least kLeastSaves saves) or kMostTime has passed.
  template <typename Check, typename Done>
  void SaveWhileSwapped(const std::string& name, Check check, Done done) {
    const auto end = std::chrono::steady_clock::now() + kMostTime;
    int saves = 0;
    while (saves < kLeastSaves || (!done() && std::chrono::steady_clock::now() < end)) {
      std::unique_ptr<Replacement> replacement;
      const absl::Status status = file::OpenReplacement(name, &replacement, file::Defaults());
      check(status, replacement.get());
      ++saves;
    }
  }

  static constexpr int kLeastSaves = 500;
  static constexpr std::chrono::seconds kMostTime{5};
};

// At the name, the process's own link (followed) and another user's link
// (replaced, not followed) swap places: a save that judged its own link
// follows that link's text, never the other's, so the file the other link
// leads to is never replaced, nor a new file made beside it.
TEST_F(SwappedNameTest, LinkTextIsTheTextOfTheLinkJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  std::string why;
  if (!base_testing::NamesCanBeExchangedIn(dir_, &why)) GTEST_SKIP() << why;
  const std::string own_dir = Path("own");
  const std::string victim_dir = Path("victim");
  const std::string names = Path("names");
  for (const std::string& d : {own_dir, victim_dir, names}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  }
  WriteAll(own_dir + "/mine.plc", "mine\n");
  WriteAll(victim_dir + "/victim.plc", "the victim's data\n");
  const std::string name = names + "/out.plc";
  const std::string other = names + "/other";
  ASSERT_EQ(::symlink((own_dir + "/mine.plc").c_str(), name.c_str()), 0);
  ASSERT_EQ(::symlink((victim_dir + "/victim.plc").c_str(), other.c_str()), 0);
  ASSERT_EQ(::lchown(other.c_str(), kNobody, kNogroup), 0);
  const struct stat victim_before = StatOf(victim_dir + "/victim.plc");

  int followed = 0;  // the own link's target taken
  int replaced = 0;  // the other link taken as a name to replace
  base_testing::NameSwapper swapper(name, other);
  SaveWhileSwapped(
      name,
      [&](const absl::Status& status, Replacement* replacement) {
        ASSERT_TRUE(status.ok()) << status;
        ASSERT_NE(replacement, nullptr);
        // The new file lies beside what the save will replace.
        ASSERT_THAT(base_testing::DirectoryNames(victim_dir), ElementsAre("victim.plc"));
        if (base_testing::DirectoryNames(own_dir).size() == 2) ++followed;
        if (base_testing::DirectoryNames(names).size() == 3) ++replaced;
      },
      [&] { return followed > 0 && replaced > 0; });
  EXPECT_GT(swapper.Stop(), 0u);
  EXPECT_EQ(swapper.error(), 0) << std::strerror(swapper.error());
  std::cerr << "own link followed " << followed << " times, other link replaced " << replaced
            << " times\n";
  EXPECT_EQ(Slurp(victim_dir + "/victim.plc"), "the victim's data\n");
  EXPECT_EQ(StatOf(victim_dir + "/victim.plc").st_ino, victim_before.st_ino);
  EXPECT_EQ(Slurp(own_dir + "/mine.plc"), "mine\n");
}

// At the name, a FIFO (streamed in place) and a block device (which no save
// writes or replaces) swap places: a save either opens the FIFO or fails
// with the block device's refusal, "Cannot write <name>: it is a block
// device"; it never takes the device it opened for a name to replace with
// a new file (whose rename would take the device node away).
TEST_F(SwappedNameTest, BlockDeviceOpenedInAFifosPlaceIsRefused) {
  std::string why;
  if (!base_testing::NamesCanBeExchangedIn(dir_, &why)) GTEST_SKIP() << why;
  const std::string name = Path("out.plc");
  const std::string other = Path("other");
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  // Making a block device needs CAP_MKNOD, which a container may lack.
  if (::mknod(other.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0) {
    GTEST_SKIP() << "mknod of a block device: " << std::strerror(errno);
  }
  // The FIFO's reader, held for the whole test: its writers open at once.
  const int reader = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  const std::string refusal = "Cannot write " + name + ": it is a block device";

  int streamed = 0;
  int refused = 0;
  base_testing::NameSwapper swapper(name, other);
  SaveWhileSwapped(
      name,
      [&](const absl::Status& status, Replacement* replacement) {
        // No new file beside the name: nothing would replace the device.
        ASSERT_THAT(base_testing::DirectoryNames(dir_), ElementsAre("other", "out.plc"));
        if (status.ok()) {
          ASSERT_NE(replacement, nullptr);
          ++streamed;
        } else {
          ASSERT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
          ASSERT_EQ(status.message(), refusal);
          ++refused;
        }
      },
      [&] { return streamed > 0 && refused > 0; });
  EXPECT_GT(swapper.Stop(), 0u);
  EXPECT_EQ(swapper.error(), 0) << std::strerror(swapper.error());
  std::cerr << "FIFO opened " << streamed << " times, block device refused " << refused
            << " times\n";
  // Nothing was written to the FIFO (every save was abandoned).
  char byte;
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  ::close(reader);
  struct stat st;
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  const bool fifo_at_name = S_ISFIFO(st.st_mode);
  EXPECT_TRUE(fifo_at_name || S_ISBLK(st.st_mode));
  ASSERT_EQ(::lstat(other.c_str(), &st), 0);
  EXPECT_TRUE(fifo_at_name ? S_ISBLK(st.st_mode) : S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace file::localfile
