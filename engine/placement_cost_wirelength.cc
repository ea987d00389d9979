// PlacementCost: the wirelength cost, full and incremental.
#include <algorithm>

#include "engine/placement_cost.h"

namespace veldrana {

// The pins' points come from net_points_, which holds them side by side
// (equal to the records' points); a placed pin is one whose x differs from
// the unplaced marker, as for a record.
double PlacementCost::NetWirelength(int32_t driver) const {
  const NetPoints::Net net = net_points_.NetOf(driver);
  if (net.pins.empty()) return 0.0;
  const Dimension& canvas = netlist_.canvas().dimension();
  const double unplaced_cost = canvas.width() + canvas.height();
  const NetPoints::Point& first = net.pins[0];
  if (first.x == kUnplacedCoord) return unplaced_cost;
  double min_x = first.x, max_x = first.x;
  double min_y = first.y, max_y = first.y;
  for (const NetPoints::Point& sink : net.pins.subspan(1)) {
    if (sink.x == kUnplacedCoord) return unplaced_cost * net.weight;
    min_x = std::min(min_x, sink.x);
    max_x = std::max(max_x, sink.x);
    min_y = std::min(min_y, sink.y);
    max_y = std::max(max_y, sink.y);
  }
  return ((max_x - min_x) + (max_y - min_y)) * net.weight;
}

double PlacementCost::NodeNetsWirelength(int32_t node) const {
  double sum = 0.0;
  for (int32_t driver : DriversOfNode(net_index_, node)) sum += NetWirelength(driver);
  return sum;
}

double PlacementCost::NetsWirelength(absl::Span<const int32_t> nodes) const {
  double sum = 0.0;
  if (nodes.empty()) {
    for (int32_t node = 0; node < NumNodes(); ++node) sum += NetWirelength(node);
    return sum;
  }
  if (nodes.size() == 1) return NodeNetsWirelength(nodes[0]);
  for (int32_t driver : DriversOfNodes(net_index_, nodes)) {
    sum += NetWirelength(driver);
  }
  return sum;
}

void PlacementCost::UpdateIncrementalCosts(const NetlistNode& node, int32_t sign) {
  if (!use_incremental_cost_) return;
  if (sign < 0) {
    cached_wirelength_ -= NodeNetsWirelength(node.id);
    congestion_grid_.UpdateNodeCongestion(node, -1);
  } else {
    cached_wirelength_ += NodeNetsWirelength(node.id);
    congestion_grid_.UpdateNodeCongestion(node, +1);
  }
}

double PlacementCost::GetWirelength() const {
  return use_incremental_cost_ ? cached_wirelength_ : NetsWirelength({});
}

double PlacementCost::GetCost() const { return GetWirelength() * wirelength_normalizer_; }

}  // namespace veldrana
