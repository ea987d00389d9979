// file::GenericMatch over a scripted lister and a factory whose stats are
// scripted too, so that every listing, stat and failure is the test's own.
#include "file/base/match.h"

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "file/base/file.h"
#include "file/base/fileops.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ParsePatternTest, Table) {
  struct Case {
    std::string pattern;
    std::string leading;
    std::string trailing;
    // literal, separator count, glob
    std::vector<std::tuple<std::string, int64_t, std::string>> segments;
  };
  const Case cases[] = {
      {"/a/b*/c/d?/e", "/", "", {{"a", 1, "b*"}, {"/c", 1, "d?"}, {"/e", 0, ""}}},
      {"", "", "", {}},
      {"///", "///", "", {}},
      {"a*", "", "", {{"", 0, "a*"}}},
      {"/tmp/*/", "/", "/", {{"tmp", 1, "*"}}},
      {"a//b*", "", "", {{"a", 2, "b*"}}},
      {"a\\*b/c*", "", "", {{"a*b", 1, "c*"}}},
      {"x/[ab]/y", "", "", {{"x", 1, "[ab]"}, {"/y", 0, ""}}},
      {"x/[/y", "", "", {{"x/[/y", 0, ""}}},  // "/" ends a bracket: no glob
      {"x/[a*", "", "", {{"x", 1, "[a*"}}},
      {"/tmp/x", "/", "", {{"tmp/x", 0, ""}}},
      {"*/*", "", "", {{"", 0, "*"}, {"", 1, "*"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const internal::ParsedPattern parsed = internal::ParsePattern(c.pattern);
    EXPECT_EQ(parsed.leading, c.leading);
    EXPECT_EQ(parsed.trailing, c.trailing);
    ASSERT_EQ(parsed.segments.size(), c.segments.size());
    for (size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(parsed.segments[i].literal, std::get<0>(c.segments[i])) << i;
      EXPECT_EQ(parsed.segments[i].separator_count, std::get<1>(c.segments[i])) << i;
      EXPECT_EQ(parsed.segments[i].glob, std::get<2>(c.segments[i])) << i;
    }
  }
}

// Stats answered from a table; everything else unsupported.
class ScriptedFactory : public FileFactoryBase {
 public:
  using FileFactoryBase::Open;
  using FileFactoryBase::Stat;

  // One Stat call as the factory saw it, kept in the order the calls were made.
  struct StatCall {
    std::string path;
    uint64_t statmask;
    std::vector<std::string> extra_types;
  };

  // `path` stats as a directory or a file.
  void Exists(const std::string& path, bool directory) {
    tech::file::StatProto stat;
    stat.set_file_type(directory ? tech::file::DIRECTORY : tech::file::FILE);
    stat.set_length(7);
    answers_[path] = stat;
  }
  void Fails(const std::string& path, absl::Status status) { answers_[path] = status; }
  // Found only when the stat asks for this extended attribute type.
  void ExistsWithExtraType(const std::string& path, const std::string& type) {
    extra_[path] = type;
  }

  absl::Status Open(absl::string_view, absl::string_view, File**, const Options&) override {
    return absl::UnimplementedError("Open");
  }
  absl::Status Stat(absl::string_view path, tech::file::StatProto* stat,
                    const Options& options) override {
    // Each call is recorded before it is answered, so failed stats are counted too.
    const std::string p(path);
    calls.push_back({p, options.stat().statmask(),
                     {options.stat().extended_attributes_types().begin(),
                      options.stat().extended_attributes_types().end()}});
    auto extra = extra_.find(p);
    if (extra != extra_.end()) {
      for (const std::string& type : options.stat().extended_attributes_types()) {
        if (type == extra->second) {
          stat->set_file_type(tech::file::FILE);
          return absl::OkStatus();
        }
      }
    }
    auto it = answers_.find(p);
    // Any path not scripted is NOT_FOUND, which GenericMatch drops without a report.
    if (it == answers_.end()) return absl::NotFoundError(p);
    if (!it->second.ok()) return it->second.status();
    *stat = *it->second;
    return absl::OkStatus();
  }

  std::vector<StatCall> calls;

 private:
  std::map<std::string, absl::StatusOr<tech::file::StatProto>> answers_;
  std::map<std::string, std::string> extra_;
};

// Directories as tables of entries; listing anything else is NOT_FOUND.
class ScriptedLister {
 public:
  void Add(const std::string& dir, std::deque<DirectoryEntry> entries) {
    listings_[dir] = std::move(entries);
  }
  void Fail(const std::string& dir, absl::Status status) { listings_[dir] = status; }

  // The lambda captures this, so the lister must outlive every call through the returned function;
  // the fixture's Match always takes lister_ itself.
  DirectoryLister lister() {
    return [this](const std::string& dir) -> absl::StatusOr<std::deque<DirectoryEntry>> {
      // Every directory asked for is recorded, including ones that fail or are not scripted.
      listed.push_back(dir);
      auto it = listings_.find(dir);
      if (it == listings_.end()) return absl::NotFoundError(dir);
      return it->second;
    };
  }

  std::vector<std::string> listed;

 private:
  std::map<std::string, absl::StatusOr<std::deque<DirectoryEntry>>> listings_;
};

constexpr int32_t kFile = DirectoryEntry::kNotDirectory;
constexpr int32_t kDir = DirectoryEntry::kMaybeDirectory;

class GenericMatchTest : public ::testing::Test {
 protected:
  // has_record is true only for an OK stat whose record carries a file type, so it tells a real
  // stat from the empty record given when no stat is made.
  struct Reported {
    std::string path;
    absl::Status status;
    bool has_record;
  };

  // Runs the match and collects what the callback saw; stops after
  // `stop_after` reports when positive.
  absl::Status Match(const std::string& pattern, const Options& options, int stop_after = 0,
                     const std::string& extra = "") {
    // Only the reports are cleared; factory_.calls and lister_.listed keep growing across calls
    // within one test.
    reported_.clear();
    return GenericMatch(
        &factory_, lister_.lister(), pattern, options,
        [&](absl::string_view path, const absl::StatusOr<tech::file::StatProto>& stat,
            bool* stop) {
          reported_.push_back({std::string(path), stat.status(),
                               stat.ok() && stat->has_file_type()});
          // Stops once the count of reports reaches stop_after; 0 never stops.
          if (stop_after > 0 && static_cast<int>(reported_.size()) >= stop_after) *stop = true;
        },
        extra);
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    for (const Reported& r : reported_) paths.push_back(r.path);
    return paths;
  }
  // A zero mask means a pattern ending in a glob needs no stat.
  static Options NoStat() {
    Options options;
    options.mutable_stat()->set_statmask(0);
    return options;
  }

  ScriptedFactory factory_;
  ScriptedLister lister_;
  std::vector<Reported> reported_;
};

TEST_F(GenericMatchTest, EmptyPatternAndRootAreTheirOwnCandidates) {
  // "" is stated (need_stat: no glob) and, being NOT_FOUND, not reported.
  EXPECT_TRUE(Match("", Defaults()).ok());
  EXPECT_THAT(reported_, IsEmpty());
  ASSERT_EQ(factory_.calls.size(), 1u);
  EXPECT_EQ(factory_.calls[0].path, "");
  factory_.Exists("", true);
  EXPECT_TRUE(Match("", Defaults()).ok());
  EXPECT_THAT(Paths(), ElementsAre(""));

  factory_.Exists("/", true);
  // "/" is stated even with NoStat because the pattern has no glob, and nothing is listed.
  EXPECT_TRUE(Match("/", NoStat()).ok());
  EXPECT_THAT(Paths(), ElementsAre("/"));
  EXPECT_THAT(lister_.listed, IsEmpty());
}

TEST_F(GenericMatchTest, PatternWithoutWildcardsIsStated) {
  EXPECT_TRUE(Match("/tmp/x", NoStat()).ok());
  EXPECT_THAT(reported_, IsEmpty());
  factory_.Exists("/tmp/x", false);
  EXPECT_TRUE(Match("/tmp/x", NoStat()).ok());
  EXPECT_THAT(Paths(), ElementsAre("/tmp/x"));
  // A pattern without a glob is always stated, so the record is there even with NoStat.
  EXPECT_TRUE(reported_[0].has_record);
  EXPECT_THAT(lister_.listed, IsEmpty());
}

TEST_F(GenericMatchTest, TrailingSlashReportsDirectoriesOnly) {
  lister_.Add("/tmp", {{"f", kFile}, {"d", kDir}, {"link", kDir}, {"e", kDir}});
  factory_.Exists("/tmp/d/", true);
  factory_.Exists("/tmp/link/", false);  // a link to a file
  factory_.Exists("/tmp/e/", true);
  EXPECT_TRUE(Match("/tmp/*/", NoStat()).ok());
  // "/tmp/f" is skipped as a non-directory before any stat, and "/tmp/link/" is stated as a file
  // and dropped.
  EXPECT_THAT(Paths(), ElementsAre("/tmp/d/", "/tmp/e/"));
  // The type-1 entry was never stated; the others with STAT_FILE_TYPE.
  ASSERT_EQ(factory_.calls.size(), 3u);
  for (const auto& call : factory_.calls) {
    EXPECT_NE(call.path, "/tmp/f/");
    EXPECT_EQ(call.statmask, static_cast<uint64_t>(tech::file::STAT_FILE_TYPE));
  }
}

TEST_F(GenericMatchTest, RecoveryNamesAndDotNames) {
  lister_.Add("/d", {{"a", kFile}, {"a~", kFile}, {".h", kFile}});
  EXPECT_TRUE(Match("/d/*", NoStat()).ok());
  // The pattern ends in "*", so "a~" is dropped, and FNM_PERIOD keeps ".h" out.
  EXPECT_THAT(Paths(), ElementsAre("/d/a"));

  Options recovery = NoStat();
  recovery.mutable_match()->set_match_recovery_entries(true);
  EXPECT_TRUE(Match("/d/*", recovery).ok());
  EXPECT_THAT(Paths(), ElementsAre("/d/a", "/d/a~"));

  // A pattern whose last byte is not a wildcard reports the name.
  EXPECT_TRUE(Match("/d/a[~]", NoStat()).ok());
  EXPECT_THAT(Paths(), ElementsAre("/d/a~"));

  Options dot = NoStat();
  dot.mutable_match()->set_match_dot(true);
  EXPECT_TRUE(Match("/d/*", dot).ok());
  // match_dot lets ".h" through, while "a~" is still dropped.
  EXPECT_THAT(Paths(), ElementsAre("/d/a", "/d/.h"));
}

TEST_F(GenericMatchTest, DepthFirstLastEntryFirstListingOrderWithin) {
  lister_.Add("/r", {{"a", kDir}, {"b", kDir}, {"x", kFile}});
  lister_.Add("/r/a", {{"f2", kFile}, {"f1", kFile}, {"g", kFile}});
  lister_.Add("/r/b", {{"f3", kFile}});
  EXPECT_TRUE(Match("/r/*/f*", NoStat()).ok());
  // /r pushes a then b, so b is walked first. Within /r/a the listing order holds, and g fails
  // "f*".
  EXPECT_THAT(Paths(), ElementsAre("/r/b/f3", "/r/a/f2", "/r/a/f1"));
  // Only the directories the pattern reaches were listed; x (type 1) not.
  EXPECT_THAT(lister_.listed, ElementsAre("/r", "/r/b", "/r/a"));
  EXPECT_THAT(factory_.calls, IsEmpty());  // ends in a glob, mask 0: no stat
}

TEST_F(GenericMatchTest, LiteralTailIsStatedAndMissingOnesSkipped) {
  lister_.Add("/r", {{"a", kDir}, {"b", kDir}});
  factory_.Exists("/r/a/conf", false);
  EXPECT_TRUE(Match("/r/*/conf", NoStat()).ok());
  EXPECT_THAT(Paths(), ElementsAre("/r/a/conf"));
  // Both /r/a/conf and /r/b/conf are stated; b's NOT_FOUND is dropped without a report.
  EXPECT_EQ(factory_.calls.size(), 2u);
}

TEST_F(GenericMatchTest, ListingFailures) {
  struct Case {
    absl::Status failure;
    bool strict;
    absl::StatusCode want;
  };
  const Case cases[] = {
      {absl::NotFoundError("gone"), true, absl::StatusCode::kOk},
      {absl::PermissionDeniedError("no"), false, absl::StatusCode::kOk},
      {absl::PermissionDeniedError("no"), true, absl::StatusCode::kPermissionDenied},
      {absl::UnavailableError("down"), false, absl::StatusCode::kUnavailable},
  };
  for (const Case& c : cases) {
    ScriptedLister lister;
    lister.Add("/r", {{"a", kDir}, {"b", kDir}});
    lister.Fail("/r/a", c.failure);
    lister.Add("/r/b", {{"f", kFile}});
    // The copy replaces the fixture's lister, which Match uses.
    lister_ = lister;
    Options options = NoStat();
    options.mutable_match()->set_match_strict(c.strict);
    EXPECT_EQ(Match("/r/*/*", options).code(), c.want) << c.failure;
    // The walk goes on after a failure.
    EXPECT_THAT(Paths(), ElementsAre("/r/b/f"));
  }
}

TEST_F(GenericMatchTest, StatFailures) {
  lister_.Add("/d", {{"a", kFile}, {"b", kFile}});
  factory_.Fails("/d/a", absl::DataLossError("bad"));
  factory_.Exists("/d/b", false);
  // Ending in a glob, a failed stat is handed to the callback but is not the
  // result.
  EXPECT_TRUE(Match("/d/*", Defaults()).ok());
  ASSERT_EQ(reported_.size(), 2u);
  EXPECT_EQ(reported_[0].status.code(), absl::StatusCode::kDataLoss);
  EXPECT_TRUE(reported_[1].status.ok());

  // Not ending in a glob, the first failure is the result; PERMISSION_DENIED
  // counts only when strict.
  lister_.Add("/r", {{"a", kDir}, {"b", kDir}});
  factory_.Fails("/r/b/x", absl::PermissionDeniedError("no"));
  factory_.Fails("/r/a/x", absl::DataLossError("bad"));
  // b/x is stated first; its PERMISSION_DENIED does not count without strict, so the DataLoss of
  // a/x is the result.
  EXPECT_EQ(Match("/r/*/x", Defaults()).code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(reported_.size(), 2u);  // both failures reach the callback

  factory_.Fails("/r/a/x", absl::NotFoundError("gone"));
  EXPECT_TRUE(Match("/r/*/x", Defaults()).ok());
  // a/x is now NOT_FOUND and dropped, leaving only b/x's denial for the callback.
  EXPECT_EQ(reported_.size(), 1u);
  Options strict;
  strict.mutable_match()->set_match_strict(true);
  // With match_strict the denial of b/x counts.
  EXPECT_EQ(Match("/r/*/x", strict).code(), absl::StatusCode::kPermissionDenied);
}

TEST_F(GenericMatchTest, StopEndsTheWalkWithOkAfterAnEarlierFailure) {
  lister_.Add("/r", {{"a", kDir}, {"b", kDir}, {"c", kDir}});
  lister_.Add("/r/c", {{"f", kFile}});
  lister_.Fail("/r/b", absl::UnavailableError("down"));  // popped before a
  lister_.Add("/r/a", {{"g", kFile}, {"h", kFile}});
  // The stack pops c, then b, whose failure is recorded, then a.
  EXPECT_EQ(Match("/r/*/*", NoStat()).code(), absl::StatusCode::kUnavailable);
  // After c/f and a/g the callback stops the walk; h is never reported and the result is OK
  // despite b's failure.
  EXPECT_TRUE(Match("/r/*/*", NoStat(), /*stop_after=*/2).ok());
  EXPECT_THAT(Paths(), ElementsAre("/r/c/f", "/r/a/g"));
}

TEST_F(GenericMatchTest, ExtraAttributeTypeRetriesMaybeDirectories) {
  lister_.Add("/d", {{"a", kDir}, {"b", kFile}});
  factory_.ExistsWithExtraType("/d/a", "user.kind");
  factory_.ExistsWithExtraType("/d/b", "user.kind");
  EXPECT_TRUE(Match("/d/*", Defaults(), 0, "user.kind").ok());
  // Only the entry that may be a directory is retried.
  EXPECT_THAT(Paths(), ElementsAre("/d/a"));
  // Calls in order: a without the type (NOT_FOUND), a retried with "user.kind" (found), and b
  // once, never retried because it is a kNotDirectory entry.
  ASSERT_EQ(factory_.calls.size(), 3u);
  EXPECT_THAT(factory_.calls[0].extra_types, IsEmpty());
  EXPECT_THAT(factory_.calls[1].extra_types, ElementsAre("user.kind"));
  // Without an extra type nothing is retried.
  EXPECT_TRUE(Match("/d/*", Defaults()).ok());
  EXPECT_THAT(reported_, IsEmpty());
}

}  // namespace
}  // namespace file
