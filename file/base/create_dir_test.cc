// file::CreateDir and file::RecursivelyCreateDir against the local file
// system and against an in-memory back end that logs its calls.
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "base/child_process_test_util.h"
#include "file/base/file.h"
#include "file/base/file_error_space.h"
#include "file/base/file_functions.h"
#include "file/base/filesystem.pb.h"
#include "file/base/path.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/status.h"

namespace file {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Directories and files as path sets under "/dirtest". CreateDir makes a
// directory whose parent is one ("/dirtest" itself hangs off the root),
// answers ALREADY_EXISTS for anything that exists and NOT_FOUND for a
// missing parent, unless a scripted answer is set for the path. Every call
// is logged with its internal_recursive option.
class DirFactory : public FileFactoryBase {
 public:
  using FileFactoryBase::Stat;

  absl::Status Open(absl::string_view, absl::string_view, File** f, const Options&) override {
    *f = nullptr;
    return absl::UnimplementedError("Open");
  }
  absl::Status CreateDir(absl::string_view path, const Options& options) override {
    absl::MutexLock lock(&mu_);
    const std::string p(path);
    calls_.emplace_back(p, options.create_dir().internal_recursive());
    if (auto it = scripted_.find(p); it != scripted_.end()) return it->second;
    if (dirs_.count(p) > 0 || files_.count(p) > 0) return absl::AlreadyExistsError(p);
    const std::string parent(Dirname(p));
    if (parent != "/" && dirs_.count(parent) == 0) return absl::NotFoundError(parent);
    dirs_.insert(p);
    return absl::OkStatus();
  }
  absl::Status Stat(absl::string_view path, FileStat* stat, const Options&) override {
    absl::MutexLock lock(&mu_);
    stat->Clear();
    const std::string p(path);
    if (dirs_.count(p) > 0) {
      stat->mode = 040755;
    } else if (files_.count(p) > 0) {
      stat->mode = 0100644;
    } else {
      return absl::NotFoundError(p);
    }
    return absl::OkStatus();
  }

  void Reset(std::set<std::string> dirs, std::set<std::string> files = {}) {
    absl::MutexLock lock(&mu_);
    dirs_ = std::move(dirs);
    files_ = std::move(files);
    scripted_.clear();
    calls_.clear();
  }
  void Script(const std::string& path, absl::Status answer) {
    absl::MutexLock lock(&mu_);
    scripted_[path] = std::move(answer);
  }
  std::vector<std::pair<std::string, bool>> calls() {
    absl::MutexLock lock(&mu_);
    return calls_;
  }
  bool IsDir(const std::string& path) {
    absl::MutexLock lock(&mu_);
    return dirs_.count(path) > 0;
  }

 private:
  absl::Mutex mu_;
  std::set<std::string> dirs_ ABSL_GUARDED_BY(mu_);
  std::set<std::string> files_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, absl::Status> scripted_ ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<std::string, bool>> calls_ ABSL_GUARDED_BY(mu_);
};

DirFactory* Dirs() {
  static DirFactory* const dirs = [] {
    auto* factory = new DirFactory;
    FileFactory::RegisterFactory(factory, "dir-test-file");
    internal::AddPrefixWordForTesting("dirtest", "dir-test-file", "//dirtest");
    return factory;
  }();
  return dirs;
}

class CreateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base_testing::MakeTempDir("create_dir");
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static bool IsDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  std::string dir_;
};

TEST_F(CreateDirTest, RootsAndTheCurrentDirectory) {
  struct Case {
    const char* path;
    std::string want_message;
  };
  const Case cases[] = {
      {"", "Current directory . already exists"},
      {".", "Path . is a file factory root directory"},
      {"./", "Path ./ is a file factory root directory"},
      {"/", "Path / is a file factory root directory"},
      {"//", "Path // is a file factory root directory"},
      {"/..", "Path /.. is a file factory root directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreateDir(c.path, Defaults()), absl::AlreadyExistsError(c.want_message)) << c.path;
    // The recursive form accepts them all without asking a back end.
    EXPECT_TRUE(RecursivelyCreateDir(c.path, Defaults()).ok()) << c.path;
  }
}

TEST_F(CreateDirTest, OneDirectoryOnTheLocalFileSystem) {
  EXPECT_TRUE(CreateDir(Path("new"), Defaults()).ok());
  EXPECT_TRUE(IsDir(Path("new")));
  // An existing directory is the back end's error: only the recursive form
  // accepts it.
  EXPECT_EQ(CreateDir(Path("new"), Defaults()).code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(CreateDir(Path("missing/child"), Defaults()).code(), absl::StatusCode::kNotFound);
  EXPECT_FALSE(IsDir(Path("missing")));
}

TEST_F(CreateDirTest, RecursivelyOnTheLocalFileSystem) {
  ASSERT_EQ(::mkdir(Path("a").c_str(), 0755), 0);
  EXPECT_TRUE(RecursivelyCreateDir(Path("a/b/c"), Defaults()).ok());
  EXPECT_TRUE(IsDir(Path("a/b")));
  EXPECT_TRUE(IsDir(Path("a/b/c")));
  // Again: every directory exists, which is fine.
  EXPECT_TRUE(RecursivelyCreateDir(Path("a/b/c"), Defaults()).ok());
  // Unclean spellings are cleaned first.
  EXPECT_TRUE(RecursivelyCreateDir(Path("a//b/./d/"), Defaults()).ok());
  EXPECT_TRUE(IsDir(Path("a/b/d")));

  ASSERT_TRUE(SetContents(Path("a/file"), "x", Defaults()).ok());
  EXPECT_EQ(RecursivelyCreateDir(Path("a/file"), Defaults()),
            absl::FailedPreconditionError(Path("a/file") + " exists, but is not a directory"));
  // Under a file mkdir answers ENOTDIR, which is not a missing parent: no
  // climb, the back end's answer is the result.
  absl::Status under_file = RecursivelyCreateDir(Path("a/file/deeper"), Defaults());
  EXPECT_EQ(under_file.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(under_file.message(),
            "Localfile::CreateDir mkdir failed on " + Path("a/file/deeper") + ": Not a directory");
}

TEST_F(CreateDirTest, RecursionOrderAndOptions) {
  DirFactory* dirs = Dirs();
  dirs->Reset({"/dirtest", "/dirtest/a"});
  ASSERT_TRUE(RecursivelyCreateDir("/dirtest/a/b/c", Defaults()).ok());
  // c fails NOT_FOUND, the step recurses to b (created), then makes c.
  EXPECT_THAT(dirs->calls(), ElementsAre(Pair("/dirtest/a/b/c", true), Pair("/dirtest/a/b", true),
                                         Pair("/dirtest/a/b/c", true)));
  EXPECT_TRUE(dirs->IsDir("/dirtest/a/b/c"));

  // The plain form passes the caller's options unchanged.
  dirs->Reset({"/dirtest"});
  ASSERT_TRUE(CreateDir("/dirtest/x", Defaults()).ok());
  EXPECT_THAT(dirs->calls(), ElementsAre(Pair("/dirtest/x", false)));

  // Only NOT_FOUND climbs; any other failure is the answer.
  dirs->Reset({"/dirtest"});
  dirs->Script("/dirtest/p/q", absl::PermissionDeniedError("no"));
  EXPECT_EQ(RecursivelyCreateDir("/dirtest/p/q", Defaults()), absl::PermissionDeniedError("no"));
  EXPECT_THAT(dirs->calls(), ElementsAre(Pair("/dirtest/p/q", true)));

  // A parent that fails ends the climb with its status.
  dirs->Reset({"/dirtest"}, {"/dirtest/f"});
  EXPECT_EQ(RecursivelyCreateDir("/dirtest/f/g/h", Defaults()),
            absl::FailedPreconditionError("/dirtest/f exists, but is not a directory"));
  EXPECT_THAT(dirs->calls(), ElementsAre(Pair("/dirtest/f/g/h", true), Pair("/dirtest/f/g", true),
                                         Pair("/dirtest/f", true)));
}

TEST_F(CreateDirTest, AFactoryThatRecursedItselfIsNotClimbed) {
  DirFactory* dirs = Dirs();
  proto2::bridge::MessageSet payload;
  payload.MutableExtension(CreateDirRecursed::message_set_extension);
  payload.MutableExtension(DeleteRecursed::message_set_extension)->set_undeleted_dirs(3);
  struct Case {
    const util::ErrorSpace* space;
    int code;
  };
  // NOT_FOUND, which would otherwise climb, in the generic space and in the
  // file space (where 3 is "not found").
  const Case cases[] = {{util::GenericErrorSpace(), 5}, {FileErrorSpace(), 3}};
  for (const Case& c : cases) {
    dirs->Reset({"/dirtest"});
    const absl::Status answer = util::ErrorSpace::MakeStatusWithPayload(
        c.space, c.code, "made the parents, then failed", &payload);
    dirs->Script("/dirtest/m/n", answer);
    absl::Status s = RecursivelyCreateDir("/dirtest/m/n", Defaults());
    EXPECT_THAT(dirs->calls(), ElementsAre(Pair("/dirtest/m/n", true)));
    EXPECT_EQ(s.code(), answer.code());
    EXPECT_EQ(s.message(), "made the parents, then failed");
    const auto [space, code] = util::GetErrorSpaceAndCode(s);
    EXPECT_EQ(util::ResolveErrorSpace(space), c.space);
    EXPECT_EQ(code, c.code);
    // The marker is gone; the rest of the message set stays.
    const proto2::bridge::MessageSet left = util::GetStatusMessageSet(s);
    EXPECT_FALSE(left.HasExtension(CreateDirRecursed::message_set_extension));
    EXPECT_EQ(left.GetExtension(DeleteRecursed::message_set_extension).undeleted_dirs(), 3);
  }
}

TEST_F(CreateDirTest, CreateDirIfMissing) {
  DirFactory* dirs = Dirs();
  dirs->Reset({"/dirtest", "/dirtest/d"}, {"/dirtest/f"});
  EXPECT_TRUE(internal::CreateDirIfMissing(dirs, "/dirtest/d", Defaults()).ok());
  EXPECT_EQ(internal::CreateDirIfMissing(dirs, "/dirtest/f", Defaults()),
            absl::FailedPreconditionError("/dirtest/f exists, but is not a directory"));
  EXPECT_TRUE(internal::CreateDirIfMissing(dirs, "/dirtest/new", Defaults()).ok());
  EXPECT_EQ(internal::CreateDirIfMissing(dirs, "/dirtest/no/new", Defaults()).code(),
            absl::StatusCode::kNotFound);
}

}  // namespace
}  // namespace file
