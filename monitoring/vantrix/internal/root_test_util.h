// Test helpers of the root tests: the test driver's "labels" command run as
// a child process, and its output cut per root.
//
//   base_testing::ChildResult r = RunLabelsDriver(
//       {"--vantrix_default_root_labels=a:int:5"}, zalt_testing::FakeTaskEnv());
//   std::vector<std::string> lines = RootLines(r.stdout_text, "");
//   // {"label global_pid int -77...", ..., "location unknown-ip \"vm\""}
//
// For tests only. REQUIRES: the test is built with QUORIX_VANTRIX_DRIVER.
#ifndef MONITORING_VANTRIX_INTERNAL_ROOT_TEST_UTIL_H_
#define MONITORING_VANTRIX_INTERNAL_ROOT_TEST_UTIL_H_

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/child_process_test_util.h"
#include "zalt/zaltletlib/fake_task_test_util.h"

namespace monitoring::vantrix::root_testing {

// Runs `vantrix_test_driver labels --logtostderr <flags>` in the task
// environment `task` (every task and supervisor variable of this process
// removed, the table's set), with no preset roots unless `extra_env` sets
// VANTRIX_NUM_PRESET_ROOTS; `extra_env` is applied last.
inline base_testing::ChildResult RunLabelsDriver(const std::vector<std::string>& flags,
                                                 const zalt_testing::FakeTaskEnv& task,
                                                 const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv = {QUORIX_VANTRIX_DRIVER, "labels", "--logtostderr"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  std::vector<std::string> env = task.ChildEnv();
  env.push_back("-VANTRIX_NUM_PRESET_ROOTS");
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return base_testing::RunChild(argv, env);
}

// The driver's lines about root `root`, in order, without the "'<root>' "
// before them.
inline std::vector<std::string> RootLines(const std::string& out, absl::string_view root) {
  const std::string prefix = absl::StrCat("'", root, "' ");
  std::vector<std::string> lines;
  for (absl::string_view line : absl::StrSplit(out, '\n')) {
    if (absl::StartsWith(line, prefix)) lines.emplace_back(line.substr(prefix.size()));
  }
  return lines;
}

// The names of the labels among RootLines, in order.
inline std::vector<std::string> LabelNames(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    std::vector<std::string> words = absl::StrSplit(line, ' ');
    if (words.size() >= 2 && words[0] == "label") names.push_back(words[1]);
  }
  return names;
}

}  // namespace monitoring::vantrix::root_testing

#endif  // MONITORING_VANTRIX_INTERNAL_ROOT_TEST_UTIL_H_
