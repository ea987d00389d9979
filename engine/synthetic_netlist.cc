#include "engine/synthetic_netlist.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "engine/protobuf/placement_cost_config.pb.h"
#include "google/protobuf/text_format.h"
#include "util/task/status_macros.h"

namespace veldrana {

corvane::NodeDef& NetlistGraphBuilder::AddNode(absl::string_view name, absl::string_view type) {
  corvane::NodeDef* node = graph_.mutable_graph_def()->add_node();
  node->set_name(std::string(name));
  SetText(*node, "type", type);
  return *node;
}

corvane::NodeDef& NetlistGraphBuilder::AddMacro(absl::string_view name, double width,
                                                double height) {
  corvane::NodeDef& node = AddNode(name, "MACRO");
  SetFloat(node, "width", width);
  SetFloat(node, "height", height);
  return node;
}

corvane::NodeDef& NetlistGraphBuilder::AddMacroPin(absl::string_view name,
                                                   absl::string_view macro, double x_offset,
                                                   double y_offset) {
  corvane::NodeDef& node = AddNode(name, "MACRO_PIN");
  SetText(node, "macro_name", macro);
  SetFloat(node, "x_offset", x_offset);
  SetFloat(node, "y_offset", y_offset);
  return node;
}

corvane::NodeDef& NetlistGraphBuilder::AddPort(absl::string_view name) {
  return AddNode(name, "PORT");
}

corvane::NodeDef& NetlistGraphBuilder::AddStdCell(absl::string_view name, double width,
                                                  double height) {
  corvane::NodeDef& node = AddNode(name, "STDCELL");
  SetFloat(node, "width", width);
  SetFloat(node, "height", height);
  return node;
}

void NetlistGraphBuilder::SetLocation(corvane::NodeDef& node, double x, double y) {
  SetFloat(node, "x", x);
  SetFloat(node, "y", y);
}

void NetlistGraphBuilder::SetFloat(corvane::NodeDef& node, absl::string_view key,
                                   double value) {
  (*node.mutable_attr())[std::string(key)].set_f(static_cast<float>(value));
}

void NetlistGraphBuilder::SetText(corvane::NodeDef& node, absl::string_view key,
                                  absl::string_view value) {
  (*node.mutable_attr())[std::string(key)].set_placeholder(std::string(value));
}

void NetlistGraphBuilder::SetBool(corvane::NodeDef& node, absl::string_view key, bool value) {
  (*node.mutable_attr())[std::string(key)].set_b(value);
}

void NetlistGraphBuilder::Drive(corvane::NodeDef& driver, absl::string_view sink) {
  driver.add_input(std::string(sink));
}

NetlistGraphBuilder& NetlistGraphBuilder::Node(absl::string_view name, absl::string_view type) {
  last_ = graph_.mutable_graph_def()->add_node();
  last_->set_name(std::string(name));
  if (!type.empty()) SetText(*last_, "type", type);
  return *this;
}

NetlistGraphBuilder& NetlistGraphBuilder::Text(absl::string_view key, absl::string_view value) {
  SetText(*last_, key, value);
  return *this;
}

NetlistGraphBuilder& NetlistGraphBuilder::Float(absl::string_view key, double value) {
  SetFloat(*last_, key, value);
  return *this;
}

NetlistGraphBuilder& NetlistGraphBuilder::Bool(absl::string_view key, bool value) {
  SetBool(*last_, key, value);
  return *this;
}

NetlistGraphBuilder& NetlistGraphBuilder::At(double x, double y) {
  SetLocation(*last_, x, y);
  return *this;
}

NetlistGraphBuilder& NetlistGraphBuilder::Size(double width, double height) {
  return Float("width", width).Float("height", height);
}

NetlistGraphBuilder& NetlistGraphBuilder::Offset(double x_offset, double y_offset) {
  return Float("x_offset", x_offset).Float("y_offset", y_offset);
}

NetlistGraphBuilder& NetlistGraphBuilder::Drives(const std::vector<std::string>& sinks) {
  for (const std::string& sink : sinks) Drive(*last_, sink);
  return *this;
}

std::string NetlistGraphBuilder::ToText() const {
  std::string text;
  google::protobuf::TextFormat::PrintToString(graph_.graph_def(), &text);
  return text;
}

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

double SyntheticCanvasSide(const SyntheticNetlistOptions& options) {
  const int32_t per_side =
      static_cast<int32_t>(std::ceil(std::sqrt(std::max<int32_t>(options.num_macros, 1))));
  return std::max(100.0, 20.0 * per_side + 20.0);
}

NetlistGraphBuilder MakeSyntheticNetlist(const SyntheticNetlistOptions& options) {
  NetlistGraphBuilder builder;
  std::mt19937 random(options.seed);
  const double side = SyntheticCanvasSide(options);
  const int32_t per_side =
      static_cast<int32_t>(std::ceil(std::sqrt(std::max<int32_t>(options.num_macros, 1))));
  // Random location on a half-micron raster, exact in single precision.
  auto coordinate = [&](double lo, double hi) {
    const int32_t steps = static_cast<int32_t>((hi - lo) * 2);
    return lo + 0.5 * static_cast<double>(random() % static_cast<uint32_t>(steps + 1));
  };

  std::vector<corvane::NodeDef*> drivers;
  std::vector<std::string> sinks;
  for (int32_t m = 0; m < options.num_macros; ++m) {
    const bool soft = m % 4 == 3;
    const std::string name = absl::StrCat(soft ? "Grp_m" : "m", m);
    corvane::NodeDef& macro = builder.AddMacro(name, 10, 10);
    if (options.placed) {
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
