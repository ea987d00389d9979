/*
 * Builds and maintains one grid of equal cells over the canvas, holding a per-cell density map and
 * per-cell sets of hard macros. RebuildAll swaps each grid's state out for an empty one and calls
 * BuildInPlace, which sizes the cells for the grid's kind, adds blockage density and then every
 * node's density, and finally recomputes routing congestion. UpdateNodeDensity applies a single
 * node's change with the same geometry, so a rebuild and a sequence of updates give the same
 * density map. The geometry helpers all map coordinates to cells through the saturating
 * truncation, so a coordinate that is far out, infinite or NaN becomes a column or row that gets
 * clamped or rejected.
 */
#include "engine/placement_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "engine/node_geometry.h"
#include "engine/placement_cost.h"

namespace veldrana {

// Truncates toward zero: 2.7 gives 2, -2.7 gives -2, and 1e10 gives the int32 maximum.
int32_t SaturatingTruncateToInt32(double value) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<int32_t>::max());
  constexpr double kMin = static_cast<double>(std::numeric_limits<int32_t>::min());
  // The NaN test must come first, because every comparison with NaN is false and the value would
  // otherwise reach the cast, which is undefined for NaN.
  if (std::isnan(value)) return std::numeric_limits<int32_t>::min();
  // Out-of-range values are clamped before the cast, because converting a double outside the int32
  // range is undefined behaviour.
  if (value >= kMax) return std::numeric_limits<int32_t>::max();
  if (value <= kMin) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);  // truncates toward zero
}

PlacementGrid::PlacementGrid(const PlacementCost& owner, const NetIndex& net_index,
                             Kind kind)
    : owner_(owner), net_index_(net_index), kind_(kind) {}

void PlacementGrid::RebuildAll(absl::Span<PlacementGrid* const> grids) {
  // Each grid's old state is set aside (nothing allocated) and the new one
  // built in its place; running out of memory puts every old one back, so
  // that a rebuild fails with nothing changed. Both stay in memory meanwhile.
  std::vector<SizedState> old(grids.size());
  // `old` is allocated before any swap, so if that allocation fails no grid has been touched; each
  // grid then starts from a default, empty SizedState.
  for (size_t i = 0; i < grids.size(); ++i) std::swap(grids[i]->sized_, old[i]);
  try {
    for (PlacementGrid* grid : grids) grid->BuildInPlace();
  } catch (...) {
    // Swapping back restores each old state and moves the partial new one into `old`, which frees
    // it as the exception leaves.
    for (size_t i = 0; i < grids.size(); ++i) std::swap(grids[i]->sized_, old[i]);
    throw;
  }
}

// Runs on an empty SizedState (swapped in by RebuildAll), so every map is filled from scratch
// here.
void PlacementGrid::BuildInPlace() {
  const Canvas& canvas = owner_.netlist().canvas();
  if (kind_ == kPlacement) {
    sized_.num_cols = canvas.num_columns();
    sized_.num_rows = canvas.num_rows();
  } else {
    sized_.num_cols = canvas.congestion_num_columns();
    sized_.num_rows = canvas.congestion_num_rows();
  }
  CHECK(sized_.num_cols > 0 && sized_.num_rows > 0);
  // Example: a canvas 1000 wide with 40 columns gives cells 25 wide, and 25 x 25 cells give a
  // cell_area of 625.
  sized_.cell_width = canvas.dimension().width() / sized_.num_cols;
  sized_.cell_height = canvas.dimension().height() / sized_.num_rows;
  // This second check catches a canvas of zero size, which would otherwise produce zero cell areas
  // that later code divides by.
  CHECK(sized_.cell_width > 0 && sized_.cell_height > 0);
  sized_.cell_area = sized_.cell_width * sized_.cell_height;

  // Blockages first: every rectangle is kept, its rate goes to the density.
  const size_t num_cells = static_cast<size_t>(sized_.num_cols) * sized_.num_rows;
  sized_.grid_cells_density.assign(num_cells, 0.0);
  sized_.density_top_k.Reset(num_cells, TopKSum::TenthOf(num_cells));
  sized_.blockage_rects.clear();
  // Each rectangle is stored even when it lies off the grid, so fit tests still see every
  // blockage.
  for (const Blockage& blockage : owner_.netlist().blockages()) {
    const Rect rect{blockage.minx(), blockage.miny(), blockage.maxx(), blockage.maxy()};
    sized_.blockage_rects.push_back(rect);
    // Blockages use no margin, while macros use tolerance_.
    const CellRange range = CellRangeOf(rect, 0.0);
    if (range.empty()) continue;
    for (int32_t row = range.first_row; row <= range.last_row; ++row) {
      for (int32_t col = range.first_col; col <= range.last_col; ++col) {
        AddToDensity(row * sized_.num_cols + col,
                     Coverage(rect, range, col, row) * blockage.blockage_rate());
      }
    }
  }

  // The sets are not stale at this point; the node loop below fills them through
  // UpdateNodeDensity.
  sized_.hard_macros_in_cell.clear();
  sized_.hard_macros_in_cell.resize(static_cast<size_t>(sized_.num_cols) * sized_.num_rows);
  sized_.hard_macro_cells_stale = false;

  // If an insert fails here, the stale mark is set, and the refresh below then rethrows the error
  // so RebuildAll can restore the old state.
  for (const NetlistNode& node : owner_.nodes()) UpdateNodeDensity(node, +1);
  // A set that could not grow above makes the rebuild fail rather than put
  // the work off.
  RefreshHardMacroCells();

  // Runs last, once the sizes, blockages and node densities are in place.
  RecomputeCongestion();
}

PlacementGrid::CellRange PlacementGrid::HardMacroCells(const NetlistNode& node) const {
  // Shrinking by the tolerance keeps a macro whose bloated edge lies exactly on a cell boundary
  // out of the neighbouring cell.
  return CellRangeOf(BloatedNodeRect(node), tolerance_);
}

// A const method that writes only mutable members, so that const queries can rebuild the sets.
void PlacementGrid::RefreshHardMacroCells() const {
  if (!sized_.hard_macro_cells_stale) return;
  for (SmallIndexSet& macros : sized_.hard_macros_in_cell) macros.clear();
  for (const NetlistNode& node : owner_.nodes()) {
    if (!node.IsPlaced() || !node.IsHardMacro()) continue;
    const CellRange cells = HardMacroCells(node);
    if (cells.empty()) continue;
    for (int32_t row = cells.first_row; row <= cells.last_row; ++row) {
      for (int32_t col = cells.first_col; col <= cells.last_col; ++col) {
        sized_.hard_macros_in_cell[row * sized_.num_cols + col].insert(node.id);
      }
    }
  }
  // The mark is cleared only after every insert has succeeded; a throw leaves it set, so the next
  // call rebuilds again.
  sized_.hard_macro_cells_stale = false;
}

void PlacementGrid::UpdateNodeDensity(const NetlistNode& node, int32_t sign) noexcept {
  if (!node.IsPlaced() || node.IsPort() || node.IsMacroPin()) return;
  // The density map must already be sized by a rebuild.
  CHECK(sized_.grid_cells_density.size() == sized_.num_cols * sized_.num_rows);
  if (node.IsStdCell()) {
    // A standard cell is counted entirely in the cell of its location. Example: an area of 50 in a
    // 625 cell adds 0.08.
    const int32_t col = ColumnOf(node.x);
    const int32_t row = RowOf(node.y);
    // A standard cell located off the grid adds nothing.
    if (col < 0 || row < 0 || col >= sized_.num_cols || row >= sized_.num_rows) return;
    // sign * (width * height) has the bits of (sign * width) * height: a
    // change of sign is exact and commutes with the rounding.
    AddToDensity(row * sized_.num_cols + col,
                 sign * owner_.StdCellArea(node.id) / sized_.cell_area);
    return;
  }
  if (!node.IsMacro()) return;

  const Rect rect = NodeRect(node);
  const CellRange range = CellRangeOf(rect, tolerance_);
  if (!range.empty()) {
    for (int32_t row = range.first_row; row <= range.last_row; ++row) {
      for (int32_t col = range.first_col; col <= range.last_col; ++col) {
        // The density change is Coverage scaled by sign, so -1 exactly undoes +1.
        AddToDensity(row * sized_.num_cols + col, sign * Coverage(rect, range, col, row));
      }
    }
  }
  // While the sets are to be rebuilt from the records, they are not kept.
  if (!node.IsHardMacro() || sized_.hard_macro_cells_stale) return;
  const CellRange bloated = HardMacroCells(node);
  if (bloated.empty()) return;
  // Removal walks the bloated range computed from the node as it is now, so the node must have the
  // position and size it had when it was added.
  if (sign <= 0) {
    for (int32_t row = bloated.first_row; row <= bloated.last_row; ++row) {
      for (int32_t col = bloated.first_col; col <= bloated.last_col; ++col) {
        sized_.hard_macros_in_cell[row * sized_.num_cols + col].erase(node.id);
      }
    }
    return;
  }
  // insert may throw inside this noexcept function; only bad_alloc is caught.
  try {
    for (int32_t row = bloated.first_row; row <= bloated.last_row; ++row) {
      for (int32_t col = bloated.first_col; col <= bloated.last_col; ++col) {
        sized_.hard_macros_in_cell[row * sized_.num_cols + col].insert(node.id);
      }
    }
  } catch (const std::bad_alloc&) {
    // A set could not grow: the sets no longer list every macro. They are
    // rebuilt from the node records before their next use.
    sized_.hard_macro_cells_stale = true;
  }
}

std::pair<double, double> PlacementGrid::GetCellCenter(int32_t col, int32_t row) const {
  if (col < 0 || row < 0 || col >= sized_.num_cols || row >= sized_.num_rows) return {-1.0, -1.0};
  // Example: column 2 with cells 25 wide gives x = 62.5.
  return {(col + 0.5) * sized_.cell_width, (row + 0.5) * sized_.cell_height};
}

std::pair<int32_t, int32_t> PlacementGrid::GetColRow(int32_t cell) const {
  if (cell < 0 ||
      static_cast<int64_t>(cell) >= static_cast<int64_t>(sized_.num_cols) * sized_.num_rows) {
    return {-1, -1};
  }
  // Example: with 40 columns, cell 85 maps to (5, 2).
  return {cell % sized_.num_cols, cell / sized_.num_cols};
}

int32_t PlacementGrid::ColumnOf(double x) const {
  // Before the first rebuild cell_width is 0; the division then yields an infinity or NaN, which
  // is saturated.
  return SaturatingTruncateToInt32(x / sized_.cell_width);
}

int32_t PlacementGrid::RowOf(double y) const {
  return SaturatingTruncateToInt32(y / sized_.cell_height);
}

PlacementGrid::CellRange PlacementGrid::CellRangeOf(const Rect& rect, double margin) const {
  CellRange range;
  range.first_col = std::max(0, ColumnOf(rect.minx + margin));
  // A rectangle ending exactly on a boundary (maxx 50 with width 25 and margin 0) reaches column
  // 2, where Coverage returns 0.
  range.last_col = std::min(sized_.num_cols - 1, ColumnOf(rect.maxx - margin));
  range.first_row = std::max(0, RowOf(rect.miny + margin));
  range.last_row = std::min(sized_.num_rows - 1, RowOf(rect.maxy - margin));
  return range;
}

double PlacementGrid::Coverage(const Rect& rect, const CellRange& range, int32_t col,
                               int32_t row) const {
  const bool border = col == range.first_col || col == range.last_col ||
                      row == range.first_row || row == range.last_row;
  // Inner cells are taken as fully covered without any arithmetic.
  if (!border) return 1.0;
  const double cell_minx = col * sized_.cell_width;
  const double cell_miny = row * sized_.cell_height;
  const double dx =
      std::min(rect.maxx, cell_minx + sized_.cell_width) - std::max(rect.minx, cell_minx);
  const double dy =
      std::min(rect.maxy, cell_miny + sized_.cell_height) - std::max(rect.miny, cell_miny);
  if (dx <= 0 || dy <= 0) return 0.0;
  // The cap at 1.0 absorbs rounding in dx * dy.
  return std::min(1.0, dx * dy / sized_.cell_area);
}

PlacementGrid::Rect PlacementGrid::NodeRect(const NetlistNode& node) const {
  // A node with no dimension yields a zero-size rectangle at its location.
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
  // Half of the bloat goes on each side, so the total width grows by bloat.width().
  rect.minx -= bloat.width() / 2;
  rect.maxx += bloat.width() / 2;
  rect.miny -= bloat.height() / 2;
  rect.maxy += bloat.height() / 2;
  return rect;
}

}  // namespace veldrana
