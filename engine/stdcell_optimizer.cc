#include "engine/stdcell_optimizer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "engine/netlist_node.h"
#include "engine/placement_cost.h"
#include "engine/placement_grid.h"
#include "engine/protobuf/meta_netlist.pb.h"

namespace veldrana {
namespace {

// A force must exceed this in magnitude to move a node.
constexpr double kForceThreshold = 1.0;
// Outlines must overlap by more than this in both directions to push.
constexpr double kOverlapSlack = 0.0001;
// Below this distance two macros count as coincident.
constexpr double kCoincidentDistance = 1.0000000000000002e-06;

// trunc(value) limited to [0, limit - 1]; NaN gives 0. Goes through the
// engine's one saturating column/row conversion.
int32_t ClampedBucket(double value, int32_t limit) {
  return std::clamp(SaturatingTruncateToInt32(value), 0, std::max(limit - 1, 0));
}

// How many buckets around a macro of size `extent` repulsion looks at:
// extent / side * count + 1, truncated, and never more than `count` (which
// already reaches every bucket), so huge macros cannot overflow the count.
int32_t BucketRadius(double extent, double side, int32_t count) {
  const double radius = extent / side * count + 1;
  if (!(radius < count)) return std::max(count, 0);
  if (!(radius > 0)) return 0;
  return static_cast<int32_t>(radius);
}

}  // namespace

StdcellOptimizer::StdcellOptimizer(PlacementCost& cost, bool keep_positions)
    : cost_(cost) {
  const MetaNetlistProto& netlist = cost_.netlist();
  num_rows_ = netlist.canvas().num_rows();
  num_cols_ = netlist.canvas().num_columns();
  const double canvas_width = netlist.canvas().dimension().width();
  const double canvas_height = netlist.canvas().dimension().height();
  center_x_ = canvas_width * 0.5;
  center_y_ = canvas_height * 0.5;

  const std::vector<NetlistNode>& records = cost_.nodes();
  nodes_.resize(records.size());
  bool has_macro = false;
  double max_macro_width = 0;
  double max_macro_height = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const NetlistNode& record = records[i];
    const NetlistNodeProto& entry = *record.netlist_entry;
    OptimizerNode& node = nodes_[i];
    node.weight = entry.weight();
    if (entry.has_dimension()) {
      node.width = entry.dimension().width();
      node.height = entry.dimension().height();
    }
    if (record.IsMacro()) {
      if (entry.soft_macro()) {
        // A soft macro is a square of its area.
        const double side =
            std::sqrt(entry.dimension().width() * entry.dimension().height());
        node.width = side;
        node.height = side;
      }
      max_macro_width = has_macro ? std::max(max_macro_width, node.width) : node.width;
      max_macro_height =
          has_macro ? std::max(max_macro_height, node.height) : node.height;
      has_macro = true;
    } else if (record.IsPort()) {
      node.is_port = true;
    } else if (record.IsMacroPin()) {
      node.macro_of_pin = entry.ref_node_id();
    }
  }
  if (has_macro) {
    col_radius_ = BucketRadius(max_macro_width, canvas_width, num_cols_);
    row_radius_ = BucketRadius(max_macro_height, canvas_height, num_rows_);
  }
  LoadNodes(keep_positions, /*move_stdcells=*/true, /*move_hard_macros=*/false);
}

absl::Status StdcellOptimizer::ValidateSchedule(const StdcellOptimizerOptions& options) {
  for (size_t i = 0; i < options.stage_iterations.size(); ++i) {
    if (options.stage_iterations[i] <= 0) continue;
    if (i >= options.stage_steps.size() || i >= options.stage_attraction.size() ||
        i >= options.stage_repulsion.size()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Stage ", i, " has ", options.stage_iterations[i],
          " iterations but stage_steps, stage_attraction and stage_repulsion "
          "have ",
          options.stage_steps.size(), ", ", options.stage_attraction.size(), " and ",
          options.stage_repulsion.size(), " entries"));
    }
  }
  return absl::OkStatus();
}

absl::Status StdcellOptimizer::Optimize(const StdcellOptimizerOptions& options) {
  absl::Status valid = ValidateSchedule(options);
  if (!valid.ok()) return valid;
  StartCall(options);
  for (size_t stage = 0; stage < options.stage_iterations.size(); ++stage) {
    const int32_t iterations = options.stage_iterations[stage];
    for (int32_t i = 0; i < iterations; ++i) {
      if (Iterate(options.stage_steps[stage], options.stage_attraction[stage],
                  options.stage_repulsion[stage]) == 0) {
        break;
      }
    }
  }
  // Up to here only the optimiser's own state changed. The moves below are
  // not undone; each allocates only for a refusal (its message and the log
  // line).
  PlacementCost::FinalChange final_change(cost_);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].movable) continue;
    const int32_t index = static_cast<int32_t>(i);
    absl::Status placed =
        cost_.UpdateNodeCoords(index, /*snap=*/true, nodes_[i].x, nodes_[i].y);
    if (!placed.ok()) {
      LOG(ERROR) << "Could not update coordinate of node "
                 << base_logging::LogEscaped(cost_.GetNodeName(index)) << " : "
                 << base_logging::LogEscaped(placed.message());
      return placed;
    }
  }
  return absl::OkStatus();
}

void StdcellOptimizer::StartCall(const StdcellOptimizerOptions& options) {
  port_attraction_factor_ = options.port_attraction_factor;
  log_weights_ = options.log_weights;
  area_scaled_moves_ = options.area_scaled_moves;
  LoadNodes(options.keep_positions, options.move_stdcells, options.move_hard_macros);
}

void StdcellOptimizer::LoadNodes(bool keep_positions, bool move_stdcells,
                                 bool move_hard_macros) {
  const std::vector<NetlistNode>& records = cost_.nodes();
  for (size_t i = 0; i < records.size(); ++i) {
    const NetlistNode& record = records[i];
    OptimizerNode& node = nodes_[i];
    switch (record.type) {
      case NetlistNodeProto::STDCELL:
        node.movable = move_stdcells;
        break;
      case NetlistNodeProto::MACRO:
        node.movable = record.netlist_entry->soft_macro() ? move_stdcells
                                                          : move_hard_macros;
        break;
      case NetlistNodeProto::PORT:
      case NetlistNodeProto::MACRO_PIN:
        break;  // Never movable.
      default:
        continue;  // A node without a type is left alone entirely.
    }
    // A movable node that is unplaced starts at the centre too: the unplaced
    // marker would overflow to infinities in the force sums.
    if (node.movable && (!keep_positions || !record.IsPlaced())) {
      node.x = center_x_;
      node.y = center_y_;
    } else {
      node.x = record.x;
      node.y = record.y;
    }
  }
}

int32_t StdcellOptimizer::Iterate(double step, double attraction, double repulsion) {
  for (OptimizerNode& node : nodes_) {
    node.force_x = 0;
    node.force_y = 0;
  }
  if (attraction != 0) Attract(attraction);
  if (repulsion != 0) Repel(repulsion);
  return Move(step);
}

int32_t StdcellOptimizer::Representative(int32_t node) const {
  const int32_t macro = nodes_[node].macro_of_pin;
  if (macro >= 0 && macro < static_cast<int32_t>(nodes_.size()) &&
      nodes_[macro].movable) {
    return macro;
  }
  return node;
}

bool StdcellOptimizer::IsUnplaced(int32_t node) const {
  return nodes_[node].x == kUnplacedCoord;
}

void StdcellOptimizer::Attract(double attraction) {
  // Strong attraction shrinks the dead zone.
  const double dead_zone_scale = attraction > 10 ? 10 / attraction : 1;
  const std::vector<NetlistNode>& records = cost_.nodes();
  for (size_t p = 0; p < records.size(); ++p) {
    const NetlistNode& record = records[p];
    if (record.IsMacro()) continue;
    double weight = nodes_[p].weight;
    if (log_weights_) weight = std::log10(weight + 1);
    const int32_t u = Representative(static_cast<int32_t>(p));
    for (int32_t fan_out : record.fan_outs) {
      const int32_t v = Representative(fan_out);
      OptimizerNode& a = nodes_[u];
      OptimizerNode& b = nodes_[v];
      if (!a.movable && !b.movable) continue;
      // An unplaced end (never a movable one) has no position to pull to.
      if (IsUnplaced(u) || IsUnplaced(v)) continue;
      const double strength =
          (a.is_port || b.is_port) ? attraction * port_attraction_factor_ : attraction;
      double dx = a.x - b.x;
      const double ex = 0.5 * (a.width + b.width) * dead_zone_scale;
      if (dx > ex) {
        dx -= ex;
      } else if (dx < -ex) {
        dx += ex;
      } else {
        dx = 0;
      }
      double dy = a.y - b.y;
      const double ey = 0.5 * (a.height + b.height) * dead_zone_scale;
      if (dy > ey) {
        dy -= ey;
      } else if (dy < -ey) {
        dy += ey;
      } else {
        dy = 0;
      }
      if (dx != 0) {
        a.force_x += strength * weight * dx;
        b.force_x -= strength * weight * dx;
      }
      if (dy != 0) {
        a.force_y += strength * weight * dy;
        b.force_y -= strength * weight * dy;
      }
    }
  }
}

void StdcellOptimizer::Repel(double repulsion) {
  if (num_rows_ <= 0 || num_cols_ <= 0) return;  // No bucket grid.
  if (buckets_.empty()) {
    buckets_.resize(static_cast<size_t>(num_rows_) * static_cast<size_t>(num_cols_));
  }
  const MetaNetlistProto& netlist = cost_.netlist();
  const double cell_width = netlist.canvas().dimension().width() / num_cols_;
  const double cell_height = netlist.canvas().dimension().height() / num_rows_;
  for (int32_t m : netlist.macro_indices()) {
    OptimizerNode& node = nodes_[m];
    int32_t cell = -1;  // An unplaced macro (never a movable one) stays out.
    if (!IsUnplaced(m)) {
      const int32_t col = ClampedBucket(node.x / cell_width, num_cols_);
      const int32_t row = ClampedBucket(node.y / cell_height, num_rows_);
      cell = row * num_cols_ + col;
    }
    if (cell != node.cell) {
      // node.cell names the bucket that holds the macro, also when the
      // insertion runs out of memory.
      if (node.cell >= 0) buckets_[node.cell].erase(m);
      node.cell = -1;
      if (cell >= 0) buckets_[cell].insert(m);
      node.cell = cell;
    }
  }
  for (int32_t u : netlist.macro_indices()) {
    const OptimizerNode& node = nodes_[u];
    if (!node.movable || node.cell < 0) continue;
    const int32_t row = node.cell / num_cols_;
    const int32_t col = node.cell % num_cols_;
    const int32_t row_end = std::min(num_rows_ - 1, row + row_radius_);
    const int32_t col_end = std::min(num_cols_ - 1, col + col_radius_);
    for (int32_t r = std::max(0, row - row_radius_); r <= row_end; ++r) {
      for (int32_t c = std::max(0, col - col_radius_); c <= col_end; ++c) {
        for (int32_t v : buckets_[r * num_cols_ + c]) {
          if (v == u) continue;
          if (u < v || !nodes_[v].movable) PushPair(u, v, repulsion);
        }
      }
    }
  }
}

void StdcellOptimizer::PushPair(int32_t u, int32_t v, double repulsion) {
  OptimizerNode& a = nodes_[u];
  OptimizerNode& b = nodes_[v];
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  if (std::abs(dx) > 0.5 * (a.width + b.width) - kOverlapSlack ||
      std::abs(dy) > 0.5 * (a.height + b.height) - kOverlapSlack) {
    return;
  }
  const double dist_squared = dx * dx + dy * dy;
  const double dist = std::sqrt(dist_squared);
  double fx = repulsion;
  double fy = repulsion;
  if (dist_squared > 0) {
    fx = repulsion * dx / dist;
    fy = repulsion * dy / dist;
  }
  // Coincident macros: the lower index is pushed toward lower x and y.
  if (dist < kCoincidentDistance && u < v) {
    fx = -fx;
    fy = -fy;
  }
  a.force_x -= fx;
  b.force_x += fx;
  a.force_y -= fy;
  b.force_y += fy;
}

int32_t StdcellOptimizer::Move(double step) {
  double max_force_x = kForceThreshold;
  double max_force_y = kForceThreshold;
  for (const OptimizerNode& node : nodes_) {
    if (!node.movable) continue;
    max_force_x = std::max(max_force_x, std::abs(node.force_x));
    max_force_y = std::max(max_force_y, std::abs(node.force_y));
  }
  if (max_force_x == kForceThreshold && max_force_y == kForceThreshold) return 0;

  const double min_step = step / 10;
  const auto [canvas_width, canvas_height] = cost_.GetCanvasWidthHeight();
  int32_t moved = 0;
  for (OptimizerNode& node : nodes_) {
    if (!node.movable) continue;
    const double scale = area_scaled_moves_ ? node.width * node.height : 1;
    const double old_x = node.x;
    const double old_y = node.y;
    // Forces point uphill: each node steps against its force.
    if (node.force_x < -kForceThreshold) {
      const double x =
          node.x + std::max(min_step, -node.force_x / max_force_x / scale * step);
      if (x + node.width / 2 < canvas_width) node.x = x;
    } else if (node.force_x > kForceThreshold) {
      const double x =
          node.x - std::max(min_step, node.force_x / max_force_x / scale * step);
      if (x > node.width / 2) node.x = x;
    }
    if (node.force_y < -kForceThreshold) {
      const double y =
          node.y + std::max(min_step, -node.force_y / max_force_y / scale * step);
      if (y + node.height / 2 < canvas_height) node.y = y;
    } else if (node.force_y > kForceThreshold) {
      const double y =
          node.y - std::max(min_step, node.force_y / max_force_y / scale * step);
      if (y > node.height / 2) node.y = y;
    }
    if (node.x != old_x || node.y != old_y) ++moved;
  }
  return moved;
}

absl::Status PlacementCost::OptimizeStdcells(
    bool keep_positions, bool move_stdcells, bool move_hard_macros, bool log_weights,
    bool area_scaled_moves, double port_attraction_factor,
    absl::Span<const int32_t> stage_iterations, absl::Span<const double> stage_steps,
    absl::Span<const double> stage_attraction, absl::Span<const double> stage_repulsion) {
  StdcellOptimizerOptions options;
  options.keep_positions = keep_positions;
  options.move_stdcells = move_stdcells;
  options.move_hard_macros = move_hard_macros;
  options.log_weights = log_weights;
  options.area_scaled_moves = area_scaled_moves;
  options.port_attraction_factor = port_attraction_factor;
  options.stage_iterations = stage_iterations;
  options.stage_steps = stage_steps;
  options.stage_attraction = stage_attraction;
  options.stage_repulsion = stage_repulsion;
  // Refuse a bad schedule before the optimiser is made or anything moves.
  absl::Status valid = StdcellOptimizer::ValidateSchedule(options);
  if (!valid.ok()) return valid;
  // An optimiser made by a call that runs out of memory before its final
  // placement is dropped, as if the call had not come: it takes the canvas
  // and sizes of the call that makes it.
  const bool made = stdcell_optimizer_ == nullptr;
  if (made) stdcell_optimizer_ = std::make_unique<StdcellOptimizer>(*this, keep_positions);
  try {
    return stdcell_optimizer_->Optimize(options);
  } catch (...) {
    if (made && !change_cut_short_) stdcell_optimizer_.reset();
    throw;
  }
}

}  // namespace veldrana
