// Test helper: a cost object made from a netlist graph with a given canvas,
// grids, blockages and macro bloat.
//
//   corvane::MetaGraphDef graph;
//   testing_util::Place(testing_util::AddMacro(&graph, "m0", 10, 10), 15, 15);
//   std::unique_ptr<PlacementCost> cost =
//       MakeTestCost(graph, {.width = 100, .height = 100, .columns = 10, .rows = 10});
//
// For tests only. Thread-safety: none.
#ifndef ENGINE_COST_TEST_UTIL_H_
#define ENGINE_COST_TEST_UTIL_H_

#include <memory>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "corvane/protobuf/graph.pb.h"
#include "engine/netlist_builder.h"
#include "engine/placement_cost.h"
#include "engine/protobuf/meta_netlist.pb.h"
#include "engine/protobuf/placement_cost_config.pb.h"

namespace veldrana {
namespace testing_util {

struct TestCostOptions {
  double width = 100;
  double height = 100;
  // Both grids get these counts unless the congestion counts are set.
  int32_t columns = 10;
  int32_t rows = 10;
  int32_t congestion_columns = 0;
  int32_t congestion_rows = 0;
  // Blockages of the netlist: minx, miny, maxx, maxy, rate.
  std::vector<std::vector<double>> blockages;
  double bloat_width = 0;
  double bloat_height = 0;
};

// Builds the netlist model from `graph`, adds the blockages and the macro
// bloat, creates the cost object and sets canvas and grids. Fatal on any
// failure.
inline std::unique_ptr<PlacementCost> MakeTestCost(const corvane::MetaGraphDef& graph,
                                                   const TestCostOptions& options) {
  std::vector<NetlistNode> nodes;
  MetaNetlistProto netlist;
  CHECK_OK(BuildMetaNetlist(graph, &nodes, &netlist));
  for (const std::vector<double>& b : options.blockages) {
    CHECK_EQ(b.size(), 5u);
    Blockage* blockage = netlist.add_blockages();
    blockage->set_minx(b[0]);
    blockage->set_miny(b[1]);
    blockage->set_maxx(b[2]);
    blockage->set_maxy(b[3]);
    blockage->set_blockage_rate(b[4]);
  }
  if (options.bloat_width != 0 || options.bloat_height != 0) {
    netlist.mutable_macro_bloat()->set_width(options.bloat_width);
    netlist.mutable_macro_bloat()->set_height(options.bloat_height);
  }
  auto cost = std::make_unique<PlacementCost>(std::move(nodes), std::move(netlist),
                                              PlacementCostConfigProto());
  CHECK_OK(cost->SetCanvasSize(options.width, options.height));
  CHECK_OK(cost->SetPlacementGrid(options.columns, options.rows));
  CHECK_OK(cost->SetCongestionGrid(
      options.congestion_columns > 0 ? options.congestion_columns : options.columns,
      options.congestion_rows > 0 ? options.congestion_rows : options.rows));
  return cost;
}

}  // namespace testing_util
}  // namespace veldrana

#endif  // ENGINE_COST_TEST_UTIL_H_
