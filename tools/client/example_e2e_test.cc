// End to end: the example run of scripts/example.sh. The controlling client
// (placement_client) starts the real evaluator on the bundled example
// netlist, sends it testdata/example_requests.txt through a Unix-domain
// socket and prints each request and reply; this test checks that
// transcript line by line, and that the client refuses a request longer than
// the evaluator reads as one.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

extern char** environ;

namespace {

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

// One run of placement_client.
struct ClientRun {
  bool ended = false;  // false: it did not end in time and was killed
  int wait_status = 0;
  std::string out;
  std::string err;
};

// Runs placement_client with `args` (after the binary's path) against the
// real evaluator, standard output and error going to files. A client that
// has not ended within `timeout` is killed, so that a hang fails the test.
ClientRun RunClient(const std::vector<std::string>& client_args, absl::Duration timeout) {
  ClientRun run;
  const std::string dir = base_testing::MakeTempDir("example_e2e_test");
  if (dir.empty()) return run;
  const std::string out_path = dir + "/stdout";
  const std::string err_path = dir + "/stderr";

  std::vector<std::string> args = {QUORIX_CLIENT_PATH,
                                   absl::StrCat("--evaluator=", QUORIX_EVALUATOR_PATH)};
  args.insert(args.end(), client_args.begin(), client_args.end());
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
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    const absl::Time deadline = absl::Now() + timeout;
    while (!(run.ended = waitpid(pid, &run.wait_status, WNOHANG) == pid) &&
           absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(20));
    }
    if (!run.ended) {
      // The evaluator it started goes too: its connection closes.
      kill(pid, SIGKILL);
      waitpid(pid, &run.wait_status, 0);
    }
  }
  run.out = base_testing::ReadFileOrEmpty(out_path);
  run.err = base_testing::ReadFileOrEmpty(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  rmdir(dir.c_str());
  return run;
}

std::string SourceRoot() {
  return getenv("TEST_SRCDIR") != nullptr ? getenv("TEST_SRCDIR") : ".";
}

TEST(ExampleTest, TranscriptOfTheExampleRun) {
  const ClientRun run = RunClient(
      {absl::StrCat("--netlist_file=", SourceRoot(), "/testdata/example_netlist.pb.txt"),
       absl::StrCat("--requests=", SourceRoot(), "/testdata/example_requests.txt")},
      absl::Seconds(120));
  ASSERT_TRUE(run.ended) << "the client did not end\n" << run.err;
  EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) << run.err;

  // Line by line, so that a difference names its line.
  const std::vector<std::string> got = absl::StrSplit(run.out, '\n');
  const std::vector<std::string> want = absl::StrSplit(kTranscript, '\n');
  for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "<none>", i < want.size() ? want[i] : "<none>")
        << "line " << i + 1;
  }
  // The evaluator ended when the client closed the connection.
  EXPECT_THAT(run.err, ::testing::HasSubstr("evaluator ended: exit status 1"));
  // ... and the client says so in plain words.
  EXPECT_THAT(run.err, ::testing::HasSubstr(
                           "evaluator ended: exit status 1 (it stops this way when the client "
                           "closes the connection; this is the normal end)\n"));
}

// A requests file that is no text with an end is refused before the
// evaluator starts (exit status 2, as for one that cannot be opened); one
// whose reading fails ends the run with status 1 and says why. Each case
// ends at once.
TEST(ExampleTest, RequestsThatCannotBeReadAsLines) {
  const std::string dir = base_testing::MakeTempDir("example_e2e_requests");
  ASSERT_FALSE(dir.empty());
  struct Case {
    std::string requests;
    int exit_status;
    std::string message;
    bool evaluator_started;
  };
  const Case cases[] = {
      {"/dev/zero", 2, "Cannot read requests from /dev/zero: it is a device\n", false},
      {dir, 2, "Cannot read requests from " + dir + ": it is a directory\n", false},
      {dir + "/missing", 2, "Cannot open " + dir + "/missing: No such file or directory\n",
       false},
      // The client's own memory at address 0: open succeeds, read fails.
      {"/proc/self/mem", 1, "Cannot read requests: /proc/self/mem: Input/output error\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requests);
    const absl::Time start = absl::Now();
    const ClientRun run = RunClient(
        {absl::StrCat("--netlist_file=", SourceRoot(), "/testdata/example_netlist.pb.txt"),
         "--requests=" + c.requests},
        absl::Seconds(60));
    ASSERT_TRUE(run.ended) << run.err.substr(0, 2000);
    EXPECT_LT(absl::Now() - start, absl::Seconds(30));
    EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == c.exit_status)
        << run.err.substr(0, 2000);
    EXPECT_THAT(run.err, ::testing::HasSubstr(c.message));
    EXPECT_EQ(run.err.find("evaluator ended") != std::string::npos, c.evaluator_started)
        << run.err.substr(0, 2000);
    EXPECT_EQ(run.out, "");
  }
  rmdir(dir.c_str());
}

// --help says what the client does, in the order it does it, and where the
// commands are described.
TEST(ExampleTest, HelpSaysWhatTheClientDoes) {
  const ClientRun run = RunClient({"--help"}, absl::Seconds(30));
  ASSERT_TRUE(run.ended) << run.err;
  // Flag texts are wrapped: compare with every run of blanks as one blank.
  const std::string help = absl::StrJoin(
      absl::StrSplit(run.out, absl::ByAnyChar(" \n"), absl::SkipEmpty()), " ");
  EXPECT_THAT(help, ::testing::HasSubstr("Drives a placement evaluator: starts it"));
  EXPECT_THAT(help, ::testing::HasSubstr("docs/protocol.md"));
  EXPECT_THAT(help, ::testing::HasSubstr("it connects first and loads the netlist afterwards"));
  EXPECT_THAT(help, ::testing::Not(::testing::HasSubstr("loads the netlist first")));
}

// A request longer than the evaluator reads as one request is refused
// before it is sent, and the run goes on. (Sent, its first megabyte would be
// answered with a reply echoing it while the client was still writing the
// rest: each side would wait for the other for ever.)
TEST(ExampleTest, OverlongRequestIsRefusedAndTheRunGoesOn) {
  const std::string dir = base_testing::MakeTempDir("example_e2e_test");
  ASSERT_FALSE(dir.empty());
  const std::string requests = dir + "/requests.txt";
  const std::string overlong =
      R"({"name": "NumNodes", "args": [)" + std::string(2 << 20, ' ') + "]}";
  std::ofstream(requests) << "{\"name\": \"NumNodes\"}\n"
                          << overlong << "\n"
                          << "{\"name\": \"NumNodes\"}\n";
  const ClientRun run = RunClient(
      {absl::StrCat("--netlist_file=", SourceRoot(), "/testdata/example_netlist.pb.txt"),
       "--requests=" + requests},
      absl::Seconds(60));
  unlink(requests.c_str());
  rmdir(dir.c_str());
  ASSERT_TRUE(run.ended) << "the client did not end\n" << run.err.substr(0, 2000);
  EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 1)
      << run.err.substr(0, 2000);
  EXPECT_THAT(run.err, ::testing::HasSubstr(absl::StrCat(
                           "Request refused: Request of ", overlong.size(),
                           " bytes not sent: the evaluator reads at most 1048575 bytes as "
                           "one request\n")));
  // Both small requests were answered, and nothing else.
  const std::vector<std::string> got = absl::StrSplit(run.out, '\n');
  std::vector<std::string> replies;
  for (const std::string& line : got) {
    if (line.rfind("< ", 0) == 0) replies.push_back(line);
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"< 12", "< 12"}));
}

}  // namespace
