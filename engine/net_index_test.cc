#include "engine/net_index.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"

#include "engine/netlist_builder.h"
#include "engine/synthetic_netlist.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(NetIndexTest, EmptyIndexHasNoEntries) {
  const NetIndex index;
  EXPECT_EQ(index.size(), 0u);
  EXPECT_THAT(DriversOfNode(index, 0), IsEmpty());
  EXPECT_THAT(BuildNetIndex({}).size(), 0u);
}

// Every node's list, read back from the contiguous store, is exactly its own:
// for a node that is not a macro, the node and its input_indices (sorted,
// without repeats); a macro's list holds its driving pins.
TEST(NetIndexTest, EachNodeGetsItsOwnList) {
  SyntheticNetlistOptions options;
  options.num_macros = 8;
  options.num_ports = 20;
  options.num_stdcells = 300;
  std::vector<NetlistNode> nodes;
  MetaNetlistProto netlist;
  ASSERT_TRUE(BuildMetaNetlist(MakeSyntheticNetlist(options).graph(), &nodes, &netlist).ok());
  const NetIndex index = BuildNetIndex(nodes);
  ASSERT_EQ(index.size(), nodes.size());
  for (const NetlistNode& node : nodes) {
    SCOPED_TRACE(node.id);
    const auto drivers = DriversOfNode(index, node.id);
    if (node.IsMacro()) {
      for (int32_t pin : node.fan_outs) {
        EXPECT_TRUE(std::binary_search(drivers.begin(), drivers.end(), pin));
      }
      continue;
    }
    std::vector<int32_t> expected = {node.id};
    for (int32_t input : node.netlist_entry->input_indices()) expected.push_back(input);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_THAT(drivers, ElementsAreArray(expected));
  }
}

TEST(NetIndexTest, IndicesOutsideTheNodesHaveEmptyLists) {
  SyntheticNetlistOptions options;
  options.num_macros = 1;
  options.num_ports = 1;
  options.num_stdcells = 3;
  std::vector<NetlistNode> nodes;
  MetaNetlistProto netlist;
  ASSERT_TRUE(BuildMetaNetlist(MakeSyntheticNetlist(options).graph(), &nodes, &netlist).ok());
  const NetIndex index = BuildNetIndex(nodes);
  const int32_t n = static_cast<int32_t>(nodes.size());
  EXPECT_THAT(DriversOfNode(index, -1), IsEmpty());
  EXPECT_THAT(DriversOfNode(index, n), IsEmpty());
  EXPECT_THAT(DriversOfNode(index, std::numeric_limits<int32_t>::min()), IsEmpty());
  EXPECT_THAT(DriversOfNode(index, n - 1), ::testing::Not(IsEmpty()));
}

// Lists of up to NetIndex::kInlineDrivers drivers are held in the node's own
// entry, longer ones in the shared overflow array. A node that sinks n nets
// has a list of n + 1 (itself and the n drivers): around the limit, and for
// neighbours of a long list on both sides, each list reads back whole.
TEST(NetIndexTest, ShortAndLongListsReadBackWhole) {
  const int32_t kLimit = static_cast<int32_t>(NetIndex::kInlineDrivers);
  for (const int32_t inputs : {0, kLimit - 1, kLimit, kLimit + 1, 3 * kLimit}) {
    SCOPED_TRACE(inputs);
    // Node 0 drives nothing; node 1 sinks `inputs` nets; nodes 2 .. inputs + 1
    // drive node 1 and, from node 3 on, node 0 too (a long list after a
    // short one); the last node sinks every net (long again).
    NetlistGraphBuilder graph;
    graph.Node("a", "STDCELL").Size(1, 1).At(1, 1);
    graph.Node("b", "STDCELL").Size(1, 1).At(2, 2);
    std::vector<int32_t> drivers_of_b = {1};
    for (int32_t d = 0; d < inputs; ++d) {
      std::vector<std::string> sinks = {"b", "z"};
      if (d > 0) sinks.push_back("a");
      graph.Node(absl::StrCat("d", d), "STDCELL").Size(1, 1).At(3, 3).Drives(sinks);
      drivers_of_b.push_back(2 + d);
    }
    graph.Node("z", "STDCELL").Size(1, 1).At(4, 4);
    std::vector<NetlistNode> nodes;
    MetaNetlistProto netlist;
    ASSERT_TRUE(BuildMetaNetlist(graph.graph(), &nodes, &netlist).ok());
    const NetIndex index = BuildNetIndex(nodes);
    ASSERT_EQ(index.size(), nodes.size());
    const int32_t z = static_cast<int32_t>(nodes.size()) - 1;
    std::vector<int32_t> drivers_of_a = {0};
    for (int32_t d = 1; d < inputs; ++d) drivers_of_a.push_back(2 + d);
    std::vector<int32_t> drivers_of_z(drivers_of_b.begin() + 1, drivers_of_b.end());
    drivers_of_z.push_back(z);
    EXPECT_THAT(DriversOfNode(index, 0), ElementsAreArray(drivers_of_a));
    EXPECT_THAT(DriversOfNode(index, 1), ElementsAreArray(drivers_of_b));
    for (int32_t d = 0; d < inputs; ++d) {
      EXPECT_THAT(DriversOfNode(index, 2 + d), ElementsAreArray({2 + d}));
    }
    EXPECT_THAT(DriversOfNode(index, z), ElementsAreArray(drivers_of_z));
  }
}

}  // namespace
}  // namespace veldrana
