#include "frontend/request_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "engine/placement_cost.h"
#include "frontend/test_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace frontend {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class RequestLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<std::unique_ptr<veldrana::PlacementCost>> plc =
        veldrana::PlacementCost::Create(TinyNetlistPath(),
                                        veldrana::PlacementCostConfigProto());
    ASSERT_TRUE(plc.ok()) << plc.status();
    plc_ = *std::move(plc);
    loop_ = std::make_unique<RequestLoop>(plc_.get());
  }

  std::unique_ptr<veldrana::PlacementCost> plc_;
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

}  // namespace
}  // namespace frontend
