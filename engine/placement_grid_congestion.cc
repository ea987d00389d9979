// The routing-congestion operations of PlacementGrid: full recomputation,
// incremental upkeep per node, net routing, hard-macro routing usage and the
// congestion settings.
#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

#include "base/logging.h"
#include "engine/placement_cost.h"
#include "engine/placement_grid.h"

namespace veldrana {

void PlacementGrid::RecomputeCongestion() {
  sized_.congestion.pending_net_routes = 0;
  // Settings may change before the first rebuild gives the grid its size;
  // that rebuild recomputes.
  if (sized_.num_cols <= 0 || sized_.num_rows <= 0) {
    sized_.congestion.stale = false;
    sized_.congestion.recompute_due = false;
    return;
  }
  // Until the maps are whole, a failure leaves a full recomputation due (and
  // moves keep nothing meanwhile).
  sized_.congestion.stale = true;
  sized_.congestion.recompute_due = true;
  sized_.congestion.routing.Init(sized_.num_cols, sized_.num_rows, smooth_range_,
                                 sized_.cell_height, sized_.cell_width, h_routes_per_micron_,
                                 v_routes_per_micron_);
  // The cells of the largest net: moves route nets without allocating.
  size_t most_net_cells = 0;
  for (const NetlistNode& node : owner_.nodes()) {
    most_net_cells = std::max(most_net_cells, node.fan_outs.size() + 1);
  }
  net_cells_.reserve(most_net_cells);
  for (const Blockage& blockage : owner_.netlist().blockages()) {
    if (blockage.blockage_rate() >= 1.0) {
      sized_.congestion.routing.AddBlockage(blockage.minx(), blockage.miny(), blockage.maxx(),
                                            blockage.maxy());
    }
  }
  bool all_routed = true;
  for (const NetlistNode& node : owner_.nodes()) {
    if (!node.IsPlaced()) continue;
    if (node.IsHardMacro()) {
      AddMacroRoutingUsage(node, +1);
    } else if (node.IsSoftMacro()) {
      continue;
    } else if (!node.fan_outs.empty()) {
      all_routed &= RouteNet(node, +1);
    }
  }
  if (!all_routed) {
    LOG_EVERY_N(WARNING, 1000)
        << "Some nodes are placed outside of the placement area or unplaced. "
           "Congestion numbers will not be reliable.\n";
  }
  sized_.congestion.routing.RoutePendingConnections();
  // The room that moves use, so that they allocate nothing for it (the
  // congestion grid's model alone is kept up to date move by move).
  if (kind_ == kCongestion) sized_.congestion.routing.ReserveForIncrementalRouting();
  sized_.congestion.stale = false;
  sized_.congestion.recompute_due = false;
}

void PlacementGrid::RebuildCongestion() {
  // The old model is set aside (nothing allocated) while the new one is
  // built into fresh maps, and put back when that runs out of memory.
  CongestionState old;
  std::swap(sized_.congestion, old);
  try {
    RecomputeCongestion();
  } catch (...) {
    std::swap(sized_.congestion, old);
    throw;
  }
}

void PlacementGrid::DropPendingForRecompute() noexcept {
  sized_.congestion.routing.DropPendingConnections();
  sized_.congestion.recompute_due = true;
  sized_.congestion.stale = true;
}

void PlacementGrid::UpdateCongestionIfStale() {
  if (!sized_.congestion.stale) return;
  if (incremental_congestion_ && !sized_.congestion.recompute_due && sized_.num_cols > 0 &&
      sized_.num_rows > 0) {
    // Running out of memory leaves the maps and the pending connections as
    // they were: the next query routes them, as this one would have.
    sized_.congestion.routing.RoutePendingConnections();
    sized_.congestion.pending_net_routes = 0;
    sized_.congestion.stale = false;
  } else {
    RecomputeCongestion();
  }
}

void PlacementGrid::UpdateNodeCongestion(const NetlistNode& node, int32_t sign) noexcept {
  // A full recomputation is due at the next query: nothing to keep.
  if (sized_.congestion.recompute_due) return;
  if (!node.IsPlaced() || sized_.num_cols <= 0 || sized_.num_rows <= 0) return;
  const absl::Span<const int32_t> drivers = DriversOfNode(net_index_, node.id);
  try {
    if (node.IsHardMacro()) AddMacroRoutingUsage(node, sign);
    for (const int32_t driver : drivers) RouteNet(owner_.nodes()[driver], sign);
  } catch (const std::bad_alloc&) {
    // The pending connections could not grow: keeping them up to date is
    // given up as when they grow too many (below).
    DropPendingForRecompute();
    return;
  }
  sized_.congestion.pending_net_routes += drivers.size();
  // Moves without a congestion query in between (a placer asking only for
  // the wirelength) would grow the pending map without bound. Once it holds
  // more connections, or more nets were added to it, than a full
  // recomputation routes (about one net per node), keeping it up to date
  // and routing it cost more than recomputing: drop it and recompute in
  // full at the next query.
  const size_t limit = owner_.nodes().size() + kMinPendingBeforeRecompute;
  if (sized_.congestion.pending_net_routes > limit ||
      sized_.congestion.routing.num_pending_connections() > limit) {
    DropPendingForRecompute();
  }
}

bool PlacementGrid::RouteNet(const NetlistNode& driver, int32_t sign) {
  if (!driver.IsPlaced()) return false;
  using Cell = RoutingCongestion::Cell;
  const Cell driver_cell{ColumnOf(driver.x), RowOf(driver.y)};
  if (driver_cell.col >= sized_.num_cols || driver_cell.row >= sized_.num_rows) return false;
  net_cells_.clear();
  net_cells_.push_back(driver_cell);
  const std::vector<NetlistNode>& nodes = owner_.nodes();
  for (const int32_t sink_index : driver.fan_outs) {
    const NetlistNode& sink = nodes[sink_index];
    if (!sink.IsPlaced()) return false;
    const Cell cell{ColumnOf(sink.x), RowOf(sink.y)};
    if (cell.col >= sized_.num_cols || cell.row >= sized_.num_rows) return false;
    net_cells_.push_back(cell);
  }
  std::sort(net_cells_.begin(), net_cells_.end());
  net_cells_.erase(std::unique(net_cells_.begin(), net_cells_.end()), net_cells_.end());
  sized_.congestion.routing.AddNetConnections(driver_cell, net_cells_, sign * driver.weight);
  return true;
}

void PlacementGrid::AddMacroRoutingUsage(const NetlistNode& node, int32_t sign) {
  if (h_macro_routing_allocation_ == 0 && v_macro_routing_allocation_ == 0) return;
  if (!node.IsPlaced()) return;
  const Rect rect = NodeRect(node);
  const int32_t minx_col = ColumnOf(rect.minx);
  const int32_t miny_row = RowOf(rect.miny);
  const int32_t c0 = std::max(0, minx_col);
  const int32_t c1 = std::min(sized_.num_cols - 1, ColumnOf(rect.maxx));
  const int32_t r0 = std::max(0, miny_row);
  const int32_t r1 = std::min(sized_.num_rows - 1, RowOf(rect.maxy));
  // Outside the grid in either direction: no cell to charge.
  if (c0 > c1 || r0 > r1) return;

  // The covered extent of a border column or row, never negative: a macro
  // just left of or below the canvas truncates into column or row 0 while
  // covering none of it.
  const auto covered = [](double lo, double hi, double cell_lo, double cell_hi) {
    return std::max(0.0, std::min(hi, cell_hi) - std::max(lo, cell_lo));
  };

  if (minx_col <= c1) {
    for (int32_t x = c0; x <= c1; ++x) {
      const double width =
          (x == c0 || x == c1)
              ? covered(rect.minx, rect.maxx, x * sized_.cell_width, (x + 1) * sized_.cell_width)
              : sized_.cell_width;
      const double value = width * v_macro_routing_allocation_ * sign;
      const int32_t last_row = r0 == r1 ? r0 : r1 - 1;
      for (int32_t y = r0; y <= last_row; ++y) {
        sized_.congestion.routing.AddVerticalUsage(y * sized_.num_cols + x, value);
      }
    }
  }
  if (miny_row <= r1) {
    for (int32_t y = r0; y <= r1; ++y) {
      const double height =
          (y == r0 || y == r1)
              ? covered(rect.miny, rect.maxy, y * sized_.cell_height, (y + 1) * sized_.cell_height)
              : sized_.cell_height;
      const double value = height * h_macro_routing_allocation_ * sign;
      const int32_t last_col = c0 == c1 ? c0 : c1 - 1;
      for (int32_t x = c0; x <= last_col; ++x) {
        sized_.congestion.routing.AddHorizontalUsage(y * sized_.num_cols + x, value);
      }
    }
  }
}

void PlacementGrid::SetCongestionSmoothRange(int32_t range) {
  if (range < 0) {
    LOG(WARNING) << "Refusing congestion smoothing range " << range
                 << ": it must be at least 0; keeping " << smooth_range_;
    return;
  }
  if (range == smooth_range_) return;
  ChangeRoutingSettings([&] { smooth_range_ = range; });
}

void PlacementGrid::SetRoutesPerMicron(double horizontal, double vertical) {
  if (!(std::isfinite(horizontal) && horizontal > 0 && std::isfinite(vertical) &&
        vertical > 0)) {
    LOG(WARNING) << "Refusing routes per micron, horizontal: " << horizontal
                 << " vertical: " << vertical
                 << ": both must be positive and finite; keeping "
                 << h_routes_per_micron_ << " and " << v_routes_per_micron_;
    return;
  }
  ChangeRoutingSettings([&] {
    h_routes_per_micron_ = horizontal;
    v_routes_per_micron_ = vertical;
  });
}

void PlacementGrid::SetMacroRoutingAllocation(double horizontal, double vertical) {
  if (!std::isfinite(horizontal) || !std::isfinite(vertical)) {
    LOG(WARNING) << "Refusing macro routing allocation, horizontal: " << horizontal
                 << " vertical: " << vertical << ": both must be finite; keeping "
                 << h_macro_routing_allocation_ << " and "
                 << v_macro_routing_allocation_;
    return;
  }
  ChangeRoutingSettings([&] {
    h_macro_routing_allocation_ = horizontal;
    v_macro_routing_allocation_ = vertical;
  });
}

void PlacementGrid::ChangeRoutingSettings(absl::FunctionRef<void()> change) {
  const int32_t smooth_range = smooth_range_;
  const double h_routes = h_routes_per_micron_;
  const double v_routes = v_routes_per_micron_;
  const double h_allocation = h_macro_routing_allocation_;
  const double v_allocation = v_macro_routing_allocation_;
  change();
  try {
    RebuildCongestion();
  } catch (...) {
    smooth_range_ = smooth_range;
    h_routes_per_micron_ = h_routes;
    v_routes_per_micron_ = v_routes;
    h_macro_routing_allocation_ = h_allocation;
    v_macro_routing_allocation_ = v_allocation;
    throw;
  }
}

}  // namespace veldrana
