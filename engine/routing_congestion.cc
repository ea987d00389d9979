#include "engine/routing_congestion.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/logging.h"

namespace veldrana {
namespace {

// Beyond this many runs on one line, merging them costs more than it saves
// (SpreadRuns).
constexpr size_t kMaxMergedRuns = 32;

// The inclusive window [center - range, center + range] clamped to
// [0, size - 1], computed in 64 bits so that no range overflows.
std::pair<int32_t, int32_t> Window(int32_t center, int32_t range, int32_t size) {
  const int64_t first = std::max<int64_t>(0, int64_t{center} - range);
  const int64_t last = std::min<int64_t>(int64_t{size} - 1, int64_t{center} + range);
  return {static_cast<int32_t>(first), static_cast<int32_t>(last)};
}

}  // namespace

void RoutingCongestion::Init(int32_t num_cols, int32_t num_rows,
                             int32_t smooth_range, double cell_height,
                             double cell_width, double h_routes_per_micron,
                             double v_routes_per_micron) {
  CHECK_GT(num_cols, 0);
  CHECK_GT(num_rows, 0);
  CHECK_GT(cell_height, 0);
  CHECK_GT(cell_width, 0);
  CHECK_GT(smooth_range, -1);
  CHECK(std::isfinite(h_routes_per_micron) && h_routes_per_micron > 0)
      << h_routes_per_micron;
  CHECK(std::isfinite(v_routes_per_micron) && v_routes_per_micron > 0)
      << v_routes_per_micron;

  pending_.clear();
  pending_index_.clear();
  pending_room_ = 0;
  routing_blockages_.clear();
  blocked_.clear();
  smooth_range_ = smooth_range;
  VLOG(1) << "Smoothing for congestion estimate: " << 2 * int64_t{smooth_range} + 1;

  const size_t num_cells = static_cast<size_t>(num_cols) * num_rows;
  horizontal_usage_.assign(num_cells, 0.0);
  vertical_usage_.assign(num_cells, 0.0);
  horizontal_congestion_.assign(num_cells, 0.0);
  vertical_congestion_.assign(num_cells, 0.0);
  top_k_scratch_.clear();
  changed_.clear();
  changed_mark_.assign(2 * num_cells, 0);
  all_changed_ = true;
  top_k_.Reset(2 * num_cells, TopKSum::TenthOf(num_cells));
  num_cols_ = num_cols;
  num_rows_ = num_rows;
  cell_width_ = cell_width;
  cell_height_ = cell_height;

  VLOG(1) << "Routing resources per micron, horizontal: " << h_routes_per_micron
          << " vertical: " << v_routes_per_micron;
  h_scale_ = 1.0 / (cell_height * h_routes_per_micron);
  v_scale_ = 1.0 / (cell_width * v_routes_per_micron);
  VLOG(1) << "Routing resources per grid cell, horizontal: " << 1.0 / h_scale_
          << ", horizontal reciprocal: " << h_scale_
          << " vertical: " << 1.0 / v_scale_
          << ", vertical reciprocal: " << v_scale_;
}

void RoutingCongestion::AddBlockage(double minx, double miny, double maxx,
                                    double maxy) {
  routing_blockages_.push_back({minx, miny, maxx, maxy});
  if (num_cols_ <= 0 || num_rows_ <= 0) return;
  if (blocked_.empty()) blocked_.assign(horizontal_usage_.size(), 0);
  // The blocked cells are the product of the columns whose centre x and the
  // rows whose centre y lie in the rectangle.
  for (int32_t row = 0; row < num_rows_; ++row) {
    const double cy = (row + 0.5) * cell_height_;
    if (!(miny <= cy && cy < maxy)) continue;
    for (int32_t col = 0; col < num_cols_; ++col) {
      const double cx = (col + 0.5) * cell_width_;
      if (minx <= cx && cx < maxx) blocked_[row * num_cols_ + col] = 1;
    }
  }
}

void RoutingCongestion::AddPendingConnection(Cell from, Cell to,
                                             bool horizontal_first,
                                             double weight) {
  MakeRoomForConnections(1);
  AddPendingConnectionWithRoom(from, to, horizontal_first, weight);
}

void RoutingCongestion::MakeRoomAhead(size_t count) {
  // Both hold one entry per pending connection.
  const size_t needed = pending_.size() + count;
  // While moves are kept up to date, room for as many again is made ahead.
  const size_t wanted = all_changed_ ? needed : 2 * needed;
  const auto room = [this] {
    return std::min(pending_.capacity(),
                    strong_hash_table_internal::GrowthLimit(pending_index_.capacity()));
  };
  if (room() < wanted) {
    try {
      if (pending_.capacity() < wanted) {
        pending_.reserve(std::max(wanted, 2 * pending_.capacity()));
      }
      StrongReserve(pending_index_, wanted);
    } catch (const std::bad_alloc&) {
      // The room made ahead could not be made: the room needed may still
      // be there, and the next net tries again (pending_room_ stays 0).
      if (room() < needed) throw;
    }
  }
  const size_t ahead = all_changed_ ? room() : room() / 2;
  pending_room_ = ahead > needed ? ahead - needed : 0;
}

void RoutingCongestion::AddPendingConnectionWithRoom(Cell from, Cell to,
                                                     bool horizontal_first,
                                                     double weight) {
  const Connection key{from, to, horizontal_first};
  const auto [it, inserted] =
      pending_index_.try_emplace(key, static_cast<uint32_t>(pending_.size()));
  // Does not reallocate: MakeRoomForConnections made the room.
  if (inserted) pending_.push_back({key, 0.0, 0.0});
  PendingEntry& entry = pending_[it->second];
  if (weight >= 0) {
    entry.positive += weight;
  } else {
    entry.negative += weight;
  }
}

double RoutingCongestion::PendingWeight(const Connection& connection) const {
  const auto it = pending_index_.find(connection);
  return it == pending_index_.end() ? 0.0 : pending_[it->second].weight();
}

void RoutingCongestion::AddNetConnections(Cell driver,
                                          absl::Span<const Cell> cells,
                                          double weight) {
  const size_t n = cells.size();
  if (n < 2) return;
  // Room for every connection of the net at once (one test per net rather
  // than per connection: this is a move's path). A net of n cells adds at
  // most n connections.
  MakeRoomForConnections(n);
  if (n == 2) {
    AddPendingConnectionWithRoom(cells[0], cells[1], cells[0] == driver, weight);
    return;
  }
  if (n >= 4) {
    for (const Cell& c : cells) AddPendingConnectionWithRoom(driver, c, true, weight);
    return;
  }
  const Cell& c0 = cells[0];
  const Cell& c1 = cells[1];
  const Cell& c2 = cells[2];
  const int32_t r0 = c0.row, r1 = c1.row, r2 = c2.row;
  if ((r0 <= r1 && r1 <= r2) || (r0 >= r1 && r1 >= r2)) {
    AddPendingConnectionWithRoom(c0, c1, true, weight);
    AddPendingConnectionWithRoom(c1, c2, true, weight);
  } else if (r1 > r0 && r1 > r2) {
    if (r0 <= r2) {
      AddPendingConnectionWithRoom(c1, c2, false, weight);
      AddPendingConnectionWithRoom({c1.col, r2}, c0, true, weight);
    } else {
      AddPendingConnectionWithRoom(c0, c1, true, weight);
      AddPendingConnectionWithRoom({c1.col, r0}, c2, true, weight);
    }
  } else {  // r1 below both.
    if (r0 <= r2) {
      AddPendingConnectionWithRoom(c0, c1, true, weight);
      AddPendingConnectionWithRoom({c1.col, r0}, c2, true, weight);
    } else {
      AddPendingConnectionWithRoom(c1, c2, false, weight);
      AddPendingConnectionWithRoom({c1.col, r2}, c0, true, weight);
    }
  }
}

void RoutingCongestion::RoutePendingConnections() {
  if (all_changed_) {
    // A full recomputation: every connection on its own, in pending order.
    for (const PendingEntry& entry : pending_) {
      const double weight = entry.weight();
      if (weight == 0.0) continue;
      RouteConnection(entry.key.from, entry.key.to, entry.key.horizontal_first,
                      weight);
    }
    pending_.clear();
    pending_index_.clear();
  } else {
    // The index that replaces the routed one is made first, as large, so
    // that the moves that follow find the room the ones before had
    // (clear() may give the room back).
    PendingIndex emptied(pending_index_.capacity());
    RouteMergedRuns();
    pending_.clear();
    pending_index_.swap(emptied);
  }
  pending_room_ = 0;  // recounted by the next MakeRoomForConnections
  const size_t num_cells = horizontal_usage_.size();
  if (all_changed_) {
    for (size_t i = 0; i < num_cells; ++i) {
      horizontal_congestion_[i] = horizontal_usage_[i] * h_scale_;
      vertical_congestion_[i] = vertical_usage_[i] * v_scale_;
    }
    // Changes were not reported one by one: the next query scans.
    top_k_.Reset(2 * num_cells, TopKSum::TenthOf(num_cells));
    all_changed_ = false;
    return;
  }
  for (const uint32_t slot : changed_) {
    changed_mark_[slot] = 0;
    const double scaled = ScaledUsage(slot);
    if (slot < num_cells) {
      horizontal_congestion_[slot] = scaled;
    } else {
      vertical_congestion_[slot - num_cells] = scaled;
    }
    top_k_.Set(slot, scaled);
  }
  changed_.clear();
}

bool RoutingCongestion::Layout(Cell* a, Cell* b, bool horizontal_first,
                               Cell* corner) const {
  *a = Clamp(*a);
  *b = Clamp(*b);
  if (*a == *b) return false;
  *corner = horizontal_first ? Cell{b->col, a->row} : Cell{a->col, b->row};
  if (IsBlocked(corner->col, corner->row)) {
    *corner = horizontal_first ? Cell{a->col, b->row} : Cell{b->col, a->row};
  }
  return true;
}

void RoutingCongestion::ReserveForIncrementalRouting() {
  pending_room_ = 0;  // recounted by the next MakeRoomForConnections
  changed_.reserve(2 * horizontal_usage_.size());
  run_ends_.reserve(2 * kMaxMergedRuns);
  pending_.reserve(kPendingRoomForMoves);
  StrongReserve(pending_index_, kPendingRoomForMoves);
}

void RoutingCongestion::RouteMergedRuns() {
  // Everything the routing allocates comes before its first change to the
  // maps: running out of memory leaves them and the pending connections as
  // they were. (stable_sort takes its buffer without throwing, and merges
  // in place without one.)
  ReserveForIncrementalRouting();
  vertical_runs_.clear();
  horizontal_runs_.clear();
  vertical_runs_.reserve(pending_.size());
  horizontal_runs_.reserve(pending_.size());
  for (const PendingEntry& entry : pending_) {
    const double weight = entry.weight();
    if (weight == 0.0) continue;
    Cell a = entry.key.from, b = entry.key.to, corner;
    if (!Layout(&a, &b, entry.key.horizontal_first, &corner)) continue;
    if (a.row != b.row) {
      vertical_runs_.push_back(
          {corner.col, std::min(a.row, b.row), std::max(a.row, b.row), weight});
    }
    if (a.col != b.col) {
      horizontal_runs_.push_back(
          {corner.row, std::min(a.col, b.col), std::max(a.col, b.col), weight});
    }
  }
  SpreadRuns(&vertical_runs_, /*vertical=*/true);
  SpreadRuns(&horizontal_runs_, /*vertical=*/false);
}

void RoutingCongestion::SpreadRuns(std::vector<Run>* runs, bool vertical) {
  // Pending order is kept within a line, so that the positive and the
  // negative weights over a stretch add up in the same order (see below).
  std::stable_sort(runs->begin(), runs->end(),
                   [](const Run& x, const Run& y) { return x.line < y.line; });
  const auto spread = [&](int32_t line, int32_t lo, int32_t hi, double weight) {
    if (vertical) {
      SpreadVerticalRun(line, lo, hi, weight);
    } else {
      SpreadHorizontalRun(line, lo, hi, weight);
    }
  };
  for (size_t first = 0; first < runs->size();) {
    size_t last = first + 1;
    while (last < runs->size() && (*runs)[last].line == (*runs)[first].line) ++last;
    const absl::Span<const Run> line_runs(runs->data() + first, last - first);
    first = last;
    if (line_runs.size() == 1 || line_runs.size() > kMaxMergedRuns) {
      for (const Run& run : line_runs) spread(run.line, run.lo, run.hi, run.weight);
      continue;
    }
    // Runs of one line overlap where a removed and an added route share a
    // stretch (a sink moved along its driver's row, a driver moved along a
    // sink's column): spread each stretch between two run ends once, with
    // the sum of the weights covering it, and skip those that cancel.
    run_ends_.clear();
    for (const Run& run : line_runs) {
      run_ends_.push_back(run.lo);
      run_ends_.push_back(run.hi);
    }
    std::sort(run_ends_.begin(), run_ends_.end());
    run_ends_.erase(std::unique(run_ends_.begin(), run_ends_.end()), run_ends_.end());
    for (size_t i = 0; i + 1 < run_ends_.size(); ++i) {
      const int32_t lo = run_ends_[i], hi = run_ends_[i + 1];
      double positive = 0, negative = 0;
      for (const Run& run : line_runs) {
        if (run.lo <= lo && hi <= run.hi) (run.weight >= 0 ? positive : negative) += run.weight;
      }
      const double weight = positive + negative;
      if (weight != 0.0) spread(line_runs.front().line, lo, hi, weight);
    }
  }
}

void RoutingCongestion::SpreadVerticalRun(int32_t cc, int32_t lo_row, int32_t hi_row,
                                          double w) {
  if (!blocked_.empty()) {
    for (int32_t y = lo_row; y < hi_row; ++y) SpreadVertical(y, cc, w);
    return;
  }
  const auto [first, last] = Window(cc, smooth_range_, num_cols_);
  const double share = w / (last - first + 1);
  const size_t num_cells = horizontal_usage_.size();
  for (int32_t y = lo_row; y < hi_row; ++y) {
    const size_t row_start = static_cast<size_t>(y) * num_cols_;
    double* usage = &vertical_usage_[row_start];
    for (int32_t x = first; x <= last; ++x) {
      usage[x] += share;
      MarkChanged(num_cells + row_start + x);
    }
  }
}

void RoutingCongestion::SpreadHorizontalRun(int32_t cr, int32_t lo_col, int32_t hi_col,
                                            double w) {
  if (!blocked_.empty()) {
    for (int32_t x = lo_col; x < hi_col; ++x) SpreadHorizontal(x, cr, w);
    return;
  }
  const auto [first, last] = Window(cr, smooth_range_, num_rows_);
  const double share = w / (last - first + 1);
  // Row by row, so that each row's stretch of cells is contiguous.
  for (int32_t y = first; y <= last; ++y) {
    const size_t row_start = static_cast<size_t>(y) * num_cols_;
    double* usage = &horizontal_usage_[row_start];
    for (int32_t x = lo_col; x < hi_col; ++x) {
      usage[x] += share;
      MarkChanged(row_start + x);
    }
  }
}

RoutingCongestion::Cell RoutingCongestion::Clamp(Cell c) const {
  return {std::clamp(c.col, 0, num_cols_ - 1), std::clamp(c.row, 0, num_rows_ - 1)};
}

void RoutingCongestion::SpreadVertical(int32_t y, int32_t cc, double w) {
  const auto [first, last] = Window(cc, smooth_range_, num_cols_);
  const size_t row_start = static_cast<size_t>(y) * num_cols_;
  const size_t slot_start = horizontal_usage_.size() + row_start;
  double* usage = &vertical_usage_[row_start];
  if (blocked_.empty()) {
    const double share = w / (last - first + 1);
    for (int32_t x = first; x <= last; ++x) {
      usage[x] += share;
      MarkChanged(slot_start + x);
    }
    return;
  }
  const uint8_t* blocked = &blocked_[row_start];
  int32_t available = 0;
  for (int32_t x = first; x <= last; ++x) available += blocked[x] == 0;
  if (available == 0) {
    LOG_EVERY_N_SEC(WARNING, 1.0) << "No available columns for vertical usage: "
                                  << y << " " << first << " " << last;
    return;
  }
  const double share = w / available;
  for (int32_t x = first; x <= last; ++x) {
    if (blocked[x] == 0) {
      usage[x] += share;
      MarkChanged(slot_start + x);
    }
  }
}

void RoutingCongestion::SpreadHorizontal(int32_t x, int32_t cr, double w) {
  const auto [first, last] = Window(cr, smooth_range_, num_rows_);
  int32_t available = last - first + 1;
  if (!blocked_.empty()) {
    available = 0;
    for (int32_t y = first; y <= last; ++y) {
      available += blocked_[static_cast<size_t>(y) * num_cols_ + x] == 0;
    }
    if (available == 0) {
      LOG_EVERY_N_SEC(WARNING, 1.0) << "No available rows for horizontal usage: "
                                    << x << " " << first << " " << last;
      return;
    }
  }
  const double share = w / available;
  for (int32_t y = first; y <= last; ++y) {
    const size_t cell = static_cast<size_t>(y) * num_cols_ + x;
    if (blocked_.empty() || blocked_[cell] == 0) {
      horizontal_usage_[cell] += share;
      MarkChanged(cell);
    }
  }
}

void RoutingCongestion::RouteConnection(Cell a, Cell b, bool horizontal_first,
                                        double w) {
  Cell corner;
  if (!Layout(&a, &b, horizontal_first, &corner)) return;
  // Vertical part along the corner's column; each cell counts the wires that
  // cross its upper boundary, so the upper row is left out.
  const int32_t lo_row = std::min(a.row, b.row);
  const int32_t hi_row = std::max(a.row, b.row);
  for (int32_t y = lo_row; y < hi_row; ++y) SpreadVertical(y, corner.col, w);
  // Horizontal part along the corner's row; the right column is left out.
  const int32_t lo_col = std::min(a.col, b.col);
  const int32_t hi_col = std::max(a.col, b.col);
  for (int32_t x = lo_col; x < hi_col; ++x) SpreadHorizontal(x, corner.row, w);
}

void RoutingCongestion::AddHorizontalUsage(int32_t cell, double value) {
  DCHECK(cell >= 0 && static_cast<size_t>(cell) < horizontal_usage_.size());
  horizontal_usage_[cell] += value;
  MarkChanged(cell);
}

void RoutingCongestion::AddVerticalUsage(int32_t cell, double value) {
  DCHECK(cell >= 0 && static_cast<size_t>(cell) < vertical_usage_.size());
  vertical_usage_[cell] += value;
  MarkChanged(horizontal_usage_.size() + cell);
}

double RoutingCongestion::KeptTopKSum() const {
  const size_t num_cells = horizontal_usage_.size();
  if (all_changed_) {
    // Changes since Init are not reported one by one: scan.
    top_k_.Reset(2 * num_cells, TopKSum::TenthOf(num_cells));
  } else {
    // Cells changed since the last rescale (Set ignores unchanged values).
    for (const uint32_t slot : changed_) top_k_.Set(slot, ScaledUsage(slot));
  }
  if (top_k_.needs_values()) {
    top_k_scratch_.resize(2 * num_cells);
    for (size_t slot = 0; slot < 2 * num_cells; ++slot) {
      top_k_scratch_[slot] = ScaledUsage(slot);
    }
  }
  return top_k_.Sum(top_k_scratch_);
}

double RoutingCongestion::GetCongestionCost() const {
  if (horizontal_usage_.empty()) return 0.0;
  // k is the divisor even when fewer values count.
  return KeptTopKSum() / static_cast<double>(top_k_.k());
}

std::pair<double, double> RoutingCongestion::GetCongestionCostThreshold(
    double threshold) const {
  const size_t num_cells = horizontal_usage_.size();
  if (num_cells == 0) return {0.0, 0.0};
  const double n = static_cast<double>(num_cells);
  // The kept index answers for a threshold among the largest values; it is
  // brought up to date (or built) as for the cost.
  KeptTopKSum();
  uint64_t count = 0;
  double excess = 0;
  if (top_k_.CountAndExcessAbove(threshold, &count, &excess)) {
    return {0.5 * static_cast<double>(count) / n, 0.5 * excess / n};
  }
  int64_t count_h = 0, count_v = 0;
  double excess_h = 0.0, excess_v = 0.0;
  for (size_t i = 0; i < num_cells; ++i) {
    const double h = horizontal_usage_[i] * h_scale_;
    if (h > threshold) {
      ++count_h;
      excess_h += h - threshold;
    }
  }
  for (size_t i = 0; i < num_cells; ++i) {
    const double v = vertical_usage_[i] * v_scale_;
    if (v > threshold) {
      ++count_v;
      excess_v += v - threshold;
    }
  }
  return {0.5 * static_cast<double>(count_h + count_v) / n,
          0.5 * (excess_h + excess_v) / n};
}

}  // namespace veldrana
