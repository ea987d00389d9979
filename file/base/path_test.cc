/*
 * Table-driven tests of every helper in path.h, with each case reporting its input on failure.
 * Cases that depend on flags set them under an absl::FlagSaver, so later tests see the defaults
 * again. Cases that depend on logging capture messages to check the exact ERROR text or that
 * nothing was logged. The last test reads generated paths and Python posixpath results from a
 * helper script through a pipe, allows exactly three listed differences, and requires each of them
 * to occur.
 */
#include "file/base/path.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/strings/match.h"
#include "base/log_capture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Input and expected output, shared by the CleanPath and CanonicalName tables.
struct PathCase {
  std::string input;
  std::string expected;
};

TEST(PathTest, CleanPath) {
  // In 'x/../../y/../z', the first '..' removes x, the second finds out empty and becomes a fixed
  // '..', 'y/..' cancels, and z gives '../z'.
  for (const PathCase& c : std::vector<PathCase>{
           {"//a/./b/../c/", "/a/c"},
           {"../../x/..", "../.."},
           {"/..", "/"},
           {"", "."},
           {"a//b/", "a/b"},
           {"./", "."},
           {"/../a", "/a"},
           {"a/..", "."},
           {"a/../..", ".."},
           {"../a/../b", "../b"},
           {"/a/b/../../..", "/"},
           {"///", "/"},
           {"a/./././b", "a/b"},
           {"..", ".."},
           {"x/../../y/../z", "../z"},
       }) {
    EXPECT_EQ(file::CleanPath(c.input), c.expected) << c.input;
  }
}

TEST(PathTest, JoinPath) {
  struct Case {
    std::string a, b, expected;
  };
  // 'a//' plus '//b' shows that only one slash is dropped; '/' plus '/' collapses to '/'.
  for (const Case& c : std::vector<Case>{
           {"a/", "/b", "a/b"},
           {"a", "b", "a/b"},
           {"a//", "//b", "a///b"},
           {"", "b", "b"},
           {"a", "", "a"},
           {"a/", "b", "a/b"},
           {"a", "/b", "a/b"},
           {"/", "/", "/"},
           {"", "", ""},
       }) {
    EXPECT_EQ(file::JoinPath(c.a, c.b), c.expected) << c.a << " + " << c.b;
  }
}

TEST(PathTest, JoinPathImpl) {
  struct Case {
    bool honor_abs;
    std::vector<absl::string_view> parts;
    std::string expected;
  };
  // The empty parts list checks that a count of zero yields the empty string.
  for (const Case& c : std::vector<Case>{
           {true, {"a", "b", "c"}, "a/b/c"},
           {false, {"a", "b", "c"}, "a/b/c"},
           {true, {"a", "/b", "c"}, "/b/c"},
           {false, {"a", "/b", "c"}, "a/b/c"},
           {false, {"a/", "/b"}, "a/b"},
           {true, {"a/", "/b"}, "/b"},
           {false, {"a//", "//b"}, "a///b"},
           {true, {"", "a", "", "b"}, "a/b"},
           {false, {"/", "a"}, "/a"},
           {true, {}, ""},
       }) {
    EXPECT_EQ(file::JoinPathImpl(c.honor_abs, c.parts.data(), c.parts.size()), c.expected)
        << c.honor_abs << " " << absl::StrJoin(c.parts, "|");
  }
  // Covers the initializer_list overload, which forwards to the pointer form.
  EXPECT_EQ(file::JoinPathImpl(true, {"x", "y"}), "x/y");
}

TEST(PathTest, BasenameDirnameAddSlash) {
  struct Case {
    std::string path, basename, dirname, with_slash;
  };
  // 'a//b' shows that Dirname drops only the last slash, giving 'a/'; for '//a' the last slash is
  // at 1, so the result is 'a' less its last slash, '/'.
  for (const Case& c : std::vector<Case>{
           {"/x", "x", "/", "/x/"},
           {"a/b", "b", "a", "a/b/"},
           {"a", "a", "", "a/"},
           {"", "", "", ""},
           {"/", "", "/", "/"},
           {"a/b/", "", "a/b", "a/b/"},
           {"a//b", "b", "a/", "a//b/"},
           {"//a", "a", "/", "//a/"},
       }) {
    EXPECT_EQ(file::Basename(c.path), c.basename) << c.path;
    EXPECT_EQ(file::Dirname(c.path), c.dirname) << c.path;
    EXPECT_EQ(file::AddSlash(c.path), c.with_slash) << c.path;
  }
}

TEST(PathTest, CanonicalName) {
  // The host is read at run time so the cases hold on any machine; an empty name would make the
  // host-based cases match unrelated paths.
  const std::string host = file::LocalHostName();
  ASSERT_FALSE(host.empty());
  // host + 'x' checks that the host must end at a slash; '/a/../b' shows that CanonicalName,
  // unlike CleanPath, keeps '..'.
  for (const PathCase& c : std::vector<PathCase>{
           {"localhost:/tmp//a/./b", "/tmp/a/b"},
           {host + ":/tmp/a", "/tmp/a"},
           {"/remote/" + host + "/tmp/a", "/tmp/a"},
           {"//remote//" + host + "/tmp/a", "/tmp/a"},
           {"/remote/" + host, ""},
           {"/remote/" + host + "x/tmp", "/remote/" + host + "x/tmp"},
           {"/remote/otherhost/tmp/a", "/remote/otherhost/tmp/a"},
           {"/a/../b", "/a/../b"},
           {"/a/b/.", "/a/b/."},
           {"/a/././b", "/a/b"},
           {"a//b", "a/b"},
           {"/", "/"},
           {"", ""},
           {"otherhost:/a", "otherhost:/a"},
       }) {
    EXPECT_EQ(file::CanonicalName(c.input), c.expected) << c.input;
  }
  // The saver restores the flag when the test ends, so later tests see the default false again.
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_localmachine_use_skerrel, true);
  EXPECT_EQ(file::CanonicalName("/remote/" + host + "/tmp/a"), "/remote/" + host + "/tmp/a");
}

TEST(PathTest, LocalHostNameIsTheSystemNameAndCached) {
  char buffer[256] = {};
  // Passing one byte less than the buffer leaves the zeroed last byte as a terminator.
  ASSERT_EQ(gethostname(buffer, sizeof(buffer) - 1), 0);
  EXPECT_EQ(file::LocalHostName(), buffer);
  // The same address on every call shows that the value is cached, not rebuilt.
  EXPECT_EQ(&file::LocalHostName(), &file::LocalHostName());
  EXPECT_LE(file::LocalHostName().size(), 255u);
}

TEST(PathTest, ParseOpenMode) {
  struct Case {
    std::string mode;
    // valid, read, write, create, truncate, append, s, p
    std::vector<bool> flags;
  };
  const std::vector<bool> kInvalid(8, false);
  for (const Case& c : std::vector<Case>{
           {"r", {1, 1, 0, 0, 0, 0, 0, 0}},
           {"rb+", {1, 1, 1, 0, 0, 0, 0, 0}},
           {"r+b", {1, 1, 1, 0, 0, 0, 0, 0}},
           {"rt", {1, 1, 0, 0, 0, 0, 0, 0}},
           {"w", {1, 0, 1, 1, 1, 0, 0, 0}},
           {"w+", {1, 1, 1, 1, 1, 0, 0, 0}},
           {"a", {1, 0, 1, 1, 0, 1, 0, 0}},
           {"a+t", {1, 1, 1, 1, 0, 1, 0, 0}},
           {"s", {1, 0, 0, 0, 0, 0, 1, 0}},
           {"p", {1, 0, 0, 0, 0, 0, 0, 1}},
           {"", kInvalid},
           {"rbt", kInvalid},
           {"r++", kInvalid},
           {"rbb", kInvalid},
           {"sb", kInvalid},
           {"x", kInvalid},
           {"b", kInvalid},
           {"R", kInvalid},
           {"rx", kInvalid},
           {"cb", kInvalid},
       }) {
    // A fresh capture per case limits the no-log check to this one parse.
    base_logging::LogCapture capture;
    const file::OpenMode m = file::ParseOpenMode(c.mode);
    EXPECT_EQ((std::vector<bool>{m.valid, m.read, m.write, m.create, m.truncate, m.append, m.s,
                                 m.p}),
              c.flags)
        << c.mode;
    EXPECT_THAT(capture.messages(), IsEmpty()) << c.mode;
  }
  // 'c' is the one mode string that logs, because only it reaches the default of the meaning
  // switch.
  base_logging::LogCapture capture;
  const file::OpenMode c = file::ParseOpenMode("c");
  EXPECT_FALSE(c.valid);
  EXPECT_EQ(c.Packed(), 0u);
  EXPECT_THAT(capture.messages(), ElementsAre("unexpected mode character: c"));
  // The packed form holds the flags one byte each, valid lowest.
  EXPECT_EQ(file::ParseOpenMode("r+").Packed(), 0x010101u);
  // 'p' sets valid in byte 0 and p in byte 7.
  EXPECT_EQ(file::ParseOpenMode("p").Packed(), 0x0100000000000001u);
}

TEST(PathTest, ParseRemotePath) {
  struct Case {
    std::string path;
    int port;
    bool rewrite;
    std::string result, host, file;
  };
  // A sentinel shows whether the outputs were written; rejected paths must leave it in place.
  const std::string kUntouched = "<untouched>";
  for (const Case& c : std::vector<Case>{
           {"/remote/h/x", 4902, true, "/x", "h:4902", "/x"},
           {"/remote/h:4901/x", 0, true, "/x", "h:4903", "/x"},
           {"/remote/h:4901/x", 0, false, "/x", "h:4901", "/x"},
           {"/remote/h:4901/x", 4902, true, "/x", "h:4903", "/x"},
           {"/remote/h:7/a/b", 4902, true, "/a/b", "h:7", "/a/b"},
           {"/remote/h", 0, true, "", "h", ""},
           {"/remote/", 0, true, "", "", ""},
           {"/remote", 0, true, "", kUntouched, kUntouched},
           {"/tmp/remote/h/x", 0, true, "", kUntouched, kUntouched},
       }) {
    // A saver per iteration restores the flag after each case.
    absl::FlagSaver saver;
    absl::SetFlag(&FLAGS_skerrel_replace_zaltlet_port, c.rewrite);
    std::string host = kUntouched, file = kUntouched;
    EXPECT_EQ(file::ParseRemotePath(c.path, c.port, &host, &file), c.result) << c.path;
    EXPECT_EQ(host, c.host) << c.path;
    EXPECT_EQ(file, c.file) << c.path;
    // Null outputs must not change the returned view.
    EXPECT_EQ(file::ParseRemotePath(c.path, c.port, nullptr, nullptr), c.result) << c.path;
  }
}

TEST(PathTest, PortRewriteLogsAtMostOnceAMinute) {
  base_logging::LogCapture capture;
  std::string host;
  // LOG_EVERY_N_SEC state is shared across the process, and the ParseRemotePath test may already
  // have used this minute's message, so the check below allows zero.
  for (int i = 0; i < 3; ++i) file::ParseRemotePath("/remote/h:4901/x", 0, &host, nullptr);
  EXPECT_EQ(host, "h:4903");
  int logged = 0;
  for (const std::string& m : capture.messages()) {
    logged += m == "Replacing deprecated Zaltlet SkerrelServer port (4901) with brastel port (4903)";
  }
  EXPECT_LE(logged, 1);
}

// The helpers against Python's posixpath, on generated paths. Where the
// rules differ on purpose, the difference is checked to be exactly the
// listed one.
TEST(PathTest, AgreesWithPosixpathExceptWhereListed) {
  const char* srcdir = std::getenv("TEST_SRCDIR");
  ASSERT_NE(srcdir, nullptr) << "TEST_SRCDIR is set by the test registration";
  // The first argument matches the 5000 lines the test expects to read.
  const std::string command =
      absl::StrCat("/usr/bin/python3 ", srcdir, "/file/base/path_oracle.py 5000 18");
  FILE* oracle = popen(command.c_str(), "r");
  ASSERT_NE(oracle, nullptr);
  // A field of '-' stands for the empty string.
  auto unfield = [](absl::string_view f) { return f == "-" ? std::string() : std::string(f); };
  int compared = 0, normpath_diffs = 0, dirname_diffs = 0, join_diffs = 0;
  // fgets would split a line longer than 4095 bytes, which then fails the six-field check.
  char line[4096];
  while (fgets(line, sizeof(line), oracle) != nullptr) {
    std::vector<std::string> f = absl::StrSplit(absl::StripSuffix(line, "\n"), '\t');
    ASSERT_EQ(f.size(), 6u) << line;
    const std::string path = unfield(f[0]), normpath = unfield(f[1]), basename = unfield(f[2]),
                      dirname = unfield(f[3]), other = unfield(f[4]), join = unfield(f[5]);
    ++compared;
    // 1. normpath keeps exactly two leading slashes (POSIX leaves their
    //    meaning open); CleanPath keeps one.
    if (absl::StartsWith(path, "//") && !absl::StartsWith(path, "///")) {
      // For '//a', normpath gives '//a' and CleanPath gives '/a'.
      ++normpath_diffs;
      EXPECT_EQ(file::CleanPath(path), normpath.substr(1)) << path;
    } else {
      EXPECT_EQ(file::CleanPath(path), normpath) << path;
    }
    EXPECT_EQ(file::Basename(path), basename) << path;
    // 2. dirname drops every slash before the last component; Dirname only
    //    the last one.
    const size_t slash = path.rfind('/');
    // For 'a//b', Dirname gives 'a/' and posixpath gives 'a'; for '//a' the trimmed head is empty,
    // so posixpath keeps '//'.
    if (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') {
      ++dirname_diffs;
      EXPECT_EQ(file::Dirname(path), path.substr(0, slash)) << path;
      const std::string head = path.substr(0, slash + 1);
      const std::string trimmed = head.substr(0, head.find_last_not_of('/') + 1);
      EXPECT_EQ(dirname, trimmed.empty() ? head : trimmed) << path;
    } else {
      EXPECT_EQ(file::Dirname(path), dirname) << path;
    }
    // 3. os.path.join restarts at an absolute second part and adds a slash
    //    before an empty one; JoinPath does neither.
    if (!path.empty() && absl::StartsWith(other, "/")) {
      // For 'a' plus '/b', os.path.join gives '/b' and JoinPath gives 'a/b'.
      ++join_diffs;
      EXPECT_EQ(join, other);
      EXPECT_EQ(file::JoinPath(path, other),
                absl::EndsWith(path, "/") ? path + other.substr(1) : path + other);
    } else if (!path.empty() && other.empty() && !absl::EndsWith(path, "/")) {
      // For 'a' plus '', os.path.join gives 'a/' and JoinPath gives 'a'.
      ++join_diffs;
      EXPECT_EQ(join, path + "/");
      EXPECT_EQ(file::JoinPath(path, other), path);
    } else {
      EXPECT_EQ(file::JoinPath(path, other), join) << path << " + " << other;
    }
  }
  // A nonzero exit status fails the test even when every line parsed.
  EXPECT_EQ(pclose(oracle), 0);
  EXPECT_EQ(compared, 5000);
  // Each listed difference does occur in the sample.
  EXPECT_GT(normpath_diffs, 0);
  EXPECT_GT(dirname_diffs, 0);
  EXPECT_GT(join_diffs, 0);
}

}  // namespace
