/*
 * Builds netlist graphs in code and turns them into PlacementCost objects. NetlistGraphBuilder
 * appends protobuf nodes either through typed adders, which return the node, or through chained
 * setters, which act on the node recorded in last_ by the latest add. Attributes are stored as
 * floats for sizes, offsets and coordinates, placeholder strings for type and macro_name, and
 * bools for flags. A net is made by appending each sink's name to its driver's input list. Build
 * and BuildModel then produce the cost object, and MakeSyntheticNetlist uses the builder to
 * generate a seeded mix of macros with pins, ports and cells wired at random.
 */
#include "engine/synthetic_netlist.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "engine/netlist_builder.h"
#include "engine/protobuf/meta_netlist.pb.h"
#include "engine/protobuf/placement_cost_config.pb.h"
#include "google/protobuf/text_format.h"
#include "util/task/status_macros.h"

namespace veldrana {

// Parses a protobuf text graph into a fresh builder. last_ is not set, so chained setters still
// need a Node call first.
absl::StatusOr<NetlistGraphBuilder> NetlistGraphBuilder::FromText(absl::string_view text) {
  NetlistGraphBuilder builder;
  if (!google::protobuf::TextFormat::ParseFromString(std::string(text),
                                                     builder.graph_.mutable_graph_def())) {
    return absl::InvalidArgumentError("graph text does not parse");
  }
  return builder;
}

// Records the new node's index as last_, the target of every chained setter. An empty type leaves
// no type attribute at all.
corvane::NodeDef& NetlistGraphBuilder::AddNode(absl::string_view name, absl::string_view type) {
  corvane::NodeDef* node = graph_.mutable_graph_def()->add_node();
  node->set_name(std::string(name));
  if (!type.empty()) SetText(*node, "type", type);
  last_ = graph_.graph_def().node_size() - 1;
  return *node;
}

// The typed adders are the chained form with the node returned.
corvane::NodeDef& NetlistGraphBuilder::AddMacro(absl::string_view name, double width,
                                                double height) {
  return Node(name, "MACRO").Size(width, height).last();
}

corvane::NodeDef& NetlistGraphBuilder::AddMacroPin(absl::string_view name,
                                                   absl::string_view macro, double x_offset,
                                                   double y_offset) {
  return Node(name, "MACRO_PIN").Text("macro_name", macro).Offset(x_offset, y_offset).last();
}

corvane::NodeDef& NetlistGraphBuilder::AddPort(absl::string_view name) {
  return AddNode(name, "PORT");
}

corvane::NodeDef& NetlistGraphBuilder::AddStdCell(absl::string_view name, double width,
                                                  double height) {
  return Node(name, "STDCELL").Size(width, height).last();
}

void NetlistGraphBuilder::SetLocation(corvane::NodeDef& node, double x, double y) {
  SetFloat(node, "x", x);
  SetFloat(node, "y", y);
}

// Values are narrowed to float, so coordinates keep single precision only.
void NetlistGraphBuilder::SetFloat(corvane::NodeDef& node, absl::string_view key,
                                   double value) {
  (*node.mutable_attr())[std::string(key)].set_f(static_cast<float>(value));
}

// Text goes into the placeholder field of the attr value. Setting an existing key overwrites it.
void NetlistGraphBuilder::SetText(corvane::NodeDef& node, absl::string_view key,
                                  absl::string_view value) {
  (*node.mutable_attr())[std::string(key)].set_placeholder(std::string(value));
}

void NetlistGraphBuilder::SetBool(corvane::NodeDef& node, absl::string_view key, bool value) {
  (*node.mutable_attr())[std::string(key)].set_b(value);
}

// Calling this twice with the same sink lists it twice in the driver's inputs.
void NetlistGraphBuilder::Drive(corvane::NodeDef& driver, absl::string_view sink) {
  driver.add_input(std::string(sink));
}

NetlistGraphBuilder& NetlistGraphBuilder::Node(absl::string_view name, absl::string_view type) {
  AddNode(name, type);
  return *this;
}

corvane::NodeDef& NetlistGraphBuilder::last() {
  // Fails when no node has been added yet.
  CHECK_GE(last_, 0) << "a chained setter before the first Node";
  return *graph_.mutable_graph_def()->mutable_node(last_);
}

NetlistGraphBuilder& NetlistGraphBuilder::Text(absl::string_view key, absl::string_view value) {
  SetText(last(), key, value);
  return *this;
}

NetlistGraphBuilder& NetlistGraphBuilder::Float(absl::string_view key, double value) {
  SetFloat(last(), key, value);
  return *this;
}

NetlistGraphBuilder& NetlistGraphBuilder::Bool(absl::string_view key, bool value) {
  SetBool(last(), key, value);
  return *this;
}

NetlistGraphBuilder& NetlistGraphBuilder::At(double x, double y) {
  SetLocation(last(), x, y);
  return *this;
}

NetlistGraphBuilder& NetlistGraphBuilder::Size(double width, double height) {
  return Float("width", width).Float("height", height);
}

NetlistGraphBuilder& NetlistGraphBuilder::Offset(double x_offset, double y_offset) {
  return Float("x_offset", x_offset).Float("y_offset", y_offset);
}

NetlistGraphBuilder& NetlistGraphBuilder::Drives(const std::vector<std::string>& sinks) {
  for (const std::string& sink : sinks) Drive(last(), sink);
  return *this;
}

// The text form can be read back through FromText.
std::string NetlistGraphBuilder::ToText() const {
  std::string text;
  google::protobuf::TextFormat::PrintToString(graph_.graph_def(), &text);
  return text;
}

// The canvas and both grids are set only for a positive width; otherwise the cost object keeps
// what CreateFromGraph gave it. The same columns and rows serve the placement and congestion
// grids.
absl::StatusOr<std::unique_ptr<PlacementCost>> NetlistGraphBuilder::Build(
    double canvas_width, double canvas_height, int32_t columns, int32_t rows) const {
  ASSIGN_OR_RETURN(std::unique_ptr<PlacementCost> plc,
                   PlacementCost::CreateFromGraph(graph_, "synthetic",
                                                  PlacementCostConfigProto()));
  if (canvas_width > 0) {
    RETURN_IF_ERROR(plc->SetCanvasSize(canvas_width, canvas_height));
    RETURN_IF_ERROR(plc->SetPlacementGrid(columns, rows));
    RETURN_IF_ERROR(plc->SetCongestionGrid(columns, rows));
  }
  return plc;
}

// Builds the meta netlist directly so that blockages and macro bloat can be added before the cost
// object exists. nodes and netlist are moved into the cost object.
absl::StatusOr<std::unique_ptr<PlacementCost>> NetlistGraphBuilder::BuildModel(
    const ModelOptions& options) const {
  std::vector<NetlistNode> nodes;
  ArenaNetlist netlist;
  RETURN_IF_ERROR(BuildMetaNetlist(graph_, &nodes, netlist.get()));
  for (const std::vector<double>& b : options.blockages) {
    // Each blockage must hold exactly five numbers, e.g. {0, 0, 10, 10, 0.5}. A four-number
    // blockage returns kInvalidArgument.
    if (b.size() != 5) {
      return absl::InvalidArgumentError(
          absl::StrCat("a blockage is minx, miny, maxx, maxy, rate; got ", b.size(), " numbers"));
    }
    Blockage* blockage = netlist->add_blockages();
    blockage->set_minx(b[0]);
    blockage->set_miny(b[1]);
    blockage->set_maxx(b[2]);
    blockage->set_maxy(b[3]);
    blockage->set_blockage_rate(b[4]);
  }
  if (options.bloat_width != 0 || options.bloat_height != 0) {
    netlist->mutable_macro_bloat()->set_width(options.bloat_width);
    netlist->mutable_macro_bloat()->set_height(options.bloat_height);
  }
  auto cost = std::make_unique<PlacementCost>(std::move(nodes), std::move(netlist),
                                              PlacementCostConfigProto());
  if (options.width > 0) {
    RETURN_IF_ERROR(cost->SetCanvasSize(options.width, options.height));
    RETURN_IF_ERROR(cost->SetPlacementGrid(options.columns, options.rows));
    // A congestion count of 0 or less falls back to the placement grid's count.
    RETURN_IF_ERROR(cost->SetCongestionGrid(
        options.congestion_columns > 0 ? options.congestion_columns : options.columns,
        options.congestion_rows > 0 ? options.congestion_rows : options.rows));
  }
  return cost;
}

// Gives the canvas side for a square lattice of macros spaced 20 apart with a 20-unit margin. 9
// macros give per_side 3 and max(100, 80) = 100; 30 macros give per_side 6 and 140. A count of 0
// or less is treated as 1.
double SyntheticCanvasSide(const SyntheticNetlistOptions& options) {
  const int32_t per_side =
      static_cast<int32_t>(std::ceil(std::sqrt(std::max<int32_t>(options.num_macros, 1))));
  return std::max(100.0, 20.0 * per_side + 20.0);
}

NetlistGraphBuilder MakeSyntheticNetlist(const SyntheticNetlistOptions& options) {
  NetlistGraphBuilder builder;
  // The netlist is deterministic for a given seed, because every coordinate and sink choice draws
  // from this one stream in a fixed order.
  std::mt19937 random(options.seed);
  const double side = SyntheticCanvasSide(options);
  const int32_t per_side =
      static_cast<int32_t>(std::ceil(std::sqrt(std::max<int32_t>(options.num_macros, 1))));
  // Random location on a half-micron raster, exact in single precision.
  auto coordinate = [&](double lo, double hi) {
    // steps counts the half-unit positions between lo and hi. For lo 1 and hi 99 there are 196
    // steps, giving 197 values from 1.0 to 99.0.
    const int32_t steps = static_cast<int32_t>((hi - lo) * 2);
    return lo + 0.5 * static_cast<double>(random() % static_cast<uint32_t>(steps + 1));
  };

  // Pointers to nodes stay valid as more nodes are added, since protobuf repeated message fields
  // hold each element separately.
  std::vector<corvane::NodeDef*> drivers;
  std::vector<std::string> sinks;
  for (int32_t m = 0; m < options.num_macros; ++m) {
    // Every fourth macro (m = 3, 7, ...) gets the Grp_ prefix, which the optimiser tests treat as
    // a soft macro.
    const bool soft = m % 4 == 3;
    const std::string name = absl::StrCat(soft ? "Grp_m" : "m", m);
    corvane::NodeDef& macro = builder.AddMacro(name, 10, 10);
    if (options.placed) {
      // Macros fill the lattice row by row. With per_side 3, macro 4 lands at (40, 40).
      NetlistGraphBuilder::SetLocation(macro, 20.0 * (m % per_side) + 20.0,
                                       20.0 * (m / per_side) + 20.0);
    }
    for (int32_t p = 0; p < options.pins_per_macro; ++p) {
      const std::string pin_name = absl::StrCat(name, "_p", p);
      corvane::NodeDef& pin =
          builder.AddMacroPin(pin_name, name, (p % 2 == 0) ? -4.0 : 4.0, 0.5 * (p % 8) - 2.0);
      if (p % 2 == 0) {
        drivers.push_back(&pin);
      } else {
        sinks.push_back(pin_name);
      }
    }
  }
  for (int32_t p = 0; p < options.num_ports; ++p) {
    corvane::NodeDef& port = builder.AddPort(absl::StrCat("p", p));
    if (options.placed) {
      // Ports sit on the left edge, x = 0, at a random y.
      NetlistGraphBuilder::SetLocation(port, 0, coordinate(0, side));
    }
    drivers.push_back(&port);
  }
  for (int32_t c = 0; c < options.num_stdcells; ++c) {
    const std::string name = absl::StrCat("c", c);
    corvane::NodeDef& cell = builder.AddStdCell(name, 1, 1);
    if (options.placed) {
      NetlistGraphBuilder::SetLocation(cell, coordinate(1, side - 1), coordinate(1, side - 1));
    }
    drivers.push_back(&cell);
    sinks.push_back(name);
  }
  // With no sinks, no nets are made. Otherwise each driver draws fanout sinks with repeats
  // allowed, and since every cell is both a driver and a sink, a cell may draw itself.
  if (!sinks.empty()) {
    for (corvane::NodeDef* driver : drivers) {
      for (int32_t k = 0; k < options.fanout; ++k) {
        NetlistGraphBuilder::Drive(*driver, sinks[random() % sinks.size()]);
      }
    }
  }
  return builder;
}

}  // namespace veldrana
