// PlacementCost: the placement cost engine's one object.
//
// It owns the node records, the netlist model message, the net index, the
// placement grid and the congestion grid, the settings of the cost functions
// and the client's additions. Every command of the front end is an operation
// of this object. Make one with PlacementCost::Create (netlist files) or
// PlacementCost::CreateFromGraph (an already merged graph); both hand out a
// ready object whose canvas and grids are set.
//
// Operations that take a node come in an index form and a by-name form. The
// by-name form looks the name up in the netlist's name_map and reports a
// missing name as NOT_FOUND whose message is the name. Queries answer a bad
// index with a neutral value ("", -1, ...) and never with a status.
//
// Running out of memory (std::bad_alloc) fails an operation with the object
// as it was: what an operation allocates comes before its first change, or
// the change is undone before the exception leaves (a grid is rebuilt beside
// the old one and swapped in). A node change (ChangeNode, hence every move,
// fix, unplace and turn) never fails: the grids put off what they cannot
// allocate to the next query (the hard-macro cell sets are rebuilt, the
// routing maps recomputed). Choice: a move keeps that promise rather than
// end the process. The sets rebuilt are the sets the move would have left;
// routing maps recomputed in full may differ in the last bits from the
// incremental upkeep, so the room that upkeep uses is made ahead
// (RoutingCongestion::MakeRoomForConnections) and only memory that stays
// exhausted puts it off. The one exception is a FinalChange span: a
// command that has begun changing the object for good (RestorePlacement
// applying its lines, OptimizeStdcells placing its nodes) may still
// allocate for a refusal's message or a log line; a std::bad_alloc that
// leaves such a span sets change_cut_short(), and the caller must not
// report the command as failed with nothing changed (the request loop ends
// the process).
//
// Choice: every container of the engine is whole after a failed allocation,
// so that the object can go on, or be destroyed, after any std::bad_alloc.
// The abseil release the project builds against leaves a hash table or a
// btree broken when its growth cannot allocate; so the engine's hash tables
// allocate ahead what their growth needs (engine/utils/strong_hash_table.h),
// and its small per-cell sets are sorted vectors
// (engine/utils/small_index_set.h). No
// allocator ends the process: what the last round kept whole stays so, and
// the process ends only after a FinalChange span was cut short.
//
// Thread-safety: not thread-safe. One thread (the request loop) uses the
// object; nothing is locked. The object is neither copyable nor movable (the
// grids refer to it).
#ifndef ENGINE_PLACEMENT_COST_H_
#define ENGINE_PLACEMENT_COST_H_

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "corvane/protobuf/graph.pb.h"
#include "engine/eda_tool.h"
#include "engine/net_index.h"
#include "engine/netlist_builder.h"
#include "engine/netlist_node.h"
#include "engine/placement_grid.h"
#include "engine/protobuf/meta_netlist.pb.h"
#include "engine/protobuf/placement_cost_config.pb.h"
#include "engine/stdcell_optimizer.h"

namespace veldrana {

// Columns and rows of both grids right after creation.
inline constexpr int32_t kDefaultNumColsRows = 10;

// The range of the canvas width and height in microns (SetCanvasSize); a
// netlist too small for the smallest canvas gets the smallest.
inline constexpr double kMinCanvasSide = 0.001;
inline constexpr double kMaxCanvasSide = 10000000;

// A net added by the client: a weight and the indices of its nodes.
struct FakeNet {
  double weight = 0;
  std::vector<int32_t> node_indices;
};

class PlacementCost {
 public:
  // --- Creation -------------------------------------------------------------

  // Reads the netlist files named in `files` (names separated by ","; empty
  // and blank pieces are dropped, kept pieces are used as written; "kl://"
  // names are objects of the object store, others local paths), merges them
  // into one graph and creates the cost object from it with CreateFromGraph.
  // Returns NOT_FOUND "Empty filename" when no name is left, the reader's or
  // the text parser's status for a file that cannot be read or parsed, or
  // the status of CreateFromGraph. Names holding a NUL byte, and local names
  // that are devices, are refused with INVALID_ARGUMENT before they are
  // read (engine/file_name_checks.h); a named pipe is read as a stream. A
  // file the file layer cannot open or read (a missing file, a directory)
  // gives the file layer's status. Never returns a partial object.
  static absl::StatusOr<std::unique_ptr<PlacementCost>> Create(
      absl::string_view files, const PlacementCostConfigProto& config);

  // `status`, a failure of Create, with the name (as written in `files`) of
  // the netlist file that could not be read or parsed put before its
  // message ("<name>: <message>"), unless the message names that file
  // already the way the file layer and the readers do ("open failed for
  // <name>: ...", "Cannot read <name>: ...", by the name as written or by
  // its canonical name); a name that only occurs in the message ("dir" in
  // "Is a directory") does not count. Any other status as it is. The file
  // layer's failures found after the open name no file ("Open failed: Is a
  // directory"), nor does the parser; Create hands them on unchanged, as
  // the commands that load a netlist reply them, and keeps the name beside
  // the message for this function.
  static absl::Status NameUnreadNetlistFile(absl::Status status);

  // Builds the netlist model from `graph`, creates the cost object with a
  // square canvas sized from the total area (filled to 60 %) and 10 x 10
  // placement and congestion grids, then undoes the in-place bloating that
  // the graph's "__metadata__" node reports. `files` becomes the model's
  // source_filenames. Returns INTERNAL for a malformed netlist, or a failed
  // status when the canvas, the grids or the metadata are unusable. Both
  // factories throw std::bad_alloc when memory runs out, with nothing left
  // behind; a graph parsed from text unwinds cleanly only on an arena (see
  // BuildMetaNetlist), as Create parses it.
  static absl::StatusOr<std::unique_ptr<PlacementCost>> CreateFromGraph(
      const corvane::MetaGraphDef& graph, absl::string_view files,
      const PlacementCostConfigProto& config);

  // Takes the node records and the netlist model (entry i of netlist->node()
  // belongs to record i; on its arena, see engine/netlist_builder.h) and
  // copies the config. Builds the net index and both grids (unsized). The
  // canvas, the grids and the wirelength normaliser are set only by
  // SetCanvasSize / SetPlacementGrid / SetCongestionGrid, which
  // CreateFromGraph calls; use the factories above unless testing.
  // REQUIRES: nodes.size() == netlist->node_size() (fatal check).
  PlacementCost(std::vector<NetlistNode> nodes, ArenaNetlist netlist,
                const PlacementCostConfigProto& config);
  PlacementCost(const PlacementCost&) = delete;
  PlacementCost& operator=(const PlacementCost&) = delete;
  ~PlacementCost();

  // --- Plain settings (no checks, no other effect) --------------------------

  void SetProjectName(absl::string_view name) { project_name_.assign(name.data(), name.size()); }
  const std::string& GetProjectName() const { return project_name_; }
  void SetBlockName(absl::string_view name) { block_name_.assign(name.data(), name.size()); }
  const std::string& GetBlockName() const { return block_name_; }
  // Slack of the canvas boundary checks; any value is accepted.
  void SetOverlapThreshold(double threshold) { overlap_threshold_ = threshold; }
  double GetOverlapThreshold() const { return overlap_threshold_; }
  // Whether moves that leave the canvas are refused.
  void SetCanvasBoundaryCheck(bool check) { canvas_boundary_check_ = check; }
  bool GetCanvasBoundaryCheck() const { return canvas_boundary_check_; }
  bool GetUseIncrementalCost() const { return use_incremental_cost_; }
  // Number of node records of every type.
  int32_t NumNodes() const { return static_cast<int32_t>(nodes_.size()); }
  // The netlist's total_area.
  double GetArea() const { return netlist_.total_area(); }
  // The netlist file list text the object was created from.
  const std::string& GetSourceFilename() const { return netlist_.source_filenames(); }
  // The config's macro_bloat width / height; 0 without a macro_bloat.
  double GetMacroBloatWidth() const;
  double GetMacroBloatHeight() const;
  // The last placement file restored; "" until a restore succeeds.
  const std::string& GetInitialPlacementFilename() const { return initial_placement_filename_; }

  // Incremental cost: when switched on (and it was off) the cached
  // wirelength is computed over all nets and the congestion grid's routing
  // maps are recomputed; from then on every move updates both. Switching off
  // recomputes nothing.
  void SetUseIncrementalCost(bool on);

  // --- Running out of memory -------------------------------------------------

  // True once an operation ran out of memory (std::bad_alloc) inside a
  // FinalChange span: the object is then part-way through a change that
  // cannot be undone.
  bool change_cut_short() const { return change_cut_short_; }

  // Marks the span of an operation from which on it changes the object for
  // good: when the span is left by an exception, change_cut_short() becomes
  // true. Create it where the first change that is not undone begins.
  class FinalChange {
   public:
    explicit FinalChange(PlacementCost& cost)
        : cost_(cost), exceptions_(std::uncaught_exceptions()) {}
    FinalChange(const FinalChange&) = delete;
    FinalChange& operator=(const FinalChange&) = delete;
    ~FinalChange() {
      if (std::uncaught_exceptions() > exceptions_) cost_.change_cut_short_ = true;
    }

   private:
    PlacementCost& cost_;
    const int exceptions_;
  };

  // --- Canvas and grids -----------------------------------------------------

  // Sets the canvas to width x height microns, recomputes the wirelength
  // normaliser (and the cached wirelength while incremental cost is on) and,
  // once the placement grid has counts, rebuilds both grids. Returns
  // OUT_OF_RANGE (nothing changes) unless both lie in [0.001, 10000000].
  // These three rebuild beside the old grids: running out of memory throws
  // std::bad_alloc with the canvas, the counts and the grids as they were.
  absl::Status SetCanvasSize(double width, double height);
  // Sets the placement grid's counts and rebuilds it. Returns OUT_OF_RANGE
  // (nothing changes) unless both lie in [1, 1000].
  absl::Status SetPlacementGrid(int32_t columns, int32_t rows);
  // The same for the congestion grid.
  absl::Status SetCongestionGrid(int32_t columns, int32_t rows);
  // (width, height); (0, 0) before any SetCanvasSize.
  std::pair<double, double> GetCanvasWidthHeight() const;
  // (columns, rows) of the placement grid.
  std::pair<int32_t, int32_t> GetGridNumColumnsRows() const;
  // (columns, rows) of the congestion grid.
  std::pair<int32_t, int32_t> GetCongestionGridNumColumnsRows() const;

  // --- Node placement -------------------------------------------------------
  // Every move keeps the node record, the placement grid's densities and,
  // while incremental cost is on, the cached wirelength and the congestion
  // maps in step, then marks the congestion grid stale. A refused operation
  // changes nothing.

  // Places the node at the centre of placement grid cell `cell`, snapping
  // ports. OUT_OF_RANGE "Node index <i> out of range." or "Grid cell index
  // <c> out of range."; otherwise the result of UpdateNodeCoords.
  absl::Status PlaceNode(int32_t node, int32_t cell);
  absl::Status PlaceNodeByName(absl::string_view name, int32_t cell);

  // Moves the node's centre to (x, y); with `snap` a port with a side is
  // pulled onto that canvas edge; a macro carries its pins. Fails with
  // OUT_OF_RANGE for a bad index or (boundary check on) a point outside the
  // canvas, INTERNAL for a placed fixed node or a macro pin.
  absl::Status UpdateNodeCoords(int32_t node, bool snap, double x, double y);
  // By name, always snapping.
  absl::Status UpdateNodeCoordsByName(absl::string_view name, double x, double y);

  // Marks a placed node fixed. INTERNAL for a macro pin or an unplaced node.
  absl::Status FixNodeCoord(int32_t node);
  absl::Status FixNodeCoordByName(absl::string_view name);
  // Clears the fixed mark. INTERNAL for a macro pin.
  absl::Status UnfixNodeCoord(int32_t node);
  absl::Status UnfixNodeCoordByName(absl::string_view name);

  // Unplaces the node (a macro with its pins). OK for an unplaced node;
  // INTERNAL for a macro pin or a fixed node.
  absl::Status UnplaceNode(int32_t node);
  // Unplaces every placed node that is neither fixed nor a macro pin, then
  // rebuilds both grids. Running out of memory throws std::bad_alloc with
  // every node and both grids as they were.
  void UnplaceAllNodes();

  // Turns a macro to the orientation named `orientation` (an orientation
  // enum name or alias, exact case); its pins move to the turned offsets.
  // INTERNAL for a node that is not a macro, NOT_FOUND "<name> is not one of
  // expected orientation enums." for an unknown name.
  absl::Status UpdateMacroOrientation(int32_t node, absl::string_view orientation);
  absl::Status UpdateMacroOrientationByName(absl::string_view name,
                                            absl::string_view orientation);

  // The first name of the node's orientation ("N" when it has none); "" for
  // a bad index and for a soft-macro-marked node that is not a macro.
  std::string GetMacroOrientation(int32_t node) const;
  // The node's name; "" for a bad index.
  std::string GetNodeName(int32_t node) const;
  // "UNSET", "STDCELL", "MACRO", "PORT" or "MACRO_PIN"; "" for a bad index.
  std::string GetNodeType(int32_t node) const;
  // The index of the named node; -1 when there is none.
  int32_t GetNodeIndex(absl::string_view name) const;

  // --- Wirelength -----------------------------------------------------------

  // The summed weighted half-perimeter of all nets; an unplaced net counts
  // canvas width + height. The cached value while incremental cost is on.
  double GetWirelength() const;
  // GetWirelength() times the wirelength normaliser.
  double GetCost() const;
  // Empty `nodes`: the sum over all nets. Otherwise the sum over the distinct
  // drivers of the nets that involve any listed node.
  // REQUIRES: every listed index names a node.
  double NetsWirelength(absl::Span<const int32_t> nodes) const;

  // --- Node queries, masks, fake nets and costs ------------------------------
  // (placement_cost_queries.cc) The queries answer a bad index with a neutral
  // value and never with a status.

  // The placement grid cell of the node's location; -1 for a bad index, an
  // unplaced node or a location outside the grid.
  int32_t GetGridCellOfNode(int32_t node) const;
  // Whether the node is placed; false for a bad index.
  bool IsNodePlaced(int32_t node) const;
  // The fixed mark of a placed node; false when unplaced or a bad index.
  bool IsNodeFixed(int32_t node) const;
  // The soft-macro mark of a MACRO; false for other types and a bad index.
  bool IsNodeSoftMacro(int32_t node) const;
  // A copy of the netlist's macro_indices.
  std::vector<int32_t> GetMacroIndices() const;
  // Whether the unplaced node could go to placement grid cell `cell`
  // (PlacementGrid::CanPlaceNodeAt); false for a bad index, a placed node or
  // a cell outside the grid.
  bool CanPlaceNode(int32_t node, int32_t cell) const;
  // (x, y) of a placed node; (-1, -1) when unplaced or a bad index.
  std::pair<double, double> GetNodeLocation(int32_t node) const;
  // The entry's dimension as stored (not turned); (-1, -1) without one or
  // for a bad index.
  std::pair<double, double> GetNodeWidthHeight(int32_t node) const;
  // A copy of the fan-out list; empty for a bad index.
  std::vector<int32_t> GetFanOutsOfNode(int32_t node) const;
  // The entry's ref_node_id; -1 for a bad index.
  int32_t GetRefNodeId(int32_t node) const;
  // The entry's weight; -1.0 for a bad index.
  double GetNodeWeight(int32_t node) const;
  // The node's placement mask (PlacementGrid::GetNodeMask), one 0/1 value
  // per placement grid cell; empty for a bad index or an unknown name.
  std::vector<int32_t> GetNodeMask(int32_t node);
  std::vector<int32_t> GetNodeMaskByName(absl::string_view name);

  // Appends a fake net; nothing is checked (indices, weight, emptiness).
  void AddFakeNet(double weight, std::vector<int32_t> node_indices);
  // The fake nets in the order they were added.
  const std::vector<FakeNet>& GetFakeNets() const { return fake_nets_; }
  // The normalised weighted spread of the fake nets' placed nodes; 0 without
  // fake nets or when the norm is 0. An index that names no node counts as
  // an unplaced member.
  double GetFakeNetCost() const;

  // The placement grid's density cost.
  double GetDensityCost() const;
  // The congestion costs and maps of the congestion grid, brought up to date
  // first (hence not const).
  double GetCongestionCost();
  std::pair<double, double> GetCongestionCostThreshold(double threshold);
  const std::vector<double>& GetHorizontalRoutingCongestion();
  const std::vector<double>& GetVerticalRoutingCongestion();
  // How much the placed hard macros, each shrunk by the overlap threshold,
  // overlap: 1 - union area / summed area, clamped to [0, 1]; 0 with fewer
  // than two of them. A macro whose shrunk outline is below 0.001 in either
  // direction is left out.
  double GetOverlapCost() const;

  // --- Netlist unbloating ---------------------------------------------------

  // Grows every hard macro's dimension by (dw, dh) and total_area by the
  // change. Grids and cached costs are not touched.
  void ResizeHardMacros(double dw, double dh);
  // Multiplies every soft macro's height by `factor` and adjusts total_area.
  // Grids and cached costs are not touched.
  void ScaleSoftMacroHeights(double factor);

  // --- Model access ---------------------------------------------------------

  const std::vector<NetlistNode>& nodes() const { return nodes_; }
  const MetaNetlistProto& netlist() const { return netlist_; }
  const NetIndex& net_index() const { return net_index_; }
  // The area (width times height) of a standard cell's footprint; 0 for a
  // cell without a dimension and for every other kind of node.
  // REQUIRES: `node` is a valid index.
  double StdCellArea(int32_t node) const { return stdcell_areas_[node]; }
  const PlacementCostConfigProto& config() const { return config_; }
  PlacementGrid& placement_grid() { return placement_grid_; }
  const PlacementGrid& placement_grid() const { return placement_grid_; }
  PlacementGrid& congestion_grid() { return congestion_grid_; }
  const PlacementGrid& congestion_grid() const { return congestion_grid_; }
  double wirelength_normalizer() const { return wirelength_normalizer_; }

  // Rebuilds each grid whose counts and the canvas are set (densities,
  // hard-macro cells and routing maps). Running out of memory throws
  // std::bad_alloc with both grids as they were.
  void RebuildGrids();

  // --- Placement files, netlist edits, adjacency, area constraints ----------
  // (placement_file.cc, netlist_edits.cc, adjacency.cc, area_constraints.cc)

  // Writes the placement file `filename` ("kl://" names are objects of the
  // object store): one "# " comment line per line of `header`, then one
  // line "<index> <x> <y> <orientation or -> <0|1>" per placed node that is
  // not a macro pin, x and y with six significant digits. Returns OK or the
  // writer's first failure (open, write or close); INVALID_ARGUMENT, with
  // no file touched, for a name holding a NUL byte. A local file is replaced
  // whole (riegeli::FileWriter): after a failure it holds what it held
  // before. Changes nothing here.
  absl::Status SavePlacement(absl::string_view filename, absl::string_view header) const;
  // Reads a placement file and applies its lines in order (unfix, move
  // without port snapping, orientation, fix). Returns INTERNAL
  // "Unexpected number of tokens at line: <line>" or "Error reading line:
  // <line>" for a malformed line, a node operation's status, the reader's
  // status, or NOT_FOUND "No lines read from placement file." for a file
  // without lines. A name holding a NUL byte, or a local name that is a
  // device, is refused with INVALID_ARGUMENT before anything is read; a
  // named pipe is read as a stream; a file the file layer cannot open (a
  // missing file, a directory) gives the file layer's status. A node line longer than
  // 64 KiB is refused with "Error reading line: " and its first bytes (a
  // longer comment line is passed over). Lines before a failing one stay
  // applied; the failing line leaves its node as it was (location,
  // orientation and fixed flag). On success the name becomes the initial
  // placement file name. The file is read whole before its first line is
  // applied (its node lines are kept meanwhile, 24 bytes each): running out
  // of memory while reading throws std::bad_alloc with nothing changed.
  // Applying the lines is a FinalChange span.
  absl::Status RestorePlacement(absl::string_view filename);

  // Cuts the nets that the listed nodes drive (a macro keeps its pins), then
  // rebuilds the net index and marks the congestion grid stale. Returns
  // OUT_OF_RANGE "Index <i> out of range." at the first bad index; the
  // nodes before it stay disconnected. While incremental cost is on the
  // cached wirelength and routing maps lose the cut nets. Running out of
  // memory throws std::bad_alloc with every net connected as it was.
  absl::Status DisconnectNets(absl::Span<const int32_t> drivers);
  // Adds a blockage (stored as given, without checks) to the netlist and the
  // blockage list, then rebuilds both grids. Running out of memory throws
  // std::bad_alloc without the blockage and with the grids as they were.
  void CreateBlockage(double minx, double miny, double maxx, double maxy, double blockage_rate);
  // The blockages added by CreateBlockage: [minx, miny, maxx, maxy, rate].
  const std::vector<std::vector<double>>& GetBlockages() const { return blockages_; }
  // Reshapes every soft macro that is not square into a square of the same
  // area; placed ones keep the density map in step.
  void MakeSoftMacrosSquare();

  // Weighted connection counts between macros, as a flattened M x M matrix
  // (row-major, symmetric) over netlist().macro_indices(). INTERNAL for a
  // netlist that breaks the matrix's preconditions.
  absl::StatusOr<std::vector<int64_t>> GetMacroAdjacency() const;
  // The same over macros and port clusters (the ports of one placement grid
  // cell), with the clusters' cells in ascending order.
  struct MacroPortAdjacency {
    std::vector<int64_t> matrix;
    std::vector<int32_t> cluster_cells;
  };
  // INTERNAL as above, and for an unplaced port.
  absl::StatusOr<MacroPortAdjacency> GetMacroAndClusteredPortAdjacency() const;

  // Appends the rectangle {x_ll, y_ll, x_ur, y_ur} (the first four numbers
  // of `rectangle`) to the area constraints of each listed node. Returns
  // INVALID_ARGUMENT, changing nothing, for fewer than four numbers, and
  // OUT_OF_RANGE "Index <i> out of range." at the first bad index (earlier
  // nodes keep their new rectangle). Running out of memory throws
  // std::bad_alloc with none of the rectangles added.
  absl::Status AddAreaConstraint(absl::Span<const int32_t> node_indices,
                                 absl::Span<const double> rectangle);
  // The node's rectangles as [x_ll, y_ll, x_ur, y_ur]; empty for a bad index.
  std::vector<std::vector<double>> GetAreaConstraint(int32_t node) const;
  // Removes every node's rectangles (port sides stay).
  void ClearAreaConstraints();
  // Whether any node has a rectangle.
  bool HasAreaConstraint() const;
  // Gives every placed port without a side the side of the canvas triangle
  // it lies in. Moves nothing. Running out of memory throws std::bad_alloc
  // with every port's side as it was.
  void UpdatePortSides();
  // Moves every placed port with a side onto that edge of the canvas (only
  // into the canvas when a full blockage lies within 2 of it). Each snap is
  // a move for the densities and cached costs.
  void SnapPortsToEdges();
  // --- end of placement files, netlist edits, adjacency, area constraints --

  // --- Place-and-route export and standard-cell optimiser -------------------
  // (pnr_export.cc, stdcell_optimizer.cc)

  // Writes the placement as a place-and-route script in dialect `tool` to
  // `filename` (local path or "kl://bucket/object"). With both
  // `unclustered_netlist` and `partition_file` non-empty, each placed soft
  // macro is written as the cells of its group. Changes nothing in this
  // object. Returns OK or the failures listed at WritePnrScript
  // (engine/pnr_export.h); a refused export does not open the output. A
  // local file is replaced whole, as SavePlacement replaces its file.
  absl::Status SavePlacementPnr(absl::string_view filename,
                                absl::string_view unclustered_netlist,
                                absl::string_view partition_file, EdaTool tool,
                                absl::string_view project_name) const;

  // Moves the standard cells and soft macros (`move_stdcells`) and the hard
  // macros (`move_hard_macros`) by force-directed relaxation, stage by stage
  // (engine/stdcell_optimizer.h), then places every movable node at its new
  // position with port snapping. The optimiser is made on the first call
  // and kept. Returns OK; INVALID_ARGUMENT, with nothing changed, when a
  // stage with a positive iteration count lacks a step, attraction or
  // repulsion entry; or the first failing status of the final placement
  // (the nodes placed before it stay moved). Running out of memory before
  // the final placement throws std::bad_alloc with nothing changed (an
  // optimiser made by this call is dropped); the final placement is a
  // FinalChange span.
  absl::Status OptimizeStdcells(bool keep_positions, bool move_stdcells,
                                bool move_hard_macros, bool log_weights,
                                bool area_scaled_moves, double port_attraction_factor,
                                absl::Span<const int32_t> stage_iterations,
                                absl::Span<const double> stage_steps,
                                absl::Span<const double> stage_attraction,
                                absl::Span<const double> stage_repulsion);
  // --- End of place-and-route export and standard-cell optimiser ------------

 private:
  // Looks `name` up in name_map; -1 when absent.
  int32_t LookupNode(absl::string_view name) const;
  // 0 <= node < NumNodes(): the one node-index range test.
  bool IsValidNodeIndex(int32_t node) const { return node >= 0 && node < NumNodes(); }
  // OK for a valid node index; OUT_OF_RANGE "Index <node> out of range."
  // otherwise.
  absl::Status CheckNodeIndex(int32_t node) const;
  // Writes the node's point; snaps a port; carries a macro's pins.
  void SetNodeLocation(NetlistNode& node, bool snap, double x, double y);
  // Changes a macro's orientation and carries its pins.
  void SetMacroOrientation(NetlistNode& node, NetlistNodeProto::Orientation orientation);
  // Stores the counts of `grid` (placement_grid_ or congestion_grid_) in
  // the canvas and, once the canvas is set, rebuilds the grid; running out
  // of memory puts the old counts back before the exception leaves.
  void SetGridCounts(PlacementGrid& grid, int32_t columns, int32_t rows);
  // UpdateMacroOrientation with the name already looked up: `orientation`
  // is the enum value's number, or -1 when `name` names none (NOT_FOUND
  // after the index and macro checks). Allocates only for a refusal.
  absl::Status TurnMacro(int32_t node, int orientation, absl::string_view name);
  // A record's placement, as UnplaceAllNodes keeps it to undo its change.
  struct RecordPlacement {
    int32_t node;
    double x;
    double y;
    bool fixed;
  };
  // Writes the unplaced mark into the node's record and, for a macro, into
  // the records it carries (its input and fan-out lists), clearing their
  // fixed marks; records nothing else. With `before`, each record's
  // placement is appended there first (REQUIRES: room reserved for them).
  void UnplaceRecords(NetlistNode& node, std::vector<RecordPlacement>* before);
  // What a change of a node reaches beyond its own footprint (ChangeNode).
  enum class ChangeReach {
    // The node's size only: its point, its pins, the nodes it carries and
    // its nets stay where they are, so only its own footprint in the
    // placement grid (densities and hard-macro cells) is refreshed.
    kFootprint,
    // Its point, orientation or placed state: it and every node it carries
    // along leave the densities, the cached wirelength and the routing maps
    // before the change and return after it; the congestion grid is then
    // stale.
    kPlacement,
  };
  // The one way a node of the model changes: takes the node out of what
  // `reach` names, runs `change` (which edits the node record, its netlist
  // entry or both), puts the node back and, for kPlacement, marks the
  // congestion grid stale. Checks nothing: the callers refuse bad requests
  // first. An unplaced node is ignored by the grids and routing maps, so a
  // change that places or unplaces a node goes through here too. Never fails
  // (`change` must not allocate): a failure here would leave the node and
  // the costs apart.
  void ChangeNode(NetlistNode& node, ChangeReach reach,
                  absl::FunctionRef<void()> change) noexcept;
  // Takes the node out of (sign -1) or puts it into (+1) the placement
  // grid's densities; for a macro also every other node that it carries
  // along (SetNodeLocation) and that takes up room: a driver whose net
  // reaches the macro node itself, or a node the netlist lists as an input
  // of the macro. Each such node counts once.
  void UpdateDensityWithCarried(const NetlistNode& node, int32_t sign);
  // OK when the node at (x, y) stays inside the canvas (with the overlap
  // threshold as slack); OUT_OF_RANGE otherwise.
  absl::Status CheckNodeInCanvas(const NetlistNode& node, double x, double y) const;
  // Cost of the net driven by `driver`; 0 when it drives none.
  double NetWirelength(const NetlistNode& driver) const;
  // The wirelength of the nets involving `node`, for the incremental upkeep.
  double NodeNetsWirelength(int32_t node) const;
  // Takes the node out of (sign -1) or puts it into (+1) the cached costs
  // while incremental cost is on.
  void UpdateIncrementalCosts(const NetlistNode& node, int32_t sign);

  // The netlist model on its arena, and the message itself.
  ArenaNetlist netlist_model_;
  MetaNetlistProto& netlist_;
  // Record i belongs to netlist_.node(i) and points at it.
  std::vector<NetlistNode> nodes_;
  NetIndex net_index_;
  // StdCellArea by node index. A move of a standard cell reads its area for
  // the density update; reading it from the netlist entry and its dimension
  // message costs two dependent cache misses in a large netlist, this one.
  // Standard-cell sizes never change after construction.
  std::vector<double> stdcell_areas_;
  PlacementGrid placement_grid_;
  PlacementGrid congestion_grid_;
  double wirelength_normalizer_ = 1.0;
  double overlap_threshold_ = 0.004;
  bool use_incremental_cost_ = false;
  double cached_wirelength_ = 0;
  bool canvas_boundary_check_ = true;
  std::vector<std::vector<double>> blockages_;
  std::vector<FakeNet> fake_nets_;
  // Made by the first OptimizeStdcells call (stdcell_optimizer.cc).
  std::unique_ptr<StdcellOptimizer> stdcell_optimizer_;
  std::string project_name_;
  std::string block_name_;
  PlacementCostConfigProto config_;
  std::string initial_placement_filename_;
  // Scratch list of UpdateDensityWithCarried, kept to avoid allocating per
  // move.
  std::vector<int32_t> carried_scratch_;
  // See change_cut_short().
  bool change_cut_short_ = false;
};

}  // namespace veldrana

#endif  // ENGINE_PLACEMENT_COST_H_
