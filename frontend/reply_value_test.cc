/*
 * Checks that every form of ReplyValue writes the same bytes as ReplyText over its own ToJson
 * tree: JSON values, OK and error statuses, numeric arrays with extreme and non-finite numbers,
 * empty arrays and the int64/int32 pair. The last test builds a cost object from the tiny netlist
 * and checks that numeric-array commands answered through DispatchCommandReply give the bytes of
 * DispatchCommand's tree.
 */
#include "frontend/reply_value.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/placement_cost.h"
#include "frontend/command_dispatch.h"
#include "frontend/json_conversions.h"
#include "frontend/test_netlist.h"
#include "gtest/gtest.h"
#include "json/value.h"

namespace frontend {
namespace {

TEST(ReplyValueTest, JsonValueIsWrittenByTheReplyWriter) {
  Json::Value value(Json::objectValue);
  value["ok"] = true;
  value["message"] = "\xC3\xA9";
  const ReplyValue reply(value);
  EXPECT_EQ(reply.Text(), "{\"message\":\"\\u00e9\",\"ok\":true}\n");
  EXPECT_EQ(reply.ToJson(), value);
  // A default Json::Value is null and is written "null\n".
  EXPECT_EQ(ReplyValue(Json::Value()).Text(), "null\n");
}

TEST(ReplyValueTest, StatusIsWrittenAsItsStatusForm) {
  // The error message holds a quote, a tab and non-ASCII bytes, each of which needs escaping in
  // the text.
  const absl::Status statuses[] = {absl::OkStatus(),
                                   absl::OutOfRangeError("Node \"x\"\tout of range \xC3\xA9")};
  for (const absl::Status& status : statuses) {
    const ReplyValue reply = ReplyValue::Status(status);
    EXPECT_EQ(reply.ToJson(), StatusToJson(status));
    EXPECT_EQ(reply.Text(), ReplyText(StatusToJson(status)));
  }
  // An OK status has an empty message.
  EXPECT_EQ(ReplyValue::Status(absl::OkStatus()).Text(), "{\"message\":\"\",\"ok\":true}\n");
}

TEST(ReplyValueTest, NumericArraysWriteTheSameBytesAsTheirValueTrees) {
  const std::vector<double> doubles = {0, 0.25, 1.0 / 3, -0.0, 1e16, 1e-7,
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity()};
  const std::vector<int32_t> ints = {0, -1, std::numeric_limits<int32_t>::min(), 7};
  const std::vector<int64_t> longs = {0, std::numeric_limits<int64_t>::max(),
                                      std::numeric_limits<int64_t>::min()};
  // Each kind also appears empty, and indexes 1, 7 are the empty double array and the pair of
  // empties.
  const ReplyValue replies[] = {
      ReplyValue::DoubleArray(doubles), ReplyValue::DoubleArray({}),
      ReplyValue::IntArray(ints),       ReplyValue::IntArray({}),
      ReplyValue::Int64Array(longs),    ReplyValue::Int64Array({}),
      ReplyValue::Int64AndIntArrays(longs, ints), ReplyValue::Int64AndIntArrays({}, {}),
  };
  for (const ReplyValue& reply : replies) {
    EXPECT_EQ(reply.Text(), ReplyText(reply.ToJson()));
  }
  EXPECT_EQ(replies[0].Text(),
            "[0.0,0.25,0.3333333333333333,-0.0,1e+16,1e-07,null,1e+9999]\n");
  EXPECT_EQ(replies[1].Text(), "[]\n");
  EXPECT_EQ(replies[2].Text(), "[0,-1,-2147483648,7]\n");
  EXPECT_EQ(replies[4].Text(),
            "[0,9223372036854775807,-9223372036854775808]\n");
  EXPECT_EQ(replies[7].Text(), "{\"__tuple__\":true,\"items\":[[],[]]}\n");

  // The value trees hold the kinds the encoders of json_conversions.h give.
  const Json::Value double_tree = replies[0].ToJson();
  ASSERT_TRUE(double_tree.isArray());
  ASSERT_EQ(double_tree.size(), doubles.size());
  // Even the double 0 is held as a real value, which is why it is written "0.0".
  EXPECT_EQ(double_tree[0].type(), Json::realValue);
  EXPECT_EQ(double_tree[1].asDouble(), 0.25);
  EXPECT_EQ(replies[2].ToJson(), IntVectorToJson(ints));
  const Json::Value long_tree = replies[4].ToJson();
  ASSERT_EQ(long_tree.size(), 3u);
  // int64 min survives the tree as an exact integer.
  EXPECT_EQ(long_tree[2].asInt64(), std::numeric_limits<int64_t>::min());
}

// The numeric-array commands reply through DispatchCommandReply with the
// bytes the value tree of DispatchCommand gives.
TEST(ReplyValueTest, CommandRepliesMatchTheValueTreeText) {
  absl::StatusOr<std::unique_ptr<veldrana::PlacementCost>> plc =
      veldrana::PlacementCost::Create(TinyNetlistPath(), veldrana::PlacementCostConfigProto());
  ASSERT_TRUE(plc.ok()) << plc.status();
  // Builds a request object {"name": ..., "args": ...}; `args` is null when not given.
  auto request = [](const char* name, Json::Value args = Json::Value()) {
    Json::Value value(Json::objectValue);
    value["name"] = name;
    value["args"] = std::move(args);
    return value;
  };
  Json::Value place(Json::arrayValue);
  place.append(1);
  place.append(5.25);
  place.append(4.75);
  // Node 1 is moved first, and the move must be answered with the OK status form.
  ASSERT_EQ(ReplyText(DispatchCommand(**plc, request("UpdateNodeCoords", place))),
            "{\"message\":\"\",\"ok\":true}\n");
  Json::Value node(Json::arrayValue);
  node.append(1);
  Json::Value name(Json::arrayValue);
  name.append("S0");
  // GetNodeMask is asked once by node index and once by node name.
  const Json::Value requests[] = {
      request("GetGridCellsDensity"),
      request("GetHorizontalRoutingCongestion"),
      request("GetVerticalRoutingCongestion"),
      request("GetNodeMask", node),
      request("GetNodeMask", name),
      request("GetMacroAdjacency"),
      request("GetMacroAndClusteredPortAdjacency"),
      request("GetCanvasWidthHeight"),
  };
  for (const Json::Value& r : requests) {
    const std::string text = DispatchCommandReply(**plc, r).Text();
    EXPECT_EQ(text, ReplyText(DispatchCommand(**plc, r))) << r["name"].asString();
    // More than three bytes: the reply is more than an empty array "[]\n".
    EXPECT_GT(text.size(), 3u) << r["name"].asString();
  }
}

}  // namespace
}  // namespace frontend
