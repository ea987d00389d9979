// End-to-end tests: the real evaluator process, driven through a real
// Unix-domain socket by the controlling client.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/client/controller.h"

namespace frontend {
namespace {

using ::quorix_client::Controller;
using ::quorix_client::ControllerOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kOk[] = R"({"message":"","ok":true})";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class EvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The evaluator aborts on start-up failures; no core files from tests.
    rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    char dir[] = "/tmp/evaluator_e2e_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    stderr_path_ = dir_ + "/evaluator.stderr";
  }

  void TearDown() override {
    unlink(stderr_path_.c_str());
    rmdir(dir_.c_str());
  }

  ControllerOptions Options(std::vector<std::string> flags) {
    ControllerOptions options;
    options.evaluator_path = QUORIX_EVALUATOR_PATH;
    options.evaluator_flags = std::move(flags);
    options.evaluator_stderr_path = stderr_path_;
    options.connect_timeout = absl::Seconds(20);
    return options;
  }

  std::unique_ptr<Controller> StartWithTinyNetlist() {
    absl::StatusOr<std::unique_ptr<Controller>> c =
        Controller::Start(Options({"--netlist_file=" + TinyNetlistPath()}));
    EXPECT_TRUE(c.ok()) << c.status() << "\n" << ReadFile(stderr_path_);
    return c.ok() ? *std::move(c) : nullptr;
  }

  std::string Call(Controller& c, const std::string& request) {
    absl::StatusOr<std::string> reply = c.Call(request, absl::Seconds(20));
    EXPECT_TRUE(reply.ok()) << request << ": " << reply.status();
    return reply.ok() ? *reply : "";
  }

  std::string dir_;
  std::string stderr_path_;
};

TEST_F(EvaluatorTest, NetlistFileIsRequired) {
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(Options({}));
  // It stops before it ever connects.
  ASSERT_EQ(c.status().code(), absl::StatusCode::kFailedPrecondition);
  const std::string err = ReadFile(stderr_path_);
  EXPECT_THAT(err, HasSubstr("Check failed: !absl::GetFlag(FLAGS_netlist_file).empty() "
                             "Flag 'netlist_file' is required!"));
  EXPECT_THAT(err, Not(HasSubstr("failed to connect")));
}

// A socket path that is empty or does not fit a socket address is refused
// at start-up rather than retried for ever or silently cut.
TEST_F(EvaluatorTest, BadPipeAddressIsRefused) {
  const std::string too_long = "/tmp/" + std::string(103, 'p');  // 108 bytes
  for (const std::string& address : {std::string(), too_long}) {
    ControllerOptions options =
        Options({"--netlist_file=" + TinyNetlistPath(), "--pipe_address=" + address});
    options.connect_timeout = absl::Seconds(10);
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
    ASSERT_EQ(c.status().code(), absl::StatusCode::kFailedPrecondition)
        << address.size() << ": " << c.status();
    EXPECT_THAT(c.status().message(), HasSubstr("exit status 1"));
    const std::string err = ReadFile(stderr_path_);
    EXPECT_THAT(err, HasSubstr("pipe_address")) << address.size();
    EXPECT_THAT(err, Not(HasSubstr("failed to connect")));
  }
}

TEST_F(EvaluatorTest, LongestPipeAddressIsServed) {
  ControllerOptions options = Options({"--netlist_file=" + TinyNetlistPath()});
  options.socket_path = dir_ + "/";
  options.socket_path.resize(107, 's');
  {
    absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
    ASSERT_TRUE(c.ok()) << c.status() << "\n" << ReadFile(stderr_path_);
    EXPECT_EQ(Call(**c, R"({"name": "NumNodes"})"), "6");
  }
  unlink(options.socket_path.c_str());
}

TEST_F(EvaluatorTest, MovesAndCosts) {
  std::unique_ptr<Controller> c = StartWithTinyNetlist();
  ASSERT_NE(c, nullptr);
  struct Exchange {
    const char* request;
    const char* reply;
  } exchanges[] = {
      {R"({"name": "NumNodes"})", "6"},
      {R"({"name": "GetCanvasWidthHeight"})", R"({"__tuple__":true,"items":[10.0,10.0]})"},
      {R"({"name": "GetWirelength"})", "80.0"},
      {R"({"name": "GetCost"})", "0.8"},
      {R"({"name": "UpdateNodeCoords", "args": ["M0", 5, 5]})", kOk},
      {R"({"name": "PlaceNode", "args": [4, 12]})", kOk},
      {R"({"name": "UpdateNodeCoords", "args": [5, 8.5, 1.5]})", kOk},
      {R"({"name": "GetWirelength"})", "73.5"},
      {R"({"name": "UpdateNodeCoords", "args": [0, 3, 4, false]})", kOk},
      {R"({"name": "GetWirelength"})", "35.5"},
      {R"({"name": "GetCost"})", "0.355"},
      {R"({"name": "FixNodeCoord", "args": ["S0"]})", kOk},
      {R"({"name": "UpdateNodeCoords", "args": [4, 1, 1]})",
       R"({"message":"Cannot place fixed node: S0","ok":false})"},
      {R"({"name": "Frobnicate", "args": [1]})",
       R"({"message":"Unknown function: Frobnicate","ok":false})"},
      {R"({"name": "GetNodeName", "args": [3]})", R"("M0/P2")"},
  };
  for (const Exchange& e : exchanges) {
    EXPECT_EQ(Call(*c, e.request), e.reply) << e.request;
  }
}

TEST_F(EvaluatorTest, ParseErrorsAndZeroBytes) {
  std::unique_ptr<Controller> c = StartWithTinyNetlist();
  ASSERT_NE(c, nullptr);
  const std::string reply = Call(*c, R"({"name": "NumNodes")");
  EXPECT_THAT(reply, StartsWith(R"({"message":"Json Parse Error {\"name\": \"NumNodes\": )"));
  EXPECT_THAT(reply, HasSubstr(R"("ok":false})"));
  // The loop goes on.
  EXPECT_EQ(Call(*c, R"({"name": "NumNodes"})"), "6");
  // A request ends at its first zero byte.
  using std::string_literals::operator""s;
  EXPECT_EQ(Call(*c, "{\"name\": \"NumNodes\"}\0{\"name\": \"Frobnicate\"}"s), "6");
}

TEST_F(EvaluatorTest, ConnectsOnceTheControllerListens) {
  ControllerOptions options = Options({"--netlist_file=" + TinyNetlistPath()});
  // Listen only once the evaluator has been refused at least once, however
  // slowly it starts.
  options.before_listening = [this] {
    const absl::Time deadline = absl::Now() + absl::Seconds(20);
    while (ReadFile(stderr_path_).find("failed to connect") == std::string::npos &&
           absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(20));
    }
  };
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(options);
  ASSERT_TRUE(c.ok()) << c.status() << "\n" << ReadFile(stderr_path_);
  EXPECT_EQ(Call(**c, R"({"name": "NumNodes"})"), "6");
  EXPECT_THAT(ReadFile(stderr_path_),
              HasSubstr("failed to connect to the socket: No such file or directory"));
}

TEST_F(EvaluatorTest, MacroSpacingIsNarrowedToSinglePrecision) {
  absl::StatusOr<std::unique_ptr<Controller>> c = Controller::Start(
      Options({"--netlist_file=" + TinyNetlistPath(), "--macro_macro_x_spacing=0.1",
               "--macro_macro_y_spacing=2"}));
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(Call(**c, R"({"name": "GetMacroBloatWidth"})"), "0.1000000014901161");
  EXPECT_EQ(Call(**c, R"({"name": "GetMacroBloatHeight"})"), "2.0");
  EXPECT_EQ(Call(**c, R"({"name": "GetSourceFilename"})"), "\"" + TinyNetlistPath() + "\"");
}

TEST_F(EvaluatorTest, ExitsWhenTheControllerCloses) {
  std::unique_ptr<Controller> c = StartWithTinyNetlist();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Call(*c, R"({"name": "NumNodes"})"), "6");
  c->CloseConnection();
  absl::StatusOr<int> status = c->WaitForExit(absl::Seconds(10));
  ASSERT_TRUE(status.ok()) << status.status();
  EXPECT_TRUE(WIFEXITED(*status)) << quorix_client::DescribeWaitStatus(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_THAT(ReadFile(stderr_path_), HasSubstr("The controller closed the connection"));
}

TEST_F(EvaluatorTest, UnreadableNetlistStopsTheProcess) {
  absl::StatusOr<std::unique_ptr<Controller>> c =
      Controller::Start(Options({"--netlist_file=" + dir_ + "/missing.pb.txt"}));
  // It connects first and then fails to build the cost object.
  if (c.ok()) {
    EXPECT_FALSE((*c)->Call(R"({"name": "NumNodes"})", absl::Seconds(20)).ok());
    absl::StatusOr<int> status = (*c)->WaitForExit(absl::Seconds(10));
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  EXPECT_THAT(ReadFile(stderr_path_), HasSubstr("plc_or.status() is OK"));
}

}  // namespace
}  // namespace frontend
