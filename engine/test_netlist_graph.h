// Test helper: builds small netlist graphs in code.
//
//   TestNetlistGraph g;
//   g.Node("c0", "STDCELL").Size(1, 1).At(2, 3).Drives({"c1"});
//   g.Node("m0", "MACRO").Size(10, 4).At(50, 20).Text("orientation", "E");
//   auto cost = g.Create();
//
// For tests only. Thread-safety: none; one test uses one builder.
#ifndef ENGINE_TEST_NETLIST_GRAPH_H_
#define ENGINE_TEST_NETLIST_GRAPH_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "corvane/protobuf/graph.pb.h"
#include "engine/placement_cost.h"
#include "engine/protobuf/placement_cost_config.pb.h"
#include "google/protobuf/text_format.h"

namespace veldrana {

class TestNetlistGraph {
 public:
  // Starts a new node; the setters below apply to it.
  TestNetlistGraph& Node(absl::string_view name, absl::string_view type) {
    node_ = graph_.mutable_graph_def()->add_node();
    node_->set_name(std::string(name));
    return Text("type", type);
  }
  TestNetlistGraph& Text(absl::string_view key, absl::string_view value) {
    (*node_->mutable_attr())[std::string(key)].set_placeholder(std::string(value));
    return *this;
  }
  TestNetlistGraph& Float(absl::string_view key, float value) {
    (*node_->mutable_attr())[std::string(key)].set_f(value);
    return *this;
  }
  TestNetlistGraph& Bool(absl::string_view key, bool value) {
    (*node_->mutable_attr())[std::string(key)].set_b(value);
    return *this;
  }
  TestNetlistGraph& At(float x, float y) { return Float("x", x).Float("y", y); }
  TestNetlistGraph& Size(float width, float height) {
    return Float("width", width).Float("height", height);
  }
  TestNetlistGraph& Offset(float x, float y) {
    return Float("x_offset", x).Float("y_offset", y);
  }
  // The nodes that this node's net reaches.
  TestNetlistGraph& Drives(const std::vector<std::string>& sinks) {
    for (const std::string& sink : sinks) node_->add_input(sink);
    return *this;
  }

  const corvane::MetaGraphDef& graph() const { return graph_; }

  // The graph as netlist file text.
  std::string ToText() const {
    std::string text;
    google::protobuf::TextFormat::PrintToString(graph_.graph_def(), &text);
    return text;
  }

  absl::StatusOr<std::unique_ptr<PlacementCost>> Create() const {
    return PlacementCost::CreateFromGraph(graph_, "test_netlist",
                                          PlacementCostConfigProto());
  }

 private:
  corvane::MetaGraphDef graph_;
  corvane::NodeDef* node_ = nullptr;
};

}  // namespace veldrana

#endif  // ENGINE_TEST_NETLIST_GRAPH_H_
