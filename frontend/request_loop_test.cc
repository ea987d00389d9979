#include "frontend/request_loop.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "engine/placement_cost.h"
#include "frontend/dispatch_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace frontend {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tiny netlist's cost object of the dispatch fixture, served by a loop.
class RequestLoopTest : public TinyNetlistDispatchTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TinyNetlistDispatchTest::SetUp());
    loop_ = std::make_unique<RequestLoop>(plc_.get());
  }

  std::unique_ptr<RequestLoop> loop_;
};

TEST_F(RequestLoopTest, AnswersOneLinePerRequest) {
  EXPECT_EQ(loop_->HandleRequest(R"({"name": "NumNodes", "args": []})"), "6\n");
  EXPECT_EQ(loop_->HandleRequest(R"({"name":"GetCost"})"), "0.8\n");
  EXPECT_EQ(loop_->HandleRequest(R"({"name": "Nope"})"),
            "{\"message\":\"Unknown function: Nope\",\"ok\":false}\n");
}

TEST_F(RequestLoopTest, ParseErrorReply) {
  const std::string reply = loop_->HandleRequest(R"({"name": "NumNodes")");
  EXPECT_THAT(reply, StartsWith(R"({"message":"Json Parse Error {\"name\": \"NumNodes\": )"));
  EXPECT_THAT(reply, HasSubstr(R"(","ok":false})"));
  EXPECT_EQ(reply.find('\n'), reply.size() - 1);  // one line

  // An empty request fails to parse too, also as an empty view of no bytes.
  EXPECT_THAT(loop_->HandleRequest(""), StartsWith(R"({"message":"Json Parse Error : )"));
  EXPECT_EQ(loop_->HandleRequest(absl::string_view()),
            "{\"message\":\"Json Parse Error : EOF while parsing a value at "
            "line 1 column 0\",\"ok\":false}\n");
}

TEST_F(RequestLoopTest, ParseErrorCarriesTheStrictParserText) {
  EXPECT_EQ(loop_->HandleRequest("{\"name\": \"NumNodes\" \"args\": []}"),
            "{\"message\":\"Json Parse Error {\\\"name\\\": \\\"NumNodes\\\" "
            "\\\"args\\\": []}: expected `,` or `}` at line 1 column 21\","
            "\"ok\":false}\n");
  EXPECT_EQ(loop_->HandleRequest(""),
            "{\"message\":\"Json Parse Error : EOF while parsing a value at "
            "line 1 column 0\",\"ok\":false}\n");
}

// Request bytes that are not UTF-8 are echoed as U+FFFD, one per maximal
// ill-formed sequence, and the bytes after them stay as they were.
TEST_F(RequestLoopTest, InvalidUtf8IsEchoedAsReplacementCharacters) {
  EXPECT_EQ(loop_->HandleRequest("{\"a\xC3: 1}\xFF"),
            "{\"message\":\"Json Parse Error {\\\"a\\ufffd: 1}\\ufffd: invalid "
            "unicode code point at line 1 column 4\",\"ok\":false}\n");
}

TEST_F(RequestLoopTest, RequestEndsAtItsFirstZeroByte) {
  using std::string_literals::operator""s;
  EXPECT_EQ(loop_->HandleRequest("{\"name\": \"NumNodes\"}\0trailing garbage"s), "6\n");
  // Cut inside the name: the text up to the zero byte does not parse, and
  // the error quotes only that text.
  const std::string reply = loop_->HandleRequest("{\"name\": \"Num\0Nodes\"}"s);
  EXPECT_THAT(reply, StartsWith(R"({"message":"Json Parse Error {\"name\": \"Num: )"));
}

TEST_F(RequestLoopTest, NestingBeyondTheStackLimitIsAParseError) {
  const std::string deep(100000, '[');
  EXPECT_THAT(loop_->HandleRequest(deep), StartsWith(R"({"message":"Json Parse Error [[[)"));
  // Still serving.
  EXPECT_EQ(loop_->HandleRequest(R"({"name": "NumNodes"})"), "6\n");
}

// Reads one reply line from `fd` (the loop writes nothing after it).
std::string ReadLine(int fd) {
  std::string line;
  char buffer[65536];
  while (line.empty() || line.back() != '\n') {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  return line;
}

TEST_F(RequestLoopTest, ServesAConnectionUntilItCloses) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  absl::Status ended;
  std::thread server([&] { ended = loop_->Serve(fds[0]); });

  const std::string requests[] = {
      R"({"name": "UpdateNodeCoords", "args": ["M0", 5, 5]})",
      R"({"name": "GetWirelength"})",
      R"({"name": "SetCanvasSize", "args": [100]})",
  };
  const std::string replies[] = {
      "{\"message\":\"\",\"ok\":true}\n",
      "80.0\n",
      "{\"message\":\"Width and height of the canvas area should be between "
      "0.001 and 1e+07.\",\"ok\":false}\n",
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(write(fds[1], requests[i].data(), requests[i].size()),
              static_cast<ssize_t>(requests[i].size()));
    EXPECT_EQ(ReadLine(fds[1]), replies[i]);
  }

  // A reply larger than the socket buffer arrives whole.
  ASSERT_TRUE(plc_->SetPlacementGrid(300, 300).ok());
  const std::string density = R"({"name": "GetGridCellsDensity"})";
  ASSERT_EQ(write(fds[1], density.data(), density.size()),
            static_cast<ssize_t>(density.size()));
  const std::string big = ReadLine(fds[1]);
  ASSERT_GT(big.size(), 2u);
  EXPECT_EQ(big.front(), '[');
  EXPECT_EQ(big.substr(big.size() - 2), "]\n");
  EXPECT_EQ(std::count(big.begin(), big.end(), ','), 300 * 300 - 1);

  // The controller closes its end: the loop ends instead of answering
  // empty requests.
  close(fds[1]);
  server.join();
  EXPECT_EQ(ended.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(ended.message(), HasSubstr("closed"));
  close(fds[0]);
}

// Reads one reply line from `fd` in small pieces, giving up after `timeout`
// without a byte or at the end of the stream; returns what it got.
std::string ReadLineSlowly(int fd, absl::Duration timeout) {
  std::string line;
  char piece[4096];
  while (line.empty() || line.back() != '\n') {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(timeout))) <= 0) break;
    const ssize_t n = read(fd, piece, sizeof(piece));
    if (n <= 0) break;
    line.append(piece, static_cast<size_t>(n));
  }
  return line;
}

std::atomic<int> g_interruptions{0};
void CountInterruption(int) { g_interruptions.fetch_add(1, std::memory_order_relaxed); }

// Signals that interrupt the loop's reads and writes (the handler is
// installed without SA_RESTART, so blocked calls fail with EINTR or return
// what they had done) change nothing: every request is read whole and every
// reply, including one far larger than the socket's buffer, arrives whole.
TEST_F(RequestLoopTest, InterruptedReadsAndWritesAreResumed) {
  struct sigaction action = {};
  action.sa_handler = CountInterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  ASSERT_TRUE(plc_->SetPlacementGrid(400, 400).ok());

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  absl::Status ended;
  std::thread server([&] {
    ended = loop_->Serve(fds[0]);
    // A loop that ended early must not leave the reads below waiting.
    shutdown(fds[0], SHUT_RDWR);
  });
  std::atomic<bool> stop{false};
  std::thread interrupter([&, target = server.native_handle()] {
    while (!stop.load()) {
      pthread_kill(target, SIGUSR1);
      absl::SleepFor(absl::Microseconds(200));
    }
  });

  const std::string num_nodes = R"({"name": "NumNodes"})";
  const std::string density = R"({"name": "GetGridCellsDensity"})";
  for (int round = 0; round < 3; ++round) {
    // The loop waits in read meanwhile.
    absl::SleepFor(absl::Milliseconds(20));
    if (send(fds[1], num_nodes.data(), num_nodes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(num_nodes.size())) {
      ADD_FAILURE() << "send failed: " << ended;
      break;
    }
    const std::string small = ReadLineSlowly(fds[1], absl::Seconds(5));
    EXPECT_EQ(small, "6\n") << round;
    if (small != "6\n") break;
    // The loop blocks in write until the reply is read, in small pieces.
    if (send(fds[1], density.data(), density.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(density.size())) {
      ADD_FAILURE() << "send failed: " << ended;
      break;
    }
    absl::SleepFor(absl::Milliseconds(20));
    const std::string reply = ReadLineSlowly(fds[1], absl::Seconds(5));
    EXPECT_EQ(std::count(reply.begin(), reply.end(), ','), 400 * 400 - 1) << round;
    const bool whole = reply.size() >= 2 && reply.substr(reply.size() - 2) == "]\n";
    EXPECT_TRUE(whole) << round;
    if (!whole) break;
  }
  stop.store(true);
  interrupter.join();
  EXPECT_GT(g_interruptions.load(), 0);

  close(fds[1]);
  server.join();
  EXPECT_EQ(ended.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(ended.message(), HasSubstr("closed"));
  close(fds[0]);
  sigaction(SIGUSR1, &previous, nullptr);
}

// A reply that cannot be written (the controller has gone) ends the loop
// with the write's error instead of going on.
TEST_F(RequestLoopTest, FailedWriteEndsTheLoop) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string request = R"({"name": "NumNodes"})";
  ASSERT_EQ(write(fds[1], request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  close(fds[1]);
  const absl::Status ended = loop_->Serve(fds[0]);
  EXPECT_EQ(ended.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(std::string(ended.message()), StartsWith("write: "));
  close(fds[0]);
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace frontend
