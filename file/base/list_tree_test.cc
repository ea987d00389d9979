// file::ListTree on the local disk, next to find -L, and over a scripted
// file system that fails where the test says.
#include "file/base/list_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "file/base/file.h"
#include "file/base/fileops.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using ::base_testing::RunChild;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Everything one ListTree call appended, with the bad-entry count starting at zero.
struct Listing {
  std::vector<std::string> files;
  std::vector<std::string> directories;
  int bad = 0;
};

// A fresh Listing each time, because ListTree appends to its outputs and never clears them.
Listing List(const std::string& path, int32_t flags, Operation* op) {
  Listing l;
  ListTree(path, flags, &l.files, &l.directories, &l.bad, op);
  return l;
}

// Every directory comes after everything beneath it.
void ExpectPostOrder(const Listing& l) {
  // Each directory is checked against every later one; the added "/" keeps "d/bb" from counting as
  // beneath "d/b".
  for (size_t i = 0; i < l.directories.size(); ++i) {
    const std::string prefix = l.directories[i] + "/";
    for (size_t j = i + 1; j < l.directories.size(); ++j) {
      EXPECT_FALSE(absl::StartsWith(l.directories[j], prefix))
          << l.directories[j] << " after " << l.directories[i];
    }
  }
}

// Each test gets its own fresh temporary directory as root_.
class LocalTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = base_testing::MakeTempDir("list_tree"); }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  // The temporary stream writes one byte and is closed at the end of the statement, so the file
  // exists on disk before the next call.
  void MakeFile(const std::string& name) const { std::ofstream(Path(name)) << "x"; }
  void MakeDir(const std::string& name) const {
    ASSERT_EQ(::mkdir(Path(name).c_str(), 0755), 0);
  }
  void Link(const std::string& target, const std::string& name) const {
    ASSERT_EQ(::symlink(target.c_str(), Path(name).c_str()), 0);
  }
  // Runs find with -L, which follows symbolic links the way ListTree states through them, and
  // returns one path per output line with the trailing empty line dropped.
  static std::vector<std::string> Find(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"find", "-L"};
    argv.insert(argv.end(), args.begin(), args.end());
    const base_testing::ChildResult r = RunChild(argv);
    EXPECT_EQ(r.wait_status, 0) << r.stderr_text;
    return absl::StrSplit(r.stdout_text, '\n', absl::SkipEmpty());
  }

  std::string root_;
};

// Flags 3 set both bits, so dot names and "~" names are listed as find lists them. The names with
// a space, "*" and "[q]" must survive escaping for Match.
TEST_F(LocalTreeTest, SameAsFind) {
  for (const char* d : {"d", "d/b", "d/b/e", "d/empty", "d/.hid", "outside"}) MakeDir(d);
  for (const char* f : {"d/a", "d/b/c", "d/b/e/f", "d/.h", "d/g~", "d/.hid/x", "d/sp ace",
                        "d/star*", "d/[q]", "outside/x"}) {
    MakeFile(f);
  }
  // A link to a file counts among the files, and a link to a directory outside the tree is walked
  // as a directory.
  Link("a", "d/link_to_file");
  Link("../outside", "d/out");
  Operation op;
  const Listing l = List(Path("d"), 3, &op);
  EXPECT_TRUE(op.status().ok()) << op.status();
  EXPECT_EQ(l.bad, 0);
  EXPECT_THAT(l.files, UnorderedElementsAreArray(Find({Path("d"), "-type", "f"})));
  EXPECT_THAT(l.directories,
              UnorderedElementsAreArray(Find({Path("d"), "-depth", "-type", "d"})));
  ExpectPostOrder(l);
  // The top directory comes last, after everything beneath it.
  EXPECT_EQ(l.directories.back(), Path("d"));

  // A trailing "/" on the top path is dropped.
  const Listing slash = List(Path("d") + "/", 3, nullptr);
  // Paths are compared in order, so the trailing slash changes neither the paths nor the order.
  EXPECT_EQ(slash.files, l.files);
  EXPECT_EQ(slash.directories, l.directories);
}

// "up" has the same device and inode as "d", which was seen earlier in the call, so it is listed
// as a directory but not walked, and d/sub/x appears once.
TEST_F(LocalTreeTest, LinkBackToAnAncestorIsListedOnce) {
  MakeDir("d");
  MakeDir("d/sub");
  MakeFile("d/sub/x");
  Link("..", "d/sub/up");
  Operation op;
  const Listing l = List(Path("d"), 0, &op);
  EXPECT_TRUE(op.status().ok()) << op.status();
  EXPECT_THAT(l.files, ElementsAre(Path("d/sub/x")));
  // Post-order puts "up" first, then its parent, then the top.
  EXPECT_THAT(l.directories, ElementsAre(Path("d/sub/up"), Path("d/sub"), Path("d")));
  EXPECT_EQ(l.bad, 0);
}

TEST_F(LocalTreeTest, SmallCases) {
  MakeDir("d");
  MakeFile("d/f");
  Listing l = List(Path("d"), 0, nullptr);
  EXPECT_THAT(l.files, ElementsAre(Path("d/f")));
  EXPECT_THAT(l.directories, ElementsAre(Path("d")));

  // A path that is not a directory is itself the only file, and no directory is reported.
  l = List(Path("d/f"), 0, nullptr);
  EXPECT_THAT(l.files, ElementsAre(Path("d/f")));
  EXPECT_THAT(l.directories, IsEmpty());

  // "/" loses its slash: the empty path is bad.
  Operation op;
  // "/" loses its one trailing slash, leaving the empty path, which cannot be stated.
  l = List("/", 0, &op);
  EXPECT_EQ(op.status(), absl::UnknownError("Error trying to stat ''"));
  EXPECT_EQ(l.bad, 1);
  EXPECT_THAT(l.files, IsEmpty());
  EXPECT_THAT(l.directories, IsEmpty());

  // Outputs may be null; results are appended.
  ListTree(Path("d"), 0, nullptr, nullptr, nullptr, nullptr);
  std::vector<std::string> files = {"before"};
  // The five-argument overload appends after the existing element.
  ListTree(Path("d"), 0, &files, nullptr, nullptr);
  EXPECT_THAT(files, ElementsAre("before", Path("d/f")));
}

// The first failure stays on the operation although later stats succeed;
// every bad entry is counted.
TEST_F(LocalTreeTest, FirstFailureStaysAndEveryBadEntryCounts) {
  MakeDir("d");
  Link("nowhere", "d/a_dangling");
  Link("nowhere", "d/b_dangling");
  MakeFile("d/c");
  Operation op;
  const Listing l = List(Path("d"), 0, &op);
  // The status names a_dangling although b_dangling also failed later and d/c was stated after it.
  EXPECT_EQ(op.status(),
            absl::UnknownError(absl::StrCat("Error trying to stat '", Path("d/a_dangling"), "'")));
  EXPECT_EQ(l.bad, 2);
  EXPECT_THAT(l.files, ElementsAre(Path("d/c")));
}

// A file system of the test's own, reached through the prefix word
// "treetest": directories list "." and ".." too, and stats and listings fail
// where the test says.
class TreeFactory : public FileFactoryBase {
 public:
  using FileFactoryBase::Match;
  using FileFactoryBase::Open;
  using FileFactoryBase::Stat;

  // Keyed by full directory path; each value lists child names, not paths.
  std::map<std::string, std::vector<std::string>> children;  // directories
  std::set<std::string> files;
  std::set<std::string> bad;          // stat fails
  std::set<std::string> unlistable;   // Match fails
  // Every path passed to Stat, in call order, so the test can check that "." and ".." were never
  // stated.
  std::vector<std::string> stated;

  absl::Status Open(absl::string_view, absl::string_view, File**, const Options&) override {
    return absl::UnimplementedError("Open");
  }
  // bad is checked first, so a path in both bad and children fails. The modes are the POSIX
  // directory and regular-file bits.
  absl::Status Stat(absl::string_view path, FileStat* stat, const Options&) override {
    const std::string p(path);
    stated.push_back(p);
    if (bad.count(p) > 0) return absl::DataLossError("unreadable");
    if (children.count(p) > 0) {
      stat->mode = 040755;
      return absl::OkStatus();
    }
    if (files.count(p) > 0) {
      stat->mode = 0100644;
      return absl::OkStatus();
    }
    return absl::NotFoundError(p);
  }
  // Sets the operation's status from every stat, failure or not.
  bool Stat(absl::string_view path, FileStat* stat, Operation* op) override {
    const absl::Status status = Stat(path, stat, Defaults());
    op->SetStatus(status);
    return status.ok();
  }
  bool Match(absl::string_view pattern, std::vector<std::string>* matches, int32_t,
             Operation* op) override {
    const std::string dir(pattern.substr(0, pattern.size() - 2));  // "<dir>/*"
    if (unlistable.count(dir) > 0) {
      if (op != nullptr) op->SetStatus(absl::UnavailableError("down"));
      return false;
    }
    // "." and ".." come first so the test can check that ListTree skips them.
    matches->push_back(dir + "/.");
    matches->push_back(dir + "/..");
    for (const std::string& c : children[dir]) matches->push_back(dir + "/" + c);
    if (op != nullptr) op->SetStatus(absl::OkStatus());
    return true;
  }
};

// Built and registered once per process; later calls get the same factory, whose tables each test
// sets for itself.
TreeFactory* Tree() {
  static TreeFactory* const tree = [] {
    auto* t = new TreeFactory;
    FileFactory::RegisterFactory(t, "tree-file");
    internal::AddPrefixWordForTesting("treetest", "tree-file", "//treetest");
    return t;
  }();
  return tree;
}

// Walk order for the children d, bad1, gone, bad2, f: x is found in d, bad1 fails its stat and is
// recorded first, gone's listing fails, bad2 fails too, and f is a file.
TEST(ListTreeOverAnyFileSystemTest, DotNamesFailuresAndOrder) {
  TreeFactory* t = Tree();
  t->children["/treetest/r"] = {"d", "bad1", "gone", "bad2", "f"};
  t->children["/treetest/r/d"] = {"x"};
  t->children["/treetest/r/gone"] = {};
  t->files = {"/treetest/r/d/x", "/treetest/r/f"};
  t->bad = {"/treetest/r/bad1", "/treetest/r/bad2"};
  t->unlistable = {"/treetest/r/gone"};

  Operation op;
  const Listing l = List("/treetest/r", 0, &op);
  EXPECT_EQ(op.status(), absl::UnknownError("Error trying to stat '/treetest/r/bad1'"));
  // gone still appears among the directories after its failed listing, since it was stated as one.
  EXPECT_EQ(l.bad, 2);  // the failed listing is not a bad entry
  EXPECT_THAT(l.files, ElementsAre("/treetest/r/d/x", "/treetest/r/f"));
  EXPECT_THAT(l.directories, ElementsAre("/treetest/r/d", "/treetest/r/gone", "/treetest/r"));
  for (const std::string& p : t->stated) {
    EXPECT_FALSE(absl::EndsWith(p, "/.") || absl::EndsWith(p, "/..")) << p;
  }

  // The listing failure is recorded when it comes first.
  t->bad.clear();
  // Without bad entries, the listing of gone is the only failure left, so it is what op2 records.
  t->files.insert({"/treetest/r/bad1", "/treetest/r/bad2"});
  Operation op2;
  List("/treetest/r", 0, &op2);
  EXPECT_EQ(op2.status(), absl::UnknownError(
                              "Error in ExtendedMatch '/treetest/r/gone/*' on dir "
                              "'/treetest/r/gone'"));

  // Without an operation each failure is logged at ERROR.
  t->bad = {"/treetest/r/bad1", "/treetest/r/bad2"};
  base_logging::LogCapture capture;
  const Listing logged = List("/treetest/r", 0, nullptr);
  EXPECT_EQ(logged.bad, 2);
  int errors = 0;
  for (const auto& e : capture.entries()) {
    if (e.severity == base_logging::ERROR &&
        (absl::StrContains(e.message, "Error trying to stat") ||
         absl::StrContains(e.message, "Error in ExtendedMatch"))) {
      ++errors;
    }
  }
  // Three errors: the two failed stats and the one failed listing.
  EXPECT_EQ(errors, 3);
}

}  // namespace
}  // namespace file
