// PlacementCost: node queries, node masks, fake nets, and the density,
// congestion and overlap costs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "engine/node_geometry.h"
#include "engine/placement_cost.h"
#include "engine/utils/rectangle_union.h"

namespace veldrana {
namespace {

// Units per micron of the integer grid of the overlap union.
constexpr double kOverlapScale = 1000;

}  // namespace

// Shared index guard for the operations that return a status: a valid index gives OK, any other an
// OutOfRange status reading "Index N out of range." with the index as given.
absl::Status PlacementCost::CheckNodeIndex(int32_t node) const {
  if (IsValidNodeIndex(node)) return absl::OkStatus();
  return absl::OutOfRangeError(absl::StrCat("Index ", node, " out of range."));
}

// --- Node queries -------------------------------------------------------------

int32_t PlacementCost::GetGridCellOfNode(int32_t node) const {
  // A bad index and a node the grid maps to no cell both give -1; the grid's optional result is
  // empty for an unplaced node and for one outside the grid's columns and rows.
  if (!IsValidNodeIndex(node)) return -1;
  return placement_grid_.GetCellIndexOfNode(nodes_[node]).value_or(-1);
}

bool PlacementCost::IsNodePlaced(int32_t node) const {
  return IsValidNodeIndex(node) && nodes_[node].IsPlaced();
}

bool PlacementCost::IsNodeFixed(int32_t node) const {
  // The fixed flag counts only for a placed node, so a node marked fixed that has no location
  // reports false.
  return IsValidNodeIndex(node) && nodes_[node].IsPlaced() && nodes_[node].fixed;
}

// Goes by the node's own soft-macro check, not by the soft_macro field of its netlist entry, which
// is the field GetOverlapCost reads.
bool PlacementCost::IsNodeSoftMacro(int32_t node) const {
  return IsValidNodeIndex(node) && nodes_[node].IsSoftMacro();
}

std::vector<int32_t> PlacementCost::GetMacroIndices() const {
  // Returns an owned copy of the netlist's macro list in its order; soft macros are listed along
  // with hard ones.
  return std::vector<int32_t>(netlist_.macro_indices().begin(),
                              netlist_.macro_indices().end());
}

bool PlacementCost::CanPlaceNode(int32_t node, int32_t cell) const {
  // A bad index, an already placed node and a cell outside [0, num_cells) are refused here, before
  // the grid is asked whether the node fits that cell.
  if (!IsValidNodeIndex(node)) return false;
  if (nodes_[node].IsPlaced()) return false;
  if (cell < 0 || cell >= placement_grid_.num_cells()) return false;
  return placement_grid_.CanPlaceNodeAt(nodes_[node], cell);
}

std::pair<double, double> PlacementCost::GetNodeLocation(int32_t node) const {
  // A bad index and an unplaced node both give (-1, -1), so callers cannot tell them apart from
  // this result.
  if (!IsValidNodeIndex(node) || !nodes_[node].IsPlaced()) return {-1.0, -1.0};
  return {nodes_[node].x, nodes_[node].y};
}

std::pair<double, double> PlacementCost::GetNodeWidthHeight(int32_t node) const {
  if (!IsValidNodeIndex(node)) return {-1.0, -1.0};
  const NetlistNodeProto& entry = *nodes_[node].netlist_entry;
  // An entry without a dimension, such as a port, gives (-1, -1); a zero size is still returned as
  // (0, 0).
  if (!entry.has_dimension()) return {-1.0, -1.0};
  return {entry.dimension().width(), entry.dimension().height()};
}

std::vector<int32_t> PlacementCost::GetFanOutsOfNode(int32_t node) const {
  if (!IsValidNodeIndex(node)) return {};
  // Copies the node's fan-out indices in stored order; a bad index gives an empty list.
  return std::vector<int32_t>(nodes_[node].fan_outs.begin(), nodes_[node].fan_outs.end());
}

int32_t PlacementCost::GetRefNodeId(int32_t node) const {
  if (!IsValidNodeIndex(node)) return -1;
  // Returns the entry's ref_node_id as stored; a bad index gives -1, the same value entries such
  // as ports report.
  return nodes_[node].netlist_entry->ref_node_id();
}

double PlacementCost::GetNodeWeight(int32_t node) const {
  if (!IsValidNodeIndex(node)) return -1.0;
  // -1.0 marks a bad index; a valid node returns its entry's weight, which is 1.0 when the netlist
  // sets none.
  return nodes_[node].netlist_entry->weight();
}

std::vector<int32_t> PlacementCost::GetNodeMask(int32_t node) {
  if (!IsValidNodeIndex(node)) return {};
  // The mask comes from the placement grid for this node; a bad index gives an empty vector.
  return placement_grid_.GetNodeMask(nodes_[node]);
}

std::vector<int32_t> PlacementCost::GetNodeMaskByName(absl::string_view name) {
  // A negative result from LookupNode means the name is unknown, which gives an empty mask just as
  // a bad index does.
  const int32_t node = LookupNode(name);
  if (node < 0) return {};
  return GetNodeMask(node);
}

// --- Fake nets ------------------------------------------------------------------

void PlacementCost::AddFakeNet(double weight, std::vector<int32_t> node_indices) {
  // Stores the net as given: the weight may be zero or negative and the indices are not checked
  // here; GetFakeNetCost treats any index that names no node as an unplaced member.
  fake_nets_.push_back(FakeNet{weight, std::move(node_indices)});
}

// Sums a weighted spread over all fake nets and divides it by a weighted norm built from the
// canvas half-perimeter s = width + height. A two-member net adds the Manhattan distance between
// its members (0 unless both are placed) times w, and adds s * w to the norm. Any other net adds n
// * s * w to the norm, with n counting every listed entry, and adds w times the summed Manhattan
// deviation of its placed members from their mean. Example with s = 20: members at (0, 0), (6, 0)
// and (0, 6) with w = 2 have mean (2, 2) and deviations 4 + 6 + 6 = 16, giving 32 / 120.
double PlacementCost::GetFakeNetCost() const {
  if (fake_nets_.empty()) return 0.0;
  const Dimension& canvas = netlist_.canvas().dimension();
  const double s = canvas.width() + canvas.height();
  // A listed index that names no node counts as an unplaced member: it counts
  // in the net's size and adds no spread.
  const auto placed = [this](int32_t index) {
    return IsValidNodeIndex(index) && nodes_[index].IsPlaced();
  };
  double spread = 0.0;
  double norm = 0.0;
  for (const FakeNet& net : fake_nets_) {
    const double w = net.weight;
    const std::vector<int32_t>& members = net.node_indices;
    const size_t n = members.size();
    // Two-member nets skip the mean: members at (0, 0) and (3, 4) give d = 7 against a norm of s *
    // w, where a larger net would weigh its norm by n.
    if (n == 2) {
      double d = 0.0;
      if (placed(members[0]) && placed(members[1])) {
        const NetlistNode& a = nodes_[members[0]];
        const NetlistNode& b = nodes_[members[1]];
        d = std::abs(a.y - b.y) + std::abs(a.x - b.x);
      }
      spread += d * w;
      norm += s * w;
      continue;
    }
    // The norm grows before the empty and unplaced checks, so an empty net adds nothing, while a
    // net with no placed member still adds its full n * s * w.
    norm += static_cast<double>(n) * (s * w);
    if (n == 0) continue;
    int64_t k = 0;
    double sum_x = 0.0, sum_y = 0.0;
    for (const int32_t index : members) {
      if (!placed(index)) continue;
      ++k;
      sum_x += nodes_[index].x;
      sum_y += nodes_[index].y;
    }
    // With no placed member there is no mean; the net keeps its norm and adds no spread.
    if (k == 0) continue;
    const double mean_x = sum_x / static_cast<double>(k);
    const double mean_y = sum_y / static_cast<double>(k);
    double net_spread = 0.0;
    for (const int32_t index : members) {
      if (!placed(index)) continue;
      net_spread += std::abs(nodes_[index].x - mean_x) + std::abs(nodes_[index].y - mean_y);
    }
    spread += w * net_spread;
  }
  // Negative weights can cancel the norm to exactly zero, which returns 0 instead of dividing.
  return norm != 0.0 ? spread / norm : 0.0;
}

// --- Costs ----------------------------------------------------------------------

double PlacementCost::GetDensityCost() const { return placement_grid_.GetDensityCost(); }

double PlacementCost::GetCongestionCost() {
  // The congestion maps are recomputed only after a change has marked them stale, which is why
  // these accessors are not const; the returned references point into the congestion grid.
  congestion_grid_.UpdateCongestionIfStale();
  return congestion_grid_.routing_congestion().GetCongestionCost();
}

std::pair<double, double> PlacementCost::GetCongestionCostThreshold(double threshold) {
  congestion_grid_.UpdateCongestionIfStale();
  return congestion_grid_.routing_congestion().GetCongestionCostThreshold(threshold);
}

const std::vector<double>& PlacementCost::GetHorizontalRoutingCongestion() {
  congestion_grid_.UpdateCongestionIfStale();
  return congestion_grid_.routing_congestion().horizontal_congestion();
}

const std::vector<double>& PlacementCost::GetVerticalRoutingCongestion() {
  congestion_grid_.UpdateCongestionIfStale();
  return congestion_grid_.routing_congestion().vertical_congestion();
}

// Measures how much placed hard macros overlap. Each outline is shrunk by the overlap threshold in
// width and height, turned with its orientation, and added to a rectangle union on a grid of
// kOverlapScale units per micron. The cost is 1 - union area / summed outline areas, clamped to
// [0, 1]. Two identical 10 x 10 macros at one spot with threshold 0 give 1 - 100 / 200 = 0.5, and
// three give 1 - 100 / 300.
double PlacementCost::GetOverlapCost() const {
  RectangleUnion rect_union(kOverlapScale);
  const double t = overlap_threshold_;
  double total = 0.0;
  int64_t count = 0;
  // Only the netlist's macro list is walked, so standard cells never enter the union.
  for (const int32_t index : netlist_.macro_indices()) {
    if (!IsValidNodeIndex(index)) continue;
    const NetlistNode& node = nodes_[index];
    // Soft macros are recognised by their entry's soft_macro field and are left out together with
    // unplaced macros.
    if (!node.IsPlaced() || node.netlist_entry->soft_macro()) continue;
    const NetlistNodeProto& entry = *node.netlist_entry;
    const double w = entry.dimension().width() - t;
    const double h = entry.dimension().height() - t;
    // A turned orientation swaps the extents along x and y; the area w * h added to the total
    // stays the same.
    const bool turned = IsTurned(entry.orientation());
    const double ex = turned ? h : w;
    const double ey = turned ? w : h;
    // An outline that the union's grid cannot hold (shrunk below one unit by
    // the threshold) is left out of both the union and the total.
    if (!(ex * kOverlapScale >= 1 && ey * kOverlapScale >= 1)) continue;
    const absl::Status added = rect_union.AddRectangle(
        node.x - ex / 2, node.y - ey / 2, node.x + ex / 2, node.y + ey / 2);
    // A rectangle the union refuses is logged (at most once a second) and left out of the total as
    // well, so the union and the total cover the same macros.
    if (!added.ok()) {
      LOG_EVERY_N_SEC(WARNING, 1.0) << "Overlap cost leaves out macro "
                                    << base_logging::LogEscaped(GetNodeName(index)) << ": "
                                    << added.message();
      continue;
    }
    total += w * h;
    ++count;
  }
  // With fewer than two counted macros nothing can overlap, so the cost is 0 before any division.
  if (count < 2) return 0.0;
  const double cost = 1.0 - rect_union.GetArea() / total;
  return std::max(0.0, std::min(1.0, cost));
}

}  // namespace veldrana
