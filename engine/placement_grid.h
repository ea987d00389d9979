// PlacementGrid: a grid of equal cells over the canvas.
//
// The grid keeps, per cell, how much of the cell is occupied (the density
// map) and which hard macros reach into it, and maps locations to cells. The
// cost object owns two grids of this class: the placement grid (kind
// kPlacement, sized by the canvas's num_columns x num_rows) and the
// congestion grid (kind kCongestion, sized by congestion_num_columns x
// congestion_num_rows). Each grid also carries the settings of the routing
// congestion estimate and its routing model (RoutingCongestion); only the
// congestion grid's model is ever queried.
//
// Cell (col, row) covers [col * cell_width, (col + 1) * cell_width) by
// [row * cell_height, (row + 1) * cell_height); its cell index is
// row * num_cols + col.
//
// The grid refers to, and does not own, the cost object (node records and
// netlist model) and the cost object's net index; both must outlive it.
//
// Running out of memory (std::bad_alloc): a rebuild and the setting changes
// keep the old state until the new one is whole, so they fail with the grid
// as it was. The upkeep of a node change (UpdateNodeDensity,
// UpdateNodeCongestion) never fails: what it cannot allocate is put off to
// the next query (the hard-macro cells are rebuilt, the routing maps
// recomputed); what the routing upkeep uses is made ahead (see
// UpdateNodeCongestion). A query that runs out of memory part-way leaves
// what it keeps whole or marked for a full recomputation, so the next query
// answers right.
//
// Thread-safety: not thread-safe; used by the request thread only.
#ifndef ENGINE_PLACEMENT_GRID_H_
#define ENGINE_PLACEMENT_GRID_H_

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/types/span.h"
#include "engine/net_index.h"
#include "engine/netlist_node.h"
#include "engine/routing_congestion.h"
#include "engine/utils/small_index_set.h"
#include "engine/utils/top_k_sum.h"

namespace veldrana {

class PlacementCost;

// Converts a double to int32 by truncation toward zero, saturating at the
// int32 limits; NaN maps to the lowest int32, which lies outside every grid.
// Every column/row conversion of the engine goes through this function.
int32_t SaturatingTruncateToInt32(double value);

class PlacementGrid {
 public:
  enum Kind : uint8_t { kPlacement = 0, kCongestion = 1 };

  // An axis-aligned rectangle.
  struct Rect {
    double minx = 0;
    double miny = 0;
    double maxx = 0;
    double maxy = 0;
  };

  // Margin used when mapping macro rectangles to cells and in fit tests.
  static constexpr double kDefaultTolerance = 0.001;

  // A grid with no cells; Rebuild gives it its size.
  PlacementGrid(const PlacementCost& owner, const NetIndex& net_index, Kind kind);
  PlacementGrid(const PlacementGrid&) = delete;
  PlacementGrid& operator=(const PlacementGrid&) = delete;

  // Recomputes sizes, densities (blockages first, then every node) and the
  // hard-macro cells from the canvas, blockages and node records, then
  // recomputes the routing congestion. The new state is built beside the
  // old one: running out of memory throws std::bad_alloc with the grid as it
  // was.
  // REQUIRES (fatal check): positive column and row counts for this grid's
  // kind and a positive canvas size.
  void Rebuild() { RebuildAll({this}); }
  // Rebuild of every grid in `grids`, all or none: running out of memory in
  // any of them throws std::bad_alloc with each grid as it was.
  static void RebuildAll(absl::Span<PlacementGrid* const> grids);

  // Adds (sign +1) or removes (any other sign) the node's occupancy and, for
  // a hard macro, its entries in the hard-macro cell sets. Unplaced nodes,
  // ports, macro pins and UNSET nodes change nothing. Never fails: when a
  // cell set cannot grow, the sets are rebuilt from the node records before
  // their next use.
  // REQUIRES: the grid has been rebuilt (fatal check on the map size).
  void UpdateNodeDensity(const NetlistNode& node, int32_t sign) noexcept;

  // (x, y) of the centre of cell (col, row); (-1, -1) when col or row is
  // outside the grid.
  std::pair<double, double> GetCellCenter(int32_t col, int32_t row) const;

  // (cell mod num_cols, cell div num_cols); (-1, -1) when the cell index is
  // negative or not below num_cols * num_rows.
  std::pair<int32_t, int32_t> GetColRow(int32_t cell) const;

  // Column of an x coordinate and row of a y coordinate: x / cell_width (or
  // y / cell_height) truncated toward zero; may lie outside the grid.
  int32_t ColumnOf(double x) const;
  int32_t RowOf(double y) const;

  // --- Placement tests, masks and density (placement_grid_fit.cc) ---------

  // The cell index of the node's location; none for an unplaced node or a
  // location outside the grid.
  std::optional<int32_t> GetCellIndexOfNode(const NetlistNode& node) const;
  // The cell index of a placed port, its location first pulled into the
  // canvas (a coordinate at or below 0 becomes 0.001, one at or beyond the
  // canvas edge becomes the edge less 0.001); none for any other node or a
  // cell outside the grid.
  std::optional<int32_t> GetPortCellIndex(const NetlistNode& node) const;

  // The macro fit test: whether the macro, centred on the centre of `cell`,
  // fits its area constraint (unbloated), the canvas (bloated, with the
  // tolerance as slack), the densities of the cells it covers (skipped for a
  // hard macro while hard macros may go over standard cells), the bloated
  // rectangles of the hard macros already there (hard macros only) and the
  // blockage rectangles (hard macros only). False for a cell outside the
  // grid. REQUIRES: `node` is a MACRO.
  bool CanPlaceMacroAt(const NetlistNode& node, int32_t cell) const;
  // False for a cell outside the grid; the macro fit test for a MACRO; for a
  // STDCELL whether the cell's density is below 0.9; false for every other
  // type.
  bool CanPlaceNodeAt(const NetlistNode& node, int32_t cell) const;
  // One 0/1 value per cell, 1 where the node may be placed: standard cells
  // where the density is below 0.9, ports on the edge rows and columns of
  // their side, macros where the fit test passes. A placed macro larger than
  // 1.5 cells in either direction is taken out of the grid meanwhile (so it
  // does not block itself) and its own cell stays 0; the densities are
  // restored exactly afterwards. UNSET nodes and macro pins: all 0.
  // REQUIRES: a port's side is 0..4 (fatal check otherwise).
  std::vector<int32_t> GetNodeMask(const NetlistNode& node);
  // 0.5 x the mean of the k = max(1, cells / 10) largest positive densities
  // (k is the divisor even when fewer are positive); 0 before the first
  // rebuild. The first query after a rebuild scans the cells; once cells
  // have changed, the sum of the k largest is kept up to date cell by cell
  // (TopKSum) and a query no longer scans the cells.
  double GetDensityCost() const;

  // --- Routing congestion (placement_grid_congestion.cc) -------------------

  // Incremental change of the routing maps for one placed node (sign +1 or
  // -1): a hard macro's own routing usage, and the nets of every driver that
  // the net index lists for the node, added to the pending connections.
  // When the pending connections, or the nets added to them since the last
  // routing, outnumber the nodes by more than kMinPendingBeforeRecompute
  // (many moves without a congestion query), they are dropped and the next
  // query recomputes in full; moves until then change nothing here. Never
  // fails: the room it uses is made ahead (the changed-cell list and the
  // largest net's cells at each full recomputation, the pending connections'
  // room grown while some is left: RoutingCongestion::MakeRoomForConnections);
  // pending connections that cannot grow even so are dropped the same way,
  // and the next query's full recomputation may differ from the incremental
  // routing in the last bits.
  void UpdateNodeCongestion(const NetlistNode& node, int32_t sign) noexcept;
  static constexpr size_t kMinPendingBeforeRecompute = 4096;
  // Full recomputation of the routing maps from the blockages (rate at least
  // 1) and every placed node; clears the stale mark. Before the first
  // rebuild only the mark is cleared. The maps are recomputed in place (the
  // query path: a query allocates no new maps); running out of memory
  // throws std::bad_alloc and leaves them marked for a full recomputation
  // at the next query.
  void RecomputeCongestion();
  // The same into new maps, the old ones kept until the new ones are whole:
  // running out of memory throws std::bad_alloc with the routing model as
  // it was (for commands, which must fail without a change).
  void RebuildCongestion();
  // When stale: routes the pending connections (incremental) or recomputes
  // in full, then clears the mark. Running out of memory throws
  // std::bad_alloc and leaves the same work due: the pending connections
  // still pending, or the full recomputation.
  void UpdateCongestionIfStale();
  // Adds the net of `driver` to the pending connections with weight sign x
  // the driver's weight. Returns false, adding nothing, when the driver or a
  // sink is unplaced or a cell lies beyond the last column or row.
  bool RouteNet(const NetlistNode& driver, int32_t sign);
  // Adds (sign +1) or removes (-1) a placed hard macro's routing usage over
  // its outline straight into the raw maps. Nothing when both allocations are
  // 0.
  void AddMacroRoutingUsage(const NetlistNode& node, int32_t sign);
  // The three settings below recompute with RebuildCongestion: running out
  // of memory throws std::bad_alloc with the previous settings and maps.
  // Stores a new smoothing range and recomputes; an equal value changes
  // nothing; a negative one is refused (logged, previous range kept).
  void SetCongestionSmoothRange(int32_t range);
  // Stores both routing resources and recomputes. Values that are not
  // positive and finite are refused (logged, previous values kept).
  void SetRoutesPerMicron(double horizontal, double vertical);
  // Stores both macro routing allocations and recomputes. Non-finite values
  // are refused (logged, previous values kept).
  void SetMacroRoutingAllocation(double horizontal, double vertical);
  // The routing model, as of the last update (call UpdateCongestionIfStale
  // first for current values).
  const RoutingCongestion& routing_congestion() const { return sized_.congestion.routing; }
  // Marks the routing maps as needing an update before the next query.
  void MarkCongestionStale() { sized_.congestion.stale = true; }
  bool congestion_stale() const { return sized_.congestion.stale; }

  // --- Accessors ------------------------------------------------------------
  Kind kind() const { return static_cast<Kind>(kind_); }
  int32_t num_cols() const { return sized_.num_cols; }
  int32_t num_rows() const { return sized_.num_rows; }
  int32_t num_cells() const { return sized_.num_cols * sized_.num_rows; }
  double cell_width() const { return sized_.cell_width; }
  double cell_height() const { return sized_.cell_height; }
  double cell_area() const { return sized_.cell_area; }
  double tolerance() const { return tolerance_; }
  const std::vector<double>& grid_cells_density() const { return sized_.grid_cells_density; }
  // Brought up to date first when a set could not grow (see
  // UpdateNodeDensity); throws std::bad_alloc when that runs out of memory.
  const std::vector<SmallIndexSet>& hard_macros_in_cell() const {
    RefreshHardMacroCells();
    return sized_.hard_macros_in_cell;
  }
  const std::vector<Rect>& blockage_rects() const { return sized_.blockage_rects; }
  // The kept sum of the k largest densities (for tests).
  const TopKSum& density_top_k() const { return sized_.density_top_k; }

  int32_t smooth_range() const { return smooth_range_; }
  bool incremental_congestion() const { return incremental_congestion_; }
  void set_incremental_congestion(bool on) { incremental_congestion_ = on; }
  bool allow_hard_macros_over_std_cells() const { return allow_hard_macros_over_std_cells_; }
  // Recomputes nothing.
  void set_allow_hard_macros_over_std_cells(bool allow) {
    allow_hard_macros_over_std_cells_ = allow;
  }
  double h_routes_per_micron() const { return h_routes_per_micron_; }
  double v_routes_per_micron() const { return v_routes_per_micron_; }
  double h_macro_routing_allocation() const { return h_macro_routing_allocation_; }
  double v_macro_routing_allocation() const { return v_macro_routing_allocation_; }

 private:
  // Inclusive cell range; empty when first > last in either direction.
  struct CellRange {
    int32_t first_col = 0;
    int32_t last_col = -1;
    int32_t first_row = 0;
    int32_t last_row = -1;
    bool empty() const { return first_col > last_col || first_row > last_row; }
  };

  // The cells of `rect` shrunk by `margin`, clamped to the grid.
  CellRange CellRangeOf(const Rect& rect, double margin) const;
  // The share of cell (col, row) that `rect` covers: exact (at most 1) for a
  // border cell of `range`, 1 for an inner cell.
  double Coverage(const Rect& rect, const CellRange& range, int32_t col, int32_t row) const;
  // The node's effective size (width and height exchanged for a macro turned
  // by 90 degrees) centred on its location.
  Rect NodeRect(const NetlistNode& node) const;
  // NodeRect grown by the netlist's macro bloat.
  Rect BloatedNodeRect(const NetlistNode& node) const;
  // Adds `delta` to the density of `cell` (or sets it to `value`) and
  // reports the change to the kept top-k sum.
  void AddToDensity(int32_t cell, double delta) {
    SetDensity(cell, sized_.grid_cells_density[cell] + delta);
  }
  void SetDensity(int32_t cell, double value) {
    sized_.grid_cells_density[cell] = value;
    sized_.density_top_k.Set(static_cast<uint32_t>(cell), value);
  }
  // The hard-macro test: whether the bloated rectangle of a hard macro
  // listed in `cell` overlaps `rect` with positive area.
  // REQUIRES: the hard-macro cells are up to date (RefreshHardMacroCells).
  bool HardMacroInCell(const Rect& rect, int32_t cell) const;
  // The cells whose hard-macro set lists the placed hard macro `node`: the
  // cells of its bloated rectangle.
  CellRange HardMacroCells(const NetlistNode& node) const;
  // Rebuilds the hard-macro cell sets from the node records when a set
  // could not grow since they were last whole. Throws std::bad_alloc,
  // leaving them to be rebuilt, when it runs out of memory.
  void RefreshHardMacroCells() const;

  // Rebuild's work, on a grid whose sized state has been swapped out.
  void BuildInPlace();
  // Drops the pending connections: the next query recomputes in full, and
  // moves until then add nothing.
  void DropPendingForRecompute() noexcept;
  // Runs `change`, which stores new routing settings, and rebuilds the
  // routing model (RebuildCongestion); running out of memory puts every
  // setting back before the exception leaves.
  void ChangeRoutingSettings(absl::FunctionRef<void()> change);

  const PlacementCost& owner_;
  const NetIndex& net_index_;
  // The routing model and its marks: what RebuildCongestion replaces.
  struct CongestionState {
    RoutingCongestion routing;
    bool stale = true;
    // Set when the pending connections grew too many and were dropped: the
    // next query recomputes in full, and moves until then add nothing.
    bool recompute_due = false;
    // Nets added to the pending connections since they were last routed.
    size_t pending_net_routes = 0;
  };
  // What a rebuild replaces: the grid's size, maps and routing model, all
  // derived from the canvas, the counts, the blockages and the node records.
  // A rebuild moves it aside, builds the new one in its place and moves the
  // old one back when it runs out of memory; moving allocates nothing.
  struct SizedState {
    int32_t num_cols = 0;
    int32_t num_rows = 0;
    double cell_width = 0;
    double cell_height = 0;
    double cell_area = 0;
    std::vector<double> grid_cells_density;
    std::vector<Rect> blockage_rects;
    // Derived from the node records: when a set cannot grow during a node
    // change, hard_macro_cells_stale is set and the sets are rebuilt before
    // their next use (hence mutable: a const query may rebuild them).
    // Choice: small sorted sets (SmallIndexSet), which stay whole when an
    // insert runs out of memory, rather than absl hash sets, which do not
    // (engine/utils/strong_hash_table.h): a move puts off the work and a
    // rebuild fails with the old state kept, as promised above. Only the
    // membership of a set is ever read (HardMacroInCell asks whether any
    // listed macro overlaps), so the order of its elements changes no answer.
    mutable std::vector<SmallIndexSet> hard_macros_in_cell;
    mutable bool hard_macro_cells_stale = false;
    // The sum of the k largest densities, kept as the cells change.
    mutable TopKSum density_top_k;
    CongestionState congestion;
  };
  static_assert(std::is_nothrow_move_constructible_v<SizedState> &&
                    std::is_nothrow_move_assignable_v<SizedState>,
                "a rebuild sets the old state aside without allocating");

  SizedState sized_;
  double tolerance_ = kDefaultTolerance;
  int32_t smooth_range_ = 2;
  bool incremental_congestion_ = false;
  bool allow_hard_macros_over_std_cells_ = false;
  double h_routes_per_micron_ = 57.031;
  double v_routes_per_micron_ = 56.818;
  double h_macro_routing_allocation_ = 39.583;
  double v_macro_routing_allocation_ = 30.303;
  uint8_t kind_ = kPlacement;

  // Scratch space, kept to avoid allocating per call: the cells of the net
  // being routed and the densities a mask computation restores.
  std::vector<RoutingCongestion::Cell> net_cells_;
  std::vector<double> saved_densities_;
};

}  // namespace veldrana

#endif  // ENGINE_PLACEMENT_GRID_H_
