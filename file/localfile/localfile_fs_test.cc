// The local factory's path operations against the real file system, read
// back with the system's own tools (stat, df) where they can tell.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/child_process_test_util.h"
#include "file/base/file.h"
#include "file/base/file_functions.h"
#include "file/base/file_test_util.h"
#include "file/localfile/localfile.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace file::localfile {
namespace {

using ::base_testing::RunChild;

// Fixture for every test here: SetUp finds the local factory and makes a temporary directory anew
// for each test. The helpers read and write through plain system calls, standard streams and the
// stat tool, never through the factory, so each result is checked apart from the code under test.
class LocalFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = FindLocalFactory();
    // An ASSERT in SetUp stops the test before its body runs, so no test body ever calls through a
    // null factory.
    ASSERT_NE(local_, nullptr);
    dir_ = base_testing::MakeTempDir("localfile_fs");
  }
  // Joins with "/" only, so a name may carry subdirectories, as "full/inside" does in Delete.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Truncates any old contents. The temporary stream is destroyed at the end of the statement,
  // which closes and flushes it before the next line reads the file. A missing parent directory
  // makes the write fail silently.
  static void Put(const std::string& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  }
  // Reads the whole file as raw bytes. A missing file gives an empty string, so a comparison
  // against the expected text fails instead of the helper.
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // lstat does not follow symbolic links, so a link counts as existing even if its target is gone.
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  // `stat -c <format> <path>` as the system's tool prints it, in UTC.
  static std::string StatTool(const std::string& format, const std::string& path) {
    // The trailing newline the tool prints is stripped so the output compares equal to bare
    // strings. TZ=UTC keeps the printed times independent of the host's zone.
    return std::string(absl::StripTrailingAsciiWhitespace(
        RunChild({"stat", "-c", format, path}, {"TZ=UTC"}).stdout_text));
  }
  static void Chmod(const std::string& path, mode_t mode) {
    // A fatal assertion inside a helper returns only from the helper; the calling test goes on,
    // and gtest records the failure.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // Set in SetUp; every factory call in the tests goes through it.
  FileFactory* local_ = nullptr;
  // Base directory for every path that Path builds.
  std::string dir_;
};

TEST_F(LocalFsTest, Rename) {
  struct Case {
    const char* name;
    const char* existing;  // what stands at `to`: null, "file" or "dir"
    bool overwrite;
    bool source_missing;
    absl::StatusCode want_code;
    const char* want_message;  // $to is replaced by the destination
  };
  // An overwrite onto a directory is still refused, with a different message. A missing source
  // gives NOT_FOUND whatever the overwrite flag, and its message names the rename call rather than
  // the path.
  const Case cases[] = {
      {"new name", nullptr, false, false, absl::StatusCode::kOk, ""},
      {"onto a file", "file", false, false, absl::StatusCode::kAlreadyExists,
       "Rename failed: $to exists"},
      {"onto a file, overwrite", "file", true, false, absl::StatusCode::kOk, ""},
      {"onto a directory", "dir", false, false, absl::StatusCode::kAlreadyExists,
       "Rename failed: $to exists"},
      {"onto a directory, overwrite", "dir", true, false, absl::StatusCode::kAlreadyExists,
       "Can't overwrite: $to is a directory"},
      {"missing source", nullptr, false, true, absl::StatusCode::kNotFound,
       "Rename failed: rename: No such file or directory"},
      {"missing source, overwrite", nullptr, true, true, absl::StatusCode::kNotFound,
       "Rename failed: rename: No such file or directory"},
  };
  // The counter gives each case its own names, "from0"/"to0", "from1"/"to1", so files left by an
  // earlier case never stand in a later one's way.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = Path(absl::StrCat("from", i));
    // i++ only here, after `from` has read i, so both names of a case share one index.
    const std::string to = Path(absl::StrCat("to", i++));
    if (!c.source_missing) Put(from, "moved");
    if (c.existing != nullptr && std::string(c.existing) == "file") Put(to, "was here");
    if (c.existing != nullptr && std::string(c.existing) == "dir") {
      // ASSERT, so a failed mkdir ends the whole test rather than only this case.
      ASSERT_EQ(::mkdir(to.c_str(), 0755), 0);
    }
    Options options;
    // Every case sets the flag explicitly, false included, so the default is never what is tested.
    options.mutable_rename_options()->set_overwrite(c.overwrite);
    absl::Status s = local_->Rename(from, to, options);
    EXPECT_EQ(s.code(), c.want_code) << s;
    if (!s.ok()) {
      std::string want = c.want_message;
      // Replaces the first "$to" with the real destination; 3 is the placeholder's length.
      // Messages without it stay as they are.
      if (auto at = want.find("$to"); at != std::string::npos) want.replace(at, 3, to);
      EXPECT_EQ(s.message(), want);
      // On failure the source is still there exactly when the case created it.
      EXPECT_EQ(Exists(from), !c.source_missing);  // nothing moved
      if (c.existing != nullptr && std::string(c.existing) == "file") {
        EXPECT_EQ(Contents(to), "was here");
      }
    } else {
      // On success the source name is gone and the destination holds the moved bytes.
      EXPECT_FALSE(Exists(from));
      EXPECT_EQ(Contents(to), "moved");
    }
  }
}

TEST_F(LocalFsTest, RenameToAnotherFileSystem) {
  // The lambda runs only on the first pass, so the memory factory and its prefix are registered
  // once per process even when the test is repeated; the factory is never deleted.
  static auto* const memory = [] {
    auto* factory = new file_testing::MemoryFileFactory;
    FileFactory::RegisterFactory(factory, "rename-memory-file");
    // Ties the prefix word to the registered factory name, so the "/renmem/to" destination belongs
    // to the memory factory, not the local one.
    internal::AddPrefixWordForTesting("renmem", "rename-memory-file", "//renmem");
    return factory;
  }();
  Put(Path("from"), "stays");
  absl::Status s = local_->Rename(Path("from"), "/renmem/to", Defaults());
  EXPECT_EQ(s, absl::InvalidArgumentError(absl::StrCat(
                   "Cannot rename between '", Path("from"),
                   "' and '/renmem/to' because those are on different filesystems.")));
  // Neither side changed: the source keeps its bytes and the memory factory holds no file at the
  // destination.
  EXPECT_EQ(Contents(Path("from")), "stays");
  EXPECT_EQ(memory->Get("/renmem/to"), nullptr);
}

TEST_F(LocalFsTest, RenameNeverReplacesADestinationThatAppearsMeanwhile) {
  // A second thread creates the destination (O_EXCL) while the rename runs.
  // Whoever wins, the other's file must survive: a rename that succeeds
  // means the creator found the name taken, and a creator that succeeds
  // keeps its bytes.
  constexpr int kRounds = 1000;
  // Counts of who won; their sum is checked at the end to confirm every round took exactly one
  // branch.
  int creator_won = 0;
  int renamer_won = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Fresh names each round, so neither name exists before the round starts.
    const std::string from = Path(absl::StrCat("race_from", round));
    const std::string to = Path(absl::StrCat("race_to", round));
    Put(from, "renamed");
    // The creator spins on this flag, so both threads start close together; the release store
    // pairs with its acquire load.
    std::atomic<bool> go{false};
    // Written only by the creator and read only after join, which orders the two accesses, so it
    // needs no atomic.
    bool created = false;
    std::thread creator([&] {
      while (!go.load(std::memory_order_acquire)) {
      }
      // Rounds start their creation at spread-out moments, so that some
      // land between the rename's existence test and the rename itself.
      for (int delay = 0; delay < (round % 64) * 40; ++delay) asm volatile("");
      // O_EXCL makes the open fail if the name already exists, whether the renamed file put it
      // there or not.
      const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) {
        created = ::write(fd, "created", 7) == 7;
        ::close(fd);
      }
    });
    go.store(true, std::memory_order_release);
    const absl::Status s = local_->Rename(from, to, Defaults());
    // Joining before reading `created` is what makes the read see the creator's write.
    creator.join();
    if (created) {
      ++creator_won;
      // The creator's file survived, the rename was refused without overwrite, and the source
      // still holds its bytes.
      EXPECT_EQ(Contents(to), "created") << "round " << round << ": " << s;
      EXPECT_EQ(s.code(), absl::StatusCode::kAlreadyExists) << s;
      EXPECT_EQ(Contents(from), "renamed");
    } else {
      ++renamer_won;
      // The creator's exclusive open failed, so the rename must have succeeded and placed its
      // bytes.
      EXPECT_TRUE(s.ok()) << s;
      EXPECT_EQ(Contents(to), "renamed");
    }
  }
  EXPECT_EQ(creator_won + renamer_won, kRounds);
}

TEST_F(LocalFsTest, CreateDirModes) {
  struct Case {
    const char* name;
    // The has_ flags tell an unset field from one set to zero or false.
    bool has_mode;
    uint32_t mode;
    bool has_sticky;
    bool sticky;
    const char* want;  // stat -c %a under umask 022
  };
  // Under umask 022 the defaults give 0777 & ~022 = 755. For 07777 the permission bits are 0777,
  // and the umask makes them 755; the setuid, setgid and sticky bits of `mode` are dropped. 0750
  // has no bits the umask clears, so it stays 750.
  const Case cases[] = {
      {"defaults", false, 0, false, false, "755"},
      {"0750 and sticky", true, 0750, true, true, "1750"},
      {"0700, sticky false", true, 0700, true, false, "700"},
      {"only the permission bits of mode", true, 07777, false, false, "755"},
      {"sticky alone", false, 0, true, true, "1755"},
  };
  // Fixes the umask so the expected modes hold on any host. The loop has no fatal assertions, so
  // the restore below is always reached.
  const mode_t old_umask = ::umask(022);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(absl::StrCat("dir", i++));
    Options options;
    // mutable_stat creates the sub-message even when no field is set, so the defaults case passes
    // an empty stat.
    tech::file::StatProto* stat = options.mutable_create_dir()->mutable_stat();
    if (c.has_mode) stat->set_mode(c.mode);
    if (c.has_sticky) stat->set_sticky(c.sticky);
    EXPECT_TRUE(local_->CreateDir(path, options).ok());
    EXPECT_EQ(StatTool("%a", path), c.want);
  }
  ::umask(old_umask);
  // An existing directory: ALREADY_EXISTS, which directory creation with
  // parents relies on.
  EXPECT_EQ(local_->CreateDir(Path("dir0"), Defaults()).code(), absl::StatusCode::kAlreadyExists);
  // A missing parent gives NOT_FOUND; parents are not created.
  EXPECT_EQ(local_->CreateDir(Path("no/dir"), Defaults()).code(), absl::StatusCode::kNotFound);
}

TEST_F(LocalFsTest, CreateDirOwnerAndGroupByName) {
  Options unknown_user;
  unknown_user.mutable_create_dir()->mutable_stat()->set_owner("no-such-user-quorix");
  absl::Status user = local_->CreateDir(Path("u"), unknown_user);
  EXPECT_EQ(user.code(), absl::StatusCode::kInvalidArgument);
  // The failed name lookup is reported as INVALID_ARGUMENT with the system's text appended.
  EXPECT_EQ(user.message(), "CreateDir: lookup of user 'no-such-user-quorix' failed: Invalid argument");
  Options unknown_group;
  unknown_group.mutable_create_dir()->mutable_stat()->set_group("no-such-group-quorix");
  EXPECT_EQ(local_->CreateDir(Path("g"), unknown_group).message(),
            "CreateDir: lookup of group 'no-such-group-quorix' failed: Invalid argument");
  EXPECT_FALSE(Exists(Path("u")));  // refused before anything was made
  EXPECT_FALSE(Exists(Path("g")));

  // GTEST_SKIP ends the test here, after the lookup checks above have run. The check below relies
  // on accounts named nobody and nogroup existing.
  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner of a directory needs root";
  Options named;
  named.mutable_create_dir()->mutable_stat()->set_owner("nobody");
  named.mutable_create_dir()->mutable_stat()->set_group("nogroup");
  ASSERT_TRUE(local_->CreateDir(Path("owned"), named).ok());
  EXPECT_EQ(StatTool("%U:%G", Path("owned")), "nobody:nogroup");
}

TEST_F(LocalFsTest, Delete) {
  Put(Path("file"), "x");
  ASSERT_EQ(::mkdir(Path("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Path("full").c_str(), 0755), 0);
  Put(Path("full/inside"), "x");
  // One call removes both a plain file and an empty directory.
  EXPECT_TRUE(local_->Delete(Path("file"), Defaults()).ok());
  EXPECT_TRUE(local_->Delete(Path("empty"), Defaults()).ok());
  EXPECT_FALSE(Exists(Path("file")));
  EXPECT_FALSE(Exists(Path("empty")));
  // rmdir's reason, not unlink's EISDIR.
  absl::Status full = local_->Delete(Path("full"), Defaults());
  EXPECT_EQ(full.message(), absl::StrCat("Delete failed: ", Path("full"), ": Directory not empty"));
  // A refused directory delete removes nothing inside it.
  EXPECT_TRUE(Exists(Path("full/inside")));
  absl::Status missing = local_->Delete(Path("missing"), Defaults());
  // A missing path gives NOT_FOUND, with the path and the system's text in the message.
  EXPECT_EQ(missing.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(missing.message(),
            absl::StrCat("Delete failed: ", Path("missing"), ": No such file or directory"));
}

TEST_F(LocalFsTest, StatForms) {
  Put(Path("file"), "12345");
  tech::file::StatProto proto;
  // Two output forms, a StatProto and a FileStat record; both are checked against the same file.
  ASSERT_TRUE(local_->Stat(Path("file"), &proto, Defaults()).ok());
  EXPECT_EQ(proto.length(), 5);
  EXPECT_EQ(proto.file_type(), tech::file::FILE);
  FileStat record;
  ASSERT_TRUE(local_->Stat(Path("file"), &record, Defaults()).ok());
  EXPECT_EQ(record.length, 5);
  // The record's version is compared with the inode number that stat prints. The cast to uint64_t
  // makes StrCat print it unsigned, like the tool.
  EXPECT_EQ(absl::StrCat(static_cast<uint64_t>(record.version)), StatTool("%i", Path("file")));

  // Through a symbolic link: the target.
  ASSERT_EQ(::symlink(Path("file").c_str(), Path("link").c_str()), 0);
  // Through the link the length is the target's 5 bytes, so Stat follows symbolic links.
  ASSERT_TRUE(local_->Stat(Path("link"), &record, Defaults()).ok());
  EXPECT_EQ(record.length, 5);

  Operation op;
  // This overload returns a bool and puts the status in the Operation.
  EXPECT_FALSE(local_->Stat(Path("missing"), &record, &op));
  EXPECT_EQ(op.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(op.status().message(),
            absl::StrCat("Stat failed for ", Path("missing"), ": No such file or directory"));
  // The same Operation that holds the failure above reports OK after a success, so a successful
  // call replaces the earlier status.
  EXPECT_TRUE(local_->Stat(Path("file"), &record, &op));
  EXPECT_TRUE(op.status().ok());
  tech::file::StatProto missing;
  // A record that already holds a value; only the code is checked on failure.
  missing.set_length(99);
  EXPECT_EQ(local_->Stat(Path("missing"), &missing, Defaults()).code(),
            absl::StatusCode::kNotFound);
}

// statfs figures against `stat -f` (block counts in units of the
// fundamental block size) and df.
TEST_F(LocalFsTest, FileSystemFigures) {
  // The test directory's file system and a second mount, /dev/shm.
  for (const std::string& path : {dir_, std::string("/dev/shm")}) {
    SCOPED_TRACE(path);
    tech::file::FSStat fs;
    ASSERT_TRUE(local_->FSStat(path, &fs, Defaults()).ok());
    // Sentinels of -1 show that the call wrote every output.
    int64_t total_kib = -1, used_kib = -1, available_kib = -1;
    ASSERT_TRUE(local_->GetFileSystemUsage(path, &total_kib, &used_kib, &available_kib, nullptr));
    // %S is the fundamental block size, %b the total blocks, %f the free blocks, %a the blocks
    // available to unprivileged users. With a unit of 4096 and 1000 blocks the total is 4,096,000
    // bytes.
    const std::vector<std::string> tool = absl::StrSplit(
        absl::StripTrailingAsciiWhitespace(
            RunChild({"stat", "-f", "-c", "%S %b %f %a", path}).stdout_text),
        ' ');
    ASSERT_EQ(tool.size(), 4u);
    uint64_t unit, blocks, free_blocks, available;
    ASSERT_TRUE(absl::SimpleAtoi(tool[0], &unit) && absl::SimpleAtoi(tool[1], &blocks) &&
                absl::SimpleAtoi(tool[2], &free_blocks) && absl::SimpleAtoi(tool[3], &available));
    // The total does not change while the test runs, so it must match exactly and fit in the low
    // 64 bits.
    EXPECT_EQ(fs.total_bytes().low_bits(), unit * blocks);
    EXPECT_FALSE(fs.total_bytes().has_high_bits());
    // Other processes write meanwhile: the free space is compared loosely.
    constexpr double kSlack = 512.0 * 1024 * 1024;
    // Used space counts all blocks that are not free, reserved blocks included.
    EXPECT_NEAR(static_cast<double>(fs.used_bytes().low_bits()),
                static_cast<double>(unit * (blocks - free_blocks)), kSlack);
    EXPECT_NEAR(static_cast<double>(fs.available_bytes().low_bits()),
                static_cast<double>(unit * available), kSlack);
    // KiB by shifting right 10: 4,096,000 >> 10 = 4000, truncated. The exact match shows the usage
    // call rounds the same way.
    EXPECT_EQ(total_kib, static_cast<int64_t>(fs.total_bytes().low_bits() >> 10));
    EXPECT_NEAR(static_cast<double>(used_kib),
                static_cast<double>(fs.used_bytes().low_bits() >> 10), kSlack / 1024);

    // -B1 prints bytes. Splitting on spaces and newlines while skipping empty pieces leaves the
    // three headings, then size, used and available, so df[3] is the size and df[5] the available
    // space.
    const std::vector<std::string> df = absl::StrSplit(
        RunChild({"df", "-B1", "--output=size,used,avail", path}).stdout_text, absl::ByAnyChar(" \n"),
        absl::SkipEmpty());
    ASSERT_EQ(df.size(), 6u);  // three headings, three numbers
    EXPECT_EQ(df[3], absl::StrCat(fs.total_bytes().low_bits()));
    uint64_t df_avail;
    ASSERT_TRUE(absl::SimpleAtoi(df[5], &df_avail));
    EXPECT_NEAR(static_cast<double>(df_avail), static_cast<double>(fs.available_bytes().low_bits()),
                kSlack);
  }
  tech::file::FSStat none;
  // The failure message names the path and gives the system's text.
  EXPECT_EQ(local_->FSStat(Path("missing"), &none, Defaults()).message(),
            absl::StrCat("Localfile::FSStat statfs failed on ", Path("missing"),
                         ": No such file or directory"));
  // Sentinels of -7 prove that a failed call leaves every output untouched.
  int64_t total = -7, used = -7, available = -7;
  Operation op;
  EXPECT_FALSE(local_->GetFileSystemUsage(Path("missing"), &total, &used, &available, &op));
  EXPECT_EQ(total, -7);
  EXPECT_EQ(used, -7);
  EXPECT_EQ(available, -7);
  EXPECT_TRUE(op.status().ok());  // reported by the result only
}

TEST_F(LocalFsTest, SetStatMaskAndModeBits) {
  struct Case {
    const char* name;
    mode_t before;
    uint32_t mask;
    uint32_t mode;
    bool sticky;
    int32_t ttl_secs;
    absl::StatusCode want_code;
    const char* want_message;
    const char* want_mode;  // stat -c %a afterwards
  };
  using tech::file::STAT_LENGTH;
  using tech::file::STAT_MODE;
  using tech::file::STAT_STICKY;
  using tech::file::STAT_TTL_SECS;
  // The number in the message is the whole mask: LENGTH alone prints 2, and with MODE it prints
  // 258. A mask with any unsupported bit applies nothing; the mode stays 640. A ttl of 0 or more
  // is refused, while a negative ttl is ignored and the mode still applies. Mode alone on 01644
  // with 0600 gives 1600.
  const Case cases[] = {
      {"length is not settable", 0640, STAT_LENGTH, 0, false, 0,
       absl::StatusCode::kUnimplemented, "Unsupported property requested in SetStat mask: 2", "640"},
      {"an unknown bit with a known one", 0640, STAT_MODE | STAT_LENGTH, 0600, false, 0,
       absl::StatusCode::kUnimplemented, "Unsupported property requested in SetStat mask: 258",
       "640"},
      {"ttl of 0 or more", 0640, STAT_TTL_SECS | STAT_MODE, 0600, false, 0,
       absl::StatusCode::kUnimplemented, "Setting ttl_secs is not supported by localfile", "640"},
      {"negative ttl is ignored", 0640, STAT_TTL_SECS | STAT_MODE, 0600, false, -1,
       absl::StatusCode::kOk, "", "600"},
      {"mode alone keeps the sticky bit", 01644, STAT_MODE, 0600, false, 0, absl::StatusCode::kOk,
       "", "1600"},
      {"sticky alone keeps the mode", 0640, STAT_STICKY, 0, true, 0, absl::StatusCode::kOk, "",
       "1640"},
      {"sticky cleared alone", 01640, STAT_STICKY, 0, false, 0, absl::StatusCode::kOk, "", "640"},
      {"both", 0600, STAT_MODE | STAT_STICKY, 0755, true, 0, absl::StatusCode::kOk, "", "1755"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(absl::StrCat("f", i++));
    Put(path, "x");
    Chmod(path, c.before);
    tech::file::StatProto stat;
    // All three fields are set in every case; only the mask decides which are used. In "mode
    // alone", for example, sticky=false does not clear the sticky bit.
    stat.set_mode(c.mode);
    stat.set_sticky(c.sticky);
    stat.set_ttl_secs(c.ttl_secs);
    absl::Status s =
        local_->SetStat(path, static_cast<tech::file::StatMask>(c.mask), stat, Defaults());
    EXPECT_EQ(s.code(), c.want_code) << s;
    if (!s.ok()) {
      EXPECT_EQ(s.message(), c.want_message);
    }
    // Checked on failure too, which proves that a refused request changed nothing.
    EXPECT_EQ(StatTool("%a", path), c.want_mode);
  }
  // A mode change on a missing path fails with the read-back of the other
  // bit, or with chmod when both are given.
  tech::file::StatProto stat;
  stat.set_mode(0600);
  // With mode alone the sticky bit is read first, so the error comes from Stat. With both bits
  // there is nothing to read, and chmod reports the error.
  absl::Status alone = local_->SetStat(Path("missing"), tech::file::STAT_MODE, stat, Defaults());
  EXPECT_EQ(alone.message(),
            absl::StrCat("Stat failed for ", Path("missing"), ": No such file or directory"));
  absl::Status both = local_->SetStat(
      Path("missing"), static_cast<tech::file::StatMask>(STAT_MODE | STAT_STICKY), stat, Defaults());
  EXPECT_EQ(both.message(),
            absl::StrCat("SetMode on path ", Path("missing"), ": No such file or directory"));
}

TEST_F(LocalFsTest, SetStatOwnerGroupAndEveryStepRuns) {
  Put(Path("f"), "x");
  Chmod(Path("f"), 0644);
  tech::file::StatProto stat;
  stat.set_owner("no-such-user-quorix");
  stat.set_mode(0600);
  // The owner fails, the mode is still set; the first failure is the result.
  absl::Status s = local_->SetStat(
      Path("f"), static_cast<tech::file::StatMask>(tech::file::STAT_OWNER | tech::file::STAT_MODE),
      stat, Defaults());
  // The unknown owner becomes FAILED_PRECONDITION here, unlike CreateDir's INVALID_ARGUMENT for
  // the same lookup.
  EXPECT_EQ(s, absl::FailedPreconditionError("Invalid user: \"no-such-user-quorix\""));
  EXPECT_EQ(StatTool("%a", Path("f")), "600");
  stat.set_group("no-such-group-quorix");
  EXPECT_EQ(local_->SetStat(Path("f"), tech::file::STAT_GROUP, stat, Defaults()),
            absl::FailedPreconditionError("Invalid group: \"no-such-group-quorix\""));
  // The free function refuses a call that sets neither owner nor group before it touches the path.
  EXPECT_EQ(SetOwnerAndGroup(Path("f"), std::nullopt, std::nullopt),
            absl::InvalidArgumentError("SetOwnerAndGroup called with neither owner nor group set."));
  // The path is quoted in this message.
  EXPECT_EQ(SetOwnerAndGroup(Path("missing"), "root", std::nullopt).message(),
            absl::StrCat("Failed to set owner and group of \"", Path("missing"),
                         "\": No such file or directory"));

  // Everything above has run by this point; only the ownership changes need root.
  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner of a file needs root";
  stat.set_owner("nobody");
  stat.set_group("nogroup");
  ASSERT_TRUE(local_->SetStat(Path("f"),
                              static_cast<tech::file::StatMask>(tech::file::STAT_OWNER |
                                                                tech::file::STAT_GROUP),
                              stat, Defaults())
                  .ok());
  EXPECT_EQ(StatTool("%U:%G", Path("f")), "nobody:nogroup");
  stat.set_owner("root");
  ASSERT_TRUE(local_->SetStat(Path("f"), tech::file::STAT_OWNER, stat, Defaults()).ok());
  // An owner-only mask leaves the group as it was.
  EXPECT_EQ(StatTool("%U:%G", Path("f")), "root:nogroup");  // the group unchanged
}

TEST_F(LocalFsTest, ModificationTimesIncludingBefore1970) {
  struct Case {
    int64_t nanos;
    const char* want;  // stat -c %y in UTC
  };
  // Negative values must be split with floor: -1,500,000,000 ns is 1.5 s before the epoch, printed
  // as whole second -2 plus 500000000 ns. -1 ns becomes -1 s plus 999999999 ns, and
  // -86,400,000,000,000 ns is exactly one day before.
  const Case cases[] = {
      {1'700'000'000'123'456'789, "2023-11-14 22:13:20.123456789 +0000"},
      {-1'500'000'000, "1969-12-31 23:59:58.500000000 +0000"},
      {-1, "1969-12-31 23:59:59.999999999 +0000"},
      {-86'400'000'000'000, "1969-12-31 00:00:00.000000000 +0000"},
      {0, "1970-01-01 00:00:00.000000000 +0000"},
  };
  Put(Path("t"), "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    tech::file::StatProto stat;
    stat.set_mtime_nsecs(c.nanos);
    // Each case rewrites the same file, so every check sees the value just set.
    ASSERT_TRUE(local_->SetStat(Path("t"), tech::file::STAT_MTIME_NSECS, stat, Defaults()).ok());
    EXPECT_EQ(StatTool("%y", Path("t")), c.want);
    EXPECT_EQ(StatTool("%x", Path("t")), c.want);  // the access time too

    // The legacy options path, moved one day later, so its effect can be told apart from the call
    // before. Reading it back as mtime_nsecs checks the round trip to the nanosecond.
    SetStatOptions legacy;
    legacy.set_mtime_nsecs(c.nanos + 86'400'000'000'000);  // one day later
    ASSERT_TRUE(local_->SetStat(Path("t"), legacy, nullptr));
    tech::file::StatProto back;
    ASSERT_TRUE(local_->Stat(Path("t"), &back, Defaults()).ok());
    EXPECT_EQ(back.mtime_nsecs(), c.nanos + 86'400'000'000'000);
  }
  tech::file::StatProto stat;
  stat.set_mtime_nsecs(5);
  // A missing path names SetMtimeNanos in its message.
  EXPECT_EQ(local_->SetStat(Path("missing"), tech::file::STAT_MTIME_NSECS, stat, Defaults()).message(),
            absl::StrCat("SetMtimeNanos on path ", Path("missing"), ": No such file or directory"));
  // Whole seconds from `mtime` when no nanoseconds are given.
  SetStatOptions seconds;
  // Whole seconds only: -3 gives three seconds before the epoch with zero nanoseconds.
  seconds.set_mtime(-3);
  ASSERT_TRUE(local_->SetStat(Path("t"), seconds, nullptr));
  EXPECT_EQ(StatTool("%y", Path("t")), "1969-12-31 23:59:57.000000000 +0000");
  // The legacy failure: ": " and the system's text only.
  Operation op;
  EXPECT_FALSE(SetFileTimes(Path("missing"), 1, 0, &op));
  EXPECT_EQ(op.status().message(), ": No such file or directory");
}

TEST_F(LocalFsTest, LegacyAttributesAndSetStat) {
  Put(Path("a"), "x");
  Chmod(Path("a"), 0640);
  Operation op;
  // STICKY on 0640 gives 1640.
  EXPECT_TRUE(local_->SetAttributes(Path("a"), Attr_t::STICKY, &op));
  EXPECT_EQ(StatTool("%a", Path("a")), "1640");
  // Another attribute: the sticky bit goes first, then the report.
  EXPECT_FALSE(local_->SetAttributes(Path("a"), 0x40, &op));
  EXPECT_EQ(op.status(), absl::UnimplementedError(
                             "Setting attributes other than sticky is not supported by localfile"));
  // The failed call still leaves the file without the sticky bit.
  EXPECT_EQ(StatTool("%a", Path("a")), "640");
  // Cleared so that the next check sees only the new call's status.
  op.ClearStatus();
  // DEFAULT is refused outside file creation.
  EXPECT_FALSE(local_->SetAttributes(Path("a"), Attr_t::DEFAULT, &op));
  EXPECT_EQ(op.status(),
            absl::InvalidArgumentError("Attr_t::DEFAULT is only allowed when creating a file"));

  struct Case {
    const char* name;
    SetStatOptions options;
    const char* want_report;  // null: success
    const char* want_mode;
  };
  std::vector<Case> cases;
  // Each case's options are filled by a lambda because SetStatOptions is built through setters.
  // The generic parameter lets every add() take its own lambda type.
  auto add = [&](const char* name, auto fill, const char* report, const char* mode) {
    Case c{name, {}, report, mode};
    fill(c.options);
    cases.push_back(std::move(c));
  };
  // Mode alone keeps the existing sticky bit. An attributes field of STICKY sets it, and
  // attributes of 0 clear it.
  add("mode keeps the sticky bit", [](SetStatOptions& o) { o.set_mode(0600); }, nullptr, "1600");
  add("mode and sticky attribute", [](SetStatOptions& o) {
    o.set_mode(0755);
    o.set_attributes(Attr_t::STICKY);
  }, nullptr, "1755");
  add("mode and no attributes", [](SetStatOptions& o) {
    o.set_mode(0750);
    o.set_attributes(0);
  }, nullptr, "750");
  // Unsupported fields fail as UNIMPLEMENTED and leave the mode at 1644. A ttl of -1 counts as
  // none and succeeds, but gc delay is refused even at -1.
  add("encoding", [](SetStatOptions& o) { o.set_encoding("latin1"); },
      "Setting encoding is not supported by localfile", "1644");
  add("ttl from mtime", [](SetStatOptions& o) { o.set_ttl_seconds_from_mtime(5); },
      "Setting ttl_seconds_from_mtime is not supported by localfile", "1644");
  add("ttl from mtime -1 is none", [](SetStatOptions& o) { o.set_ttl_seconds_from_mtime(-1); },
      nullptr, "1644");
  add("gc delay, even -1", [](SetStatOptions& o) { o.set_gc_delay_seconds(-1); },
      "Setting gc_delay_seconds is not supported by localfile", "1644");
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(absl::StrCat("l", i++));
    Put(path, "x");
    // Every case starts at 01644, so keeping or clearing the sticky bit shows in the result.
    Chmod(path, 01644);
    Operation case_op;
    const bool ok = local_->SetStat(path, c.options, &case_op);
    // The bool result must agree with the status: false exactly when a report is expected.
    EXPECT_EQ(ok, c.want_report == nullptr);
    if (c.want_report != nullptr) {
      EXPECT_EQ(case_op.status(), absl::UnimplementedError(c.want_report));
    } else {
      EXPECT_TRUE(case_op.status().ok()) << case_op.status();
    }
    EXPECT_EQ(StatTool("%a", path), c.want_mode);
  }
}

TEST_F(LocalFsTest, LegacySetStatNeverSetsAModeFromAFailedReadBack) {
  // With only `mode` the current sticky bit is read first. When that read
  // fails the mode is not set from an empty record: the read-back's failure
  // is what the operation keeps.
  SetStatOptions mode_only;
  mode_only.set_mode(0600);
  Operation op;
  // The result is false, and the status holds the read-back's message, not a mode change.
  EXPECT_FALSE(local_->SetStat(Path("missing"), mode_only, &op));
  EXPECT_EQ(op.status().message(),
            absl::StrCat("Stat failed for ", Path("missing"), ": No such file or directory"));

  // A failure of an earlier step is not cleared by a successful read-back.
  Put(Path("f"), "x");
  Chmod(Path("f"), 01644);
  SetStatOptions owner_and_mode;
  owner_and_mode.set_owner("no-such-user-quorix");
  owner_and_mode.set_mode(0600);
  Operation op2;
  EXPECT_FALSE(local_->SetStat(Path("f"), owner_and_mode, &op2));
  EXPECT_EQ(op2.status(), absl::FailedPreconditionError("Invalid user: \"no-such-user-quorix\""));
  // The mode was still applied with the sticky bit kept, while the owner's failure stays the
  // reported status.
  EXPECT_EQ(StatTool("%a", Path("f")), "1600");
}

}  // namespace
}  // namespace file::localfile
