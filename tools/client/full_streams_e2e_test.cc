// End to end: no write of the client holds it past its bound, whatever its
// standard output and error are. Here they are FIFOs that are full and that
// nobody reads (the evaluator shares the client's standard error, as it
// does by default): the client still ends its run as it would otherwise
// (it closes the connection, waits for the evaluator's end and kills an
// evaluator that has not ended 15 s after the close) and exits with the
// status it documents; only its messages, or its replies, are lost. Through
// the real client and the real evaluator, which logs an ERROR line (copied
// to standard error) for an export whose unclustered netlist is malformed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "base/pipe_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/client/client_e2e_test_util.h"

namespace {

using client_testing::DescribeStatus;
using client_testing::HoldsSocket;
using client_testing::SourceRoot;
using client_testing::WaitFor;
using client_testing::WaitForChild;

using ::testing::HasSubstr;

std::string ExampleNetlist() { return SourceRoot() + "/testdata/example_netlist.pb.txt"; }

using base_testing::FullFifo;

// The processes whose command line holds `text` (an evaluator holds its
// socket's path), from /proc.
std::vector<pid_t> ProcessesWith(const std::string& text) {
  std::vector<pid_t> found;
  for (const std::string& name : base_testing::DirectoryNames("/proc")) {
    pid_t pid;
    if (!absl::SimpleAtoi(name, &pid) || pid <= 0 || pid == getpid()) continue;
    if (absl::StrContains(base_testing::ReadFileOrEmpty("/proc/" + name + "/cmdline"), text)) {
      found.push_back(pid);
    }
  }
  return found;
}

// Fails the test for each evaluator on `socket` still running, and kills
// it.
void ExpectNoEvaluatorLeft(const std::string& socket) {
  for (const pid_t pid : ProcessesWith("--pipe_address=" + socket)) {
    ADD_FAILURE() << "evaluator " << pid << " still runs";
    if (pid > 0) kill(pid, SIGKILL);
  }
}

class FullStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base_testing::MakeTempDir("client_full_streams");
    ASSERT_FALSE(dir_.empty());
    // An export whose unclustered netlist names a macro pin without its
    // offsets: the evaluator logs "Macro pin missing offset coords: BADPIN"
    // at ERROR (copied to standard error) and refuses the export.
    std::ofstream(dir_ + "/unclustered.pb.txt")
        << base_testing::ReadFileOrEmpty(ExampleNetlist())
        << "node {\n  name: \"BADPIN\"\n"
           "  attr { key: \"type\" value { placeholder: \"MACRO_PIN\" } }\n"
           "  attr { key: \"macro_name\" value { placeholder: \"M0\" } }\n}\n";
    std::ofstream(dir_ + "/netlist.part") << "0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n0\n";
    export_ = absl::StrCat(R"({"name": "SavePlacementPnr", "args": [")", dir_,
                           R"(/script.tcl", ")", dir_, R"(/unclustered.pb.txt", ")", dir_,
                           R"(/netlist.part", "innovus", ""]})");
    std::ofstream(dir_ + "/requests.txt")
        << export_ << "\n"
        << R"({"name": "SetCongestionSmoothRange", "args": [-1]})" << "\n"
        << R"({"name": "NumNodes"})" << "\n";
    socket_ = dir_ + "/socket";
  }
  void TearDown() override {
    for (const char* name : {"unclustered.pb.txt", "netlist.part", "requests.txt", "script.tcl",
                             "stdout", "stderr", "netlist.fifo", "socket"}) {
      unlink((dir_ + "/" + name).c_str());
    }
    rmdir(dir_.c_str());
  }

  // The client's command line: the real evaluator on `socket_`, and `args`.
  std::vector<std::string> ClientArgs(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {QUORIX_CLIENT_PATH,
                                     absl::StrCat("--evaluator=", QUORIX_EVALUATOR_PATH),
                                     "--socket=" + socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string dir_;
  std::string export_;
  std::string socket_;
};

// The three requests (the export, a request that logs a WARNING line, and
// a query) with a standard error, a standard output or both full: the
// client ends, and the evaluator with it, with the status of the run. With
// standard error full, the requests are answered and the evaluator ends
// normally (exit status 0; the closing line is lost); with standard output
// full, the first reply is given up on once --reply_timeout has passed, no
// further request is sent, and the run fails (exit status 1). A message
// before the evaluator starts (a requests file that cannot be opened) is
// bounded too. Before, each run held the client for ever on its first
// write to the full FIFO (the closing line, the refusal, the first reply).
TEST_F(FullStreamsTest, TheClientEndsItsRunWithItsStatus) {
  const std::string transcript =
      absl::StrCat("> ", export_, "\n",
                   R"(< {"message":"Macro pin missing offset coords: BADPIN","ok":false})", "\n",
                   R"(> {"name": "SetCongestionSmoothRange", "args": [-1]})", "\n",
                   "< null\n",
                   R"(> {"name": "NumNodes"})", "\n",
                   "< 12\n");
  constexpr char kOutputFull[] =
      "Cannot write to standard output (closed, or full): no further request is sent\n";
  constexpr char kNormalEnd[] =
      "evaluator ended: exit status 1 (it stops this way when the client closes the connection; "
      "this is the normal end)\n";
  struct Case {
    const char* name;
    bool stdout_full;
    bool stderr_full;
    std::vector<std::string> args;
    int exit_status;
    std::string out;  // standard output, when a file
    std::vector<std::string> err;  // what standard error holds, when a file
  };
  const std::string requests = "--requests=" + dir_ + "/requests.txt";
  const std::string netlist = "--netlist_file=" + ExampleNetlist();
  const Case cases[] = {
      {"standard error full", false, true, {netlist, requests}, 0, transcript, {}},
      {"standard error full, requests that cannot be opened", false, true,
       {netlist, "--requests=" + dir_ + "/missing.txt"}, 2, "", {}},
      // 5 s for the first reply, which may come only once the netlist has
      // loaded; as long to write it.
      {"standard output full", true, false, {netlist, requests, "--reply_timeout=5s"}, 1, "",
       {"Macro pin missing offset coords: BADPIN", kOutputFull, kNormalEnd}},
      {"both full", true, true, {netlist, requests, "--reply_timeout=5s"}, 1, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out_path = dir_ + "/stdout";
    const std::string err_path = dir_ + "/stderr";
    std::unique_ptr<FullFifo> full_out, full_err;
    if (c.stdout_full) {
      full_out = std::make_unique<FullFifo>(dir_ + "/stdout.fifo");
      ASSERT_TRUE(full_out->Fill()) << full_out->error();
    }
    if (c.stderr_full) {
      full_err = std::make_unique<FullFifo>(dir_ + "/stderr.fifo");
      ASSERT_TRUE(full_err->Fill()) << full_err->error();
    }
    const absl::Time start = absl::Now();
    const pid_t client = base_testing::SpawnChild(
        ClientArgs(c.args), {},
        {"", c.stdout_full ? full_out->path() : out_path,
         c.stderr_full ? full_err->path() : err_path});
    ASSERT_GT(client, 0);
    int wait_status = 0;
    // Its bounds: 2 s for a message, 5 s for a reply, on top of the run.
    EXPECT_TRUE(WaitForChild(client, absl::Seconds(30), &wait_status))
        << "the client did not end";
    const absl::Duration took = absl::Now() - start;
    ExpectNoEvaluatorLeft(socket_);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == c.exit_status)
        << DescribeStatus(wait_status) << " after " << took;
    if (!c.stdout_full) EXPECT_EQ(base_testing::ReadFileOrEmpty(out_path), c.out);
    if (!c.stderr_full) {
      const std::string err = base_testing::ReadFileOrEmpty(err_path);
      for (const std::string& part : c.err) EXPECT_THAT(err, HasSubstr(part));
    }
    unlink(out_path.c_str());
    unlink(err_path.c_str());
  }
}

// A request with no reply in --reply_timeout (the evaluator waits for its
// netlist, a FIFO), with the client's standard error full: after "No
// reply", which cannot be written, the client closes the connection at
// once. An evaluator that then ends (its netlist comes after the close,
// and it ends as it does when the client has gone) is waited for; one that
// does not end is killed 15 s after the close. Either way the client exits
// with 1 and no evaluator is left. Before, "No reply" held the client for
// ever: it never closed the connection, and so never ended or killed its
// evaluator.
TEST_F(FullStreamsTest, NoReplyClosesTheConnectionAndEndsTheEvaluator) {
  const std::string fifo = dir_ + "/netlist.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir_ + "/one_request.txt") << R"({"name": "NumNodes"})" << "\n";
  for (const bool netlist_comes : {true, false}) {
    SCOPED_TRACE(netlist_comes ? "the netlist comes after the close" : "the netlist never comes");
    FullFifo full_err(dir_ + "/stderr.fifo");
    ASSERT_TRUE(full_err.Fill()) << full_err.error();
    const pid_t client = base_testing::SpawnChild(
        ClientArgs({"--netlist_file=" + fifo, "--requests=" + dir_ + "/one_request.txt",
                    "--reply_timeout=1s"}),
        {}, {"", dir_ + "/stdout", full_err.path()});
    ASSERT_GT(client, 0);
    // The request's echo is written once its Call has ended (here before
    // "No reply"), and the client holds a socket (the listening one, then
    // the connection) until the close.
    const std::string echo = "> {\"name\": \"NumNodes\"}\n";
    const bool closed = WaitFor(absl::Seconds(30), [&] {
      return base_testing::ReadFileOrEmpty(dir_ + "/stdout") == echo && !HoldsSocket(client);
    });
    const absl::Time closed_at = absl::Now();
    EXPECT_TRUE(closed) << "the client did not close the connection; its standard output: "
                        << base_testing::ReadFileOrEmpty(dir_ + "/stdout");
    if (closed && netlist_comes) {
      // The evaluator holds the FIFO open for reading (or waits in its
      // open, which counts as a reader).
      int netlist = -1;
      EXPECT_TRUE(WaitFor(absl::Seconds(10), [&] {
        netlist = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return netlist >= 0;
      })) << strerror(errno);
      if (netlist >= 0) {
        const std::string text = base_testing::ReadFileOrEmpty(ExampleNetlist());
        fcntl(netlist, F_SETFL, 0);
        EXPECT_EQ(write(netlist, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(netlist);
      }
    }
    int wait_status = 0;
    // 15 s after the close at most, and the kill.
    EXPECT_TRUE(WaitForChild(client, closed ? absl::Seconds(40) : absl::Seconds(1), &wait_status))
        << "the client did not end";
    const absl::Duration after_close = absl::Now() - closed_at;
    ExpectNoEvaluatorLeft(socket_);
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 1)
        << DescribeStatus(wait_status);
    if (closed) {
      if (netlist_comes) {
        // Not the kill, which comes 15 s after the close.
        EXPECT_LT(after_close, absl::Seconds(12));
      } else {
        EXPECT_GE(after_close, absl::Seconds(14));
        EXPECT_LT(after_close, absl::Seconds(35));
      }
    }
    // No reply came.
    EXPECT_EQ(base_testing::ReadFileOrEmpty(dir_ + "/stdout"), echo);
  }
  unlink((dir_ + "/one_request.txt").c_str());
}

// A client that cannot make a thread that bounds its writes to standard
// error or standard output does not start its evaluator (which a reader
// that stopped could otherwise hold for ever): it says which and why, and
// exits with 1. Run as a user of its own whose process limit
// (RLIMIT_NPROC) leaves room for the client and no thread (standard
// error's writer, made first), or for one thread (standard output's).
TEST(ClientThreadsTest, NoThreadForAStreamStartsNoEvaluator) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the client as another user";
  const std::string dir = base_testing::MakeTempDir("client_no_thread");
  ASSERT_FALSE(dir.empty());
  // A user that runs no process here (else setpriv could not start the
  // client within the limit: the test is skipped).
  const std::string user = "54321";
  struct Case {
    int limit;
    const char* message;
  };
  const Case cases[] = {
      {1, "Cannot start the evaluator: no thread could be made to write standard error "
          "(StderrWriter: Resource temporarily unavailable)\n"},
      {2, "Cannot start the evaluator: no thread could be made to write standard output "
          "(StdoutWriter: Resource temporarily unavailable)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("prlimit --nproc=", c.limit));
    const pid_t client = base_testing::SpawnChild(
        {"prlimit", absl::StrCat("--nproc=", c.limit), "setpriv", "--reuid=" + user,
         "--regid=" + user, "--clear-groups", QUORIX_CLIENT_PATH,
         absl::StrCat("--evaluator=", QUORIX_EVALUATOR_PATH),
         "--netlist_file=" + ExampleNetlist(),
         "--requests=" + SourceRoot() + "/testdata/example_requests.txt"},
        // The leak check at the exit of a sanitized client makes a thread too.
        {"ASAN_OPTIONS=detect_leaks=0"}, {"", dir + "/stdout", dir + "/stderr"});
    if (client <= 0) GTEST_SKIP() << "prlimit or setpriv cannot be run here";
    int wait_status = 0;
    EXPECT_TRUE(WaitForChild(client, absl::Seconds(30), &wait_status)) << "the client did not end";
    const std::string err = base_testing::ReadFileOrEmpty(dir + "/stderr");
    unlink((dir + "/stdout").c_str());
    unlink((dir + "/stderr").c_str());
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) >= 125) {
      rmdir(dir.c_str());
      GTEST_SKIP() << "the client could not be run as user " << user << ": " << err;
    }
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 1)
        << DescribeStatus(wait_status) << "\n" << err;
    EXPECT_EQ(err, c.message);
  }
  rmdir(dir.c_str());
}

}  // namespace
