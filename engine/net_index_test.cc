#include "engine/net_index.h"

#include <algorithm>
#include <limits>
#include <vector>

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

// Every node's list, read back from the index, is exactly its own: for a
// node that is not a macro, the node and its input_indices (sorted, without
// repeats); a macro's list holds its driving pins. The fan-outs give lists
// both short enough to be held in a node's entry and longer ones held apart.
class NetIndexListTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(NetIndexListTest, EachNodeGetsItsOwnList) {
  SyntheticNetlistOptions options;
  options.num_macros = 8;
  options.num_ports = 20;
  options.num_stdcells = 300;
  options.fanout = GetParam();
  std::vector<NetlistNode> nodes;
  MetaNetlistProto netlist;
  ASSERT_TRUE(BuildMetaNetlist(MakeSyntheticNetlist(options).graph(), &nodes, &netlist).ok());
  const NetIndex index = BuildNetIndex(nodes);
  ASSERT_EQ(index.size(), nodes.size());
  size_t longest = 0;
  for (const NetlistNode& node : nodes) {
    SCOPED_TRACE(node.id);
    const auto drivers = DriversOfNode(index, node.id);
    longest = std::max(longest, drivers.size());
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
  // The largest fan-out must reach lists longer than an entry holds.
  if (GetParam() >= 12) {
    EXPECT_GT(longest, 8u);
  }
}

INSTANTIATE_TEST_SUITE_P(Fanouts, NetIndexListTest, ::testing::Values(1, 3, 12));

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

}  // namespace
}  // namespace veldrana
