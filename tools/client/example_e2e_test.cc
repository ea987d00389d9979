// End to end: the example run of scripts/example.sh. The controlling client
// (placement_client) starts the real evaluator on the bundled example
// netlist, sends it testdata/example_requests.txt through a Unix-domain
// socket and prints each request and reply; this test checks that
// transcript line by line, that the client refuses a request longer than
// the evaluator reads as one, how its closing line tells a normal end from
// an evaluator that ended on its own (also when no request was sent), and
// that a client ended by a signal ends its evaluator and removes its
// temporary directory first, and ends by the first of two signals.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "tools/client/client_e2e_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

extern char** environ;

namespace {

using client_testing::DescribeStatus;
using client_testing::HoldsSocket;
using client_testing::SourceRoot;
using client_testing::WaitFor;
using client_testing::WaitForChild;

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

// How the client's standard streams are set up: by default standard output
// and error go to files (ClientRun's out and err) and standard input is the
// test's own.
struct ClientStreams {
  bool close_stdin = false;
  bool close_stdout = false;  // started closed (`>&-`): out stays ""
  bool close_stderr = false;  // started closed: err stays ""
  bool stdout_to_dev_null = false;  // `>/dev/null`: out stays ""
};

// Runs placement_client with `args` (after the binary's path) against the
// real evaluator, its standard streams as `streams` says. A client that
// has not ended within `timeout` is killed, so that a hang fails the test.
ClientRun RunClient(const std::vector<std::string>& client_args, absl::Duration timeout,
                    const ClientStreams& streams = {}) {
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
  if (streams.close_stdin) posix_spawn_file_actions_addclose(&actions, STDIN_FILENO);
  if (streams.close_stdout) {
    posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                     streams.stdout_to_dev_null ? "/dev/null" : out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (streams.close_stderr) {
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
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
// ends at once. A path that holds a newline, control bytes or bytes that
// are not UTF-8 is named escaped, on the message's one line.
TEST(ExampleTest, RequestsThatCannotBeReadAsLines) {
  const std::string dir = base_testing::MakeTempDir("example_e2e_requests");
  ASSERT_FALSE(dir.empty());
  // A name that would forge a line of the client's standard error, with a
  // terminal escape, a carriage return, a tab and bytes that are not UTF-8.
  const std::string hostile = "r\nE0101 forged line\r\t\x1b[31m\xff\xc2";
  const std::string shown = "r\\nE0101 forged line\\r\\t\\x1b[31m\\xff\\xc2";
  ASSERT_EQ(mkdir((dir + "/" + hostile).c_str(), 0755), 0);
  ASSERT_EQ(symlink("/proc/self/mem", (dir + "/mem" + hostile).c_str()), 0);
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
      {dir + "/" + hostile, 2, "Cannot read requests from " + dir + "/" + shown +
       ": it is a directory\n", false},
      {dir + "/missing" + hostile, 2, "Cannot open " + dir + "/missing" + shown +
       ": No such file or directory\n", false},
      {dir + "/mem" + hostile, 1, "Cannot read requests: " + dir + "/mem" + shown +
       ": Input/output error\n", true},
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
    // Nothing of a name is written raw: every line is the client's own.
    for (const char ch : run.err) {
      const unsigned char u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(ch == '\n' || (u >= 0x20 && u < 0x7f)) << "byte " << static_cast<int>(u);
    }
    EXPECT_EQ(run.out, "");
  }
  unlink((dir + "/mem" + hostile).c_str());
  rmdir((dir + "/" + hostile).c_str());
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

// The client's closing line says how the evaluator ended: after the client
// closed the connection (its normal end, exit status 1), or on its own
// before (here at start-up, with a netlist it cannot load), which the
// client's own exit status tells as well. The same whether a request was
// sent or none: the requests file holds one, nothing, or comments only.
TEST(ExampleTest, ClosingLineTellsNormalEndFromEndingOnItsOwn) {
  const std::string dir = base_testing::MakeTempDir("example_e2e_closing");
  ASSERT_FALSE(dir.empty());
  const std::string one_request = dir + "/one_request.txt";
  std::ofstream(one_request) << "{\"name\": \"NumNodes\"}\n";
  const std::string empty = dir + "/empty.txt";
  std::ofstream(empty).flush();
  const std::string comments = dir + "/comments.txt";
  std::ofstream(comments) << "# a comment\n\n# another\n";
  ASSERT_EQ(mkdir((dir + "/a_directory").c_str(), 0755), 0);
  const std::string normal_end =
      "evaluator ended: exit status 1 (it stops this way when the client closes the "
      "connection; this is the normal end)\n";
  const std::string own_end =
      "evaluator ended on its own before the client closed the connection: exit status 1\n";
  const std::string good = SourceRoot() + "/testdata/example_netlist.pb.txt";
  struct Case {
    std::string requests;
    std::string netlist_file;
    int exit_status;  // the client's
    std::string line;
    std::string not_line;
  } cases[] = {
      {one_request, good, 0, normal_end, own_end},
      {one_request, dir + "/a_directory", 1, own_end, normal_end},
      {one_request, dir + "/missing.pb.txt", 1, own_end, normal_end},
      {empty, good, 0, normal_end, own_end},
      {empty, dir + "/missing.pb.txt", 1, own_end, normal_end},
      {comments, good, 0, normal_end, own_end},
      {comments, dir + "/a_directory", 1, own_end, normal_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.netlist_file + " with " + c.requests);
    const ClientRun run = RunClient(
        {"--netlist_file=" + c.netlist_file, "--requests=" + c.requests}, absl::Seconds(60));
    ASSERT_TRUE(run.ended) << run.err.substr(0, 2000);
    EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == c.exit_status)
        << run.err.substr(0, 2000);
    EXPECT_THAT(run.err, ::testing::HasSubstr(c.line));
    EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr(c.not_line)));
    // Only the requests of the file are shown.
    EXPECT_EQ(run.out.empty(), c.requests != one_request) << run.out;
  }
  for (const std::string& requests : {one_request, empty, comments}) unlink(requests.c_str());
  rmdir((dir + "/a_directory").c_str());
  rmdir(dir.c_str());
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const std::string& name : base_testing::DirectoryNames("/proc")) {
    pid_t pid;
    if (!absl::SimpleAtoi(name, &pid)) continue;
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    const std::string stat = base_testing::ReadFileOrEmpty("/proc/" + name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const std::vector<std::string> fields =
        absl::StrSplit(stat.substr(close + 1), ' ', absl::SkipEmpty());
    pid_t ppid;
    if (fields.size() > 1 && absl::SimpleAtoi(fields[1], &ppid) && ppid == parent) {
      children.push_back(pid);
    }
  }
  return children;
}

// The temporary directory of the socket of the evaluator `evaluator`, read
// from its --pipe_address; "" when it cannot be read.
std::string SocketDirectoryOf(pid_t evaluator) {
  const std::string cmdline =
      base_testing::ReadFileOrEmpty(absl::StrCat("/proc/", evaluator, "/cmdline"));
  const size_t at = cmdline.find("--pipe_address=");
  if (at == std::string::npos) return "";
  const std::string socket = cmdline.substr(at + 15, cmdline.find('\0', at) - at - 15);
  return socket.substr(0, socket.rfind('/'));
}

// An evaluator that ends by a signal after the client closed the connection
// is no normal end: the closing line says how it ended, and the client
// exits with 1. Here the evaluator answers a request, is stopped, and is
// killed once the client has closed its connection (the requests come
// through a FIFO, whose end the test decides).
TEST(ExampleTest, EvaluatorKilledAfterTheCloseIsReportedAndFailsTheRun) {
  const std::string dir = base_testing::MakeTempDir("example_e2e_killed");
  ASSERT_FALSE(dir.empty());
  const std::string fifo = dir + "/requests.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t client = base_testing::SpawnChild(
      {QUORIX_CLIENT_PATH, absl::StrCat("--evaluator=", QUORIX_EVALUATOR_PATH),
       absl::StrCat("--netlist_file=", SourceRoot(), "/testdata/example_netlist.pb.txt"),
       "--requests=" + fifo},
      {}, {"", dir + "/stdout", dir + "/stderr"});
  ASSERT_GT(client, 0);
  // Opening for writing waits for the client, the reader.
  const int requests = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(requests, 0) << strerror(errno);
  const std::string request = "{\"name\": \"NumNodes\"}\n";
  ASSERT_EQ(write(requests, request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  EXPECT_TRUE(WaitFor(absl::Seconds(120), [&] {
    return absl::StrContains(base_testing::ReadFileOrEmpty(dir + "/stdout"), "< 12\n");
  }));
  const std::vector<pid_t> evaluators = ChildrenOf(client);
  ASSERT_EQ(evaluators.size(), 1u);
  const pid_t evaluator = evaluators[0];
  ASSERT_EQ(kill(evaluator, SIGSTOP), 0);
  close(requests);
  // The client has closed the connection (it waits for the stopped
  // evaluator, at most 15 s): then the evaluator dies by a signal.
  EXPECT_TRUE(WaitFor(absl::Seconds(5), [&] { return !HoldsSocket(client); }));
  kill(evaluator, SIGKILL);
  int wait_status = 0;
  EXPECT_TRUE(WaitForChild(client, absl::Seconds(60), &wait_status)) << "the client did not end";
  const std::string err = base_testing::ReadFileOrEmpty(dir + "/stderr");
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 1)
      << DescribeStatus(wait_status) << "\n" << err;
  EXPECT_THAT(err, ::testing::HasSubstr(
                       "evaluator ended: killed by signal 9 (Killed) (not its normal end, exit "
                       "status 1, after the client closed the connection)\n"));
  EXPECT_THAT(err, ::testing::Not(::testing::HasSubstr("this is the normal end")));
  for (const char* name : {"requests.fifo", "stdout", "stderr"}) {
    unlink((dir + "/" + name).c_str());
  }
  rmdir(dir.c_str());
}

// A request whose reply never comes (the evaluator waits for its netlist, a
// FIFO no one writes): after "No reply" the client closes the connection,
// and the evaluator, which does not end, is killed: the closing line says
// so and the client exits with 1.
TEST(ExampleTest, EvaluatorKilledAfterNoReplyIsReportedAndFailsTheRun) {
  const std::string dir = base_testing::MakeTempDir("example_e2e_no_reply");
  ASSERT_FALSE(dir.empty());
  const std::string fifo = dir + "/netlist.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string requests = dir + "/requests.txt";
  std::ofstream(requests) << "{\"name\": \"NumNodes\"}\n";
  const ClientRun run = RunClient(
      {"--netlist_file=" + fifo, "--requests=" + requests, "--reply_timeout=1s"},
      absl::Seconds(120));
  unlink(fifo.c_str());
  unlink(requests.c_str());
  rmdir(dir.c_str());
  ASSERT_TRUE(run.ended) << "the client did not end\n" << run.err;
  EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 1)
      << DescribeStatus(run.wait_status) << "\n" << run.err;
  EXPECT_THAT(run.err, ::testing::HasSubstr("No reply: "));
  EXPECT_THAT(run.err, ::testing::HasSubstr(
                           "evaluator did not end within 15s of the connection closing; the "
                           "client killed it: killed by signal 9 (Killed)\n"));
}

// A client whose standard output is a pipe that its reader closed early
// (`placement_client ... | head -c 10`) is not killed by SIGPIPE: it stops
// sending, ends its evaluator, removes the temporary directory of its
// socket and exits with 1, saying why on standard error.
TEST(ClientSignalTest, OutputClosedEarlyEndsTheRunAndRemovesItsDirectory) {
  const std::string dir = base_testing::MakeTempDir("client_closed_output");
  ASSERT_FALSE(dir.empty());
  const std::string fifo = dir + "/requests.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string err_path = dir + "/stderr";
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> args = {
      QUORIX_CLIENT_PATH, absl::StrCat("--evaluator=", QUORIX_EVALUATOR_PATH),
      absl::StrCat("--netlist_file=", SourceRoot(), "/testdata/example_netlist.pb.txt"),
      "--requests=" + fifo};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // SIGPIPE at its default action, as a shell's pipeline starts it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t client = -1;
  const int spawned = posix_spawn(&client, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The reader is gone before the client writes anything.
  close(out[0]);
  close(out[1]);
  ASSERT_EQ(spawned, 0) << strerror(spawned);
  const int requests = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(requests, 0) << strerror(errno);
  // The evaluator runs: its socket's directory is known.
  std::string socket_dir;
  EXPECT_TRUE(WaitFor(absl::Seconds(60), [&] {
    const std::vector<pid_t> evaluators = ChildrenOf(client);
    if (evaluators.size() == 1) socket_dir = SocketDirectoryOf(evaluators[0]);
    return !socket_dir.empty();
  }));
  EXPECT_THAT(socket_dir, ::testing::StartsWith("/tmp/quorix-client."));
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "{\"name\": \"NumNodes\"}\n";
  EXPECT_EQ(write(requests, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  close(requests);
  int wait_status = 0;
  EXPECT_TRUE(WaitForChild(client, absl::Seconds(120), &wait_status)) << "the client did not end";
  const std::string err = base_testing::ReadFileOrEmpty(err_path);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 1)
      << DescribeStatus(wait_status) << "\n" << err;
  EXPECT_THAT(err, ::testing::HasSubstr("Cannot write to standard output"));
  EXPECT_THAT(err, ::testing::HasSubstr("this is the normal end"));
  struct stat st;
  if (!socket_dir.empty() && stat(socket_dir.c_str(), &st) == 0) {
    ADD_FAILURE() << socket_dir << " is left";
    unlink((socket_dir + "/socket").c_str());
    rmdir(socket_dir.c_str());
  }
  unlink(fifo.c_str());
  unlink(err_path.c_str());
  rmdir(dir.c_str());
}

// A client started with its standard output closed (`>&-`) would print its
// replies nowhere (every program opens /dev/null in place of a closed
// standard descriptor): it says so on standard error and exits with 1
// without starting the evaluator. Standard input closed while the requests
// come from it is refused the same way (exit status 2, as an unreadable
// requests file). Standard output on /dev/null by the user's choice, a
// closed standard input with a requests file, and a closed standard error
// are runs like any other. Whether an evaluator was started is told by a
// stand-in that marks its start (and ends, so a run that starts it fails);
// the runs that must end normally use the real evaluator.
TEST(ClientStreamsTest, ClosedStandardOutputIsRefusedBeforeTheEvaluatorStarts) {
  const std::string dir = base_testing::MakeTempDir("client_closed_streams");
  ASSERT_FALSE(dir.empty());
  const std::string marker = dir + "/started";
  const std::string script = dir + "/evaluator.sh";
  std::ofstream(script) << "#!/bin/sh\n: > " << marker << "\nexit 1\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const std::string netlist =
      absl::StrCat("--netlist_file=", SourceRoot(), "/testdata/example_netlist.pb.txt");
  const std::string requests =
      absl::StrCat("--requests=", SourceRoot(), "/testdata/example_requests.txt");
  constexpr char kClosedOutput[] =
      "Cannot write to standard output: it was closed when the client started; the evaluator "
      "is not started\n";
  constexpr char kClosedInput[] =
      "Cannot read requests from standard input: it was closed when the client started\n";
  constexpr char kNormalEnd[] = "this is the normal end";
  struct Case {
    const char* name;
    ClientStreams streams;
    bool stand_in;  // the marking stand-in rather than the real evaluator
    bool requests_file;  // --requests=<the example's>; else standard input
    int exit_status;
    std::string err;  // what standard error holds (when open)
    bool started;
    bool transcript;  // standard output is the example's transcript
  };
  const Case cases[] = {
      {"stdout closed", {.close_stdout = true}, true, true, 1, kClosedOutput, false, false},
      {"stdout and stderr closed", {.close_stdout = true, .close_stderr = true}, true, true, 1,
       "", false, false},
      {"all three closed", {.close_stdin = true, .close_stdout = true, .close_stderr = true},
       true, false, 1, "", false, false},
      {"stdin closed, requests from it", {.close_stdin = true}, true, false, 2, kClosedInput,
       false, false},
      // The stand-in does start when nothing is closed (it never connects).
      {"control: nothing closed", {}, true, true, 1,
       "The evaluator ended before it connected: exit status 1", true, false},
      {"stdout on /dev/null", {.stdout_to_dev_null = true}, false, true, 0, kNormalEnd, true,
       false},
      {"stdin closed, requests from a file", {.close_stdin = true}, false, true, 0, kNormalEnd,
       true, true},
      {"stderr closed", {.close_stderr = true}, false, true, 0, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(marker.c_str());
    std::vector<std::string> args = {netlist};
    if (c.requests_file) args.push_back(requests);
    if (c.stand_in) args.push_back("--evaluator=" + script);
    const ClientRun run = RunClient(args, absl::Seconds(120), c.streams);
    ASSERT_TRUE(run.ended) << run.err;
    EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == c.exit_status)
        << DescribeStatus(run.wait_status) << "\n" << run.err;
    if (c.streams.close_stderr) {
      EXPECT_EQ(run.err, "");
    } else if (c.exit_status == 0 || c.started) {
      EXPECT_THAT(run.err, ::testing::HasSubstr(c.err));
    } else {
      // The refusal is the whole of what the client says.
      EXPECT_EQ(run.err, c.err);
    }
    if (c.stand_in) {
      EXPECT_EQ(access(marker.c_str(), F_OK) == 0, c.started);
    }
    if (c.transcript) {
      EXPECT_EQ(run.out, kTranscript);
    } else if (!c.started) {
      EXPECT_EQ(run.out, "");
    }
  }
  unlink(marker.c_str());
  unlink(script.c_str());
  rmdir(dir.c_str());
}

// A client with no request to send does not close the connection while the
// evaluator still loads its netlist: here the netlist is a FIFO, and its
// text comes only after the evaluator has connected and opened it (by then
// a client that closed at once would have closed). A text that does not
// load ends the evaluator on its own; one that loads ends it normally.
TEST(ExampleTest, ClientWithoutRequestsWaitsForTheLoadBeforeClosing) {
  const std::string dir = base_testing::MakeTempDir("example_e2e_slow_load");
  ASSERT_FALSE(dir.empty());
  const std::string fifo = dir + "/netlist.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string requests = dir + "/requests.txt";
  std::ofstream(requests) << "# nothing to ask\n";
  const std::string err_path = dir + "/stderr";
  struct Case {
    std::string netlist_text;
    int exit_status;  // the client's
    std::string line;
  } cases[] = {
      {base_testing::ReadFileOrEmpty(SourceRoot() + "/testdata/example_netlist.pb.txt"), 0,
       "evaluator ended: exit status 1 (it stops this way when the client closes the "
       "connection; this is the normal end)\n"},
      {"node { name: \"unclosed\"\n", 1,
       "evaluator ended on its own before the client closed the connection: exit status 1\n"},
  };
  ASSERT_FALSE(cases[0].netlist_text.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit_status);
    const pid_t client = base_testing::SpawnChild(
        {QUORIX_CLIENT_PATH, absl::StrCat("--evaluator=", QUORIX_EVALUATOR_PATH),
         "--netlist_file=" + fifo, "--requests=" + requests, "--", "--logtostderr"},
        {}, {"", dir + "/stdout", err_path});
    ASSERT_GT(client, 0);
    // The evaluator has connected and opens the FIFO, where it waits.
    const bool waiting = WaitFor(absl::Seconds(60), [&] {
      return absl::StrContains(base_testing::ReadFileOrEmpty(err_path),
                               "Reading text file: " + fifo);
    });
    EXPECT_TRUE(waiting) << base_testing::ReadFileOrEmpty(err_path).substr(0, 2000);
    if (waiting) {
      // Opening for writing waits for the reader, which is the evaluator.
      std::ofstream(fifo) << c.netlist_text;
    }
    int wait_status = 0;
    EXPECT_TRUE(WaitForChild(client, absl::Seconds(60), &wait_status)) << "the client did not end";
    const std::string err = base_testing::ReadFileOrEmpty(err_path);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == c.exit_status)
        << wait_status << "\n" << err.substr(0, 4000);
    EXPECT_THAT(err, ::testing::HasSubstr(c.line));
    EXPECT_EQ(base_testing::ReadFileOrEmpty(dir + "/stdout"), "");
  }
  for (const std::string name : {"netlist.fifo", "requests.txt", "stderr", "stdout"}) {
    unlink((dir + "/" + name).c_str());
  }
  rmdir(dir.c_str());
}

// A client that receives a second ending signal while it handles the first
// (SIGINT while it ends its evaluator after a SIGTERM) ends by the first,
// whether the second is sent to the process or to its thread (which the
// system would otherwise deliver first, lowest number first, among the
// signals of the thread). The evaluator here is a script that never
// connects and, on SIGTERM, marks it and waits for the test's word before
// it ends: the second signal is sent meanwhile, while the client's handler
// waits for the evaluator.
TEST(ClientSignalTest, SecondSignalDuringTheFirstEndsTheClientByTheFirst) {
  const std::string dir = base_testing::MakeTempDir("client_two_signals");
  ASSERT_FALSE(dir.empty());
  const std::string script = dir + "/evaluator.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "trap ': > " << dir << "/term; while [ ! -e " << dir
                        << "/go ]; do sleep 0.02; done; : > " << dir
                        << "/released; exit 0' TERM\n"
                        << ": > " << dir << "/started\n"
                        << "while :; do sleep 0.02; done\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const std::string requests = dir + "/requests.txt";
  std::ofstream(requests) << "{\"name\": \"NumNodes\"}\n";
  const auto exists = [&](const char* name) {
    return access((dir + "/" + name).c_str(), F_OK) == 0;
  };
  struct Case {
    int first;
    int second;
    bool second_to_thread;
  } cases[] = {
      {SIGTERM, SIGINT, false}, {SIGTERM, SIGINT, true}, {SIGTERM, SIGHUP, true},
      {SIGINT, SIGHUP, false},  {SIGHUP, SIGTERM, true},
  };
  for (const auto& [first, second, second_to_thread] : cases) {
    SCOPED_TRACE(absl::StrCat(strsignal(first), " then ", strsignal(second),
                              second_to_thread ? " to the thread" : ""));
    for (const char* name : {"started", "term", "go", "released"}) {
      unlink((dir + "/" + name).c_str());
    }
    // The client starts with both signals' default actions, whatever the
    // test's own (a background job ignores SIGINT).
    struct sigaction default_action = {}, saved_first, saved_second;
    default_action.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(first, &default_action, &saved_first), 0);
    ASSERT_EQ(sigaction(second, &default_action, &saved_second), 0);
    const pid_t client = base_testing::SpawnChild(
        {QUORIX_CLIENT_PATH, "--evaluator=" + script, "--netlist_file=unused",
         "--requests=" + requests},
        {}, {"", dir + "/stdout", dir + "/stderr"});
    sigaction(second, &saved_second, nullptr);
    sigaction(first, &saved_first, nullptr);
    ASSERT_GT(client, 0);

    EXPECT_TRUE(WaitFor(absl::Seconds(60), [&] { return exists("started"); }));
    ASSERT_EQ(kill(client, first), 0);
    // The client's handler has sent the evaluator SIGTERM and waits for it.
    EXPECT_TRUE(WaitFor(absl::Seconds(60), [&] { return exists("term"); }));
    // The id of the client's main thread (the one that takes signals: its
    // output writers block them all) is the process's.
    ASSERT_EQ(second_to_thread ? syscall(SYS_tgkill, client, client, second) : kill(client, second),
              0);
    std::ofstream(dir + "/go").flush();

    int wait_status = 0;
    EXPECT_TRUE(WaitForChild(client, absl::Seconds(60), &wait_status)) << "the client did not end";
    EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == first)
        << DescribeStatus(wait_status);
    // The evaluator was still there when the second signal was sent, so the
    // handler of the first was running (not past its grace, which kills it).
    EXPECT_TRUE(exists("released"));
  }
  for (const char* name :
       {"evaluator.sh", "requests.txt", "started", "term", "go", "released", "stdout", "stderr"}) {
    unlink((dir + "/" + name).c_str());
  }
  rmdir(dir.c_str());
}

// A client ended by SIGTERM, SIGINT or SIGHUP while its evaluator waits (on
// a FIFO netlist that no one writes) ends the evaluator, removes the
// temporary directory of its socket, and then ends by that same signal.
TEST(ClientSignalTest, EndedBySignalEndsItsEvaluatorAndRemovesItsDirectory) {
  const std::string dir = base_testing::MakeTempDir("client_signal");
  ASSERT_FALSE(dir.empty());
  const std::string fifo = dir + "/netlist.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string requests = dir + "/requests.txt";
  std::ofstream(requests) << "{\"name\": \"NumNodes\"}\n";
  const std::string err_path = dir + "/stderr";
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // The client starts with the signal's default action, whatever the
    // test's own (a background job ignores SIGINT).
    struct sigaction default_action = {}, saved;
    default_action.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(sig, &default_action, &saved), 0);
    const pid_t client = base_testing::SpawnChild(
        {QUORIX_CLIENT_PATH, absl::StrCat("--evaluator=", QUORIX_EVALUATOR_PATH),
         "--netlist_file=" + fifo, "--requests=" + requests, "--", "--logtostderr"},
        {}, {"", dir + "/stdout", err_path});
    sigaction(sig, &saved, nullptr);
    ASSERT_GT(client, 0);

    // The evaluator has connected and opens the FIFO, where it waits.
    std::vector<pid_t> evaluators;
    const bool waiting = WaitFor(absl::Seconds(60), [&] {
      evaluators = ChildrenOf(client);
      return evaluators.size() == 1 && absl::StrContains(base_testing::ReadFileOrEmpty(err_path),
                                                         "Reading text file: " + fifo);
    });
    std::string cmdline, socket_dir;
    if (waiting) {
      cmdline = base_testing::ReadFileOrEmpty(absl::StrCat("/proc/", evaluators[0], "/cmdline"));
      const size_t at = cmdline.find("--pipe_address=");
      if (at != std::string::npos) {
        const std::string socket = cmdline.substr(at + 15, cmdline.find('\0', at) - at - 15);
        socket_dir = socket.substr(0, socket.rfind('/'));
      }
    }
    EXPECT_TRUE(waiting) << base_testing::ReadFileOrEmpty(err_path).substr(0, 2000);
    EXPECT_THAT(socket_dir, ::testing::StartsWith("/tmp/quorix-client."));
    struct stat st;
    EXPECT_EQ(stat(socket_dir.c_str(), &st), 0) << socket_dir;

    ASSERT_EQ(kill(client, sig), 0);
    int wait_status = 0;
    const bool ended = WaitFor(absl::Seconds(60), [&] {
      return waitpid(client, &wait_status, WNOHANG) == client;
    });
    if (!ended) {
      kill(client, SIGKILL);
      waitpid(client, &wait_status, 0);
    }
    EXPECT_TRUE(ended) << "the client did not end";
    EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == sig) << wait_status;
    // The evaluator is gone (the client reaped it), and so is the directory.
    for (const pid_t evaluator : evaluators) {
      const std::string proc_cmdline = absl::StrCat("/proc/", evaluator, "/cmdline");
      const bool gone = WaitFor(absl::Seconds(30), [&] {
        return base_testing::ReadFileOrEmpty(proc_cmdline) != cmdline;
      });
      EXPECT_TRUE(gone) << "evaluator " << evaluator << " still runs";
      if (!gone) kill(evaluator, SIGKILL);
    }
    if (!socket_dir.empty() && stat(socket_dir.c_str(), &st) == 0) {
      ADD_FAILURE() << socket_dir << " is left";
      unlink((socket_dir + "/socket").c_str());
      rmdir(socket_dir.c_str());
    } else {
      EXPECT_EQ(errno, ENOENT) << socket_dir;
    }
  }
  unlink(fifo.c_str());
  unlink(requests.c_str());
  unlink(err_path.c_str());
  unlink((dir + "/stdout").c_str());
  rmdir(dir.c_str());
}

}  // namespace
