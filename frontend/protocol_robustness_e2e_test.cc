// End-to-end robustness of the command protocol: the real evaluator process
// behind a real Unix-domain socket, fed requests at and beyond the read
// limit, deeply nested, random, truncated, with zero bytes inside, and with
// every wrong kind of argument. Each request must get exactly one reply line
// and the process must go on serving.
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "frontend/e2e_test_fixture.h"
#include "frontend/e2e_test_util.h"
#include "frontend/json_test_util.h"
#include "frontend/request_framing.h"
#include "frontend/request_loop.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "json/value.h"
#include "json/writer.h"
#include "safe_json_parsing/shim/strict_parser.h"
#include "tools/client/controller.h"

namespace frontend {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
using std::string_literals::operator""s;

// A request whose reply tells it apart from every other reply below.
constexpr char kProbe[] = R"({"name": "GetNodeName", "args": [3]})";
constexpr char kProbeReply[] = R"("M0/P2")";

// The status reply with "ok" false and `message`, as the reply writer writes
// it. REQUIRES: `message` needs no escaping.
std::string Failed(const std::string& message) {
  return absl::StrCat(R"({"message":")", message, R"(","ok":false})");
}

// The parse-error reply for `request` (no zero byte inside) with the parser's
// error text `error`, as the reply writer writes it.
std::string ParseError(const std::string& request, const std::string& error) {
  Json::Value reply(Json::objectValue);
  reply["ok"] = false;
  reply["message"] = absl::StrCat("Json Parse Error ",
                                  jsoncpp_shim::ReplaceInvalidUtf8(request), ": ", error);
  Json::StreamWriterBuilder builder;
  builder["precision"] = 16;
  builder["indentation"] = "";
  return Json::writeString(builder, reply);
}

class ProtocolRobustnessTest : public EvaluatorE2eTest {
 protected:
  void SetUp() override {
    EvaluatorE2eTest::SetUp();
    ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath()}));
  }

  // Sends `request` with one write and returns its one reply line (without
  // "\n"). A probe follows, whose own reply must come next: a request that
  // had been answered with more than one line, or not at all, shows here.
  std::string Exchange(const std::string& request) {
    absl::StatusOr<std::string> reply = controller_->Call(request, reply_timeout_);
    EXPECT_TRUE(reply.ok()) << reply.status() << "\n" << ReadFileOrEmpty(stderr_path_);
    if (!reply.ok()) return "";
    absl::StatusOr<std::string> probe = controller_->Call(kProbe, reply_timeout_);
    EXPECT_TRUE(probe.ok()) << probe.status() << "\n" << ReadFileOrEmpty(stderr_path_);
    EXPECT_EQ(probe.value_or(""), kProbeReply)
        << "after a request of " << request.size() << " bytes starting "
        << request.substr(0, 80);
    return *reply;
  }

  // The same with `request` sent as it is, in one Send (Call sends a
  // request's text and one zero byte, nothing behind its first zero byte):
  // for what the evaluator does with the bytes of any peer.
  std::string ExchangeRaw(const std::string& request) {
    const absl::Status sent = controller_->Send(request);
    EXPECT_TRUE(sent.ok()) << sent;
    absl::StatusOr<std::string> reply = controller_->ReadReply(reply_timeout_);
    EXPECT_TRUE(reply.ok()) << reply.status() << "\n" << ReadFileOrEmpty(stderr_path_);
    if (!sent.ok() || !reply.ok()) return "";
    absl::StatusOr<std::string> probe = controller_->Call(kProbe, reply_timeout_);
    EXPECT_TRUE(probe.ok()) << probe.status() << "\n" << ReadFileOrEmpty(stderr_path_);
    EXPECT_EQ(probe.value_or(""), kProbeReply)
        << "after a request of " << request.size() << " bytes starting "
        << request.substr(0, 80);
    return *reply;
  }
};

// `head` + blanks + `tail`, `size` bytes in all.
std::string Padded(const std::string& head, const std::string& tail, size_t size) {
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

TEST_F(ProtocolRobustnessTest, RequestAtTheReadLimitIsReadWhole) {
  // The blanks sit inside the array, so only the whole text parses.
  const std::string request =
      Padded(R"({"name": "GetNodeName", "args": [1)", "]}", kMaxRequestBytes);
  ASSERT_EQ(request.size(), 1048575u);
  EXPECT_EQ(Exchange(request), R"("M0")");

  // A realistic one: a fake net with 149k node indices, just under the limit.
  std::string indices;
  for (int i = 0; i < 149000; ++i) absl::StrAppend(&indices, i == 0 ? "" : ", ", 10000 + i % 6);
  const std::string add = absl::StrCat(R"({"name": "AddFakeNet", "args": [2, [)", indices, "]]}");
  ASSERT_LT(add.size(), kMaxRequestBytes);
  ASSERT_GT(add.size(), 1000000u);
  EXPECT_EQ(Exchange(add), "null");
  const std::string nets = Exchange(R"({"name": "GetFakeNets"})");
  EXPECT_THAT(nets, StartsWith(R"([{"__tuple__":true,"items":[2.0,[10000,10001,10002,10003,10004,10005,10000,)"));
  EXPECT_THAT(nets, EndsWith(",10000,10001]]}]"));
}

TEST_F(ProtocolRobustnessTest, LongerRequestIsCutAtTheReadLimit) {
  const std::string head =
      Padded(R"({"name": "GetNodeName", "args": [1)", "", kMaxRequestBytes);
  ASSERT_TRUE(controller_->Send(head + "]}").ok());
  // The first request is the first 1,048,575 bytes, an array cut short...
  absl::StatusOr<std::string> first = controller_->ReadReply(reply_timeout_);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(*first, ParseError(head, "EOF while parsing a list at line 1 column 1048575"));
  // ...and the rest is the next one.
  absl::StatusOr<std::string> second = controller_->ReadReply(reply_timeout_);
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(*second, ParseError("]}", "expected value at line 1 column 1"));
  EXPECT_EQ(Exchange(kProbe), kProbeReply);
}

// Far beyond the limit, the request is answered piece by piece while it is
// still being sent: each reply echoes up to a megabyte, more than the socket
// holds, so a client that only wrote would wait for an evaluator waiting for
// it. Where a piece ends depends on timing as well as on the limit: a sender
// that pauses longer than the evaluator waits for the rest of a request (a
// loaded machine) ends the piece early. So the test asks what holds either
// way: every reply is a parse error of its piece, no piece passes the limit,
// and the pieces in order are the request, nothing lost or repeated; when
// the sender kept up, the pieces are the limit's.
TEST_F(ProtocolRobustnessTest, RequestFarBeyondTheReadLimitIsAnsweredPieceByPiece) {
  const std::string head =
      Padded(R"({"name": "GetNodeName", "args": [1)", "", kMaxRequestBytes);
  const std::string blanks(kMaxRequestBytes, ' ');
  const std::string request = head + blanks + blanks + "]}";
  // Should the pair wedge, the evaluator is ended, which fails the send.
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  const pid_t pid = controller_->evaluator_pid();
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!done_cv.wait_for(lock, std::chrono::seconds(120), [&] { return done; })) {
      kill(pid, SIGKILL);
    }
  });
  const absl::Status sent = controller_->Send(request);
  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  done_cv.notify_one();
  watchdog.join();
  ASSERT_TRUE(sent.ok()) << sent;
  std::vector<std::string> pieces;
  std::vector<std::string> replies;
  size_t echoed = 0;
  while (echoed < request.size()) {
    absl::StatusOr<std::string> reply = controller_->ReadReply(reply_timeout_);
    ASSERT_TRUE(reply.ok()) << reply.status() << " after " << echoed << " bytes";
    absl::StatusOr<Json::Value> value = ParseJsonForTest(*reply);
    ASSERT_TRUE(value.ok()) << reply->substr(0, 200);
    ASSERT_EQ((*value)["ok"], false) << reply->substr(0, 200);
    // "Json Parse Error <piece>: <the parser's error>"; the parser's error
    // holds no ": ".
    const std::string message = (*value)["message"].asString();
    const std::string prefix = "Json Parse Error ";
    const size_t colon = message.rfind(": ");
    ASSERT_TRUE(absl::StartsWith(message, prefix) && colon != std::string::npos &&
                colon >= prefix.size())
        << message.substr(0, 200);
    std::string piece = message.substr(prefix.size(), colon - prefix.size());
    EXPECT_EQ(*reply, ParseError(piece, message.substr(colon + 2)));
    ASSERT_GT(piece.size(), 0u);
    ASSERT_LE(piece.size(), kMaxRequestBytes);
    ASSERT_EQ(piece, request.substr(echoed, piece.size())) << "piece " << pieces.size();
    echoed += piece.size();
    pieces.push_back(std::move(piece));
    replies.push_back(*std::move(reply));
  }
  EXPECT_EQ(echoed, request.size());
  EXPECT_GE(pieces.size(), 4u);
  if (pieces == std::vector<std::string>{head, blanks, blanks, "]}"}) {
    EXPECT_THAT(replies,
                ElementsAre(ParseError(head, "EOF while parsing a list at line 1 column 1048575"),
                            ParseError(blanks, "EOF while parsing a value at line 1 column 1048575"),
                            ParseError(blanks, "EOF while parsing a value at line 1 column 1048575"),
                            ParseError("]}", "expected value at line 1 column 1")));
  }
  EXPECT_EQ(Exchange(kProbe), kProbeReply);
}

// The client refuses to send a request longer than the evaluator reads as
// one: its rest would be answered as a request of its own.
TEST_F(ProtocolRobustnessTest, ClientRefusesRequestsBeyondTheReadLimit) {
  const std::string request =
      Padded(R"({"name": "GetNodeName", "args": [1)", "]}", kMaxRequestBytes + 1);
  absl::StatusOr<std::string> reply = controller_->Call(request);
  EXPECT_EQ(reply.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(reply.status().message(),
            "Request of 1048576 bytes not sent: the evaluator reads at most 1048575 bytes as "
            "one request");
  EXPECT_EQ(Exchange(kProbe), kProbeReply);
}

TEST_F(ProtocolRobustnessTest, NestingLimit) {
  // The request object and "args" are two containers; 125 arrays more make
  // 127, the most that may be nested.
  const std::string head = R"({"name": "GetNodeName", "args": )";
  const auto nested = [&head](int arrays) {
    return head + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  EXPECT_EQ(Exchange(nested(126)),
            Failed("GetNodeName: argument 0: Expected an int but got an array"));
  const std::string too_deep = nested(127);
  EXPECT_EQ(Exchange(too_deep),
            ParseError(too_deep, absl::StrCat("recursion limit exceeded at line 1 column ",
                                              head.size() + 127)));
  // A bare array as the document: 127 pass, 128 do not.
  EXPECT_EQ(Exchange(std::string(127, '[') + std::string(127, ']')),
            Failed("A request must be a JSON object"));
  const std::string bare = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(Exchange(bare), ParseError(bare, "recursion limit exceeded at line 1 column 128"));
  // Far deeper than the limit: refused the same way, without a crash.
  const std::string deep = std::string(500000, '[');
  EXPECT_EQ(Exchange(deep), ParseError(deep, "recursion limit exceeded at line 1 column 128"));
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "{\"a\":";
    return text;
  }();
  EXPECT_EQ(Exchange(objects),
            ParseError(objects, "recursion limit exceeded at line 1 column 637"));
}

TEST_F(ProtocolRobustnessTest, TruncatedRequests) {
  struct Case {
    std::string request;
    std::string error;
  } cases[] = {
      {R"({"name": "GetNodeName", "args": [1)", "EOF while parsing a list at line 1 column 34"},
      {R"({"name": "GetNod)", "EOF while parsing a string at line 1 column 16"},
      {R"({"name": "NumNodes")", "EOF while parsing an object at line 1 column 19"},
      {R"({"name": "NumNodes", "args": [tru)", "EOF while parsing a value at line 1 column 33"},
      {R"({"name": "NumNodes", "args": ["\u12)", "EOF while parsing a string at line 1 column 35"},
      {"{\"name\": \"NumNodes\" /* note", "EOF while parsing a block comment at line 1 column 27"},
      {" ", "EOF while parsing a value at line 1 column 1"},
      // Two documents in one request.
      {R"({"name": "NumNodes"} {"name": "NumNodes"})",
       "trailing characters at line 1 column 22"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(c.request), ParseError(c.request, c.error)) << c.request;
  }
}

TEST_F(ProtocolRobustnessTest, ZeroBytesEndTheRequest) {
  // As any peer sends them, and as the client does (up to the first zero
  // byte): the same replies.
  for (const bool raw : {true, false}) {
    SCOPED_TRACE(raw ? "raw" : "through Call");
    const auto exchange = [&](const std::string& request) {
      return raw ? ExchangeRaw(request) : Exchange(request);
    };
    EXPECT_EQ(exchange("{\"name\": \"NumNodes\"}\0{\"name\": \"Frobnicate\"}"s), "6");
    EXPECT_EQ(exchange("{\"name\": \"Num\0Nodes\"}"s),
              ParseError("{\"name\": \"Num", "EOF while parsing a string at line 1 column 13"));
    EXPECT_EQ(exchange("\0{\"name\": \"NumNodes\"}"s),
              ParseError("", "EOF while parsing a value at line 1 column 0"));
    EXPECT_EQ(exchange(std::string(1000, '\0')),
              ParseError("", "EOF while parsing a value at line 1 column 0"));
    // A zero byte escaped inside a string is a character of the string.
    EXPECT_EQ(exchange(R"({"name": "NumNodes\u0000"})"),
              R"({"message":"Unknown function: NumNodes\u0000","ok":false})");
  }
}

// A piece longer than a read that holds whole writes only
// (kWholeReadBytes), which parses on its own but goes on past its value
// (blanks beyond one line end, a comment, bytes behind a zero byte), or is a
// number, waits for the rest of its request: the rest sent a moment later
// (well within the wait) is part of it, and the request gets one reply.
// (Such a piece was once answered at once and the rest became a request of
// its own.) The pieces begin with blanks to pass the edge.
TEST_F(ProtocolRobustnessTest, PieceThatParsesWaitsForTheRestOfItsRequest) {
  const std::string pad(kWholeReadBytes, ' ');
  const std::string request = pad + R"({"name": "NumNodes"})";
  struct Case {
    std::string first;
    std::string rest;
    std::string reply;
  } cases[] = {
      {request + "   ", "   ", "6"},
      {request + "\n\n", "\n", "6"},
      {request + "\r", "\n  ", "6"},
      {request + " // note", " more", "6"},
      {request + "\0ab"s, "cd", "6"},
      {request + "\0\0"s, "", "6"},
      {pad + "0.00", "00", Failed("A request must be a JSON object")},
      {request + "  ", "  x",
       ParseError(request + "    x",
                  absl::StrCat("trailing characters at line 1 column ", pad.size() + 25))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::CEscape(c.first.substr(pad.size()) + c.rest));
    // The rest must follow within the wait (kRestOfRequestTimeoutMs, 200
    // ms). Where a loaded machine held the test back longer, the round
    // tells nothing and is run again on a fresh evaluator.
    bool told = false;
    for (int round = 0; round < 5 && !told; ++round) {
      if (round > 0) ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath()}));
      const absl::Time start = absl::Now();
      ASSERT_TRUE(controller_->Send(c.first).ok());
      absl::SleepFor(absl::Milliseconds(20));
      if (!c.rest.empty()) ASSERT_TRUE(controller_->Send(c.rest).ok());
      told = absl::Now() - start < absl::Milliseconds(100);
      if (!told) continue;
      absl::StatusOr<std::string> reply = controller_->ReadReply(reply_timeout_);
      ASSERT_TRUE(reply.ok()) << reply.status();
      EXPECT_EQ(*reply, c.reply);
      // The next reply is the probe's: the rest got none of its own.
      EXPECT_EQ(Exchange(kProbe), kProbeReply);
    }
    EXPECT_TRUE(told) << "the rest never followed within the wait";
  }
}

// A request that arrives whole in one write of at most kWholeReadBytes bytes
// is answered at once, however blanks, line ends, a comment or a zero byte
// end it: seen in the evaluator's system calls (strace), where the loop
// never enters its wait for the rest of a request (a poll of the connection
// with the 200 ms bound) for any of them. A request one byte longer that
// may go on does enter it, once, so the trace shows the wait where there is
// one. Every request gets its own reply, and the probe after it its own.
TEST_F(ProtocolRobustnessTest, RequestThatArrivesWholeIsAnsweredWithoutAWait) {
  const base_testing::ChildResult probe =
      base_testing::RunChild({"strace", "-qq", "-o", "/dev/null", "true"});
  if (!(WIFEXITED(probe.wait_status) && WEXITSTATUS(probe.wait_status) == 0)) {
    GTEST_SKIP() << "strace cannot trace processes on this machine: " << probe.stderr_text;
  }
  const std::string trace = dir_ + "/trace";
  const std::string wrapper = dir_ + "/traced_evaluator";
  WriteFile(wrapper, absl::StrCat("#!/bin/sh\nexec strace -f -qq -e trace=connect,poll,ppoll -o ",
                                  trace, " ", evaluator_path_, " \"$@\"\n"));
  ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
  evaluator_path_ = wrapper;
  ASSERT_TRUE(StartEvaluator({"--netlist_file=" + TinyNetlistPath()}));

  const std::string num_nodes = R"({"name": "NumNodes"})";
  const std::string not_an_object = Failed("A request must be a JSON object");
  const struct Case {
    std::string bytes;
    std::string reply;
  } cases[] = {
      {num_nodes + " ", "6"},
      {num_nodes + "\n\n", "6"},
      {num_nodes + "\t\n", "6"},
      {num_nodes + "\r\n\r\n", "6"},
      {num_nodes + "\0\n"s, "6"},
      {num_nodes + " /* c */", "6"},
      {"{\n  \"name\": \"NumNodes\"\n}\n\n", "6"},
      {"1", not_an_object},
      {"-0.5 \n", not_an_object},
      {num_nodes + std::string(kWholeReadBytes - num_nodes.size(), ' '), "6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::CEscape(c.bytes.substr(0, 60)));
    EXPECT_EQ(ExchangeRaw(c.bytes), c.reply);
  }
  // One byte more: a read that may have cut the request waits.
  EXPECT_EQ(ExchangeRaw(num_nodes + std::string(kWholeReadBytes + 1 - num_nodes.size(), ' ')),
            "6");
  controller_->CloseConnection();
  ASSERT_TRUE(controller_->WaitForExit(absl::Seconds(120)).ok());

  const std::string text = ReadFileOrEmpty(trace);
  // The connection: the Unix socket whose connect succeeded,
  // "connect(N, {sa_family=AF_UNIX, sun_path=...}, L) = 0" (the C library
  // may try others first, such as a name service's).
  std::string fd;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    const size_t at = line.find("connect(");
    if (at == absl::string_view::npos || !absl::EndsWith(line, ") = 0") ||
        !absl::StrContains(line, ", {sa_family=AF_UNIX")) {
      continue;
    }
    const absl::string_view rest = line.substr(at + strlen("connect("));
    fd = std::string(rest.substr(0, rest.find(',')));
  }
  ASSERT_FALSE(fd.empty()) << text;
  // poll(..., 200) or ppoll(..., {tv_sec=0, tv_nsec=200000000}, ...) on it.
  const std::string polled = absl::StrCat("poll([{fd=", fd, ", events=POLLIN}], 1, ");
  int waits = 0;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    const size_t at = line.find(polled);
    if (at == absl::string_view::npos) continue;
    const absl::string_view bound = line.substr(at + polled.size());
    if (absl::StartsWith(bound, "200)") || absl::StartsWith(bound, "200 <unfinished") ||
        absl::StartsWith(bound, "{tv_sec=0, tv_nsec=200000000}")) {
      ++waits;
    }
  }
  EXPECT_EQ(waits, 1) << text;
}

TEST_F(ProtocolRobustnessTest, RandomBytes) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 60; ++i) {
    // Short and long, all byte values, some with JSON-looking heads.
    const size_t size = 1 + rng() % (i % 10 == 9 ? 200000 : 300);
    std::string request(size, '\0');
    for (char& c : request) c = static_cast<char>(rng());
    if (i % 3 == 1) request.replace(0, 1, "{\"name\": ");
    if (i % 3 == 2) request.replace(0, 1, "[");
    const std::string text = request.substr(0, request.find('\0'));
    const std::string reply = ExchangeRaw(request);
    // One parse-error reply that quotes the request up to its first zero
    // byte, in valid JSON.
    absl::StatusOr<Json::Value> value = ParseJsonForTest(reply);
    ASSERT_TRUE(value.ok()) << reply.substr(0, 200);
    EXPECT_EQ((*value)["ok"], false) << reply.substr(0, 200);
    EXPECT_THAT((*value)["message"].asString(),
                StartsWith("Json Parse Error " + jsoncpp_shim::ReplaceInvalidUtf8(text) + ": "))
        << i;
  }
}

TEST_F(ProtocolRobustnessTest, WrongArgumentKinds) {
  struct Case {
    const char* request;
    std::string reply;
  } cases[] = {
      // Int arguments.
      {R"({"name": "SetPlacementGrid", "args": ["10", 10]})",
       Failed("SetPlacementGrid: argument 0: Expected an int but got a string")},
      {R"({"name": "SetPlacementGrid", "args": [10, [10]]})",
       Failed("SetPlacementGrid: argument 1: Expected an int but got an array")},
      {R"({"name": "SetPlacementGrid", "args": [{"n": 10}, 10]})",
       Failed("SetPlacementGrid: argument 0: Expected an int but got an object")},
      {R"({"name": "SetPlacementGrid", "args": [2147483648, 10]})",
       Failed("SetPlacementGrid: argument 0: Int argument out of the 32-bit range: "
              "2147483648")},
      {R"({"name": "SetPlacementGrid", "args": [-9223372036854775809, 10]})",
       Failed("SetPlacementGrid: argument 0: Int argument out of the 32-bit range: "
              "-9.223372036854776e+18")},
      {R"({"name": "SetPlacementGrid", "args": [1e300, 10]})",
       Failed("SetPlacementGrid: argument 0: Int argument out of the 32-bit range: "
              "1e+300")},
      {R"({"name": "SetPlacementGrid", "args": [-3, 10]})",
       Failed("Number of columns and rows must be between 1 and 1000")},
      {R"({"name": "SetPlacementGrid", "args": [10]})",
       Failed("Number of columns and rows must be between 1 and 1000")},
      {R"({"name": "SetPlacementGrid", "args": []})",
       Failed("Number of columns and rows must be between 1 and 1000")},
      {R"({"name": "SetPlacementGrid"})", Failed("Number of columns and rows must be between 1 and 1000")},
      // A fraction is truncated, a bool is 0 or 1, extra arguments are ignored.
      {R"({"name": "SetPlacementGrid", "args": [5.9, true, "extra", [1]]})", kOk},
      {R"({"name": "GetGridNumColumnsRows"})", R"({"__tuple__":true,"items":[5,1]})"},
      {R"({"name": "GetNodeName", "args": [-7.9]})", R"("")"},
      {R"({"name": "GetNodeName", "args": [99]})", R"("")"},
      // Double arguments.
      {R"({"name": "SetCanvasSize", "args": ["wide", 10]})",
       Failed("SetCanvasSize: argument 0: Expected a double but got a string")},
      {R"({"name": "SetCanvasSize", "args": [10, null]})",
       Failed("Width and height of the canvas area should be between 0.001 and 1e+07.")},
      {R"({"name": "SetCanvasSize", "args": [1e400, 10]})",
       ParseError(R"({"name": "SetCanvasSize", "args": [1e400, 10]})",
                  "number out of range at line 1 column 40")},
      // Bool arguments.
      {R"({"name": "SetCanvasBoundaryCheck", "args": ["yes"]})",
       Failed("SetCanvasBoundaryCheck: argument 0: Expected a bool but got a string")},
      // Text arguments and node names.
      {R"({"name": "GetNodeIndex", "args": [["M0"]]})",
       Failed("GetNodeIndex: argument 0: Expected a text but got an array")},
      {R"({"name": "GetNodeIndex", "args": [12]})", "-1"},
      {R"({"name": "FixNodeCoord", "args": ["nowhere"]})", Failed("nowhere")},
      {R"({"name": "FixNodeCoord", "args": [{"node": 1}]})",
       Failed("FixNodeCoord: argument 0: Expected a text but got an object")},
      {R"({"name": "UpdateNodeCoords", "args": [1, "x", 5]})",
       Failed("UpdateNodeCoords: argument 1: Expected a double but got a string")},
      // Array arguments.
      {R"({"name": "AddFakeNet", "args": [1, {"a": 1}]})",
       Failed("AddFakeNet: argument 1: Expected an int array but got an object")},
      {R"({"name": "AddFakeNet", "args": [1, [0, "one"]]})",
       Failed("AddFakeNet: argument 1: Element 1: Expected an int but got a string")},
      {R"({"name": "AddFakeNet", "args": [1, [0, 4294967296]]})",
       Failed("AddFakeNet: argument 1: Element 1: Int argument out of the 32-bit range: "
              "4294967296")},
      {R"({"name": "AddFakeNet", "args": [1, [-5, 1000000]]})", "null"},
      {R"({"name": "GetFakeNetCost"})", "0.0"},
      // "args" that is no array, requests that are no object, odd names.
      {R"({"name": "SetPlacementGrid", "args": 5})",
       Failed(R"(SetPlacementGrid: \"args\" must be an array)")},
      {R"({"name": "SetPlacementGrid", "args": {"0": 10}})",
       Failed(R"(SetPlacementGrid: \"args\" must be an array)")},
      {R"({"name": "SetPlacementGrid", "args": "10, 10"})",
       Failed(R"(SetPlacementGrid: \"args\" must be an array)")},
      {"[1, 2]", Failed("A request must be a JSON object")},
      {R"("NumNodes")", Failed("A request must be a JSON object")},
      {"42", Failed("A request must be a JSON object")},
      {"null", Failed("Unknown function: ")},
      {"{}", Failed("Unknown function: ")},
      {R"({"name": ["NumNodes"]})",
       Failed("Command name: Expected a text but got an array")},
      {R"({"name": 3.5})", Failed("Unknown function: 3.5")},
      {R"({"name": "NumNodes", "name": "GetCost"})", "0.8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exchange(c.request), c.reply) << c.request;
  }
}

}  // namespace
}  // namespace frontend
