// Helpers for engine tests: building netlist graphs in code.
#ifndef ENGINE_NETLIST_TEST_UTIL_H_
#define ENGINE_NETLIST_TEST_UTIL_H_

#include <initializer_list>
#include <string>

#include "base/logging.h"
#include "corvane/protobuf/graph.pb.h"
#include "google/protobuf/text_format.h"

namespace veldrana {
namespace testing_util {

// Adds a node; a non-empty `type` becomes its "type" text attribute.
inline corvane::NodeDef* AddNode(corvane::MetaGraphDef* graph, const std::string& name,
                                 const std::string& type = "") {
  // Nodes are appended to graph_def in call order, so the order of calls fixes the node order.
  corvane::NodeDef* node = graph->mutable_graph_def()->add_node();
  node->set_name(name);
  // Text attributes live in the placeholder field of the attribute value; an empty type adds no
  // "type" key at all.
  if (!type.empty()) (*node->mutable_attr())["type"].set_placeholder(type);
  return node;
}

// The map's operator[] creates the key when it is absent and overwrites its value when present, so
// setting a key twice keeps only the last value.
inline void SetText(corvane::NodeDef* node, const std::string& key, const std::string& value) {
  (*node->mutable_attr())[key].set_placeholder(value);
}
inline void SetFloat(corvane::NodeDef* node, const std::string& key, float value) {
  (*node->mutable_attr())[key].set_f(value);
}
inline void SetBool(corvane::NodeDef* node, const std::string& key, bool value) {
  (*node->mutable_attr())[key].set_b(value);
}
// k1 receives v1 and k2 receives v2, both stored as floats.
inline void SetPair(corvane::NodeDef* node, const std::string& k1, const std::string& k2,
                    float v1, float v2) {
  SetFloat(node, k1, v1);
  SetFloat(node, k2, v2);
}
inline void AddInputs(corvane::NodeDef* node, std::initializer_list<const char*> names) {
  // Names are appended in list order, and a repeated name becomes a repeated input.
  for (const char* name : names) node->add_input(name);
}

inline corvane::NodeDef* AddMacro(corvane::MetaGraphDef* graph, const std::string& name,
                                  float width, float height) {
  corvane::NodeDef* node = AddNode(graph, name, "MACRO");
  SetPair(node, "width", "height", width, height);
  return node;
}
inline corvane::NodeDef* AddStdCell(corvane::MetaGraphDef* graph, const std::string& name,
                                    float width, float height) {
  corvane::NodeDef* node = AddNode(graph, name, "STDCELL");
  SetPair(node, "width", "height", width, height);
  return node;
}
inline corvane::NodeDef* AddPin(corvane::MetaGraphDef* graph, const std::string& name,
                                const std::string& macro, float x_offset, float y_offset) {
  // A pin refers to its macro only by the text attribute macro_name, so the macro's name must
  // match exactly.
  corvane::NodeDef* node = AddNode(graph, name, "MACRO_PIN");
  SetText(node, "macro_name", macro);
  SetPair(node, "x_offset", "y_offset", x_offset, y_offset);
  return node;
}
// Calling Place again overwrites the earlier x and y.
inline void Place(corvane::NodeDef* node, float x, float y) { SetPair(node, "x", "y", x, y); }

// Parses a text-format GraphDef into a MetaGraphDef; fatal on bad text.
inline corvane::MetaGraphDef GraphFromText(const std::string& text) {
  corvane::MetaGraphDef graph;
  // A parse failure ends the process instead of returning; only the graph_def part of the result
  // is filled.
  CHECK(google::protobuf::TextFormat::ParseFromString(text, graph.mutable_graph_def()));
  return graph;
}

}  // namespace testing_util
}  // namespace veldrana

#endif  // ENGINE_NETLIST_TEST_UTIL_H_
