// End to end: the example run of scripts/example.sh. The controlling client
// (placement_client) starts the real evaluator on the bundled example
// netlist, sends it testdata/example_requests.txt through a Unix-domain
// socket and prints each request and reply; this test checks that
// transcript line by line.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the example prints: each request after "> " and its reply after "< ".
// The example netlist has 12 nodes (its metadata node is none) and a total
// area of 192, so the canvas side is sqrt(192 / 0.6). As loaded, the nets
// of the port P_in (13), of M0/P0 (11) and of Grp_0/P0 (7) are placed and
// the two nets reaching the unplaced cell S1 cost W + H, once with weight 2:
// 31 + 3 x 35.78 = 138.33; the normaliser is 1 / (35.78 x 6).
constexpr char kTranscript[] = R"(> {"name": "NumNodes"}
< 12
> {"name": "GetCanvasWidthHeight"}
< {"__tuple__":true,"items":[17.88854381999832,17.88854381999832]}
> {"name": "GetGridNumColumnsRows"}
< {"__tuple__":true,"items":[10,10]}
> {"name": "GetWirelength"}
< 138.3312629199899
> {"name": "GetCost"}
< 0.6444127235468614
> {"name": "GetDensityCost"}
< 0.6934308146251367
> {"name": "GetCongestionCost"}
< 0.6948452834344481
> {"name": "GetOverlapCost"}
< 2.220446049250313e-16
> {"name": "UpdateNodeCoords", "args": ["M0", 6, 5]}
< {"message":"","ok":true}
> {"name": "GetWirelength"}
< 136.3312629199899
> {"name": "GetCost"}
< 0.6350957736406123
> {"name": "UpdateMacroOrientation", "args": ["M1", "R90"]}
< {"message":"","ok":true}
> {"name": "PlaceNode", "args": ["S0", 0]}
< {"message":"","ok":true}
> {"name": "GetWirelength"}
< 140.43683572899
> {"name": "GetCost"}
< 0.6542214817395685
> {"name": "GetDensityCost"}
< 0.7835236587188315
> {"name": "GetCongestionCost"}
< 0.6944532040429767
> {"name": "GetOverlapCost"}
< 2.220446049250313e-16
> {"name": "UpdateNodeCoords", "args": ["M0", -100, 0]}
< {"message":"Can't place macro M0 at (-100, 0). Exceeds the boundaries of the placement area.","ok":false}
> {"name": "NoSuchCommand"}
< {"message":"Unknown function: NoSuchCommand","ok":false}
)";

TEST(ExampleTest, TranscriptOfTheExampleRun) {
  const std::string root = getenv("TEST_SRCDIR") != nullptr ? getenv("TEST_SRCDIR") : ".";
  char dir[] = "/tmp/example_e2e_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string out_path = std::string(dir) + "/stdout";
  const std::string err_path = std::string(dir) + "/stderr";

  std::vector<std::string> args = {
      QUORIX_CLIENT_PATH,
      absl::StrCat("--evaluator=", QUORIX_EVALUATOR_PATH),
      absl::StrCat("--netlist_file=", root, "/testdata/example_netlist.pb.txt"),
      absl::StrCat("--requests=", root, "/testdata/example_requests.txt"),
  };
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string out = ReadFile(out_path);
  const std::string err = ReadFile(err_path);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;

  // Line by line, so that a difference names its line.
  const std::vector<std::string> got = absl::StrSplit(out, '\n');
  const std::vector<std::string> want = absl::StrSplit(kTranscript, '\n');
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>")
        << "line " << i + 1;
  }
  // The evaluator ended when the client closed the connection.
  EXPECT_THAT(err, ::testing::HasSubstr("evaluator ended: exit status 1"));

  unlink(out_path.c_str());
  unlink(err_path.c_str());
  rmdir(dir);
}

}  // namespace
