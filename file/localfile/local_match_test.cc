// The local factory's three matches on real directories: their edges, the
// readdir failure, and what they return next to the system's own matchers
// (fnmatch(3), Python's glob, bash).
#include "file/localfile/local_match.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "file/base/file.h"
#include "file/base/fileops.h"
#include "file/localfile/localfile.h"
#include "file/localfile/localfile_internal.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace file::localfile {
namespace {

using ::base_testing::RunChild;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

TEST(PotentialMatchTest, Table) {
  struct Case {
    std::string path;
    std::string prefix;
    bool has_glob;
  };
  const Case cases[] = {
      {"/data/run*/x", "/data/", true},
      {"*.txt", "", true},
      {"a/b?", "a/", true},
      {"/a/[b]/c", "/a/", true},
      {"/a/b/c", "/a/b/c", false},
      {"/a/\\*b/c", "/a/\\*b/c", false},  // escaped
      {"/a/[b", "/a/[b", false},          // "[" without a "]" after it
      {"/a]/[", "/a]/[", false},
      {"a\\", "a\\", false},
      {"x/y/[a]/z", "x/y/", true},
      {"", "", false},
  };
  for (const Case& c : cases) {
    PotentialMatch m(c.path);
    EXPECT_EQ(m.non_glob_prefix(), c.prefix) << c.path;
    EXPECT_EQ(m.has_glob(), c.has_glob) << c.path;
  }
}

class LocalMatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = FindLocalFactory();
    ASSERT_NE(local_, nullptr);
    dir_ = base_testing::MakeTempDir("local_match");
  }
  void TearDown() override { internal::SetReaddirForTesting(nullptr); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void MakeFile(const std::string& name) const { std::ofstream(Path(name)) << "x"; }
  void Dir(const std::string& name) const { ASSERT_EQ(::mkdir(Path(name).c_str(), 0755), 0); }
  void Link(const std::string& target, const std::string& name) const {
    ASSERT_EQ(::symlink(target.c_str(), Path(name).c_str()), 0);
  }
  // The names of `dir` in readdir order, without "." and "..".
  static std::vector<std::string> ReaddirOrder(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
  }

  struct Seen {
    std::string path;
    bool has_record;
    FileStat record;
  };
  // The callback match; stops after `stop_after` reports when positive.
  absl::Status CallbackMatch(const std::string& pattern, const Options& options,
                             int stop_after = 0) {
    seen_.clear();
    return local_->Match(
        pattern,
        MatchCallback([&](absl::string_view path, const FileStat* stat, bool* stop) {
          seen_.push_back({std::string(path), stat != nullptr, stat ? *stat : FileStat()});
          if (stop_after > 0 && static_cast<int>(seen_.size()) >= stop_after) *stop = true;
        }),
        options);
  }
  std::set<std::string> SeenSet() const {
    std::set<std::string> paths;
    for (const Seen& s : seen_) paths.insert(s.path);
    return paths;
  }
  std::vector<std::string> SeenPaths() const {
    std::vector<std::string> paths;
    for (const Seen& s : seen_) paths.push_back(s.path);
    return paths;
  }
  absl::Status StatMatch(const std::string& pattern, const Options& options,
                         std::vector<std::string>* paths) {
    return local_->Match(
        pattern,
        StatMatchCallback([&](absl::string_view path,
                              const absl::StatusOr<tech::file::StatProto>&, bool*) {
          paths->emplace_back(path);
        }),
        options);
  }
  static Options NoStat() {
    Options options;
    options.mutable_stat()->set_statmask(0);
    return options;
  }
  static Options With(bool strict, bool dot, bool recovery = false) {
    Options options = NoStat();
    options.mutable_match()->set_match_strict(strict);
    options.mutable_match()->set_match_dot(dot);
    options.mutable_match()->set_match_recovery_entries(recovery);
    return options;
  }

  FileFactory* local_ = nullptr;
  std::string dir_;
  std::vector<Seen> seen_;
};

TEST_F(LocalMatchTest, CallbackMatchLastComponentInDirectoryOrder) {
  Dir("x");
  MakeFile("x/a1.txt");
  MakeFile("x/b.txt");
  Dir("x/a2.txt");
  EXPECT_TRUE(CallbackMatch(Path("x/a*.txt"), NoStat()).ok());
  std::vector<std::string> want;
  for (const std::string& name : ReaddirOrder(Path("x"))) {
    if (name != "b.txt") want.push_back(Path("x/" + name));
  }
  EXPECT_THAT(SeenPaths(), ElementsAreArray(want));
}

TEST_F(LocalMatchTest, CallbackMatchIsBreadthFirstThroughDirectoriesOnly) {
  for (const char* d : {"d1", "d2", "d3", "d4"}) {
    Dir(d);
    if (std::string(d) != "d3") MakeFile(std::string(d) + "/f");
  }
  MakeFile("g");
  absl::SetFlag(&FLAGS_vmodule, "local_match=3");
  base_logging::LogCapture capture;
  EXPECT_TRUE(CallbackMatch(Path("*/f"), NoStat()).ok());
  absl::SetFlag(&FLAGS_vmodule, "");
  std::vector<std::string> want;
  for (const std::string& name : ReaddirOrder(dir_)) {
    if (name != "g" && name != "d3") want.push_back(Path(name + "/f"));
  }
  EXPECT_THAT(SeenPaths(), ElementsAreArray(want));
  // The regular file g was never queued.
  int added = 0;
  for (const auto& entry : capture.entries()) {
    if (absl::StartsWith(entry.message, "Added ")) {
      ++added;
      EXPECT_THAT(entry.message, ::testing::Not(HasSubstr("/g/")));
    }
  }
  EXPECT_EQ(added, 4);
}

TEST_F(LocalMatchTest, CallbackMatchWithoutGlobs) {
  MakeFile("here");
  EXPECT_TRUE(CallbackMatch(Path("here"), NoStat()).ok());
  EXPECT_THAT(SeenPaths(), ElementsAre(Path("here")));
  EXPECT_TRUE(CallbackMatch(Path("missing"), With(true, false)).ok());
  EXPECT_THAT(seen_, IsEmpty());
  EXPECT_TRUE(CallbackMatch(Path("here/below"), With(true, false)).ok());  // ENOTDIR
  EXPECT_THAT(seen_, IsEmpty());
  // A search failure other than a missing path fails a strict match only
  // (ELOOP here: the root user passes every permission check).
  Link("loop", "loop");
  EXPECT_TRUE(CallbackMatch(Path("loop/x"), NoStat()).ok());
  const absl::Status strict = CallbackMatch(Path("loop/x"), With(true, false));
  EXPECT_FALSE(strict.ok());
  EXPECT_THAT(strict.message(), HasSubstr("Exists" + Path("loop/x")));
  EXPECT_THAT(seen_, IsEmpty());
}

TEST_F(LocalMatchTest, CallbackMatchRecoveryAndDotNames) {
  Dir("d");
  MakeFile("d/a");
  MakeFile("d/a~");
  MakeFile("d/.hidden");
  struct Case {
    std::string pattern;
    Options options;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"d/*", With(false, false), {"d/a"}},
      {"d/*", With(false, false, true), {"d/a", "d/a~"}},
      {"d/a~", With(false, false), {"d/a~"}},
      {"d/a?", With(false, false), {}},
      {"d/*", With(false, true), {"d/a", "d/.hidden"}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(CallbackMatch(Path(c.pattern), c.options).ok());
    std::set<std::string> want;
    for (const std::string& w : c.want) want.insert(Path(w));
    EXPECT_EQ(SeenSet(), want) << c.pattern;
  }
}

TEST_F(LocalMatchTest, CallbackMatchRecordsFollowTheStatMask) {
  Dir("d");
  MakeFile("d/f");
  Dir("d/s");
  EXPECT_TRUE(CallbackMatch(Path("d/*"), Defaults()).ok());
  ASSERT_EQ(seen_.size(), 2u);
  for (const Seen& s : seen_) {
    ASSERT_TRUE(s.has_record) << s.path;
    struct stat st;
    ASSERT_EQ(::stat(s.path.c_str(), &st), 0);
    EXPECT_EQ(s.record.IsDirectory(), S_ISDIR(st.st_mode)) << s.path;
    EXPECT_EQ(s.record.mode & 0777, static_cast<int32_t>(st.st_mode & 0777)) << s.path;
    if (!S_ISDIR(st.st_mode)) {
      EXPECT_EQ(s.record.length, 1);
    }
  }
  EXPECT_TRUE(CallbackMatch(Path("d/*"), NoStat()).ok());
  ASSERT_EQ(seen_.size(), 2u);
  for (const Seen& s : seen_) EXPECT_FALSE(s.has_record) << s.path;
}

TEST_F(LocalMatchTest, CallbackStopEndsTheMatchAtOnce) {
  Dir("d");
  for (int i = 0; i < 5; ++i) MakeFile(absl::StrCat("d/f", i));
  EXPECT_TRUE(CallbackMatch(Path("d/f*"), NoStat(), /*stop_after=*/2).ok());
  EXPECT_EQ(seen_.size(), 2u);
  // Also on a path without globs.
  EXPECT_TRUE(CallbackMatch(Path("d/f1"), NoStat(), 1).ok());
  EXPECT_EQ(seen_.size(), 1u);
}

// A trailing "/" does not limit the callback match to directories, unlike
// the generic matcher and the legacy glob match.
TEST_F(LocalMatchTest, TrailingSlashInTheThreeMatches) {
  Dir("d");
  MakeFile("d/f");
  Dir("d/s");
  EXPECT_TRUE(CallbackMatch(Path("d/*/"), NoStat()).ok());
  EXPECT_THAT(SeenSet(),
              (std::set<std::string>{Path("d/f"), Path("d/s")}));
  std::vector<std::string> generic;
  EXPECT_TRUE(StatMatch(Path("d/*/"), NoStat(), &generic).ok());
  EXPECT_THAT(generic, ElementsAre(Path("d/s/")));
  std::vector<std::string> legacy;
  EXPECT_TRUE(local_->Match(Path("d/*/"), &legacy, 0, nullptr));
  EXPECT_THAT(legacy, ElementsAre(Path("d/s/")));
}

// Names are bytes: one "?" is one byte, also where the bytes are not UTF-8.
TEST_F(LocalMatchTest, CallbackMatchComparesBytes) {
  Dir("d");
  MakeFile("d/caf\xe9");
  MakeFile("d/caf\xc3\xa9");
  EXPECT_TRUE(CallbackMatch(Path("d/caf?"), NoStat()).ok());
  EXPECT_THAT(SeenPaths(), ElementsAre(Path("d/caf\xe9")));
  EXPECT_TRUE(CallbackMatch(Path("d/caf??"), NoStat()).ok());
  EXPECT_THAT(SeenPaths(), ElementsAre(Path("d/caf\xc3\xa9")));
}

// A class that gives an expression RE2 refuses matches nothing, and fails a
// strict match naming the pattern; a POSIX class name is no class here but
// no failure either.
TEST_F(LocalMatchTest, CallbackMatchBracketRe2Refuses) {
  Dir("d");
  MakeFile("d/a");
  MakeFile("d/z");
  EXPECT_TRUE(CallbackMatch(Path("d/[z-a]"), NoStat()).ok());
  EXPECT_THAT(seen_, IsEmpty());
  const absl::Status strict = CallbackMatch(Path("d/[z-a]"), With(true, false));
  EXPECT_EQ(strict.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(strict.message(), HasSubstr(Path("d/[z-a]")));
  MakeFile("d/a]");
  EXPECT_TRUE(CallbackMatch(Path("d/[[:alpha:]]"), With(true, false)).ok());
  EXPECT_THAT(SeenPaths(), ElementsAre(Path("d/a]")));
}

// readdir failing half way: the callback match reports what it read and
// then OK, or with match_strict the error; ListLocalDirectory reports it.
std::atomic<int> reads_before_failure{0};
struct dirent* FailingReaddir(DIR* dir) {
  if (reads_before_failure.fetch_sub(1) <= 0) {
    errno = EIO;
    return nullptr;
  }
  return ::readdir(dir);
}

TEST_F(LocalMatchTest, ReaddirFailure) {
  Dir("d");
  for (int i = 0; i < 6; ++i) MakeFile(absl::StrCat("d/f", i));
  internal::SetReaddirForTesting(&FailingReaddir);

  reads_before_failure = 4;
  EXPECT_TRUE(CallbackMatch(Path("d/f*"), NoStat()).ok());
  EXPECT_FALSE(seen_.empty());
  EXPECT_LT(seen_.size(), 6u);

  reads_before_failure = 4;
  const absl::Status strict = CallbackMatch(Path("d/f*"), With(true, false));
  EXPECT_EQ(strict, LocalErrnoToStatus(EIO, "Error reading entries from directory."));

  reads_before_failure = 4;
  const auto listing = ListLocalDirectory(Path("d"));
  EXPECT_EQ(listing.status(), LocalErrnoToStatus(EIO, "Error reading entries from directory."));

  internal::SetReaddirForTesting(nullptr);
  EXPECT_TRUE(CallbackMatch(Path("d/f*"), With(true, false)).ok());
  EXPECT_EQ(seen_.size(), 6u);
}

TEST_F(LocalMatchTest, ListLocalDirectory) {
  Dir("d");
  MakeFile("d/f");
  Dir("d/s");
  Link("f", "d/l");
  const auto listing = ListLocalDirectory(Path("d"));
  ASSERT_TRUE(listing.ok()) << listing.status();
  std::vector<std::string> names;
  for (const DirectoryEntry& e : *listing) {
    names.push_back(e.name);
    EXPECT_EQ(e.type, e.name == "f" ? 1 : 2) << e.name;
  }
  EXPECT_THAT(names, ElementsAreArray(ReaddirOrder(Path("d"))));

  const auto not_dir = ListLocalDirectory(Path("d/f"));
  EXPECT_EQ(not_dir.status(), absl::NotFoundError(Path("d/f")));
  const auto missing = ListLocalDirectory(Path("nope"));
  EXPECT_EQ(missing.status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(missing.status().message(), HasSubstr("Error opening directory " + Path("nope")));
  const auto current = ListLocalDirectory("");
  EXPECT_TRUE(current.ok()) << current.status();
}

TEST_F(LocalMatchTest, LegacyMatchEdges) {
  Dir("d");
  MakeFile("d/a");
  MakeFile("d/a~");
  MakeFile("d/.h");
  Dir("d/s");
  Link("s", "d/ls");

  std::vector<std::string> list = {"kept~"};
  Operation op;
  EXPECT_TRUE(local_->Match(Path("d/nothing*"), &list, 0, &op));
  EXPECT_THAT(list, ElementsAre("kept~"));
  // Appended in sorted order; filtering touches only what was appended.
  EXPECT_TRUE(local_->Match(Path("d/*"), &list, 0, &op));
  EXPECT_THAT(list, ElementsAre("kept~", Path("d/a"), Path("d/ls"), Path("d/s")));
  list.clear();
  EXPECT_TRUE(local_->Match(Path("d/*"), &list, 3, &op));
  EXPECT_THAT(list, ElementsAre(Path("d/.h"), Path("d/a"), Path("d/a~"), Path("d/ls"),
                                Path("d/s")));
  // Directories only, by lstat: the link to a directory is not one.
  list.clear();
  EXPECT_TRUE(local_->Match(Path("d/*/"), &list, 0, &op));
  EXPECT_THAT(list, ElementsAre(Path("d/s/")));
  // With flag bit 0 glob(3) also returns "d/./" and "d/../"; they are still
  // "." and "..", and never listed.
  Dir("d/.hs");
  list.clear();
  EXPECT_TRUE(local_->Match(Path("d/*/"), &list, 1, &op));
  EXPECT_THAT(list, ElementsAre(Path("d/.hs/"), Path("d/s/")));

  EXPECT_FALSE(local_->Match(Path("d/*"), nullptr, 0, &op));
  EXPECT_EQ(op.status(), absl::InvalidArgumentError(
                             "Match passed NULL for list for pattern " + Path("d/*")));
}

// A directory glob cannot open for another reason than ENOENT or EACCES
// (ELOOP) aborts the match; the error comes back through this thread's own
// status even while other threads fail with theirs.
TEST_F(LocalMatchTest, LegacyMatchErrorsArePerThread) {
  constexpr int kThreads = 4;
  for (int t = 0; t < kThreads; ++t) Link(absl::StrCat("loop", t), absl::StrCat("loop", t));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string dir = Path(absl::StrCat("loop", t));
      for (int i = 0; i < 200; ++i) {
        std::vector<std::string> list;
        Operation op;
        if (local_->Match(dir + "/*", &list, 0, &op) ||
            !absl::StrContains(op.status().message(), dir) ||
            op.status().code() == absl::StatusCode::kInternal) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// glob(3) failing without calling the error callback, as it does when memory
// runs short.
int GlobOutOfMemory(const char*, int, int (*)(const char*, int), glob_t*) {
  return GLOB_NOSPACE;
}

// Each legacy match starts from "Missing glob() status" on its own thread:
// a failure no error callback explained reports that, never the error an
// earlier match on the thread stored, nor OK on a thread's first match.
TEST_F(LocalMatchTest, LegacyMatchStatusIsResetBeforeEachMatch) {
  Dir("d");
  MakeFile("d/a");
  Link("loop", "loop");
  const absl::Status missing = absl::InternalError("Missing glob() status");
  const auto failed_match = [&](const std::string& pattern) {
    std::vector<std::string> list;
    Operation op;
    EXPECT_FALSE(local_->Match(pattern, &list, 0, &op)) << pattern;
    EXPECT_THAT(list, IsEmpty());
    return op.status();
  };

  EXPECT_EQ(failed_match(Path("loop/*")), LocalErrnoToStatus(ELOOP, Path("loop")));
  internal::SetGlobForTesting(&GlobOutOfMemory);
  EXPECT_EQ(failed_match(Path("d/*")), missing);
  absl::Status on_new_thread;
  std::thread([&] { on_new_thread = failed_match(Path("d/*")); }).join();
  EXPECT_EQ(on_new_thread, missing);
  internal::SetGlobForTesting(nullptr);

  std::vector<std::string> list;
  Operation op;
  EXPECT_TRUE(local_->Match(Path("d/*"), &list, 0, &op));
  EXPECT_THAT(list, ElementsAre(Path("d/a")));
  EXPECT_TRUE(op.status().ok()) << op.status();
}

TEST_F(LocalMatchTest, LegacyMatchWithoutOperationLogsItsFailure) {
  Link("loop", "loop");
  base_logging::LogCapture capture;
  std::vector<std::string> list;
  EXPECT_FALSE(local_->Match(Path("loop/*"), &list, 0));
  bool logged = false;
  for (const auto& e : capture.entries()) {
    if (e.severity == base_logging::ERROR && absl::StrContains(e.message, Path("loop"))) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(local_->Match(Path("nothing*"), &list, 0));
}

// ---------------------------------------------------------------------------
// Against the system's matchers.

// The callback match against fnmatch(3) on generated names and patterns.
// Known difference: with match_dot false, a wildcard or class at the start
// of a component may match a leading "." here (the component-start star
// "(?:[^/.]\.*)*" can match nothing, so "*.txt" matches ".txt"; a class is
// not checked at all), where FNM_PERIOD never lets it. Every other answer
// must agree.
TEST_F(LocalMatchTest, CallbackMatchAgainstFnmatch) {
  const std::string alphabet = "ab._-";
  std::set<std::string> names;
  std::mt19937 random(1);
  for (int i = 0; i < 120; ++i) {
    std::string name;
    const int length = 1 + static_cast<int>(random() % 4);
    for (int j = 0; j < length; ++j) name.push_back(alphabet[random() % alphabet.size()]);
    if (name == "." || name == "..") continue;
    names.insert(name);
  }
  names.insert(".txt");
  names.insert("a.txt");
  Dir("c");
  for (const std::string& name : names) MakeFile("c/" + name);

  const std::vector<std::string> tokens = {"a", "b", ".", "_", "-", "*", "?", "[ab]",
                                           "[!a]", "[a-c]", "[.]", "[!.]", "[_-b]", "*.txt"};
  int known_differences = 0;
  for (int round = 0; round < 300; ++round) {
    std::string pattern;
    const int length = 1 + static_cast<int>(random() % 4);
    for (int j = 0; j < length; ++j) pattern += tokens[random() % tokens.size()];
    for (bool dot : {false, true}) {
      SCOPED_TRACE(testing::Message() << pattern << " match_dot=" << dot);
      ASSERT_TRUE(CallbackMatch(Path("c/" + pattern), With(false, dot, true)).ok());
      std::set<std::string> ours;
      for (const std::string& p : SeenPaths()) ours.insert(p.substr(Path("c/").size()));
      for (const std::string& name : names) {
        const bool theirs = ::fnmatch(pattern.c_str(), name.c_str(), dot ? 0 : FNM_PERIOD) == 0;
        const bool mine = ours.count(name) > 0;
        if (mine == theirs) continue;
        EXPECT_TRUE(mine && !dot && name[0] == '.') << name;
        ++known_differences;
      }
    }
  }
  // The difference exists (and is this one).
  EXPECT_TRUE(CallbackMatch(Path("c/*.txt"), NoStat()).ok());
  EXPECT_THAT(SeenPaths(), ::testing::Contains(Path("c/.txt")));
  EXPECT_NE(::fnmatch("*.txt", ".txt", FNM_PERIOD), 0);
  EXPECT_GT(known_differences, 0);
}

// The generic matcher's name filter (stat-callback match) against
// fnmatch(3) with FNM_PERIOD, on the same kind of names.
TEST_F(LocalMatchTest, StatMatchAgainstFnmatch) {
  const std::vector<std::string> names = {"a", "ab", ".a", "_a", "a.b", "b-a", "..b", "[x]",
                                          "a*", "-"};
  Dir("c");
  for (const std::string& name : names) MakeFile("c/" + name);
  const std::vector<std::string> patterns = {"*", "?", "a*", "*a", "[!a]*", "[.]*", ".*",
                                             "\\[x]", "a\\*", "[a-c]?", "*[!b]", "[]", "?*"};
  for (const std::string& pattern : patterns) {
    for (bool dot : {false, true}) {
      std::vector<std::string> paths;
      ASSERT_TRUE(StatMatch(Path("c/" + pattern), With(false, dot), &paths).ok());
      std::set<std::string> ours;
      for (const std::string& p : paths) ours.insert(p.substr(Path("c/").size()));
      std::set<std::string> theirs;
      for (const std::string& name : names) {
        if (::fnmatch(pattern.c_str(), name.c_str(), dot ? 0 : FNM_PERIOD) == 0) {
          theirs.insert(name);
        }
      }
      EXPECT_EQ(ours, theirs) << pattern << " match_dot=" << dot;
    }
  }
}

class LegacyMatchAgainstToolsTest : public LocalMatchTest {
 protected:
  void SetUp() override {
    LocalMatchTest::SetUp();
    for (const char* d : {"sub", "sub2", ".hid", "sub/deep"}) Dir(d);
    for (const char* f : {"a", "b", "a.txt", "b.txt", ".txt", ".dot", "_u", "x~", "sp ace",
                          "sub/a", "sub/.h", "sub/b.txt", "sub2/a", ".hid/a", "sub/deep/z"}) {
      MakeFile(f);
    }
  }

  // Lines of standard output, sorted by the tool.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
      lines.emplace_back(line);
    }
    return lines;
  }
  // The tools' answers for every pattern, one call per tool: Python's
  // sorted(glob.glob(p)) and bash with nullglob (LC_ALL=C, so that both sort
  // by bytes as glob(3) does here).
  static std::vector<std::vector<std::string>> Answers(std::vector<std::string> argv,
                                                       std::vector<std::string> env,
                                                       const std::vector<std::string>& patterns) {
    argv.insert(argv.end(), patterns.begin(), patterns.end());
    const base_testing::ChildResult r = RunChild(argv, env);
    EXPECT_EQ(r.wait_status, 0) << r.stderr_text;
    std::vector<std::vector<std::string>> answers(1);
    for (const std::string& line : Lines(r.stdout_text)) {
      if (line == "==end==") {
        answers.emplace_back();
      } else {
        answers.back().push_back(line);
      }
    }
    answers.pop_back();
    EXPECT_EQ(answers.size(), patterns.size()) << r.stdout_text;
    answers.resize(patterns.size());
    return answers;
  }
  static std::vector<std::vector<std::string>> Python(const std::vector<std::string>& patterns,
                                                      bool hidden) {
    return Answers({"python3", "-c",
                    "import glob, sys\n"
                    "for p in sys.argv[2:]:\n"
                    "    for m in sorted(glob.glob(p, include_hidden=sys.argv[1] == '1')):\n"
                    "        print(m)\n"
                    "    print('==end==')\n",
                    hidden ? "1" : "0"},
                   {}, patterns);
  }
  static std::vector<std::vector<std::string>> Bash(const std::vector<std::string>& patterns,
                                                    bool dotglob) {
    return Answers({"bash", "-c",
                    std::string("shopt -s nullglob") + (dotglob ? " dotglob" : "") +
                        "; IFS=; for p in \"$@\"; do for f in $p; do printf '%s\\n' \"$f\"; "
                        "done; printf '==end==\\n'; done",
                    "bash"},
                   {"LC_ALL=C"}, patterns);
  }

  // Whether `path` goes through a directory whose name begins with ".".
  bool ThroughHiddenDirectory(const std::string& path) const {
    const std::vector<std::string> parts =
        absl::StrSplit(path.substr(dir_.size() + 1), '/', absl::SkipEmpty());
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      if (parts[i][0] == '.') return true;
    }
    return false;
  }
};

// The legacy match against Python's sorted(glob.glob(p)) (include_hidden
// for flag bit 0) and bash with nullglob (and dotglob for flag bit 0). Flag
// bit 1 is set throughout, so names ending in "~" stay as the tools keep
// them.
TEST_F(LegacyMatchAgainstToolsTest, SameNamesAsPythonAndBash) {
  std::vector<std::string> patterns;
  for (const char* relative :
       {"*", "*.txt", "?", "a*", "*/*", "sub/*", "*/", "s*/[ab]*", ".*", "[ab]", "[!a]*", "*~",
        "sub/.*", "nomatch*", "sub", "a", "*/a", "sp*", "*/*/z", "sub/deep/", "[.]*"}) {
    patterns.push_back(Path(relative));
  }
  int known_differences = 0;
  for (bool hidden : {false, true}) {
    const auto python = Python(patterns, hidden);
    const auto bash = Bash(patterns, hidden);
    for (size_t i = 0; i < patterns.size(); ++i) {
      SCOPED_TRACE(testing::Message() << patterns[i] << " hidden=" << hidden);
      std::vector<std::string> ours;
      Operation op;
      ASSERT_TRUE(local_->Match(patterns[i], &ours, hidden ? 3 : 2, &op)) << op.status();
      EXPECT_EQ(python[i], bash[i]);
      // Known difference: glob(3) applies GLOB_PERIOD to the last component
      // only, so with flag bit 0 a wildcard still does not enter a hidden
      // directory on the way ("*/a" misses ".hid/a").
      std::vector<std::string> want;
      for (const std::string& path : python[i]) {
        if (hidden && ThroughHiddenDirectory(path)) {
          ++known_differences;
        } else {
          want.push_back(path);
        }
      }
      EXPECT_THAT(ours, ElementsAreArray(want));
    }
  }
  EXPECT_GT(known_differences, 0);
}

}  // namespace
}  // namespace file::localfile
