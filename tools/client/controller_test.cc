#include "tools/client/controller.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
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

// A stand-in evaluator that connects and then reads nothing: a request
// larger than the socket's buffers cannot all go out, and Call must fail
// within its timeout rather than wait for ever in the send. Its message
// counts the request's bytes, whichever of the request's writes was cut:
// the whole request's length, and as read every byte the stand-in gets once
// it reads (after the connection is closed).
TEST(ControllerTest, RequestThatIsNeverReadFailsWithinTheTimeout) {
  if (system("command -v socat > /dev/null") != 0) GTEST_SKIP() << "socat is not installed";
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      // Cut in its first write: its content does not matter.
      {"far more than the socket's buffers hold", std::string(1000000, 'x')},
      // Cut in its last write but the zero byte: the value and the bytes
      // around its end go first, in writes of their own.
      {"a value followed by far more blanks than the buffers hold",
       R"({"name": "NumNodes"})" + std::string(1000000, ' ')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char dir[] = "/tmp/controller_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string go = std::string(dir) + "/go";
    const std::string count = std::string(dir) + "/count";
    const std::string script = std::string(dir) + "/never_reads.sh";
    {
      std::ofstream out(script);
      // socat's other side is a command that reads nothing until `go`
      // exists (for at most 30 s), so the socket's buffers fill; then it
      // counts every byte to the end, which socat waits for (-t: up to 30 s
      // after the connection's end). (Its standard error is not the test's:
      // the command could outlive the stand-in, if killed, and hold the
      // test's output open.)
      out << "#!/bin/sh\nfor a; do case $a in --pipe_address=*) at=${a#--pipe_address=};; esac; "
             "done\nexec socat -t 30 UNIX-CONNECT:\"$at\" SYSTEM:'i=0; while [ ! -e "
          << go << " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; wc -c > " << count
          << "' 2>/dev/null\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    ControllerOptions options;
    options.evaluator_path = script;
    absl::StatusOr<std::unique_ptr<Controller>> controller = Controller::Start(options);
    ASSERT_TRUE(controller.ok()) << controller.status();
    const absl::Time start = absl::Now();
    absl::StatusOr<std::string> reply =
        (*controller)->Call(c.request, absl::Milliseconds(500));
    // Only a bound on a hang: the wait ends at the timeout.
    EXPECT_LT(absl::Now() - start, absl::Seconds(30));
    EXPECT_EQ(reply.status().code(), absl::StatusCode::kDeadlineExceeded) << reply.status();
    const std::string message(reply.status().message());
    size_t read = 0;
    size_t sent = 0;
    int length = -1;
    ASSERT_EQ(sscanf(message.c_str(),
                     "No reply from the evaluator in time: it read only %zu of the %zu bytes "
                     "sent%n",
                     &read, &sent, &length),
              2)
        << message;
    EXPECT_EQ(static_cast<size_t>(length), message.size()) << message;
    // The request and the zero byte that ends it.
    EXPECT_EQ(sent, c.request.size() + 1);
    EXPECT_GT(read, 0u);
    EXPECT_LT(read, sent);
    // What the stand-in had taken is what it reads once it reads on.
    (*controller)->CloseConnection();
    { std::ofstream touch(go); }
    std::string counted;
    for (int i = 0; i < 600 && (counted.empty() || counted.back() != '\n'); ++i) {
      absl::SleepFor(absl::Milliseconds(50));
      std::ifstream in(count);
      counted.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    size_t received = 0;
    EXPECT_TRUE(absl::SimpleAtoi(absl::StripAsciiWhitespace(counted), &received)) << counted;
    EXPECT_EQ(read, received);
    controller->reset();
    unlink(script.c_str());
    unlink(go.c_str());
    unlink(count.c_str());
    rmdir(dir);
  }
}

TEST(DescribeWaitStatusTest, ExitAndSignal) {
  EXPECT_EQ(DescribeWaitStatus(3 << 8), "exit status 3");
  EXPECT_THAT(DescribeWaitStatus(SIGPIPE), HasSubstr("killed by signal 13"));
}

}  // namespace
}  // namespace quorix_client
