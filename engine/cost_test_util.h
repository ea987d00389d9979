// Test helpers: a cost object made from a netlist graph with a given canvas,
// grids, blockages and macro bloat; the wirelength summed from the records.
//
//   corvane::MetaGraphDef graph;
//   testing_util::Place(testing_util::AddMacro(&graph, "m0", 10, 10), 15, 15);
//   std::unique_ptr<PlacementCost> cost =
//       MakeTestCost(graph, {.width = 100, .height = 100, .columns = 10, .rows = 10});
//
// For tests only. Thread-safety: none.
#ifndef ENGINE_COST_TEST_UTIL_H_
#define ENGINE_COST_TEST_UTIL_H_

#include <algorithm>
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

// The wirelength summed straight from the node records, by the net rule
// (driver first, sinks in fan-out order, nets in node order): the reference
// for the cost object's own sums, which read copies of the records' points.
inline double RecordsWirelength(const PlacementCost& cost) {
  const auto [width, height] = cost.GetCanvasWidthHeight();
  const double unplaced_cost = width + height;
  const std::vector<NetlistNode>& nodes = cost.nodes();
  double sum = 0.0;
  for (const NetlistNode& driver : nodes) {
    if (!driver.IsDriver()) continue;
    if (!driver.IsPlaced()) {
      sum += unplaced_cost;
      continue;
    }
    double min_x = driver.x, max_x = driver.x, min_y = driver.y, max_y = driver.y;
    bool all_placed = true;
    for (const int32_t sink : driver.fan_outs) {
      const NetlistNode& s = nodes[sink];
      if (!s.IsPlaced()) {
        all_placed = false;
        break;
      }
      min_x = std::min(min_x, s.x);
      max_x = std::max(max_x, s.x);
      min_y = std::min(min_y, s.y);
      max_y = std::max(max_y, s.y);
    }
    sum += all_placed ? ((max_x - min_x) + (max_y - min_y)) * driver.weight
                      : unplaced_cost * driver.weight;
  }
  return sum;
}

}  // namespace testing_util
}  // namespace veldrana

#endif  // ENGINE_COST_TEST_UTIL_H_
