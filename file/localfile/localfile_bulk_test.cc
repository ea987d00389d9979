// The factory's bulk operations over the local file system: stat, open,
// set-stat, rename and delete of 0, 1, 100, 101 and 10,000 paths, one status
// per path, aligned with the paths, and the first failure as the result.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "file/base/file.h"
#include "file/base/filestat.h"
#include "file/base/fileops.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tech/file/proto/types.pb.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every path whose index is 3 modulo 7 is missing.
bool Missing(int i) { return i % 7 == 3; }

// Raises the soft limit of open descriptors to `want` when the hard limit
// allows; false when it does not.
bool RaiseOpenFileLimit(rlim_t want) {
  // A failed read of the current limits counts as not raised, so the caller skips rather than risk
  // running out of descriptors.
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // When the soft limit already covers `want` nothing is changed. The soft limit can only be
  // raised up to the hard limit, so a hard limit below `want` means false without trying.
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class LocalBulkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = file::FindLocalFactory();
    ASSERT_NE(local_, nullptr);
  }

  // A fresh directory with files f<i> holding "<i>" for the indices that are
  // not missing; `*paths` gets every f<i> and `*renamed` every g<i>.
  void MakeFiles(int n, std::vector<std::string>* paths, std::vector<std::string>* renamed) {
    // The prefix carries n, so the directories made for the different sizes are told apart.
    const std::string dir = base_testing::MakeTempDir(absl::StrCat("bulk", n, "_"));
    paths->clear();
    renamed->clear();
    for (int i = 0; i < n; ++i) {
      paths->push_back(absl::StrCat(dir, "/f", i));
      renamed->push_back(absl::StrCat(dir, "/g", i));
      // A missing index still gets its f<i> and g<i> paths but no file. Each present file holds
      // its decimal index, so f12 holds "12", two bytes long.
      if (!Missing(i)) std::ofstream(paths->back()) << i;
    }
  }

  // The views point into the strings of `v`, so `v` must outlive the returned vector.
  static std::vector<std::string_view> Views(const std::vector<std::string>& v) {
    return std::vector<std::string_view>(v.begin(), v.end());
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    // lstat, not stat, so a path counts as existing by its own entry and not by any target it
    // might point to.
    return ::lstat(path.c_str(), &st) == 0;
  }
  // Checks that entry i is OK for present paths and NOT_FOUND for missing
  // ones, and that `result` is the first failure.
  static void ExpectAligned(const char* what, const std::vector<absl::Status>& statuses, int n,
                            const absl::Status& result) {
    SCOPED_TRACE(what);
    ASSERT_EQ(statuses.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      if (Missing(i)) {
        ASSERT_TRUE(absl::IsNotFound(statuses[i])) << i << " " << statuses[i];
      } else {
        ASSERT_TRUE(statuses[i].ok()) << i << " " << statuses[i];
      }
    }
    // Index 3 is the lowest missing index, so for n above 3 the first failure is statuses[3]. With
    // n of 0 or 1 no path is missing and the result must be OK.
    EXPECT_EQ(result, n > 3 ? statuses[3] : absl::OkStatus());
  }

  FileFactory* local_ = nullptr;
};

TEST_F(LocalBulkTest, EveryOperationGivesOneStatusPerPath) {
  for (int n : {0, 1, 100, 101, 10000}) {
    SCOPED_TRACE(n);
    // The open step keeps all n files open before closing any, so the soft limit must exceed n.
    // For n = 10000 that asks for 10256. Sizes run in rising order, so a skip happens only after
    // the smaller sizes have passed.
    if (!RaiseOpenFileLimit(n + 256)) {
      GTEST_SKIP() << "the hard limit of open files is below " << n + 256
                   << ", too low to hold " << n << " files open at once";
    }
    std::vector<std::string> paths, renamed;
    MakeFiles(n, &paths, &renamed);
    const std::vector<std::string_view> from = Views(paths);
    const std::vector<std::string_view> to = Views(renamed);
    // Stale entries from an earlier call must not survive.
    std::vector<absl::Status> statuses(7, absl::InternalError("stale"));

    // Starting with 3 entries shows that BulkStat leaves exactly n behind, neither appending nor
    // keeping old ones.
    std::vector<FileStat> stats(3);
    absl::Status result = local_->BulkStat(from, &statuses, &stats, file::Defaults());
    ExpectAligned("stat", statuses, n, result);
    ASSERT_EQ(stats.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Each entry is what the per-path stat says of its own path.
      FileStat one;
      // Status equality covers both the code and the message of each entry.
      ASSERT_EQ(statuses[i], local_->Stat(paths[i], &one, file::Defaults())) << i;
      if (!Missing(i)) {
        // The length is the number of digits in i; for i = 100 that is 3.
        ASSERT_EQ(stats[i].length, static_cast<int64_t>(absl::StrCat(i).size()));
      }
    }

    // Open: the file vector held one open file, which stays open.
    const std::string held_path = base_testing::MakeTempDir("held") + "/held";
    std::ofstream(held_path) << "held";
    File* held = nullptr;
    ASSERT_TRUE(file::Open(held_path, "r", &held, file::Defaults()).ok());
    std::vector<File*> files = {held, nullptr};
    result = local_->BulkOpen(from, "r", &statuses, &files, file::Defaults());
    ExpectAligned("open", statuses, n, result);
    ASSERT_EQ(files.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // A missing path must leave a null entry and a present one an open file, never the reverse.
      ASSERT_EQ(files[i] == nullptr, Missing(i)) << i;
      if (files[i] == nullptr) continue;
      absl::Cord contents;
      // Each file is shorter than 100 bytes, so a partial read must be allowed for the read to
      // succeed.
      ASSERT_TRUE(files[i]->Read(&contents, 100, file::AllowPartialReadsOptions()).ok());
      ASSERT_EQ(std::string(contents), absl::StrCat(i));
      ASSERT_TRUE(files[i]->Close(file::Defaults()).ok());
    }
    absl::Cord held_contents;
    EXPECT_TRUE(held->Read(&held_contents, 100, file::AllowPartialReadsOptions()).ok());
    EXPECT_EQ(std::string(held_contents), "held");
    EXPECT_TRUE(held->Close(file::Defaults()).ok());

    tech::file::StatProto mode;
    // Octal 0640: read and write for the owner, read for the group, nothing for others.
    mode.set_mode(0640);
    result = local_->BulkSetStat(from, tech::file::STAT_MODE, mode, &statuses, file::Defaults());
    ExpectAligned("set-stat", statuses, n, result);
    for (int i = 0; i < n; ++i) {
      struct stat st;
      if (Missing(i)) continue;
      ASSERT_EQ(::stat(paths[i].c_str(), &st), 0);
      // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the
      // file-type bits.
      ASSERT_EQ(st.st_mode & 07777, 0640u) << i;
    }

    result = local_->BulkRename(from, to, &statuses, file::Defaults());
    ExpectAligned("rename", statuses, n, result);
    for (int i = 0; i < n; ++i) {
      // No source may remain, and a destination exists only for indices whose source existed.
      ASSERT_FALSE(Exists(paths[i])) << i;
      ASSERT_EQ(Exists(renamed[i]), !Missing(i)) << i;
    }

    // Deletion runs on the renamed paths, so missing indices were never created and must report
    // NOT_FOUND.
    result = local_->BulkDelete(to, &statuses, file::Defaults());
    ExpectAligned("delete", statuses, n, result);
    for (int i = 0; i < n; ++i) {
      ASSERT_FALSE(Exists(renamed[i])) << i;
      if (Missing(i)) {
        // The NOT_FOUND message must name the path it failed on.
        ASSERT_THAT(statuses[i].message(), HasSubstr(renamed[i]));
      }
    }
  }
}

TEST_F(LocalBulkTest, RenameWithUnequalVectorsRenamesNothing) {
  struct Case {
    int sources;
    int destinations;
  };
  // The cases cover more destinations than sources, no sources with one destination, and more
  // sources than destinations.
  for (const Case c : {Case{2, 3}, Case{0, 1}, Case{101, 100}}) {
    SCOPED_TRACE(absl::StrCat(c.sources, " ", c.destinations));
    std::vector<std::string> paths, renamed;
    // Files are made for the longer side, and each vector is then cut to its own count.
    MakeFiles(std::max(c.sources, c.destinations), &paths, &renamed);
    std::vector<std::string_view> from = Views(paths), to = Views(renamed);
    from.resize(c.sources);
    to.resize(c.destinations);
    std::vector<absl::Status> statuses(5);
    const absl::Status result = local_->BulkRename(from, to, &statuses, file::Defaults());
    const absl::Status want = absl::InvalidArgumentError(
        absl::StrCat("Rename: Number of sources and destinations not equal (srcs: ", c.sources,
                     "; dests: ", c.destinations, ")"));
    EXPECT_EQ(result, want);
    // Every source entry gets the same error; with no sources the vector is left empty.
    ASSERT_EQ(statuses.size(), static_cast<size_t>(c.sources));
    for (const absl::Status& s : statuses) EXPECT_EQ(s, want);
    // Nothing moved: present sources are still in place and no destination was created.
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(Exists(paths[i]), !Missing(static_cast<int>(i)));
      EXPECT_FALSE(Exists(renamed[i]));
    }
  }
}

TEST_F(LocalBulkTest, NoPathsLeaveEveryVectorEmpty) {
  std::vector<absl::Status> statuses(2, absl::InternalError("stale"));
  std::vector<FileStat> stats(2);
  std::vector<File*> files(2, nullptr);
  EXPECT_TRUE(local_->BulkStat({}, &statuses, &stats, file::Defaults()).ok());
  EXPECT_THAT(stats, IsEmpty());
  EXPECT_TRUE(local_->BulkOpen({}, "r", &statuses, &files, file::Defaults()).ok());
  EXPECT_THAT(files, IsEmpty());
  // `statuses` is checked only after BulkOpen, the last call to fill it.
  EXPECT_THAT(statuses, IsEmpty());
}

}  // namespace
