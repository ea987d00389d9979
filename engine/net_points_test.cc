#include "engine/net_points.h"

#include <cstdint>
#include <random>
#include <vector>

#include "base/logging.h"
#include "engine/netlist_builder.h"
#include "engine/synthetic_netlist.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

// Every block against the records: a driver's block holds its weight, its
// point and its fan-outs' points in fan-out order; any other node's is
// empty.
void ExpectBlocksMatchRecords(const NetPoints& points, const std::vector<NetlistNode>& nodes) {
  for (const NetlistNode& node : nodes) {
    SCOPED_TRACE(node.id);
    const NetPoints::Net net = points.NetOf(node.id);
    if (!node.IsDriver()) {
      EXPECT_TRUE(net.pins.empty());
      continue;
    }
    EXPECT_EQ(net.weight, node.weight);
    ASSERT_EQ(net.pins.size(), node.fan_outs.size() + 1);
    EXPECT_EQ(net.pins[0].x, node.x);
    EXPECT_EQ(net.pins[0].y, node.y);
    for (size_t i = 0; i < node.fan_outs.size(); ++i) {
      EXPECT_EQ(net.pins[i + 1].x, nodes[node.fan_outs[i]].x) << "sink " << i;
      EXPECT_EQ(net.pins[i + 1].y, nodes[node.fan_outs[i]].y) << "sink " << i;
    }
  }
}

std::vector<NetlistNode> SyntheticNodes(MetaNetlistProto* netlist) {
  SyntheticNetlistOptions options;
  options.num_macros = 6;
  options.num_ports = 12;
  options.num_stdcells = 200;
  std::vector<NetlistNode> nodes;
  CHECK_OK(BuildMetaNetlist(MakeSyntheticNetlist(options).graph(), &nodes, netlist));
  return nodes;
}

TEST(NetPointsTest, BlocksHoldEveryNetsPoints) {
  MetaNetlistProto netlist;
  std::vector<NetlistNode> nodes = SyntheticNodes(&netlist);
  // Weights other than 1 reach the blocks.
  for (NetlistNode& node : nodes) node.weight = 1 + node.id % 3;
  const NetPoints points = BuildNetPoints(nodes);
  ExpectBlocksMatchRecords(points, nodes);
  const int32_t n = static_cast<int32_t>(nodes.size());
  for (const int32_t outside : {-1, n, n + 1}) {
    EXPECT_TRUE(points.NetOf(outside).pins.empty()) << outside;
  }
  EXPECT_TRUE(NetPoints().NetOf(0).pins.empty());
}

// A node that appears in several nets, and twice in one net, has a copy in
// each place; Update writes every one of them and no other.
TEST(NetPointsTest, UpdateWritesEveryCopyOfTheNode) {
  NetlistGraphBuilder graph;
  graph.Node("a", "STDCELL").Size(1, 1).At(1, 1).Drives({"b", "c"});
  graph.Node("b", "STDCELL").Size(1, 1).At(2, 2).Drives({"c"});
  graph.Node("c", "STDCELL").Size(1, 1).At(3, 3);
  std::vector<NetlistNode> nodes;
  MetaNetlistProto netlist;
  ASSERT_TRUE(BuildMetaNetlist(graph.graph(), &nodes, &netlist).ok());
  // The builder lists a sink once; a record may still list it twice.
  nodes[1].fan_outs.push_back(2);
  NetPoints points = BuildNetPoints(nodes);
  for (const int32_t moved : {2, 1, 0}) {
    SCOPED_TRACE(moved);
    nodes[moved].x += 10;
    nodes[moved].y = kUnplacedCoord;
    // Before the update the copies are stale (the check sees it)...
    EXPECT_NE(points.NetOf(moved == 2 ? 1 : moved).pins[moved == 2 ? 1 : 0].x,
              nodes[moved].x);
    points.Update(nodes[moved]);
    // ...after it they all agree again.
    ExpectBlocksMatchRecords(points, nodes);
  }
}

// Random moves and unplacements of nodes, with the pins of a moved macro
// carried as the cost object does: updating the moved records keeps every
// block equal to the records.
TEST(NetPointsTest, RandomMovesKeepBlocksEqualToRecords) {
  MetaNetlistProto netlist;
  std::vector<NetlistNode> nodes = SyntheticNodes(&netlist);
  NetPoints points = BuildNetPoints(nodes);
  std::mt19937 random(5);
  for (int step = 0; step < 500; ++step) {
    NetlistNode& node = nodes[random() % nodes.size()];
    const bool unplace = random() % 5 == 0;
    auto move = [&](NetlistNode& record, double dx) {
      record.x = unplace ? kUnplacedCoord : static_cast<double>(random() % 1000) / 8 + dx;
      record.y = unplace ? kUnplacedCoord : static_cast<double>(random() % 1000) / 8;
      points.Update(record);
    };
    move(node, 0);
    if (node.IsMacro()) {
      for (const int32_t pin : node.fan_outs) move(nodes[pin], 1);
      for (const int32_t pin : node.netlist_entry->input_indices()) move(nodes[pin], -1);
    }
  }
  ExpectBlocksMatchRecords(points, nodes);
}

}  // namespace
}  // namespace veldrana
