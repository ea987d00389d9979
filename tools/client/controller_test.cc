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

using ::testing::ContainsRegex;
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

// A stand-in evaluator that connects and then reads nothing: a request
// larger than the socket's buffers cannot all go out, and Call must fail
// within its timeout rather than wait for ever in the send.
TEST(ControllerTest, RequestThatIsNeverReadFailsWithinTheTimeout) {
  if (system("command -v socat > /dev/null") != 0) GTEST_SKIP() << "socat is not installed";
  char dir[] = "/tmp/controller_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/never_reads.sh";
  {
    std::ofstream out(script);
    // socat's other side is a command that never reads its input, so the
    // socket's buffers fill. (Its standard error is not the test's: the
    // command outlives the stand-in, which is killed, and would hold the
    // test's output open.)
    out << "#!/bin/sh\nfor a; do case $a in --pipe_address=*) at=${a#--pipe_address=};; esac; "
           "done\nexec socat UNIX-CONNECT:\"$at\" EXEC:'sleep 30' 2>/dev/null\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  ControllerOptions options;
  options.evaluator_path = script;
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
  ASSERT_TRUE(c.ok()) << c.status();
  // Far more than the socket's buffers hold; its content does not matter.
  const std::string request(1000000, 'x');
  absl::StatusOr<std::string> reply = (*c)->Call(request, absl::Milliseconds(500));
  EXPECT_EQ(reply.status().code(), absl::StatusCode::kDeadlineExceeded) << reply.status();
  EXPECT_THAT(std::string(reply.status().message()),
              ContainsRegex("^No reply from the evaluator in time: it read only [0-9]+ of the "
                            "[0-9]+ bytes sent$"));
  c->reset();
  unlink(script.c_str());
  rmdir(dir);
}

TEST(DescribeWaitStatusTest, ExitAndSignal) {
  EXPECT_EQ(DescribeWaitStatus(3 << 8), "exit status 3");
  EXPECT_THAT(DescribeWaitStatus(SIGPIPE), HasSubstr("killed by signal 13"));
}

}  // namespace
}  // namespace quorix_client
