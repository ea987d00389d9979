// Netlist graphs made in code, for tests and benchmarks of the engine.
//
// NetlistGraphBuilder writes the nodes of a netlist graph (the format that
// PlacementCost::CreateFromGraph reads) one by one, either through the typed
// adders or in the chained form
//
//   NetlistGraphBuilder g;
//   g.Node("c0", "STDCELL").Size(1, 1).At(2, 3).Drives({"c1"});
//   g.Node("m0", "MACRO").Size(10, 4).At(50, 20).Text("orientation", "E");
//   auto cost = g.Build();
//
// MakeSyntheticNetlist makes
// a large random-looking but deterministic netlist of macros with pins,
// ports and standard cells.
//
// Thread-safety: a builder belongs to one thread.
#ifndef ENGINE_SYNTHETIC_NETLIST_H_
#define ENGINE_SYNTHETIC_NETLIST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "corvane/protobuf/graph.pb.h"
#include "engine/placement_cost.h"

namespace veldrana {

class NetlistGraphBuilder {
 public:
  NetlistGraphBuilder() = default;

  // Each adder appends one node and returns it for further attributes.
  // A macro whose name begins with "Grp_" is a soft macro.
  corvane::NodeDef& AddMacro(absl::string_view name, double width, double height);
  // A pin of `macro` at offset (x_offset, y_offset) from its centre.
  corvane::NodeDef& AddMacroPin(absl::string_view name, absl::string_view macro,
                                double x_offset, double y_offset);
  corvane::NodeDef& AddPort(absl::string_view name);
  corvane::NodeDef& AddStdCell(absl::string_view name, double width, double height);

  // Attribute setters on a node made above.
  static void SetLocation(corvane::NodeDef& node, double x, double y);
  static void SetFloat(corvane::NodeDef& node, absl::string_view key, double value);
  static void SetText(corvane::NodeDef& node, absl::string_view key, absl::string_view value);
  static void SetBool(corvane::NodeDef& node, absl::string_view key, bool value);
  // `driver` drives `sink` (appends the sink's name to the driver's input).
  static void Drive(corvane::NodeDef& driver, absl::string_view sink);

  // Chained form: Node appends a node of any type (also none, with an empty
  // `type`); the setters after it apply to the node appended last.
  // REQUIRES (setters): a node was appended.
  NetlistGraphBuilder& Node(absl::string_view name, absl::string_view type);
  NetlistGraphBuilder& Text(absl::string_view key, absl::string_view value);
  NetlistGraphBuilder& Float(absl::string_view key, double value);
  NetlistGraphBuilder& Bool(absl::string_view key, bool value);
  NetlistGraphBuilder& At(double x, double y);
  NetlistGraphBuilder& Size(double width, double height);
  NetlistGraphBuilder& Offset(double x_offset, double y_offset);
  // The nodes that the last node's net reaches.
  NetlistGraphBuilder& Drives(const std::vector<std::string>& sinks);

  const corvane::MetaGraphDef& graph() const { return graph_; }
  // The graph definition in text format, as a netlist file holds it.
  std::string ToText() const;

  // Creates a cost object from the graph with the default config; then, when
  // `canvas_width` > 0, sets the canvas to canvas_width x canvas_height and
  // both grids to `columns` x `rows`.
  absl::StatusOr<std::unique_ptr<PlacementCost>> Build(double canvas_width = 0,
                                                       double canvas_height = 0,
                                                       int32_t columns = 10,
                                                       int32_t rows = 10) const;

 private:
  corvane::NodeDef& AddNode(absl::string_view name, absl::string_view type);

  corvane::MetaGraphDef graph_;
  // The node the chained setters apply to.
  corvane::NodeDef* last_ = nullptr;
};

struct SyntheticNetlistOptions {
  int32_t num_macros = 10;
  int32_t pins_per_macro = 4;
  int32_t num_ports = 10;
  int32_t num_stdcells = 100;
  // Sinks of every net driven by a port, a standard cell or an output pin.
  int32_t fanout = 3;
  // Every node gets a location (macros on a loose grid over the canvas).
  bool placed = true;
  uint32_t seed = 1;
};

// A deterministic netlist on a square canvas of side `CanvasSide(options)`:
// macros "m<i>" (every fourth one soft, "Grp_m<i>") each with pins
// "m<i>_p<j>" (even pins drive, odd pins are driven), ports "p<i>" and
// standard cells "c<i>".
NetlistGraphBuilder MakeSyntheticNetlist(const SyntheticNetlistOptions& options);
double SyntheticCanvasSide(const SyntheticNetlistOptions& options);

}  // namespace veldrana

#endif  // ENGINE_SYNTHETIC_NETLIST_H_
