// PlacementGrid: where a node may go (the macro fit test, the can-place test
// and the node mask), the cell of a node, and the density cost.
#include <algorithm>

#include "base/logging.h"
#include "engine/node_geometry.h"
#include "engine/placement_cost.h"
#include "engine/placement_grid.h"

namespace veldrana {
namespace {

// Standard cells may go where the density is below this.
constexpr double kStdCellMaxDensity = 0.9;

// A port's location is pulled this far inside the canvas before its cell is
// taken.
constexpr double kPortInset = 0.001;

// A placed macro wider or taller than this many cells is taken out of the
// grid while its own mask is computed.
constexpr double kLargeMacroCells = 1.5;

// True when the rectangles overlap with positive area.
bool Intersect(const PlacementGrid::Rect& a, const PlacementGrid::Rect& b) {
  return std::min(a.maxx, b.maxx) > std::max(a.minx, b.minx) &&
         std::min(a.maxy, b.maxy) > std::max(a.miny, b.miny);
}

}  // namespace

std::optional<int32_t> PlacementGrid::GetCellIndexOfNode(const NetlistNode& node) const {
  if (!node.IsPlaced()) return std::nullopt;
  const int32_t col = ColumnOf(node.x);
  const int32_t row = RowOf(node.y);
  if (col >= sized_.num_cols || col < 0 || row < 0 || row >= sized_.num_rows) return std::nullopt;
  return row * sized_.num_cols + col;
}

std::optional<int32_t> PlacementGrid::GetPortCellIndex(const NetlistNode& node) const {
  if (!node.IsPort() || !node.IsPlaced()) return std::nullopt;
  const Dimension& canvas = owner_.netlist().canvas().dimension();
  double x = node.x <= 0 ? kPortInset : node.x;
  if (x >= canvas.width()) x = canvas.width() - kPortInset;
  double y = node.y <= 0 ? kPortInset : node.y;
  if (y >= canvas.height()) y = canvas.height() - kPortInset;
  const int32_t col = ColumnOf(x);
  const int32_t row = RowOf(y);
  if (col >= sized_.num_cols || col < 0 || row < 0 || row >= sized_.num_rows) return std::nullopt;
  return row * sized_.num_cols + col;
}

bool PlacementGrid::HardMacroInCell(const Rect& rect, int32_t cell) const {
  const std::vector<NetlistNode>& nodes = owner_.nodes();
  for (const int32_t index : sized_.hard_macros_in_cell[cell]) {
    if (Intersect(BloatedNodeRect(nodes[index]), rect)) return true;
  }
  return false;
}

bool PlacementGrid::CanPlaceMacroAt(const NetlistNode& node, int32_t cell) const {
  if (cell < 0 || cell >= num_cells()) return false;
  RefreshHardMacroCells();
  const NetlistNodeProto& entry = *node.netlist_entry;
  const bool hard = !entry.soft_macro();

  // R: the macro centred on the cell's centre; B: R bloated (hard macros).
  const auto [cx, cy] = GetCellCenter(cell % sized_.num_cols, cell / sized_.num_cols);
  double width = 0, height = 0;
  if (entry.has_dimension()) {
    width = entry.dimension().width();
    height = entry.dimension().height();
  }
  if (IsTurned(entry.orientation())) std::swap(width, height);
  const Rect r{cx - width / 2, cy - height / 2, cx + width / 2, cy + height / 2};
  Rect b = r;
  if (hard) {
    const Dimension& bloat = owner_.netlist().macro_bloat();
    b.minx -= bloat.width() / 2;
    b.maxx += bloat.width() / 2;
    b.miny -= bloat.height() / 2;
    b.maxy += bloat.height() / 2;
  }

  // Area constraint: R inside one of the areas, when there are any.
  if (entry.has_constraint() && entry.constraint().areas_size() > 0) {
    bool inside = false;
    for (const RectangleProto& area : entry.constraint().areas()) {
      if (area.x_ll() <= r.minx && r.maxx <= area.x_ur() && area.y_ll() <= r.miny &&
          r.maxy <= area.y_ur()) {
        inside = true;
        break;
      }
    }
    if (!inside) return false;
  }

  // Canvas, with the tolerance as slack.
  const Dimension& canvas = owner_.netlist().canvas().dimension();
  if (b.minx < -tolerance_ || b.maxx > canvas.width() + tolerance_ ||
      b.miny < -tolerance_ || b.maxy > canvas.height() + tolerance_) {
    return false;
  }

  const CellRange range = CellRangeOf(r, tolerance_);
  if (!range.empty()) {
    for (int32_t row = range.first_row; row <= range.last_row; ++row) {
      for (int32_t col = range.first_col; col <= range.last_col; ++col) {
        const int32_t index = row * sized_.num_cols + col;
        if (!(hard && allow_hard_macros_over_std_cells_)) {
          const double c = Coverage(r, range, col, row);
          if (sized_.grid_cells_density[index] + c > 1 + tolerance_) return false;
        }
        if (hard && HardMacroInCell(b, index)) return false;
      }
    }
  }
  if (!hard) return true;
  for (const Rect& blockage : sized_.blockage_rects) {
    if (Intersect(r, blockage)) return false;
  }
  return true;
}

bool PlacementGrid::CanPlaceNodeAt(const NetlistNode& node, int32_t cell) const {
  if (cell < 0 || cell >= num_cells()) return false;
  if (node.IsMacro()) return CanPlaceMacroAt(node, cell);
  if (node.IsStdCell()) return sized_.grid_cells_density[cell] < kStdCellMaxDensity;
  return false;
}

std::vector<int32_t> PlacementGrid::GetNodeMask(const NetlistNode& node) {
  const int32_t n = num_cells();
  std::vector<int32_t> mask(std::max(0, n), 0);
  if (n <= 0) return mask;
  // Whatever may run out of memory comes before the macro is taken out:
  // taking it out and putting it back never fails.
  RefreshHardMacroCells();

  // A large placed macro is taken out while its mask is computed, so that it
  // does not block itself; its own cell stays 0.
  bool taken_out = false;
  int32_t own_cell = -1;
  if (node.IsMacro() && node.IsPlaced()) {
    const Rect rect = NodeRect(node);
    const double width = rect.maxx - rect.minx;
    const double height = rect.maxy - rect.miny;
    const std::optional<int32_t> cell = GetCellIndexOfNode(node);
    if ((width > kLargeMacroCells * sized_.cell_width ||
         height > kLargeMacroCells * sized_.cell_height) &&
        cell.has_value()) {
      // Remember the densities it touches: putting it back restores them
      // exactly, not up to the rounding of a subtraction and an addition.
      saved_densities_.clear();
      const CellRange range = CellRangeOf(rect, tolerance_);
      if (!range.empty()) {
        for (int32_t row = range.first_row; row <= range.last_row; ++row) {
          for (int32_t col = range.first_col; col <= range.last_col; ++col) {
            saved_densities_.push_back(sized_.grid_cells_density[row * sized_.num_cols + col]);
          }
        }
      }
      UpdateNodeDensity(node, -1);
      taken_out = true;
      own_cell = *cell;
    }
  }

  switch (node.type) {
    case NetlistNodeProto::STDCELL:
      for (int32_t i = 0; i < n; ++i) {
        mask[i] = sized_.grid_cells_density[i] < kStdCellMaxDensity ? 1 : 0;
      }
      break;
    case NetlistNodeProto::PORT: {
      const int side = node.netlist_entry->has_constraint()
                           ? node.netlist_entry->constraint().side()
                           : Constraint::UNSET;
      const auto mark_row = [&](int32_t row) {
        std::fill(mask.begin() + row * sized_.num_cols, mask.begin() + (row + 1) * sized_.num_cols,
                  1);
      };
      const auto mark_col = [&](int32_t col) {
        for (int32_t row = 0; row < sized_.num_rows; ++row) mask[row * sized_.num_cols + col] = 1;
      };
      switch (side) {
        case Constraint::UNSET:
          mark_row(0);
          mark_row(sized_.num_rows - 1);
          mark_col(0);
          mark_col(sized_.num_cols - 1);
          break;
        case Constraint::TOP:
          mark_row(sized_.num_rows - 1);
          break;
        case Constraint::RIGHT:
          mark_col(sized_.num_cols - 1);
          break;
        case Constraint::BOTTOM:
          mark_row(0);
          break;
        case Constraint::LEFT:
          mark_col(0);
          break;
        default:
          CHECK(0) << "port side " << side;
      }
      break;
    }
    case NetlistNodeProto::MACRO:
      for (int32_t i = 0; i < n; ++i) {
        if (i != own_cell && CanPlaceMacroAt(node, i)) mask[i] = 1;
      }
      break;
    default:  // UNSET and MACRO_PIN: nowhere.
      break;
  }

  if (taken_out) {
    UpdateNodeDensity(node, +1);
    const CellRange range = CellRangeOf(NodeRect(node), tolerance_);
    size_t i = 0;
    if (!range.empty()) {
      for (int32_t row = range.first_row; row <= range.last_row; ++row) {
        for (int32_t col = range.first_col; col <= range.last_col; ++col) {
          SetDensity(row * sized_.num_cols + col, saved_densities_[i++]);
        }
      }
    }
  }
  return mask;
}

double PlacementGrid::GetDensityCost() const {
  if (sized_.grid_cells_density.empty()) return 0.0;
  // k is the divisor even when fewer densities count.
  return 0.5 * sized_.density_top_k.Mean(sized_.grid_cells_density);
}

}  // namespace veldrana
