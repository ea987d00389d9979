// End to end: a request line longer than the socket's buffer reaches the
// evaluator in pieces, and a first piece that parses on its own must not be
// answered as the whole line. Through the real client (placement_client) and
// the real evaluator: a request followed by 600,000 blanks, a request, a zero
// byte and 600 KB of junk, and a request, 600 KB of blanks and a stray byte
// (which does not parse as a whole), values that end around the first
// kilobyte followed by blanks, and a number followed by blanks, each get
// exactly one reply, their own:
// the reply the same request gets when sent short, or the one parse error.
// The lines that follow come a second later each, as the reports had them,
// so that a piece answered on its own shows as the replies falling behind.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/child_process_test_util.h"
#include "tools/client/client_e2e_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

extern char** environ;

namespace {

using client_testing::SourceRoot;

using std::string_literals::operator""s;

// Writes all of `bytes` to `fd`; false when the reader has gone.
bool WriteAll(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Runs placement_client on the example netlist with `lines` on its standard
// input, one line each `pause` apart, and returns the replies it printed
// (the lines after "< ", in order). A client that has not ended within two
// minutes is killed, so that a hang fails the test.
std::vector<std::string> RepliesOf(const std::vector<std::string>& lines, absl::Duration pause) {
  const std::string dir = base_testing::MakeTempDir("framing_e2e_test");
  if (dir.empty()) {
    ADD_FAILURE() << "no temporary directory";
    return {};
  }
  const std::string out_path = dir + "/stdout";
  const std::string err_path = dir + "/stderr";
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return {};
  }
  std::vector<std::string> args = {
      QUORIX_CLIENT_PATH, absl::StrCat("--evaluator=", QUORIX_EVALUATOR_PATH),
      absl::StrCat("--netlist_file=", SourceRoot(), "/testdata/example_netlist.pb.txt"),
      "--requests=-"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  EXPECT_EQ(spawned, 0) << strerror(spawned);
  if (spawned == 0) {
    // The lines go from a thread, so that a client that stops reading cannot
    // hold the test beyond its deadline.
    std::thread writer([&lines, pause, fd = in[1]] {
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) absl::SleepFor(pause);
        if (!WriteAll(fd, lines[i] + "\n")) break;
      }
      close(fd);
    });
    const absl::Time deadline = absl::Now() + absl::Minutes(2);
    int status = 0;
    bool ended = false;
    while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(20));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    writer.join();
    const std::string err = base_testing::ReadFileOrEmpty(err_path);
    EXPECT_TRUE(ended) << "the client did not end\n" << err.substr(0, 2000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err.substr(0, 2000);
  } else {
    close(in[1]);
  }
  std::vector<std::string> replies;
  for (absl::string_view line :
       absl::StrSplit(base_testing::ReadFileOrEmpty(out_path), '\n')) {
    if (absl::ConsumePrefix(&line, "< ")) replies.emplace_back(line);
  }
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  rmdir(dir.c_str());
  return replies;
}

// The first 120 bytes of each reply, for a message that stays readable.
std::string Shown(const std::vector<std::string>& replies) {
  std::string shown;
  for (const std::string& reply : replies) absl::StrAppend(&shown, reply.substr(0, 120), "\n");
  return shown;
}

TEST(ClientFramingTest, EachLongLineGetsOneReplyOfItsOwn) {
  const std::string get_cost = R"({"name":"GetCost"})";
  const std::string project = R"({"name":"GetProjectName"})";
  const std::string num_nodes = R"({"name":"NumNodes"})";
  const std::string blanks(600000, ' ');
  const std::string junk(600000, 'x');
  // The replies of the three requests sent short.
  const std::vector<std::string> short_replies =
      RepliesOf({get_cost, project, num_nodes}, absl::ZeroDuration());
  ASSERT_EQ(short_replies.size(), 3u) << Shown(short_replies);
  ASSERT_EQ(short_replies[0], "0.6444127235468614");
  ASSERT_EQ(short_replies[2], "12");

  const std::string stray = get_cost + blanks + "x";
  const std::string stray_error =
      absl::StrCat(R"({"message":"Json Parse Error {\"name\":\"GetCost\"})", blanks,
                   R"(x: trailing characters at line 1 column )", stray.size(),
                   R"(","ok":false})");
  struct Case {
    const char* what;
    std::string line;
    std::string reply;
  } cases[] = {
      {"blanks", get_cost + blanks, short_replies[0]},
      {"zero and junk", get_cost + "\0"s + junk, short_replies[0]},
      {"blanks and a stray byte", stray, stray_error},
      // A CR at the end of the line, as in a requests file with CRLF line
      // ends: a blank after the value, answered without a wait.
      {"blanks and CR", get_cost + blanks + "\r", short_replies[0]},
      // The value ending at the edge of a read the evaluator takes for a
      // request that arrived whole (1,020 bytes), and just past the first
      // 1,024 bytes the client writes at once; and a number, whose every
      // prefix parses.
      {"value at 1,020 bytes", std::string(1002, ' ') + get_cost + "\r" + blanks,
       short_replies[0]},
      {"value at 1,024 bytes", std::string(1006, ' ') + get_cost + blanks, short_replies[0]},
      {"number and blanks", "0.5" + blanks,
       R"({"message":"A request must be a JSON object","ok":false})"},
  };
  // Where a piece ends depends on timing: two rounds, each of which must
  // hold.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(absl::StrCat(c.what, ", round ", round));
      const std::vector<std::string> replies =
          RepliesOf({c.line, project, num_nodes}, absl::Seconds(1));
      // (Compared whole, shown by their starts.)
      EXPECT_TRUE(replies ==
                  (std::vector<std::string>{c.reply, short_replies[1], short_replies[2]}))
          << "got:\n" << Shown(replies) << "want:\n"
          << Shown({c.reply, short_replies[1], short_replies[2]});
    }
  }
}

}  // namespace
