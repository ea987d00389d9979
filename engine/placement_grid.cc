#include "engine/placement_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "base/logging.h"
#include "engine/node_geometry.h"
#include "engine/placement_cost.h"

namespace veldrana {

int32_t SaturatingTruncateToInt32(double value) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<int32_t>::max());
  constexpr double kMin = static_cast<double>(std::numeric_limits<int32_t>::min());
  if (std::isnan(value)) return std::numeric_limits<int32_t>::min();
  if (value >= kMax) return std::numeric_limits<int32_t>::max();
  if (value <= kMin) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);  // truncates toward zero
}

PlacementGrid::PlacementGrid(const PlacementCost& owner, const NetIndex& net_index,
                             Kind kind)
    : owner_(owner), net_index_(net_index), kind_(kind) {}

void PlacementGrid::SwapSizedState(SizedState& other) noexcept {
  using std::swap;
  swap(num_cols_, other.num_cols);
  swap(num_rows_, other.num_rows);
  swap(cell_width_, other.cell_width);
  swap(cell_height_, other.cell_height);
  swap(cell_area_, other.cell_area);
  swap(grid_cells_density_, other.grid_cells_density);
  swap(density_top_k_, other.density_top_k);
  swap(blockage_rects_, other.blockage_rects);
  swap(hard_macros_in_cell_, other.hard_macros_in_cell);
  swap(hard_macro_cells_stale_, other.hard_macro_cells_stale);
  SwapCongestionState(other);
}

void PlacementGrid::SwapCongestionState(SizedState& other) noexcept {
  using std::swap;
  swap(routing_congestion_, other.routing_congestion);
  swap(congestion_stale_, other.congestion_stale);
  swap(congestion_recompute_due_, other.congestion_recompute_due);
  swap(pending_net_routes_, other.pending_net_routes);
}

void PlacementGrid::RebuildAll(absl::Span<PlacementGrid* const> grids) {
  // Each grid's old state is set aside (nothing allocated) and the new one
  // built in its place; running out of memory puts every old one back, so
  // that a rebuild fails with nothing changed. Both stay in memory meanwhile.
  std::vector<SizedState> old(grids.size());
  for (size_t i = 0; i < grids.size(); ++i) grids[i]->SwapSizedState(old[i]);
  try {
    for (PlacementGrid* grid : grids) grid->BuildInPlace();
  } catch (...) {
    for (size_t i = 0; i < grids.size(); ++i) grids[i]->SwapSizedState(old[i]);
    throw;
  }
}

void PlacementGrid::BuildInPlace() {
  const Canvas& canvas = owner_.netlist().canvas();
  if (kind_ == kPlacement) {
    num_cols_ = canvas.num_columns();
    num_rows_ = canvas.num_rows();
  } else {
    num_cols_ = canvas.congestion_num_columns();
    num_rows_ = canvas.congestion_num_rows();
  }
  CHECK(num_cols_ > 0 && num_rows_ > 0);
  cell_width_ = canvas.dimension().width() / num_cols_;
  cell_height_ = canvas.dimension().height() / num_rows_;
  CHECK(cell_width_ > 0 && cell_height_ > 0);
  cell_area_ = cell_width_ * cell_height_;

  // Blockages first: every rectangle is kept, its rate goes to the density.
  const size_t num_cells = static_cast<size_t>(num_cols_) * num_rows_;
  grid_cells_density_.assign(num_cells, 0.0);
  density_top_k_.Reset(num_cells, TopKSum::TenthOf(num_cells));
  blockage_rects_.clear();
  for (const Blockage& blockage : owner_.netlist().blockages()) {
    const Rect rect{blockage.minx(), blockage.miny(), blockage.maxx(), blockage.maxy()};
    blockage_rects_.push_back(rect);
    const CellRange range = CellRangeOf(rect, 0.0);
    if (range.empty()) continue;
    for (int32_t row = range.first_row; row <= range.last_row; ++row) {
      for (int32_t col = range.first_col; col <= range.last_col; ++col) {
        AddToDensity(row * num_cols_ + col,
                     Coverage(rect, range, col, row) * blockage.blockage_rate());
      }
    }
  }

  hard_macros_in_cell_.clear();
  hard_macros_in_cell_.resize(static_cast<size_t>(num_cols_) * num_rows_);
  hard_macro_cells_stale_ = false;

  for (const NetlistNode& node : owner_.nodes()) UpdateNodeDensity(node, +1);
  // A set that could not grow above makes the rebuild fail rather than put
  // the work off.
  RefreshHardMacroCells();

  RecomputeCongestion();
}

PlacementGrid::CellRange PlacementGrid::HardMacroCells(const NetlistNode& node) const {
  return CellRangeOf(BloatedNodeRect(node), tolerance_);
}

void PlacementGrid::RefreshHardMacroCells() const {
  if (!hard_macro_cells_stale_) return;
  for (absl::flat_hash_set<int32_t>& macros : hard_macros_in_cell_) macros.clear();
  for (const NetlistNode& node : owner_.nodes()) {
    if (!node.IsPlaced() || !node.IsHardMacro()) continue;
    const CellRange cells = HardMacroCells(node);
    if (cells.empty()) continue;
    for (int32_t row = cells.first_row; row <= cells.last_row; ++row) {
      for (int32_t col = cells.first_col; col <= cells.last_col; ++col) {
        hard_macros_in_cell_[row * num_cols_ + col].insert(node.id);
      }
    }
  }
  hard_macro_cells_stale_ = false;
}

void PlacementGrid::UpdateNodeDensity(const NetlistNode& node, int32_t sign) noexcept {
  if (!node.IsPlaced() || node.IsPort() || node.IsMacroPin()) return;
  CHECK(grid_cells_density_.size() == num_cols_ * num_rows_);
  if (node.IsStdCell()) {
    const int32_t col = ColumnOf(node.x);
    const int32_t row = RowOf(node.y);
    if (col < 0 || row < 0 || col >= num_cols_ || row >= num_rows_) return;
    // sign * (width * height) has the bits of (sign * width) * height: a
    // change of sign is exact and commutes with the rounding.
    AddToDensity(row * num_cols_ + col, sign * owner_.StdCellArea(node.id) / cell_area_);
    return;
  }
  if (!node.IsMacro()) return;

  const Rect rect = NodeRect(node);
  const CellRange range = CellRangeOf(rect, tolerance_);
  if (!range.empty()) {
    for (int32_t row = range.first_row; row <= range.last_row; ++row) {
      for (int32_t col = range.first_col; col <= range.last_col; ++col) {
        AddToDensity(row * num_cols_ + col, sign * Coverage(rect, range, col, row));
      }
    }
  }
  // While the sets are to be rebuilt from the records, they are not kept.
  if (!node.IsHardMacro() || hard_macro_cells_stale_) return;
  const CellRange bloated = HardMacroCells(node);
  if (bloated.empty()) return;
  if (sign <= 0) {
    for (int32_t row = bloated.first_row; row <= bloated.last_row; ++row) {
      for (int32_t col = bloated.first_col; col <= bloated.last_col; ++col) {
        hard_macros_in_cell_[row * num_cols_ + col].erase(node.id);
      }
    }
    return;
  }
  try {
    for (int32_t row = bloated.first_row; row <= bloated.last_row; ++row) {
      for (int32_t col = bloated.first_col; col <= bloated.last_col; ++col) {
        hard_macros_in_cell_[row * num_cols_ + col].insert(node.id);
      }
    }
  } catch (const std::bad_alloc&) {
    // A set could not grow: the sets no longer list every macro. They are
    // rebuilt from the node records before their next use.
    hard_macro_cells_stale_ = true;
  }
}

std::pair<double, double> PlacementGrid::GetCellCenter(int32_t col, int32_t row) const {
  if (col < 0 || row < 0 || col >= num_cols_ || row >= num_rows_) return {-1.0, -1.0};
  return {(col + 0.5) * cell_width_, (row + 0.5) * cell_height_};
}

std::pair<int32_t, int32_t> PlacementGrid::GetColRow(int32_t cell) const {
  if (cell < 0 || static_cast<int64_t>(cell) >= static_cast<int64_t>(num_cols_) * num_rows_) {
    return {-1, -1};
  }
  return {cell % num_cols_, cell / num_cols_};
}

int32_t PlacementGrid::ColumnOf(double x) const {
  return SaturatingTruncateToInt32(x / cell_width_);
}

int32_t PlacementGrid::RowOf(double y) const {
  return SaturatingTruncateToInt32(y / cell_height_);
}

PlacementGrid::CellRange PlacementGrid::CellRangeOf(const Rect& rect, double margin) const {
  CellRange range;
  range.first_col = std::max(0, ColumnOf(rect.minx + margin));
  range.last_col = std::min(num_cols_ - 1, ColumnOf(rect.maxx - margin));
  range.first_row = std::max(0, RowOf(rect.miny + margin));
  range.last_row = std::min(num_rows_ - 1, RowOf(rect.maxy - margin));
  return range;
}

double PlacementGrid::Coverage(const Rect& rect, const CellRange& range, int32_t col,
                               int32_t row) const {
  const bool border = col == range.first_col || col == range.last_col ||
                      row == range.first_row || row == range.last_row;
  if (!border) return 1.0;
  const double cell_minx = col * cell_width_;
  const double cell_miny = row * cell_height_;
  const double dx = std::min(rect.maxx, cell_minx + cell_width_) - std::max(rect.minx, cell_minx);
  const double dy =
      std::min(rect.maxy, cell_miny + cell_height_) - std::max(rect.miny, cell_miny);
  if (dx <= 0 || dy <= 0) return 0.0;
  return std::min(1.0, dx * dy / cell_area_);
}

PlacementGrid::Rect PlacementGrid::NodeRect(const NetlistNode& node) const {
  double width = 0, height = 0;
  if (node.netlist_entry->has_dimension()) {
    width = node.netlist_entry->dimension().width();
    height = node.netlist_entry->dimension().height();
  }
  if (node.IsMacro() && IsTurned(node.netlist_entry->orientation())) {
    std::swap(width, height);
  }
  return Rect{node.x - width / 2, node.y - height / 2, node.x + width / 2,
              node.y + height / 2};
}

PlacementGrid::Rect PlacementGrid::BloatedNodeRect(const NetlistNode& node) const {
  Rect rect = NodeRect(node);
  const Dimension& bloat = owner_.netlist().macro_bloat();
  rect.minx -= bloat.width() / 2;
  rect.maxx += bloat.width() / 2;
  rect.miny -= bloat.height() / 2;
  rect.maxy += bloat.height() / 2;
  return rect;
}

}  // namespace veldrana
