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

#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "corvane/protobuf/graph.pb.h"
#include "engine/netlist_node.h"
#include "engine/protobuf/meta_netlist.pb.h"
#include "google/protobuf/arena.h"

namespace veldrana {

// Name of the graph node that carries netlist-wide settings.
inline constexpr absl::string_view kMetadataNodeName = "__metadata__";

// The netlist model on an arena of its own: what BuildMetaNetlist fills for
// a cost object, and what PlacementCost keeps.
//
// Why an arena: protobuf's map (3.21) stores its new bucket count before it
// allocates the larger bucket array. When that allocation fails, the map
// keeps a count over an array it never got, and its destructor walks
// buckets past the array's end and frees the library's static empty table
// (or the old array at the wrong size). A map on an arena is neither walked
// nor freed by its destructor (the arena gives its blocks back whole), so a
// build that runs out of memory while it fills name_map or ref_name_map
// unwinds cleanly.
//
// A move keeps the message where it is (node records point into it); a
// moved-from object may only be destroyed or assigned. What the message
// holds lives as long as the arena: memory an edit lets go of (a repeated
// field's outgrown array) comes back when the object is destroyed.
// Thread-safety: as the message's.
class ArenaNetlist {
 public:
  // Makes an empty message on a new arena; throws std::bad_alloc when
  // memory runs out, with nothing left behind.
  ArenaNetlist();
  ArenaNetlist(ArenaNetlist&& other) noexcept;
  ArenaNetlist& operator=(ArenaNetlist&& other) noexcept;

  MetaNetlistProto& operator*() const { return *netlist_; }
  MetaNetlistProto* operator->() const { return netlist_; }
  MetaNetlistProto* get() const { return netlist_; }

 private:
  std::unique_ptr<google::protobuf::Arena> arena_;
  MetaNetlistProto* netlist_;
};

// Fills `nodes` and `netlist` from `graph.graph_def()`: one record and one
// netlist entry per netlist node, in graph order; record i points at
// netlist->node(i). Returns OK, or INTERNAL with the netlist format error
// (also logged at ERROR); the model is then half built and must be
// discarded.
// Running out of memory throws std::bad_alloc; the model is then half built.
// A `netlist` on an arena (ArenaNetlist) is destroyed cleanly after that; a
// message on the heap may not be (see ArenaNetlist), nor may a `graph` on
// the heap that was parsed from text, whose attribute maps are built on
// their first read here: parse the graph onto an arena.
// REQUIRES: `nodes` and `netlist` are empty. The records point into
// `netlist`, so it must not be copied afterwards without re-pointing them.
absl::Status BuildMetaNetlist(const corvane::MetaGraphDef& graph,
                              std::vector<NetlistNode>* nodes,
                              MetaNetlistProto* netlist);

}  // namespace veldrana

#endif  // ENGINE_NETLIST_BUILDER_H_
