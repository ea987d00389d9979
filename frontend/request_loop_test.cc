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
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "engine/placement_cost.h"
#include "frontend/dispatch_test_fixture.h"
#include "frontend/e2e_test_util.h"
#include "frontend/request_framing.h"
#include "frontend/request_limit.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/reader.h"
#include "json/value.h"
#include "safe_json_parsing/shim/json_shim.h"

namespace frontend {
namespace {

using ::testing::EndsWith;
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


// The loop serving one end of a socket pair, the test holding the other.
// The loop's wait for the rest of a request is made far longer than a test
// runs, so that a request it waits on gets no reply until the test sends
// more: a reply that comes while the test sends nothing is an answer given
// at once.
class ServedLoopTest : public RequestLoopTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RequestLoopTest::SetUp());
    // A loop still waiting when a failed test closes its end answers into a
    // closed socket: an error, not a signal.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous_sigpipe_), 0);
    sigpipe_saved_ = true;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    loop_->set_rest_of_request_wait_ms_for_testing(60 * 60 * 1000);
    server_ = std::thread([this] { ended_ = loop_->Serve(fds_[0]); });
  }

  void TearDown() override {
    if (fds_[1] >= 0) close(fds_[1]);
    if (server_.joinable()) {
      server_.join();
      EXPECT_EQ(ended_.code(), absl::StatusCode::kUnavailable) << ended_;
    }
    if (fds_[0] >= 0) close(fds_[0]);
    if (sigpipe_saved_) sigaction(SIGPIPE, &previous_sigpipe_, nullptr);
  }

  // The next reply line, or "" when none came within a minute (a bound for
  // a loaded machine; the loop's wait is an hour).
  std::string Reply() { return ReadLineSlowly(fds_[1], absl::Minutes(1)); }

  struct sigaction previous_sigpipe_ = {};
  bool sigpipe_saved_ = false;
  int fds_[2] = {-1, -1};
  std::thread server_;
  absl::Status ended_;
};

constexpr char kNumNodes[] = R"({"name":"NumNodes"})";
constexpr char kNodeName[] = R"({"name":"GetNodeName","args":[3]})";
constexpr char kNodeNameReply[] = "\"M0/P2\"\n";

// A request that arrives whole in one write is answered at once, however
// blanks, line ends, a comment or a zero byte end it: each gets its reply
// while the test sends nothing more. A probe follows each, whose own reply
// must come next.
TEST_F(ServedLoopTest, RequestThatArrivesWholeIsAnsweredAtOnceHoweverItEnds) {
  using std::string_literals::operator""s;
  const std::string num_nodes = kNumNodes;
  const std::string not_an_object = "{\"message\":\"A request must be a JSON object\",\"ok\":false}\n";
  const struct Case {
    std::string bytes;
    std::string reply;
  } cases[] = {
      {num_nodes + " ", "6\n"},
      {num_nodes + "\n\n", "6\n"},
      {num_nodes + "\t\n", "6\n"},
      {num_nodes + "\r\n\r\n", "6\n"},
      {num_nodes + "\r", "6\n"},
      {num_nodes + "\0\n"s, "6\n"},
      {num_nodes + "\0junk"s, "6\n"},
      {num_nodes + " /* c */", "6\n"},
      {num_nodes + " // c", "6\n"},
      {"{\n  \"name\": \"NumNodes\"\n}\n\n", "6\n"},
      {"1", not_an_object},
      {"12 ", not_an_object},
      {"-0.5\n", not_an_object},
      // The edge: a read of kWholeReadBytes bytes.
      {num_nodes + std::string(kWholeReadBytes - num_nodes.size(), ' '), "6\n"},
      {std::string(kWholeReadBytes - 3, ' ') + "1.5", not_an_object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::CEscape(c.bytes.substr(0, 60)));
    ASSERT_TRUE(WriteAll(fds_[1], c.bytes));
    ASSERT_EQ(Reply(), c.reply) << "no reply while nothing more was sent: the loop waited";
    ASSERT_TRUE(WriteAll(fds_[1], kNodeName));
    ASSERT_EQ(Reply(), kNodeNameReply);
  }
}

// Where a read may have cut the request, a text that parses but may go on
// waits for the rest: a read one byte beyond kWholeReadBytes; the rest of a
// write that the read limit cut. The rest, sent later, is part of it, and
// the request gets one reply.
TEST_F(ServedLoopTest, TextThatMayGoOnWaitsWhereAReadMayHaveCutIt) {
  using std::string_literals::operator""s;
  const std::string num_nodes = kNumNodes;
  const std::string first = num_nodes + std::string(kWholeReadBytes + 1 - num_nodes.size(), ' ');
  ASSERT_TRUE(WriteAll(fds_[1], first));
  absl::SleepFor(absl::Milliseconds(50));
  ASSERT_TRUE(WriteAll(fds_[1], "   \0"s));
  EXPECT_EQ(Reply(), "6\n");
  // (A piece answered on its own would have put its rest's reply first.)
  ASSERT_TRUE(WriteAll(fds_[1], kNodeName));
  EXPECT_EQ(Reply(), kNodeNameReply);

  // A number that ends a read beyond the edge: "1" and "2" are "12".
  ASSERT_TRUE(WriteAll(fds_[1], std::string(kWholeReadBytes, ' ') + "1"));
  absl::SleepFor(absl::Milliseconds(50));
  ASSERT_TRUE(WriteAll(fds_[1], "2\0"s));
  EXPECT_EQ(Reply(), "{\"message\":\"A request must be a JSON object\",\"ok\":false}\n");
  ASSERT_TRUE(WriteAll(fds_[1], kNodeName));
  EXPECT_EQ(Reply(), kNodeNameReply);

  // One write beyond the read limit: the limit cuts it, and what follows is
  // read as the next request; it began inside a write, so however short it
  // is, a text of it that may go on waits.
  const std::string head = "[" + std::string(kMaxRequestBytes - 1, ' ');
  std::thread writer([&] { WriteAll(fds_[1], head + num_nodes + "  "); });
  const std::string cut = Reply();
  writer.join();
  EXPECT_THAT(cut, StartsWith("{\"message\":\"Json Parse Error [   "));
  EXPECT_THAT(cut, EndsWith(" : EOF while parsing a list at line 1 column 1048575\",\"ok\":false}\n"))
      << cut.substr(cut.size() > 100 ? cut.size() - 100 : 0);
  ASSERT_TRUE(WriteAll(fds_[1], " \0"s));
  EXPECT_EQ(Reply(), "6\n");
  ASSERT_TRUE(WriteAll(fds_[1], kNodeName));
  EXPECT_EQ(Reply(), kNodeNameReply);
}

// Every way the client's writes of a request (FindRequestJoint: the bytes
// before the joint, the joint, the rest, the zero byte) may be cut by the
// evaluator's reads, for values that end around the edge of a whole read,
// followed by each kind of ending: wherever a read ends inside the request
// and its text parses, the loop's rule waits for the rest, whether that
// read was the request's first or not. A write is cut only at its end or
// more than kOnePieceBytes into it.
TEST(RequestFramingSweepTest, NoReadOfAClientsRequestIsAnsweredBeforeItsEnd) {
  jsoncpp_shim::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const auto parses = [&](absl::string_view text, bool* number) {
    Json::Value value;
    Json::String errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return false;
    const Json::ValueType type = value.type();
    *number = type == Json::intValue || type == Json::uintValue || type == Json::realValue;
    return true;
  };
  const std::string endings[] = {"",     " ",      "\n",     "\r\n", "\n\n",     "\r",
                                 "\t\n", " /**/ ", "// c\n", "  x",  "\r\n \r\n"};
  int boundaries = 0;
  for (size_t value_end = kWholeReadBytes - 24; value_end <= kOnePieceBytes + 8; ++value_end) {
    for (const bool number : {false, true}) {
      // An array of blanks, or a number, that ends at value_end.
      const std::string value = number ? "0." + std::string(value_end - 3, '0') + "7"
                                       : "[" + std::string(value_end - 2, ' ') + "]";
      for (const std::string& ending : endings) {
        for (const size_t tail : {size_t{0}, size_t{1}, size_t{2000}}) {
          const std::string text = value + ending + std::string(tail, ' ');
          const bool with_zero = true;
          const size_t size = text.size() + 1;
          const RequestJoint joint = FindRequestJoint(text, with_zero);
          // The client's writes (Controller::Call), as [begin, end) of the
          // request: the text before the joint, the joint, the rest of the
          // text, and the zero byte unless the joint holds it.
          const size_t rest = std::min(std::max(joint.begin, joint.end), text.size());
          const std::vector<std::pair<size_t, size_t>> writes = {
              {0, joint.begin},
              {joint.begin, joint.end},
              {rest, text.size()},
              {std::max(joint.end, text.size()), size}};
          std::vector<size_t> cuts;
          for (const auto& [begin, end] : writes) {
            if (end <= begin) continue;
            // Inside a write: its first and last few places and every 61st
            // (a text of blanks past its value parses alike at each).
            for (size_t at = begin + kOnePieceBytes + 1; at < end; ++at) {
              if (at <= begin + kOnePieceBytes + 8 || at + 8 >= end || at % 61 == 0) {
                cuts.push_back(at);
              }
            }
            cuts.push_back(end);
          }
          std::string request = text;
          request.push_back('\0');
          for (const size_t cut : cuts) {
            if (cut >= size) continue;
            const absl::string_view bytes(request.data(), cut);
            const absl::string_view read_text = bytes.substr(0, bytes.find('\0'));
            bool is_number = false;
            if (!parses(read_text, &is_number)) continue;
            ++boundaries;
            SCOPED_TRACE(absl::StrCat("value_end ", value_end, " ending \"",
                                      absl::CEscape(ending), "\" tail ", tail, " cut at ", cut));
            EXPECT_GT(cut, kWholeReadBytes);
            EXPECT_TRUE(RequestMayGoOn(cut, read_text, true, is_number));
            EXPECT_TRUE(RequestMayGoOn(cut, read_text, false, is_number));
          }
        }
      }
    }
  }
  // Cuts where a text parses were reached.
  EXPECT_GT(boundaries, 1000);
}

}  // namespace
}  // namespace frontend
