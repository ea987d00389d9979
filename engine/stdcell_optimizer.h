// StdcellOptimizer: force-directed relaxation of standard cells (and, on
// request, macros) for PlacementCost::OptimizeStdcells.
//
// Every net pulls its pins together like a spring with a dead zone,
// overlapping macros push each other apart, and each iteration moves every
// movable node a step against the force on it, as far as the canvas allows.
// The optimiser keeps its own copy of positions, sizes and forces; only the
// final placement (Optimize) writes positions back to the cost object,
// through PlacementCost::UpdateNodeCoords, so grids and costs follow as for
// any move.
//
// The cost object makes one optimiser on the first OptimizeStdcells call
// and keeps it for its lifetime. Sizes, weights, port marks, pins' macros
// and the bucket radii are taken when the optimiser is made; each call
// refreshes the movable flags and the starting positions.
//
// Thread-safety: not thread-safe; used by the request thread only, like the
// cost object it refers to.
#ifndef ENGINE_STDCELL_OPTIMIZER_H_
#define ENGINE_STDCELL_OPTIMIZER_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "engine/utils/small_index_set.h"

namespace veldrana {

class PlacementCost;

// The optimiser's state of one node.
struct OptimizerNode {
  // The optimiser's position of the node's centre.
  double x = 0;
  double y = 0;
  // The force gathered in the current iteration; nodes move against it.
  double force_x = 0;
  double force_y = 0;
  // The node's net weight from the netlist.
  double weight = 1.0;
  // Size used for dead zones, overlaps and canvas limits.
  double width = 0;
  double height = 0;
  bool movable = false;
  bool is_port = false;
  // For a macro pin, the node index of its macro.
  int32_t macro_of_pin = -1;
  // Bucket cell of a macro; -1 while it is in no bucket.
  int32_t cell = -1;
};

// The client's schedule and switches for one OptimizeStdcells call.
struct StdcellOptimizerOptions {
  // Movable nodes start at their current locations (true) or at the canvas
  // centre (false). Unplaced movable nodes always start at the centre.
  bool keep_positions = false;
  // Standard cells and soft macros move.
  bool move_stdcells = false;
  // Hard macros move.
  bool move_hard_macros = false;
  // A net weight w counts as log10(w + 1).
  bool log_weights = false;
  // A node's step is divided by its area.
  bool area_scaled_moves = false;
  // Multiplies the attraction of connections with a port at either end.
  double port_attraction_factor = 1.0;
  // Per stage: iterations, step size, attraction and repulsion strength.
  absl::Span<const int32_t> stage_iterations;
  absl::Span<const double> stage_steps;
  absl::Span<const double> stage_attraction;
  absl::Span<const double> stage_repulsion;
};

class StdcellOptimizer {
 public:
  // Takes the grid counts, the canvas centre, the node sizes, weights, port
  // marks and pins' macros from `cost` as it is now, and the starting
  // positions as a call with `keep_positions` and standard cells movable
  // would. `cost` must outlive the optimiser.
  StdcellOptimizer(PlacementCost& cost, bool keep_positions);
  StdcellOptimizer(const StdcellOptimizer&) = delete;
  StdcellOptimizer& operator=(const StdcellOptimizer&) = delete;

  // Returns OK when every stage with a positive iteration count has an
  // entry in each of the three double lists; INVALID_ARGUMENT otherwise.
  static absl::Status ValidateSchedule(const StdcellOptimizerOptions& options);

  // Runs one OptimizeStdcells call: stores the switches, sets movable flags
  // and starting positions, runs the stages and places every movable node
  // at its new position (UpdateNodeCoords with port snapping, index order).
  // Returns OK, INVALID_ARGUMENT (nothing changed) for a schedule that fails
  // ValidateSchedule, or the first failing status of the final placement;
  // the nodes placed before it stay moved, the ones after it are not moved.
  // Running out of memory in the stages throws std::bad_alloc with only the
  // optimiser's own state changed (which the next call sets anew); the final
  // placement is a PlacementCost::FinalChange span.
  absl::Status Optimize(const StdcellOptimizerOptions& options);

  // The steps of Optimize, for tests and for callers that drive the stages
  // themselves.

  // Stores the switches and sets every node's movable flag and starting
  // position.
  void StartCall(const StdcellOptimizerOptions& options);
  // One iteration with step `step`, attraction `attraction` and repulsion
  // `repulsion` (0 switches either off). Returns the number of nodes moved.
  int32_t Iterate(double step, double attraction, double repulsion);

  // Per-node state, indexed by node index.
  const std::vector<OptimizerNode>& nodes() const { return nodes_; }
  int32_t row_radius() const { return row_radius_; }
  int32_t col_radius() const { return col_radius_; }

 private:
  // Marks and moves the call's starting state into nodes_.
  void LoadNodes(bool keep_positions, bool move_stdcells, bool move_hard_macros);
  // Adds the spring forces of every net.
  void Attract(double attraction);
  // Re-buckets the macros, then adds the push of every overlapping pair.
  void Repel(double repulsion);
  void PushPair(int32_t u, int32_t v, double repulsion);
  // Moves every movable node against its force; returns the count moved.
  int32_t Move(double step);
  // The node that stands for `node` in attraction: a pin of a movable macro
  // is represented by its macro.
  int32_t Representative(int32_t node) const;
  // True when the node's position is the unplaced marker.
  bool IsUnplaced(int32_t node) const;

  PlacementCost& cost_;
  int32_t num_rows_ = 0;
  int32_t num_cols_ = 0;
  double center_x_ = 0;
  double center_y_ = 0;
  std::vector<OptimizerNode> nodes_;
  // The macros whose position falls in each bucket cell, row-major, each in
  // ascending order (the order in which repulsion adds their pushes).
  // Choice: SmallIndexSet, which an insert that runs out of memory leaves
  // whole, rather than absl::btree_set, which it may leave broken for the
  // next call; both iterate in ascending order.
  std::vector<SmallIndexSet> buckets_;
  double port_attraction_factor_ = 1.0;
  bool log_weights_ = false;
  bool area_scaled_moves_ = false;
  // How many bucket rows and columns around a macro repulsion looks at;
  // never more than the bucket grid has.
  int32_t row_radius_ = 1;
  int32_t col_radius_ = 1;
};

}  // namespace veldrana

#endif  // ENGINE_STDCELL_OPTIMIZER_H_
