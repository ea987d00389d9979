// The local factory's Snapshot: the checks in their order, a file copied
// whole, and a tree copied file by file to the same relative paths, read
// back with find(1).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "base/commandlineflags.h"
#include "file/base/file.h"
#include "file/base/fileops.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

DECLARE_V1_FLAG(bool, allow_localfile_snapshot);

namespace {

using ::base_testing::RunChild;
using ::testing::ElementsAreArray;

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = file::FindLocalFactory();
    ASSERT_NE(local_, nullptr);
    dir_ = base_testing::MakeTempDir("snapshot");
    FLAGS_allow_localfile_snapshot = true;
  }
  void TearDown() override { FLAGS_allow_localfile_snapshot = false; }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, const std::string& contents) const {
    std::ofstream(Path(name), std::ios::binary) << contents;
  }
  void MakeDir(const std::string& name) const { ASSERT_EQ(::mkdir(Path(name).c_str(), 0755), 0); }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // What find(1) lists under `root` (relative, sorted), with its options.
  static std::vector<std::string> Find(const std::string& root, std::vector<std::string> args) {
    args.insert(args.begin(), {"find", root, "-mindepth", "1"});
    args.insert(args.end(), {"-printf", "%P\n"});
    const base_testing::ChildResult r = RunChild(args);
    std::vector<std::string> lines = absl::StrSplit(r.stdout_text, '\n', absl::SkipEmpty());
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  FileFactory* local_ = nullptr;
  std::string dir_;
};

TEST_F(SnapshotTest, RefusedUnlessTheFlagAllowsIt) {
  FLAGS_allow_localfile_snapshot = false;
  Put("file", "x");
  const absl::Status refused = absl::UnimplementedError(
      "Snapshot operation is disallowed on localfile by default. To use it in test, set "
      "--allow_localfile_snapshot to true ");
  EXPECT_EQ(local_->Snapshot(Path("file"), Path("copy"), file::Defaults()), refused);
  EXPECT_EQ(local_->Snapshot(Path("missing"), Path("copy"), file::Defaults()), refused);
  EXPECT_NE(::access(Path("copy").c_str(), F_OK), 0);
}

TEST_F(SnapshotTest, ChecksComeInOrder) {
  Put("file", "x");
  Put("taken", "y");
  struct Case {
    std::string from;
    std::string to;
    absl::Status want;
  };
  const Case cases[] = {
      // A missing source wins over a taken destination.
      {Path("missing"), Path("taken"),
       absl::NotFoundError("Source path " + Path("missing") + " does not exist")},
      {Path("file"), Path("taken"),
       absl::AlreadyExistsError("Destination " + Path("taken") + " already exists")},
      {Path("file"), Path("no/copy"),
       absl::NotFoundError("Destination parent " + Path("no") + " does not exist")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(local_->Snapshot(c.from, c.to, file::Defaults()), c.want) << c.from << " " << c.to;
  }
  EXPECT_EQ(Contents(Path("taken")), "y");
  EXPECT_NE(::access(Path("no").c_str(), F_OK), 0);
}

TEST_F(SnapshotTest, AFileIsCopiedWhole) {
  Put("file", std::string(100000, 'f'));
  ASSERT_TRUE(local_->Snapshot(Path("file"), Path("copy"), file::Defaults()).ok());
  EXPECT_EQ(Contents(Path("copy")), std::string(100000, 'f'));
}

// The tree a/b, a/c/d (with a hidden file and an empty directory) lands at
// the same relative paths under the destination, whether or not `from` ends
// in "/"; nothing lands beside the destination and the empty directory is
// not made.
TEST_F(SnapshotTest, ATreeIsCopiedToTheSameRelativePaths) {
  MakeDir("a");
  MakeDir("a/c");
  MakeDir("a/empty");
  Put("a/b", "bee");
  Put("a/c/d", "dee");
  Put("a/c/.hidden", "hid");
  const std::vector<std::string> source_files = Find(Path("a"), {"-type", "f"});
  ASSERT_THAT(source_files, ElementsAreArray({"b", "c/.hidden", "c/d"}));
  int i = 0;
  for (const std::string suffix : {"", "/", "//"}) {
    SCOPED_TRACE("from a" + suffix);
    const std::string to = absl::StrCat("to", i++);
    ASSERT_TRUE(local_->Snapshot(Path("a") + suffix, Path(to), file::Defaults()).ok());
    EXPECT_EQ(Find(Path(to), {"-type", "f"}), source_files);
    EXPECT_THAT(Find(Path(to), {"-type", "d"}), ElementsAreArray({"c"}));
    for (const std::string& f : source_files) {
      EXPECT_EQ(Contents(Path(to + "/" + f)), Contents(Path("a/" + f))) << f;
    }
  }
  // Only the source and the three destinations are in the directory.
  EXPECT_THAT(Find(dir_, {"-maxdepth", "1"}), ElementsAreArray({"a", "to0", "to1", "to2"}));
}

// An entry the listing cannot reach (here a link to nothing) fails the
// snapshot rather than leaving a copy with it missing behind an OK.
TEST_F(SnapshotTest, AnEntryThatCannotBeListedFailsTheSnapshot) {
  MakeDir("a");
  Put("a/b", "bee");
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("a/dangling").c_str()), 0);
  const absl::Status status = local_->Snapshot(Path("a"), Path("to"), file::Defaults());
  EXPECT_EQ(status.code(), absl::StatusCode::kUnknown) << status;
  EXPECT_THAT(std::string(status.message()), testing::HasSubstr("Error trying to stat"));
}

// A link back to an ancestor does not make the walk go round: each file is
// copied once.
TEST_F(SnapshotTest, ALinkToAnAncestorIsWalkedOnce) {
  MakeDir("a");
  MakeDir("a/c");
  Put("a/b", "bee");
  Put("a/c/d", "dee");
  ASSERT_EQ(::symlink("..", Path("a/c/up").c_str()), 0);
  ASSERT_TRUE(local_->Snapshot(Path("a"), Path("to"), file::Defaults()).ok());
  EXPECT_THAT(Find(Path("to"), {"-type", "f"}), ElementsAreArray({"b", "c/d"}));
}

}  // namespace
