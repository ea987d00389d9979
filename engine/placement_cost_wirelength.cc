// PlacementCost: the wirelength cost, full and incremental.
#include <algorithm>

#include "engine/placement_cost.h"

namespace veldrana {

// Half-perimeter of the bounding box around the driver and its sinks, times the net's weight; a
// driver at (0,0) with one sink at (3,4) and weight 2 gives (3+4)*2 = 14.
double PlacementCost::NetWirelength(const NetlistNode& driver) const {
  if (!driver.IsDriver()) return 0.0;
  const Dimension& canvas = netlist_.canvas().dimension();
  const double unplaced_cost = canvas.width() + canvas.height();
  if (!driver.IsPlaced()) return unplaced_cost;
  const double weight = driver.weight;
  double min_x = driver.x, max_x = driver.x;
  double min_y = driver.y, max_y = driver.y;
  for (int32_t sink_index : driver.fan_outs) {
    const NetlistNode& sink = nodes_[sink_index];
    // One unplaced sink ends the scan and charges the whole canvas, width plus height, scaled by
    // the weight.
    if (!sink.IsPlaced()) return unplaced_cost * weight;
    min_x = std::min(min_x, sink.x);
    max_x = std::max(max_x, sink.x);
    min_y = std::min(min_y, sink.y);
    max_y = std::max(max_y, sink.y);
  }
  return ((max_x - min_x) + (max_y - min_y)) * weight;
}

double PlacementCost::NodeNetsWirelength(int32_t node) const {
  double sum = 0.0;
  for (int32_t driver : DriversOfNode(net_index_, node)) sum += NetWirelength(nodes_[driver]);
  return sum;
}

double PlacementCost::NetsWirelength(absl::Span<const int32_t> nodes) const {
  double sum = 0.0;
  // An empty span means every node; non-drivers add 0, so each net counts once.
  if (nodes.empty()) {
    for (const NetlistNode& node : nodes_) sum += NetWirelength(node);
    return sum;
  }
  if (nodes.size() == 1) return NodeNetsWirelength(nodes[0]);
  for (int32_t driver : DriversOfNodes(net_index_, nodes)) {
    sum += NetWirelength(nodes_[driver]);
  }
  return sum;
}

void PlacementCost::UpdateIncrementalCosts(const NetlistNode& node, int32_t sign) {
  if (!use_incremental_cost_) return;
  // A negative sign removes the node's nets and congestion, any other adds them, so that
  // cached_wirelength_ keeps matching the full sum.
  if (sign < 0) {
    cached_wirelength_ -= NodeNetsWirelength(node.id);
    congestion_grid_.UpdateNodeCongestion(node, -1);
  } else {
    cached_wirelength_ += NodeNetsWirelength(node.id);
    congestion_grid_.UpdateNodeCongestion(node, +1);
  }
}

double PlacementCost::GetWirelength() const {
  // Without incremental costs, every call recomputes all nets.
  return use_incremental_cost_ ? cached_wirelength_ : NetsWirelength({});
}

double PlacementCost::GetCost() const { return GetWirelength() * wirelength_normalizer_; }

}  // namespace veldrana
