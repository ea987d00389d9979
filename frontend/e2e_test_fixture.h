// Test fixture of the end-to-end tests: the real evaluator process behind a
// real socket, driven through the controlling client's library.
//
//   class MyE2eTest : public EvaluatorE2eTest {
//    protected:
//     void SetUp() override {
//       EvaluatorE2eTest::SetUp();
//       ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath()}));
//     }
//   };
//   TEST_F(MyE2eTest, Costs) { Expect({{R"({"name": "NumNodes"})", "6"}}); }
//
// Each test gets a scratch directory of its own under TEST_TMPDIR (removed
// afterwards) that receives the evaluator's standard error; core files are
// switched off, since several tests make the evaluator abort on purpose.
//
// For tests only. Thread-safety: none; one test uses one fixture.
#ifndef FRONTEND_E2E_TEST_FIXTURE_H_
#define FRONTEND_E2E_TEST_FIXTURE_H_

#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "frontend/e2e_test_util.h"
#include "gtest/gtest.h"
#include "tools/client/controller.h"

namespace frontend {

class EvaluatorE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    dir_ = base_testing::MakeTempDir("e2e");
    ASSERT_FALSE(dir_.empty()) << "cannot make a directory under " << base_testing::TestTmpDir();
    stderr_path_ = dir_ + "/evaluator.stderr";
  }

  void TearDown() override {
    controller_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The options that start the evaluator with `flags`, its standard error
  // going to stderr_path_.
  quorix_client::ControllerOptions Options(std::vector<std::string> flags) const {
    quorix_client::ControllerOptions options;
    options.evaluator_path = evaluator_path_;
    options.evaluator_flags = std::move(flags);
    options.evaluator_stderr_path = stderr_path_;
    options.connect_timeout = connect_timeout_;
    return options;
  }

  // Starts the evaluator with `flags` as controller_ (replacing an earlier
  // one). On failure the result carries the status and the evaluator's
  // standard error.
  ::testing::AssertionResult StartEvaluator(std::vector<std::string> flags) {
    absl::StatusOr<std::unique_ptr<quorix_client::Controller>> c =
        quorix_client::Controller::Start(Options(std::move(flags)));
    if (!c.ok()) {
      return ::testing::AssertionFailure() << c.status() << "\n" << ReadFileOrEmpty(stderr_path_);
    }
    controller_ = *std::move(c);
    return ::testing::AssertionSuccess();
  }

  // Sends `request` to controller_ and returns its reply line (without
  // "\n"); "" after a failed call, which fails the test.
  std::string Call(const std::string& request) {
    absl::StatusOr<std::string> reply = controller_->Call(request, reply_timeout_);
    EXPECT_TRUE(reply.ok()) << request << ": " << reply.status();
    return reply.ok() ? *reply : "";
  }

  // Requests and the replies they must get, in order.
  struct Exchange {
    std::string request;
    std::string reply;
  };
  void Expect(const std::vector<Exchange>& exchanges) {
    for (const Exchange& e : exchanges) EXPECT_EQ(Call(e.request), e.reply) << e.request;
  }

  std::string dir_;
  // The evaluator program the fixture starts.
  std::string evaluator_path_ = QUORIX_EVALUATOR_PATH;
  std::string stderr_path_;
  // Both only bound a hang: a sanitized evaluator beside a busy build (CI
  // runs many tests at once on two cores) answers many times slower than
  // alone, and a test that fails on a slow machine would say nothing.
  absl::Duration connect_timeout_ = absl::Seconds(120);
  absl::Duration reply_timeout_ = absl::Seconds(120);
  std::unique_ptr<quorix_client::Controller> controller_;
};

}  // namespace frontend

#endif  // FRONTEND_E2E_TEST_FIXTURE_H_
