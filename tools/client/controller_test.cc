#include "tools/client/controller.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace quorix_client {
namespace {

using ::testing::HasSubstr;

TEST(ControllerTest, EvaluatorThatEndsBeforeConnectingFailsFast) {
  ControllerOptions options;
  options.evaluator_path = "/bin/false";
  const absl::Time start = absl::Now();
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
  EXPECT_EQ(c.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(c.status().message(), HasSubstr("exit status 1"));
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
}

TEST(ControllerTest, MissingEvaluatorBinary) {
  ControllerOptions options;
  options.evaluator_path = "/nonexistent/evaluator";
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
  EXPECT_FALSE(c.ok());
}

TEST(ControllerTest, EvaluatorThatNeverConnectsTimesOutAndIsStopped) {
  ControllerOptions options;
  // A script that ignores its arguments and never connects.
  char dir[] = "/tmp/controller_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/never_connects.sh";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nexec sleep 30\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  options.evaluator_path = script;
  options.connect_timeout = absl::Milliseconds(200);
  const absl::Time start = absl::Now();
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
  EXPECT_EQ(c.status().code(), absl::StatusCode::kDeadlineExceeded);
  // The destructor killed the evaluator at once rather than waiting.
  EXPECT_LT(absl::Now() - start, absl::Seconds(3));
  unlink(script.c_str());
  rmdir(dir);
}

TEST(DescribeWaitStatusTest, ExitAndSignal) {
  EXPECT_EQ(DescribeWaitStatus(3 << 8), "exit status 3");
  EXPECT_THAT(DescribeWaitStatus(SIGPIPE), HasSubstr("killed by signal 13"));
}

}  // namespace
}  // namespace quorix_client
