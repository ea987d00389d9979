// The local matches as an unprivileged user (through a driver process run
// with setpriv): directories that cannot be searched or read.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::ChildResult;
using ::base_testing::RunChild;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixture with a temporary directory holding "open" and "locked", each containing a one-byte file
// f; "locked" is mode 0000, so the unprivileged driver can neither search nor read it.
class LocalMatchProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base_testing::MakeTempDir("local_match_process");
    // The driver runs as another user, so dir_ itself must be searchable by others; otherwise
    // every case would fail at dir_ rather than at "locked".
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    for (const char* d : {"open", "locked"}) {
      ASSERT_EQ(::mkdir((dir_ + "/" + d).c_str(), 0755), 0);
      std::ofstream(dir_ + "/" + d + "/f") << "x";
    }
    // Removing permissions comes only after f is written, since a mode-0000 directory may refuse
    // the file's creation.
    ASSERT_EQ(::chmod((dir_ + "/locked").c_str(), 0000), 0);
  }
  // Gives "locked" back its mode so that later access to the tree is not refused.
  void TearDown() override { ::chmod((dir_ + "/locked").c_str(), 0755); }

  // Runs the driver with real and effective user and group 65534 and no supplementary groups;
  // `args` follow the driver path as its command line.
  ChildResult AsNobody(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", QUORIX_LOCAL_MATCH_DRIVER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv);
  }

  std::string dir_;
};

TEST_F(LocalMatchProcessTest, UnreadableDirectories) {
  // A readable path must match as the unprivileged user; if the driver cannot run that way here,
  // the test is skipped rather than failed.
  const ChildResult probe = AsNobody({"callback", dir_ + "/open/f"});
  if (!WIFEXITED(probe.wait_status) || WEXITSTATUS(probe.wait_status) != 0 ||
      probe.stdout_text.find("match: ") == std::string::npos) {
    GTEST_SKIP() << "cannot run the driver as an unprivileged user here: " << probe.stdout_text
                 << probe.stderr_text;
  }
  const std::string locked = dir_ + "/locked";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;      // substrings of standard output
    std::vector<std::string> not_want;
  };
  // Each case gives substrings standard output must contain and substrings it must not.
  const Case cases[] = {
      // Callback match: a path below a directory that cannot be searched.
      {{"callback", locked + "/f"}, {"result: OK"}, {"match: "}},
      {{"callback", locked + "/f", "strict"},
       {"result: ", "PERMISSION_DENIED", "Exists" + locked + "/f"}, {"match: "}},
      // A directory that cannot be opened.
      {{"callback", locked + "/*"}, {"result: OK"}, {"match: "}},
      {{"callback", locked + "/*", "strict"},
       {"PERMISSION_DENIED", "dirname " + locked + "/ didn't open"}, {"match: "}},
      {{"callback", dir_ + "/*/f"}, {"match: " + dir_ + "/open/f", "result: OK"}, {locked}},
      {{"callback", dir_ + "/*/f", "strict"}, {"PERMISSION_DENIED", locked + "/f"}, {}},
      // Legacy match: a directory that cannot be read is skipped without
      // flag bit 2, and fails the match with it.
      {{"legacy", dir_ + "/*/*", "0"}, {"match: " + dir_ + "/open/f", "result: true OK"}, {}},
      {{"legacy", dir_ + "/*/*", "4"}, {"result: false", "PERMISSION_DENIED", locked}, {}},
      {{"legacy", locked + "/f", "4"},
       {"result: false", "PERMISSION_DENIED", locked + "/f"}, {"match: "}},
      {{"legacy", locked + "/f", "0"}, {"result: true OK"}, {"match: "}},
  };
  // The trace names each command line in failures, and stderr is attached to failed expectations.
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    const ChildResult r = AsNobody(c.args);
    for (const std::string& w : c.want) EXPECT_THAT(r.stdout_text, HasSubstr(w)) << r.stderr_text;
    for (const std::string& w : c.not_want) EXPECT_THAT(r.stdout_text, Not(HasSubstr(w)));
  }
}

}  // namespace
