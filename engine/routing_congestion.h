// RoutingCongestion: horizontal and vertical routing demand per cell of a
// grid, the routing estimate behind the congestion cost.
//
// Nets are broken into L-shaped connections between two cells. A connection
// is first collected in a pending map keyed by (from, to, horizontal_first),
// where weights of the same key add up, so that a removal (-w) and an
// addition (+w) of an unchanged connection cancel to exactly 0 and are never
// routed. `RoutePendingConnections` routes what is left: each connection's
// demand is spread over a smoothing window of 2r + 1 columns (vertical part)
// or rows (horizontal part) around the L's corner, avoiding cells whose
// centre lies in a routing blockage, and the scaled congestion maps are
// refreshed. The congestion cost is the mean of the k largest scaled demands
// of both directions, k being a tenth of the number of cells.
//
// Cell index = row * num_cols + col; row 0 is at y = 0.
//
// Thread-safety: not thread-safe; one thread at a time (the request thread).
#ifndef ENGINE_ROUTING_CONGESTION_H_
#define ENGINE_ROUTING_CONGESTION_H_

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "absl/base/optimization.h"
#include "absl/types/span.h"
#include "engine/utils/strong_hash_table.h"
#include "engine/utils/top_k_sum.h"

namespace veldrana {

class RoutingCongestion {
 public:
  // A grid cell by column and row. Cells handed in may lie outside the grid;
  // routing clamps them into it.
  struct Cell {
    int32_t col = 0;
    int32_t row = 0;

    friend bool operator==(const Cell& a, const Cell& b) {
      return a.col == b.col && a.row == b.row;
    }
    friend bool operator<(const Cell& a, const Cell& b) {
      return a.col != b.col ? a.col < b.col : a.row < b.row;
    }
    template <typename H>
    friend H AbslHashValue(H h, const Cell& c) {
      return H::combine(std::move(h), c.col, c.row);
    }
  };

  // An L-shaped connection. With horizontal_first the route leaves `from`
  // along its row, turns at (to.col, from.row) and goes along that column to
  // `to`; otherwise it leaves along its column and turns at
  // (from.col, to.row).
  struct Connection {
    Cell from;
    Cell to;
    bool horizontal_first = true;

    friend bool operator==(const Connection& a, const Connection& b) {
      return a.from == b.from && a.to == b.to &&
             a.horizontal_first == b.horizontal_first;
    }
    template <typename H>
    friend H AbslHashValue(H h, const Connection& c) {
      return H::combine(std::move(h), c.from, c.to, c.horizontal_first);
    }
  };

  // An axis-aligned rectangle in microns.
  struct Rect {
    double minx = 0;
    double miny = 0;
    double maxx = 0;
    double maxy = 0;
  };

  // Scale of the maps before the first Init.
  static constexpr double kUninitializedScale = std::numeric_limits<double>::max();

  // An empty model with no cells; Init sizes it.
  RoutingCongestion() = default;
  RoutingCongestion(const RoutingCongestion&) = delete;
  RoutingCongestion& operator=(const RoutingCongestion&) = delete;
  // Moves never allocate, so that an owner can set a model aside while it
  // builds a new one and put it back when that runs out of memory. A
  // moved-from model is valid once Init has run.
  RoutingCongestion(RoutingCongestion&&) = default;
  RoutingCongestion& operator=(RoutingCongestion&&) = default;

  // Clears the four maps (to num_cols x num_rows zeros), the blockages and
  // the pending connections, and stores the grid's size, the smoothing range
  // and the scales 1 / (cell_height x h_routes_per_micron) and
  // 1 / (cell_width x v_routes_per_micron).
  // REQUIRES (fatal checks): num_cols > 0, num_rows > 0, cell_height > 0,
  // cell_width > 0, smooth_range > -1, and both routes per micron positive
  // and finite.
  void Init(int32_t num_cols, int32_t num_rows, int32_t smooth_range,
            double cell_height, double cell_width, double h_routes_per_micron,
            double v_routes_per_micron);

  // Adds a routing blockage: routes avoid every cell whose centre (X, Y)
  // satisfies minx <= X < maxx and miny <= Y < maxy.
  void AddBlockage(double minx, double miny, double maxx, double maxy);

  // Adds the connections of one net to the pending map with `weight`.
  // `driver` is the driver's cell; `cells` are the net's cells (the driver's
  // among them) sorted by column then row, without repeats. Fewer than two
  // cells add nothing; two add one connection; three add two connections
  // chosen by the relative rows; four or more add a star from the driver's
  // cell to every cell.
  void AddNetConnections(Cell driver, absl::Span<const Cell> cells, double weight);

  // Adds `weight` to the pending entry of (from, to, horizontal_first),
  // creating it at 0 when absent. Removals (negative weights) that repeat
  // earlier additions in the same order cancel them exactly. Running out of
  // memory throws std::bad_alloc with the pending connections as they were
  // (AddNetConnections makes room for the whole net first: it adds all of
  // it or none).
  void AddPendingConnection(Cell from, Cell to, bool horizontal_first, double weight);

  // Routes every pending entry whose accumulated weight is not exactly 0,
  // empties the pending map and rescales the congestion maps from the raw
  // usage: every cell after Init, otherwise only the cells whose usage
  // changed since the last rescale. After Init every connection is routed
  // on its own, in pending order. Later (incremental upkeep) the straight
  // parts of the routes are merged first: where parts of several routes
  // share a column (vertical) or a row (horizontal), each stretch is spread
  // once with the sum of the weights over it, and stretches whose weights
  // cancel are not spread at all. The result differs from routing one
  // connection at a time only in the order of the additions. Running out of
  // memory throws std::bad_alloc with the maps and the pending connections
  // as they were (the incremental routing allocates before it changes a
  // map; routing every connection on its own allocates nothing).
  void RoutePendingConnections();

  // Makes the room the incremental upkeep uses, so that recording a changed
  // cell (a move's AddHorizontalUsage, AddVerticalUsage) never allocates (a
  // list entry for every cell of both maps), and room for
  // kPendingRoomForMoves pending connections (see MakeRoomForConnections).
  // Throws std::bad_alloc, with nothing else changed, when it cannot.
  // Called by an owner that keeps the maps up to date move by move, after a
  // full routing.
  void ReserveForIncrementalRouting();
  static constexpr size_t kPendingRoomForMoves = 128;

  // Forgets the pending connections without routing them (the owner
  // recomputes in full instead).
  void DropPendingConnections() {
    pending_.clear();
    pending_index_.clear();
    pending_room_ = 0;
  }

  // Routes one connection with weight `w` into the raw usage maps (see the
  // file comment). Cells are clamped into the grid first; a connection whose
  // ends fall into one cell adds nothing. The upper row of the vertical part
  // and the right column of the horizontal part are left out. A window
  // without an available cell drops that row's or column's demand and logs a
  // rate-limited warning. REQUIRES: Init has run.
  void RouteConnection(Cell a, Cell b, bool horizontal_first, double w);

  // Adds `value` to the raw horizontal or vertical usage of cell index
  // `cell`. Allocates nothing once ReserveForIncrementalRouting has run
  // since Init; otherwise running out of memory may throw std::bad_alloc
  // after the usage has changed. REQUIRES: 0 <= cell < num_cols * num_rows.
  void AddHorizontalUsage(int32_t cell, double value);
  void AddVerticalUsage(int32_t cell, double value);

  // The mean of the k largest scaled usage values of both maps together,
  // k = max(1, num_cols * num_rows / 10); only values above the smallest
  // positive normal double count, and k is the divisor even when fewer
  // count. 0 for an empty model. The first query after Init scans both maps;
  // once cells have changed, the sum of the k largest is kept up to date
  // cell by cell (TopKSum), so that a query after an incremental move costs
  // O(changed cells) instead of a scan.
  double GetCongestionCost() const;

  // With N cells and the scaled values s of both maps: (0.5 x (number of
  // values with s > threshold) / N, 0.5 x (sum of s - threshold over them) /
  // N). (0, 0) for an empty model. A threshold among the largest values
  // (at or above the floor of the kept index, see TopKSum) is answered from
  // the index once it is kept, without a scan; the excess is then the exact
  // sum of those values minus their number times the threshold, rounded
  // once, where the scan rounds at every addition. Otherwise the maps are
  // scanned.
  std::pair<double, double> GetCongestionCostThreshold(double threshold) const;

  // --- Accessors ------------------------------------------------------------
  int32_t num_cols() const { return num_cols_; }
  int32_t num_rows() const { return num_rows_; }
  double cell_width() const { return cell_width_; }
  double cell_height() const { return cell_height_; }
  double h_scale() const { return h_scale_; }
  double v_scale() const { return v_scale_; }
  int32_t smooth_range() const { return smooth_range_; }
  const std::vector<double>& horizontal_usage() const { return horizontal_usage_; }
  const std::vector<double>& vertical_usage() const { return vertical_usage_; }
  const std::vector<double>& horizontal_congestion() const { return horizontal_congestion_; }
  const std::vector<double>& vertical_congestion() const { return vertical_congestion_; }
  const std::vector<Rect>& routing_blockages() const { return routing_blockages_; }
  // The kept sum of the k largest scaled values (for tests).
  const TopKSum& top_k() const { return top_k_; }
  // Number of distinct pending connections, cancelled ones included.
  size_t num_pending_connections() const { return pending_.size(); }
  // The accumulated pending weight of a connection; 0 when absent.
  double PendingWeight(const Connection& connection) const;
  // True when the centre of cell (col, row) lies in a routing blockage.
  // REQUIRES: the cell is in the grid.
  bool IsBlocked(int32_t col, int32_t row) const {
    return !blocked_.empty() && blocked_[row * num_cols_ + col] != 0;
  }

 private:
  // Positive and negative contributions are summed apart: a removal that
  // repeats an earlier addition contribution for contribution, in the same
  // order, then cancels it to exactly 0 even when several nets share the
  // key.
  struct PendingEntry {
    Connection key;
    double positive = 0;
    double negative = 0;
    double weight() const { return positive + negative; }
  };

  // A straight part of a routed connection: the cells [lo, hi) along column
  // `line` (vertical part) or row `line` (horizontal part).
  struct Run {
    int32_t line;
    int32_t lo;
    int32_t hi;
    double weight;
  };

  // Makes room in pending_ and pending_index_ for `count` more connections,
  // so that adding them allocates nothing; throws std::bad_alloc, nothing
  // changed, when it cannot. Choice: once the maps are kept up to date move
  // by move (after the first routing), room for as many again is made
  // ahead, and a failure to make it is passed over while the room needed is
  // still there (the next net tries again). A move whose pending
  // connections cannot grow gives up the upkeep, and the next query
  // recomputes in full, which may differ from the incremental routing in
  // the last bits: so a failure to grow costs the upkeep nothing until the
  // room runs out altogether.
  void MakeRoomForConnections(size_t count) {
    if (ABSL_PREDICT_TRUE(count <= pending_room_)) {
      pending_room_ -= count;
      return;
    }
    MakeRoomAhead(count);
  }
  // Its work beyond the common case (room counted down in pending_room_):
  // makes the room and counts it anew.
  [[gnu::noinline]] void MakeRoomAhead(size_t count);
  // AddPendingConnection once MakeRoomForConnections has made the room:
  // allocates nothing.
  void AddPendingConnectionWithRoom(Cell from, Cell to, bool horizontal_first, double weight);
  // Brings top_k_ up to date with the changed cells (scanning after Init)
  // and returns the sum of the k largest scaled values.
  double KeptTopKSum() const;
  Cell Clamp(Cell c) const;
  // Clamps both ends into the grid and picks the corner (see
  // RouteConnection); false when both ends fall into one cell.
  bool Layout(Cell* a, Cell* b, bool horizontal_first, Cell* corner) const;
  // The incremental routing of RoutePendingConnections: the pending routes'
  // straight parts, merged per line, then spread.
  void RouteMergedRuns();
  void SpreadRuns(std::vector<Run>* runs, bool vertical);
  // Spreads `w` for the rows [lo_row, hi_row) around column `cc`, or the
  // columns [lo_col, hi_col) around row `cr`.
  void SpreadVerticalRun(int32_t cc, int32_t lo_row, int32_t hi_row, double w);
  void SpreadHorizontalRun(int32_t cr, int32_t lo_col, int32_t hi_col, double w);
  // Records that the raw usage of `slot` (a cell index for the horizontal
  // map, num_cells + cell index for the vertical one) changed.
  void MarkChanged(size_t slot) {
    if (all_changed_ || changed_mark_[slot]) return;
    changed_mark_[slot] = 1;
    changed_.push_back(static_cast<uint32_t>(slot));
  }
  // The scaled usage of `slot` (numbering of MarkChanged).
  double ScaledUsage(size_t slot) const {
    const size_t n = horizontal_usage_.size();
    return slot < n ? horizontal_usage_[slot] * h_scale_ : vertical_usage_[slot - n] * v_scale_;
  }
  // Spreads `w` over the available cells (x, y) of the window around
  // column `cc` into vertical_usage_.
  void SpreadVertical(int32_t y, int32_t cc, double w);
  // Spreads `w` over the available cells (x, y) of the window around row
  // `cr` into horizontal_usage_.
  void SpreadHorizontal(int32_t x, int32_t cr, double w);

  int32_t num_cols_ = 0;
  int32_t num_rows_ = 0;
  double cell_width_ = 0;
  double cell_height_ = 0;
  double h_scale_ = kUninitializedScale;
  double v_scale_ = kUninitializedScale;
  int32_t smooth_range_ = 0;
  std::vector<double> horizontal_usage_;
  std::vector<double> vertical_usage_;
  std::vector<double> horizontal_congestion_;
  std::vector<double> vertical_congestion_;
  std::vector<Rect> routing_blockages_;
  // Per cell: 1 when its centre lies in a routing blockage. Empty while
  // there are no blockages.
  std::vector<uint8_t> blocked_;
  // The pending connections in first-insertion order (so that routing is
  // deterministic) and the position of each key in it. The index is a
  // strong table (engine/utils/strong_hash_table.h), only ever cleared,
  // never erased from, so that running out of memory leaves it whole: a
  // move then drops the pending connections, a rebuild puts the old model
  // back.
  using PendingIndex = StrongHashMap<Connection, uint32_t>;
  std::vector<PendingEntry> pending_;
  PendingIndex pending_index_;
  // How many more connections MakeRoomForConnections may admit without
  // looking at the containers: counted when it last made room, down by
  // every count it admitted since (a connection already pending uses none,
  // so the count errs low); 0 whenever the containers change otherwise.
  size_t pending_room_ = 0;
  // The cells whose raw usage changed since the last rescale, each once
  // (changed_mark_ has one byte per slot), or all of them after Init. The
  // slots number the horizontal cells first, then the vertical ones.
  std::vector<uint32_t> changed_;
  // Scratch space of RouteMergedRuns.
  std::vector<Run> vertical_runs_;
  std::vector<Run> horizontal_runs_;
  std::vector<int32_t> run_ends_;
  std::vector<uint8_t> changed_mark_;
  bool all_changed_ = true;
  // The sum of the k largest scaled values of both maps, kept as the cells
  // change; its scratch holds both maps' scaled values for a scan.
  mutable TopKSum top_k_;
  mutable std::vector<double> top_k_scratch_;
};

}  // namespace veldrana

#endif  // ENGINE_ROUTING_CONGESTION_H_
