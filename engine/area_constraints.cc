// Area constraints (rectangles a node must stay inside) and port sides (the
// canvas edge a port sits on), both kept in the nodes' netlist entries.

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "engine/placement_cost.h"

namespace veldrana {
namespace {

// Ports closer than this to a full blockage are not pulled onto their edge.
constexpr double kBlockageSnapMargin = 2.0;
// Distance from the canvas edge at which ports are put.
constexpr double kEdgeInset = 0.001;

bool HasAreas(const NetlistNodeProto& entry) {
  return entry.has_constraint() && entry.constraint().areas_size() > 0;
}

}  // namespace

absl::Status PlacementCost::AddAreaConstraint(absl::Span<const int32_t> node_indices,
                                              absl::Span<const double> rectangle) {
  if (rectangle.size() < 4) {
    return absl::InvalidArgumentError(
        absl::StrCat("An area constraint needs four numbers (x_ll, y_ll, x_ur, y_ur); got ",
                     rectangle.size(), "."));
  }
  // Each addition, to be taken back (latest first) when a later one runs
  // out of memory: whether its rectangle was added, and whether the entry
  // had a constraint before (one made by the addition is cleared again).
  struct Added {
    NetlistNodeProto* entry;
    bool had_constraint;
    bool added_area;
  };
  std::vector<Added> added;
  added.reserve(node_indices.size());
  try {
    for (const int32_t index : node_indices) {
      if (absl::Status valid = CheckNodeIndex(index); !valid.ok()) return valid;
      NetlistNodeProto* entry = nodes_[index].netlist_entry;
      added.push_back({entry, entry->has_constraint(), false});
      // Room in the list first: a list that grows after its new message was
      // made loses (leaks) the message when it cannot grow.
      Constraint* constraint = entry->mutable_constraint();
      constraint->mutable_areas()->Reserve(constraint->areas_size() + 1);
      RectangleProto* area = constraint->add_areas();
      added.back().added_area = true;
      area->set_x_ll(rectangle[0]);
      area->set_y_ll(rectangle[1]);
      area->set_x_ur(rectangle[2]);
      area->set_y_ur(rectangle[3]);
    }
  } catch (...) {
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
      if (it->added_area) it->entry->mutable_constraint()->mutable_areas()->RemoveLast();
      if (!it->had_constraint) it->entry->clear_constraint();
    }
    throw;
  }
  return absl::OkStatus();
}

std::vector<std::vector<double>> PlacementCost::GetAreaConstraint(int32_t node) const {
  std::vector<std::vector<double>> areas;
  if (!IsValidNodeIndex(node)) return areas;
  const NetlistNodeProto& entry = *nodes_[node].netlist_entry;
  if (!HasAreas(entry)) return areas;
  areas.reserve(entry.constraint().areas_size());
  for (const RectangleProto& area : entry.constraint().areas()) {
    areas.push_back({area.x_ll(), area.y_ll(), area.x_ur(), area.y_ur()});
  }
  return areas;
}

void PlacementCost::ClearAreaConstraints() {
  for (NetlistNode& node : nodes_) {
    if (HasAreas(*node.netlist_entry)) {
      node.netlist_entry->mutable_constraint()->clear_areas();
    }
  }
}

bool PlacementCost::HasAreaConstraint() const {
  for (const NetlistNode& node : nodes_) {
    if (HasAreas(*node.netlist_entry)) return true;
  }
  return false;
}

void PlacementCost::UpdatePortSides() {
  const double width = netlist_.canvas().dimension().width();
  const double height = netlist_.canvas().dimension().height();
  const double slope = height / width;
  // The ports given a side, and whether each had a constraint before: when
  // a later port's new constraint runs out of memory, a constraint made
  // here is cleared again and the others get back side UNSET, the side they
  // had.
  struct Given {
    NetlistNodeProto* entry;
    bool had_constraint;
  };
  std::vector<Given> given;
  size_t num_ports = 0;
  for (const NetlistNode& node : nodes_) num_ports += node.IsPort() && node.IsPlaced();
  given.reserve(num_ports);
  try {
    for (NetlistNode& node : nodes_) {
      if (!node.IsPort() || !node.IsPlaced()) continue;
      NetlistNodeProto& entry = *node.netlist_entry;
      if (entry.has_constraint() && entry.constraint().side() != Constraint::UNSET) continue;
      // Above the diagonal from (0, 0) to (W, H), and above the one from
      // (0, H) to (W, 0). Points on a diagonal (and NaN) are not above it.
      const bool above_rising = node.y > slope * node.x;
      const bool above_falling = node.y > height - slope * node.x;
      Constraint::Side side = Constraint::BOTTOM;
      if (above_rising && above_falling) {
        side = Constraint::TOP;
      } else if (above_rising) {
        side = Constraint::LEFT;
      } else if (above_falling) {
        side = Constraint::RIGHT;
      }
      given.push_back({&entry, entry.has_constraint()});
      entry.mutable_constraint()->set_side(side);
    }
  } catch (...) {
    for (auto it = given.rbegin(); it != given.rend(); ++it) {
      if (it->had_constraint) {
        it->entry->mutable_constraint()->set_side(Constraint::UNSET);
      } else {
        it->entry->clear_constraint();
      }
    }
    throw;
  }
}

void PlacementCost::SnapPortsToEdges() {
  const double width = netlist_.canvas().dimension().width();
  const double height = netlist_.canvas().dimension().height();
  for (NetlistNode& node : nodes_) {
    if (!node.IsPort() || !node.IsPlaced()) continue;
    const NetlistNodeProto& entry = *node.netlist_entry;
    if (!entry.has_constraint() || entry.constraint().side() == Constraint::UNSET) continue;
    double x = node.x;
    double y = node.y;
    bool snap = true;
    for (const std::vector<double>& blockage : blockages_) {
      if (blockage[4] >= 1.0 && blockage[0] - kBlockageSnapMargin <= x &&
          x <= blockage[2] + kBlockageSnapMargin && blockage[1] - kBlockageSnapMargin <= y &&
          y <= blockage[3] + kBlockageSnapMargin) {
        snap = false;
        break;
      }
    }
    if (x <= 0) x = kEdgeInset;
    if (x >= width) x = width - kEdgeInset;
    if (y <= 0) y = kEdgeInset;
    if (y > height) y = height - kEdgeInset;
    // A snap is a move: the densities, the cached wirelength and the routing
    // maps follow the port.
    ChangeNode(node, ChangeReach::kPlacement, [&] { SetNodeLocation(node, snap, x, y); });
  }
}

}  // namespace veldrana
