// Building the netlist model (node records and MetaNetlistProto) from the
// merged graph of the netlist files.
//
// Netlist format: every graph NodeDef is one netlist node except those named
// "__metadata__". `input` lists the nodes this node drives; attributes
// ("type", "orientation", "x"/"y", "x_offset"/"y_offset", "width"/"height",
// "macro_name", "side", "power_domain", "area", "ref_name", "weight",
// "fixed") give the node's type, location, size and constraints. Only the
// attribute value cases placeholder (text), f (float) and b (bool) are read;
// any other case counts as absent. A pair of floats that takes effect
// ("x"/"y", "x_offset"/"y_offset", "width"/"height") and "weight" must be
// finite, and "width" and "height" must not be negative: the netlist is
// refused otherwise.
//
// Thread-safety: a pure function of its arguments.
#ifndef ENGINE_NETLIST_BUILDER_H_
#define ENGINE_NETLIST_BUILDER_H_

#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "corvane/protobuf/graph.pb.h"
#include "engine/netlist_node.h"
#include "engine/protobuf/meta_netlist.pb.h"

namespace veldrana {

// Name of the graph node that carries netlist-wide settings.
inline constexpr absl::string_view kMetadataNodeName = "__metadata__";

// Fills `nodes` and `netlist` from `graph.graph_def()`: one record and one
// netlist entry per netlist node, in graph order; record i points at
// netlist->node(i). Returns OK, or INTERNAL with the netlist format error
// (also logged at ERROR); the model is then half built and must be
// discarded.
// REQUIRES: `nodes` and `netlist` are empty. The records point into
// `netlist`, so it must not be copied afterwards without re-pointing them.
absl::Status BuildMetaNetlist(const corvane::MetaGraphDef& graph,
                              std::vector<NetlistNode>* nodes,
                              MetaNetlistProto* netlist);

}  // namespace veldrana

#endif  // ENGINE_NETLIST_BUILDER_H_
