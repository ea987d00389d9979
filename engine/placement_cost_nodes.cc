// PlacementCost: placing, moving, fixing, unplacing and turning nodes, and
// the small node look-ups.
#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "engine/node_geometry.h"
#include "engine/placement_cost.h"
#include "google/protobuf/descriptor.h"

namespace veldrana {
namespace {

constexpr double kPortEdgeInset = 0.001;

// A move reads the records of the drivers of the node's nets and the records
// of their sinks; in a large netlist each lies anywhere in memory, and
// reading them one after the other makes a move's time grow with the
// netlist. These hints ask for them ahead in two waves: the drivers' records
// before anything else of the move, then, once those have arrived, their
// sinks' records, so that the cache misses overlap. They read the index and
// the records and change nothing.
void PrefetchNetDrivers(const NetIndex& net_index, const std::vector<NetlistNode>& nodes,
                        int32_t node) {
  for (const int32_t driver : DriversOfNode(net_index, node)) {
    __builtin_prefetch(&nodes[driver]);
  }
}

void PrefetchNetMembers(const NetIndex& net_index, const std::vector<NetlistNode>& nodes,
                        int32_t node) {
  for (const int32_t driver : DriversOfNode(net_index, node)) {
    const NetlistNode& record = nodes[driver];
    for (const int32_t sink : record.fan_outs) __builtin_prefetch(&nodes[sink]);
  }
}

}  // namespace

absl::Status PlacementCost::PlaceNode(int32_t node, int32_t cell) {
  if (!IsValidNodeIndex(node)) {
    return absl::OutOfRangeError(absl::StrCat("Node index ", node, " out of range."));
  }
  auto [col, row] = placement_grid_.GetColRow(cell);
  if (col < 0) {
    return absl::OutOfRangeError(absl::StrCat("Grid cell index ", cell, " out of range."));
  }
  auto [x, y] = placement_grid_.GetCellCenter(col, row);
  return UpdateNodeCoords(node, /*snap=*/true, x, y);
}

absl::Status PlacementCost::PlaceNodeByName(absl::string_view name, int32_t cell) {
  const int32_t node = LookupNode(name);
  if (node < 0) return absl::NotFoundError(name);
  return PlaceNode(node, cell);
}

absl::Status PlacementCost::UpdateNodeCoords(int32_t index, bool snap, double x, double y) {
  if (absl::Status valid = CheckNodeIndex(index); !valid.ok()) return valid;
  if (use_incremental_cost_) PrefetchNetDrivers(net_index_, nodes_, index);
  NetlistNode& node = nodes_[index];
  // The density update reads the node's size: a standard cell's from the
  // area table, any other node's from its netlist entry.
  if (node.IsStdCell()) {
    __builtin_prefetch(&stdcell_areas_[index]);
  } else {
    __builtin_prefetch(node.netlist_entry);
  }
  if (node.IsPlaced() && node.fixed) {
    return absl::InternalError(absl::StrCat("Cannot place fixed node: ", GetNodeName(index)));
  }
  if (node.IsMacroPin()) {
    return absl::InternalError(absl::StrCat(
        "Cannot place macro pin independent of its macro: ", GetNodeName(index)));
  }
  if (canvas_boundary_check_) {
    absl::Status in_canvas = CheckNodeInCanvas(node, x, y);
    if (!in_canvas.ok()) return in_canvas;
  }
  ChangeNode(node, ChangeReach::kPlacement, [&] { SetNodeLocation(node, snap, x, y); });
  return absl::OkStatus();
}

absl::Status PlacementCost::UpdateNodeCoordsByName(absl::string_view name, double x,
                                                   double y) {
  const int32_t node = LookupNode(name);
  if (node < 0) return absl::NotFoundError(name);
  return UpdateNodeCoords(node, /*snap=*/true, x, y);
}

absl::Status PlacementCost::FixNodeCoord(int32_t index) {
  if (absl::Status valid = CheckNodeIndex(index); !valid.ok()) return valid;
  NetlistNode& node = nodes_[index];
  if (node.IsMacroPin()) {
    return absl::InternalError(absl::StrCat("Cannot fix macro pin independent of its macro: ",
                                            GetNodeName(index)));
  }
  if (!node.IsPlaced()) {
    return absl::InternalError(
        absl::StrCat("Cannot fix an unplaced node: ", GetNodeName(index)));
  }
  node.fixed = true;
  return absl::OkStatus();
}

absl::Status PlacementCost::FixNodeCoordByName(absl::string_view name) {
  const int32_t node = LookupNode(name);
  if (node < 0) return absl::NotFoundError(name);
  return FixNodeCoord(node);
}

absl::Status PlacementCost::UnfixNodeCoord(int32_t index) {
  if (absl::Status valid = CheckNodeIndex(index); !valid.ok()) return valid;
  NetlistNode& node = nodes_[index];
  if (node.IsMacroPin()) {
    return absl::InternalError(absl::StrCat(
        "Cannot unfix macro pin independent of its macro: ", GetNodeName(index)));
  }
  node.fixed = false;
  return absl::OkStatus();
}

absl::Status PlacementCost::UnfixNodeCoordByName(absl::string_view name) {
  const int32_t node = LookupNode(name);
  if (node < 0) return absl::NotFoundError(name);
  return UnfixNodeCoord(node);
}

absl::Status PlacementCost::UnplaceNode(int32_t index) {
  if (absl::Status valid = CheckNodeIndex(index); !valid.ok()) return valid;
  NetlistNode& node = nodes_[index];
  if (node.IsMacroPin()) {
    return absl::InternalError(absl::StrCat(
        "Cannot unplace macro pin independent of its macro: ", GetNodeName(index)));
  }
  if (!node.IsPlaced()) return absl::OkStatus();
  if (node.fixed) {
    return absl::InternalError(
        absl::StrCat("Cannot unplace fixed node: ", GetNodeName(index)));
  }
  // Once unplaced, the node and what it carries are ignored by the grids and
  // the routing maps; its nets count as unplaced in the cached wirelength.
  ChangeNode(node, ChangeReach::kPlacement, [&] { UnplaceRecords(node, nullptr); });
  return absl::OkStatus();
}

void PlacementCost::UnplaceRecords(NetlistNode& node, std::vector<RecordPlacement>* before) {
  const auto unplace = [&](NetlistNode& record) {
    if (before != nullptr) before->push_back({record.id, record.x, record.y, record.fixed});
    record.x = record.y = kUnplacedCoord;
    record.fixed = false;
  };
  unplace(node);
  if (!node.IsMacro()) return;
  for (const int32_t pin : node.netlist_entry->input_indices()) unplace(nodes_[pin]);
  for (const int32_t pin : node.fan_outs) unplace(nodes_[pin]);
}

void PlacementCost::UnplaceAllNodes() {
  const auto unplaced = [](const NetlistNode& node) {
    return node.IsPlaced() && !node.fixed && !node.IsMacroPin();
  };
  // Choice: the records are unplaced in place and both grids then rebuilt
  // from them beside the old ones, so that running out of memory can put
  // the records back and leave everything as it was. Unplacing node by node
  // through ChangeNode and then rebuilding ends in the same state: the
  // rebuild replaces whatever the grids' upkeep had done. Only the cached
  // wirelength follows each node here as a move would, in the same order.
  size_t most_records = 0;
  for (const NetlistNode& node : nodes_) {
    if (!unplaced(node)) continue;
    most_records += 1;
    if (node.IsMacro()) {
      most_records += node.netlist_entry->input_indices_size() + node.fan_outs.size();
    }
  }
  std::vector<RecordPlacement> before;
  before.reserve(most_records);
  const double cached_wirelength = cached_wirelength_;
  for (NetlistNode& node : nodes_) {
    if (!unplaced(node)) continue;
    if (use_incremental_cost_) cached_wirelength_ -= NodeNetsWirelength(node.id);
    UnplaceRecords(node, &before);
    if (use_incremental_cost_) cached_wirelength_ += NodeNetsWirelength(node.id);
  }
  try {
    RebuildGrids();
  } catch (...) {
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      NetlistNode& record = nodes_[it->node];
      record.x = it->x;
      record.y = it->y;
      record.fixed = it->fixed;
    }
    cached_wirelength_ = cached_wirelength;
    throw;
  }
}

absl::Status PlacementCost::UpdateMacroOrientation(int32_t index,
                                                   absl::string_view orientation) {
  return TurnMacro(index, OrientationNumber(orientation), orientation);
}

absl::Status PlacementCost::TurnMacro(int32_t index, int orientation, absl::string_view name) {
  if (absl::Status valid = CheckNodeIndex(index); !valid.ok()) return valid;
  NetlistNode& node = nodes_[index];
  if (!node.IsMacro()) {
    return absl::InternalError(absl::StrCat(
        "Can set orientation for macros only. Node name: ", GetNodeName(index)));
  }
  if (orientation < 0) {
    return absl::NotFoundError(absl::StrCat(name, " is not one of expected orientation enums."));
  }
  SetMacroOrientation(node, static_cast<NetlistNodeProto::Orientation>(orientation));
  return absl::OkStatus();
}

absl::Status PlacementCost::UpdateMacroOrientationByName(absl::string_view name,
                                                         absl::string_view orientation) {
  const int32_t node = LookupNode(name);
  if (node < 0) return absl::NotFoundError(name);
  return UpdateMacroOrientation(node, orientation);
}

std::string PlacementCost::GetMacroOrientation(int32_t index) const {
  if (!IsValidNodeIndex(index)) return "";
  const NetlistNode& node = nodes_[index];
  if (!node.IsMacro() && node.netlist_entry->soft_macro()) return "";
  return std::string(OrientationName(node.netlist_entry->orientation()));
}

std::string PlacementCost::GetNodeName(int32_t index) const {
  if (!IsValidNodeIndex(index) || index >= netlist_.id_name_lookup_size()) return "";
  return netlist_.id_name_lookup(index);
}

std::string PlacementCost::GetNodeType(int32_t index) const {
  if (!IsValidNodeIndex(index)) return "";
  const google::protobuf::EnumValueDescriptor* value =
      NetlistNodeProto::Type_descriptor()->FindValueByNumber(nodes_[index].type);
  return value == nullptr ? "" : value->name();
}

int32_t PlacementCost::GetNodeIndex(absl::string_view name) const { return LookupNode(name); }

void PlacementCost::SetNodeLocation(NetlistNode& node, bool snap, double x, double y) {
  node.x = x;
  node.y = y;
  if (node.IsPort() && snap && node.netlist_entry->has_constraint()) {
    const Dimension& canvas = netlist_.canvas().dimension();
    switch (node.netlist_entry->constraint().side()) {
      case Constraint::TOP:
        node.y = canvas.height() - kPortEdgeInset;
        break;
      case Constraint::RIGHT:
        node.x = canvas.width() - kPortEdgeInset;
        break;
      case Constraint::BOTTOM:
        node.y = kPortEdgeInset;
        break;
      case Constraint::LEFT:
        node.x = kPortEdgeInset;
        break;
      default:
        break;
    }
  }
  if (node.IsMacro()) PlaceMacroPins(nodes_, node.id);
}

void PlacementCost::SetMacroOrientation(NetlistNode& node,
                                        NetlistNodeProto::Orientation orientation) {
  if (node.netlist_entry->orientation() == orientation) return;
  // A turn by 90 degrees changes the footprint: the old one leaves the
  // densities and the new one enters, so that later moves stay consistent.
  ChangeNode(node, ChangeReach::kPlacement, [&] {
    node.netlist_entry->set_orientation(orientation);
    SetNodeLocation(node, /*snap=*/true, node.x, node.y);
  });
}

void PlacementCost::ChangeNode(NetlistNode& node, ChangeReach reach,
                               absl::FunctionRef<void()> change) noexcept {
  if (reach == ChangeReach::kFootprint) {
    placement_grid_.UpdateNodeDensity(node, -1);
    change();
    placement_grid_.UpdateNodeDensity(node, +1);
    return;
  }
  UpdateDensityWithCarried(node, -1);
  if (use_incremental_cost_) PrefetchNetMembers(net_index_, nodes_, node.id);
  UpdateIncrementalCosts(node, -1);
  change();
  UpdateDensityWithCarried(node, +1);
  UpdateIncrementalCosts(node, +1);
  congestion_grid_.MarkCongestionStale();
}

void PlacementCost::UpdateDensityWithCarried(const NetlistNode& node, int32_t sign) {
  placement_grid_.UpdateNodeDensity(node, sign);
  if (!node.IsMacro()) return;
  // Pins take up no room; the list stays empty for an ordinary macro. The
  // list has room for the longest one (reserved at construction), so that
  // a move allocates nothing here.
  carried_scratch_.clear();
  auto take = [&](int32_t index) {
    if (index != node.id && !nodes_[index].IsMacroPin()) carried_scratch_.push_back(index);
  };
  for (const int32_t index : node.netlist_entry->input_indices()) take(index);
  for (const int32_t index : node.fan_outs) take(index);
  if (carried_scratch_.empty()) return;
  std::sort(carried_scratch_.begin(), carried_scratch_.end());
  carried_scratch_.erase(std::unique(carried_scratch_.begin(), carried_scratch_.end()),
                         carried_scratch_.end());
  for (const int32_t index : carried_scratch_) {
    placement_grid_.UpdateNodeDensity(nodes_[index], sign);
  }
}

absl::Status PlacementCost::CheckNodeInCanvas(const NetlistNode& node, double x,
                                              double y) const {
  const double t = overlap_threshold_;
  const double width = netlist_.canvas().dimension().width();
  const double height = netlist_.canvas().dimension().height();
  // Each test is written as "inside", so that NaN coordinates are refused.
  if (!node.IsHardMacro()) {
    if (!(x + t >= 0 && y + t >= 0 && x - t <= width && y - t <= height)) {
      return absl::OutOfRangeError(absl::StrCat("Node ", GetNodeName(node.id), " (", x, ", ",
                                                y, ") is outside of the placement area."));
    }
    return absl::OkStatus();
  }
  double hx = 0, hy = 0;
  if (node.netlist_entry->has_dimension()) {
    hx = node.netlist_entry->dimension().width() / 2;
    hy = node.netlist_entry->dimension().height() / 2;
  }
  if (IsTurned(node.netlist_entry->orientation())) std::swap(hx, hy);
  if (!(x >= hx - t && y >= hy - t && x <= t + (width - hx) && y <= t + (height - hy))) {
    return absl::OutOfRangeError(
        absl::StrCat("Can't place macro ", GetNodeName(node.id), " at (", x, ", ", y,
                     "). Exceeds the boundaries of the placement area."));
  }
  return absl::OkStatus();
}

}  // namespace veldrana
