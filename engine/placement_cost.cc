// PlacementCost: construction, plain settings, canvas and grids, the
// incremental switch and netlist unbloating.
#include "engine/placement_cost.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"

namespace veldrana {
namespace {

constexpr int32_t kMinGridCount = 1;
constexpr int32_t kMaxGridCount = 1000;

// `sum` truncated toward zero, saturating at the int64 limits; a NaN sum
// (from a NaN weight) keeps `previous`.
int64_t TruncateWeightSum(double sum, int64_t previous) {
  // 2^63; a double in [-2^63, 2^63) truncates to an int64.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isnan(sum)) return previous;
  if (sum >= kLimit) return std::numeric_limits<int64_t>::max();
  if (sum < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(sum);
}

}  // namespace

PlacementCost::PlacementCost(std::vector<NetlistNode> nodes, ArenaNetlist netlist,
                             const PlacementCostConfigProto& config)
    : netlist_model_(std::move(netlist)),
      netlist_(*netlist_model_),
      nodes_(std::move(nodes)),
      placement_grid_(*this, net_index_, PlacementGrid::kPlacement),
      congestion_grid_(*this, net_index_, PlacementGrid::kCongestion),
      config_(config) {
  CHECK_EQ(nodes_.size(), static_cast<size_t>(netlist_.node_size()));
  // Point every record at the entry this object owns (moving the netlist
  // keeps its entries where they are), and copy the entry's weight.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].netlist_entry = netlist_.mutable_node(static_cast<int>(i));
    nodes_[i].weight = nodes_[i].netlist_entry->weight();
  }
  stdcell_areas_.assign(nodes_.size(), 0.0);
  for (const NetlistNode& node : nodes_) {
    const NetlistNodeProto& entry = *node.netlist_entry;
    if (node.IsStdCell() && entry.has_dimension()) {
      stdcell_areas_[node.id] = entry.dimension().width() * entry.dimension().height();
    }
  }
  net_index_ = BuildNetIndex(nodes_);
  // Room for the longest list of nodes a macro carries, so that a move
  // never allocates for it (UpdateDensityWithCarried). The lists only
  // shrink after construction (DisconnectNets).
  size_t most_carried = 0;
  for (const NetlistNode& node : nodes_) {
    if (!node.IsMacro()) continue;
    most_carried = std::max(most_carried, node.netlist_entry->input_indices_size() +
                                              node.fan_outs.size());
  }
  carried_scratch_.reserve(most_carried);
}

PlacementCost::~PlacementCost() = default;

double PlacementCost::GetMacroBloatWidth() const {
  return config_.has_macro_bloat() ? config_.macro_bloat().width() : 0.0;
}

double PlacementCost::GetMacroBloatHeight() const {
  return config_.has_macro_bloat() ? config_.macro_bloat().height() : 0.0;
}

void PlacementCost::SetUseIncrementalCost(bool on) {
  if (!on) {
    use_incremental_cost_ = false;
    congestion_grid_.set_incremental_congestion(false);
    return;
  }
  // The routing maps are rebuilt beside the old ones first: running out of
  // memory leaves everything as it was.
  if (!congestion_grid_.incremental_congestion()) congestion_grid_.RebuildCongestion();
  if (!use_incremental_cost_) cached_wirelength_ = NetsWirelength({});
  use_incremental_cost_ = true;
  congestion_grid_.set_incremental_congestion(true);
}

absl::Status PlacementCost::SetCanvasSize(double width, double height) {
  // Written so that NaN is refused as well.
  if (!(width >= kMinCanvasSide && width <= kMaxCanvasSide && height >= kMinCanvasSide &&
        height <= kMaxCanvasSide)) {
    return absl::OutOfRangeError(absl::StrCat(
        "Width and height of the canvas area should be between ", kMinCanvasSide, " and ",
        kMaxCanvasSide, "."));
  }
  LOG(INFO) << "Setting width and height of the placement area to " << width << " x "
            << height;
  Dimension* dimension = netlist_.mutable_canvas()->mutable_dimension();
  const double old_width = dimension->width();
  const double old_height = dimension->height();
  dimension->set_width(width);
  dimension->set_height(height);

  // The normaliser counts the drivers by their summed weight, truncated
  // after every addition; 64 bits keep large weights from overflowing.
  int64_t weight_sum = 0;
  for (const NetlistNode& node : nodes_) {
    if (!node.IsDriver()) continue;
    weight_sum = TruncateWeightSum(
        static_cast<double>(weight_sum) + node.netlist_entry->weight(), weight_sum);
  }
  const double normalizer =
      weight_sum == 0 ? 1.0 : 1.0 / ((width + height) * static_cast<double>(weight_sum));

  const Canvas& canvas = netlist_.canvas();
  if (canvas.num_columns() >= kMinGridCount && canvas.num_rows() >= kMinGridCount) {
    // The congestion grid is sized separately; it may not be set yet when
    // the object is being set up.
    const bool congestion = canvas.congestion_num_columns() >= kMinGridCount &&
                            canvas.congestion_num_rows() >= kMinGridCount;
    PlacementGrid* const grids[] = {&placement_grid_, &congestion_grid_};
    try {
      PlacementGrid::RebuildAll(absl::MakeConstSpan(grids, congestion ? 2 : 1));
    } catch (...) {
      dimension->set_width(old_width);
      dimension->set_height(old_height);
      throw;
    }
  }
  wirelength_normalizer_ = normalizer;
  // Unplaced nets cost the canvas's width + height: the cache must follow.
  if (use_incremental_cost_) cached_wirelength_ = NetsWirelength({});
  return absl::OkStatus();
}

namespace {

bool GridCountsInRange(int32_t columns, int32_t rows) {
  return columns >= kMinGridCount && columns <= kMaxGridCount && rows >= kMinGridCount &&
         rows <= kMaxGridCount;
}

absl::Status GridCountsError() {
  return absl::OutOfRangeError("Number of columns and rows must be between 1 and 1000");
}

bool CanvasIsSet(const Canvas& canvas) {
  return canvas.dimension().width() > 0 && canvas.dimension().height() > 0;
}

}  // namespace

absl::Status PlacementCost::SetPlacementGrid(int32_t columns, int32_t rows) {
  if (!GridCountsInRange(columns, rows)) return GridCountsError();
  LOG(INFO) << "Setting placement grid, columns: " << columns << " rows: " << rows;
  SetGridCounts(placement_grid_, columns, rows);
  return absl::OkStatus();
}

absl::Status PlacementCost::SetCongestionGrid(int32_t columns, int32_t rows) {
  if (!GridCountsInRange(columns, rows)) return GridCountsError();
  LOG(INFO) << "Setting congestion grid, columns: " << columns << " rows: " << rows;
  SetGridCounts(congestion_grid_, columns, rows);
  return absl::OkStatus();
}

void PlacementCost::SetGridCounts(PlacementGrid& grid, int32_t columns, int32_t rows) {
  Canvas* canvas = netlist_.mutable_canvas();
  const auto set_counts = [&](int32_t c, int32_t r) {
    if (grid.kind() == PlacementGrid::kPlacement) {
      canvas->set_num_columns(c);
      canvas->set_num_rows(r);
    } else {
      canvas->set_congestion_num_columns(c);
      canvas->set_congestion_num_rows(r);
    }
  };
  const auto [old_columns, old_rows] = grid.kind() == PlacementGrid::kPlacement
                                           ? GetGridNumColumnsRows()
                                           : GetCongestionGridNumColumnsRows();
  set_counts(columns, rows);
  // Without a canvas the grid gets its cells from the next SetCanvasSize.
  if (!CanvasIsSet(*canvas)) return;
  try {
    grid.Rebuild();
  } catch (...) {
    // The counts the grid was built with stay with it.
    set_counts(old_columns, old_rows);
    throw;
  }
}

std::pair<double, double> PlacementCost::GetCanvasWidthHeight() const {
  const Dimension& dimension = netlist_.canvas().dimension();
  return {dimension.width(), dimension.height()};
}

std::pair<int32_t, int32_t> PlacementCost::GetGridNumColumnsRows() const {
  return {netlist_.canvas().num_columns(), netlist_.canvas().num_rows()};
}

std::pair<int32_t, int32_t> PlacementCost::GetCongestionGridNumColumnsRows() const {
  return {netlist_.canvas().congestion_num_columns(),
          netlist_.canvas().congestion_num_rows()};
}

void PlacementCost::RebuildGrids() {
  const Canvas& canvas = netlist_.canvas();
  if (!CanvasIsSet(canvas)) return;
  PlacementGrid* grids[2];
  size_t num_grids = 0;
  if (canvas.num_columns() >= kMinGridCount && canvas.num_rows() >= kMinGridCount) {
    grids[num_grids++] = &placement_grid_;
  }
  if (canvas.congestion_num_columns() >= kMinGridCount &&
      canvas.congestion_num_rows() >= kMinGridCount) {
    grids[num_grids++] = &congestion_grid_;
  }
  PlacementGrid::RebuildAll(absl::MakeConstSpan(grids, num_grids));
}

void PlacementCost::ResizeHardMacros(double dw, double dh) {
  double area_change = 0;
  for (int32_t index : netlist_.macro_indices()) {
    NetlistNodeProto* entry = netlist_.mutable_node(index);
    if (entry->soft_macro()) continue;
    Dimension* dimension = entry->mutable_dimension();
    const double width = dimension->width();
    const double height = dimension->height();
    dimension->set_width(width + dw);
    dimension->set_height(height + dh);
    area_change += (width + dw) * (height + dh) - width * height;
  }
  netlist_.set_total_area(netlist_.total_area() + area_change);
}

void PlacementCost::ScaleSoftMacroHeights(double factor) {
  double area_change = 0;
  for (int32_t index : netlist_.macro_indices()) {
    NetlistNodeProto* entry = netlist_.mutable_node(index);
    if (!entry->soft_macro()) continue;
    Dimension* dimension = entry->mutable_dimension();
    const double height = dimension->height();
    const double new_height = height * factor;
    dimension->set_height(new_height);
    area_change += (new_height - height) * dimension->width();
  }
  netlist_.set_total_area(netlist_.total_area() + area_change);
}

int32_t PlacementCost::LookupNode(absl::string_view name) const {
  auto it = netlist_.name_map().find(std::string(name));
  return it == netlist_.name_map().end() ? -1 : it->second;
}

}  // namespace veldrana
