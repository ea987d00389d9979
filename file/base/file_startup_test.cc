// Start-up of the file layer seen from outside: a child process runs
// InitQuorix and reports the exported "datadir"; at -v=4 its INFO log shows
// the module "file" run before "localfile".
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using base_testing::ChildResult;
using base_testing::RunChild;

// The text of the one INFO log file in `dir`.
std::string ReadInfoLog(const std::string& dir) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().find(".log.INFO.") == std::string::npos) continue;
    std::ifstream in(entry.path());
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

TEST(FileStartUpTest, DatadirIsExportedAndReadAtEachExport) {
  const std::string log_dir = base_testing::MakeTempDir("datadir_logs");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string first_value;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {"-TEST_TMPDIR"}, "."},
           {{"--datadir=x"}, {"-TEST_TMPDIR"}, "x"},
           // The printer quotes a value with a blank and drops its quotes.
           {{"--datadir=a \"b\""}, {"-TEST_TMPDIR"}, "\"a b\""},
           {{}, {"TEST_TMPDIR=/scratch/for/test"}, "/scratch/for/test"},
           {{}, {"TEST_TMPDIR="}, "."},
       }) {
    std::vector<std::string> argv = {FILE_STARTUP_DRIVER_PATH, "--log_dir=" + log_dir};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildResult r = RunChild(argv, c.env);
    ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.stderr_text;
    EXPECT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "datadir=" + c.first_value + "\ndatadir=changed\n")
        << testing::PrintToString(c.args) << testing::PrintToString(c.env);
  }
}

TEST(FileStartUpTest, ModuleFileRunsBeforeLocalfileAndFilesOpen) {
  const std::string log_dir = base_testing::MakeTempDir("module_logs");
  const std::string data = base_testing::MakeTempDir("module_data") + "/hello.txt";
  { std::ofstream(data) << "hello"; }
  ChildResult r = RunChild({FILE_STARTUP_DRIVER_PATH, "--v=4", "--log_dir=" + log_dir, data});
  ASSERT_TRUE(WIFEXITED(r.wait_status)) << r.stderr_text;
  EXPECT_EQ(WEXITSTATUS(r.wait_status), 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, testing::EndsWith("contents=hello\n"));
  const std::string log = ReadInfoLog(log_dir);
  const size_t file_line = log.find("] Initializing  module:file\n");
  const size_t localfile_line = log.find("] Initializing  module:localfile\n");
  ASSERT_NE(file_line, std::string::npos) << log;
  ASSERT_NE(localfile_line, std::string::npos) << log;
  EXPECT_LT(file_line, localfile_line);
  // "file" has finished before "localfile" starts.
  const size_t file_done = log.find("Finished      module:file in ");
  ASSERT_NE(file_done, std::string::npos) << log;
  EXPECT_LT(file_done, localfile_line);
}

}  // namespace
