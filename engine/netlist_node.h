// NetlistNode: the cost object's record of one netlist node.
//
// The records live in one vector in node-index order, owned by
// PlacementCost; the vector never changes size after construction. Each
// record points at its entry in the netlist model message (not owned), which
// holds the node's dimension, orientation, pin offset, constraint, weight,
// soft-macro mark and input_indices.
//
// Thread-safety: plain data; used by the request thread only.
#ifndef ENGINE_NETLIST_NODE_H_
#define ENGINE_NETLIST_NODE_H_

#include <cstdint>
#include <limits>

#include "absl/container/inlined_vector.h"
#include "engine/protobuf/meta_netlist.pb.h"

namespace veldrana {

// The x (and y) of an unplaced node: the lowest finite double.
inline constexpr double kUnplacedCoord = std::numeric_limits<double>::lowest();

// Fan-out indices of a node; four are held inside the record.
using FanOutList = absl::InlinedVector<int32_t, 4>;

// One record fills one cache line, and the alignment keeps it from
// straddling two: a move reads the records of its nets' members, which lie
// anywhere in a large netlist.
struct alignas(64) NetlistNode {
  // Index of the node in the node vector.
  int32_t id = 0;
  // A NetlistNodeProto::Type value (all of them fit in a byte).
  int8_t type = NetlistNodeProto::UNSET;
  // The node may not be moved, unplaced or re-placed.
  bool fixed = false;
  // Centre of the node in microns; kUnplacedCoord when unplaced.
  double x = kUnplacedCoord;
  double y = kUnplacedCoord;
  // Not a macro: the sinks of the net this node drives. A macro: its own
  // fan-outs followed by its pins that drive a net.
  FanOutList fan_outs;
  // The node's entry in the netlist model message; not owned.
  NetlistNodeProto* netlist_entry = nullptr;
  // The entry's weight, copied into the record by the cost object: every
  // move reads the weights of its nets' drivers, and the entries lie
  // elsewhere in memory.
  double weight = 1.0;

  // A node is placed exactly when its x differs from the unplaced marker.
  bool IsPlaced() const { return x != kUnplacedCoord; }
  bool IsMacro() const { return type == NetlistNodeProto::MACRO; }
  bool IsMacroPin() const { return type == NetlistNodeProto::MACRO_PIN; }
  bool IsPort() const { return type == NetlistNodeProto::PORT; }
  bool IsStdCell() const { return type == NetlistNodeProto::STDCELL; }
  // REQUIRES: netlist_entry is set.
  bool IsSoftMacro() const { return IsMacro() && netlist_entry->soft_macro(); }
  bool IsHardMacro() const { return IsMacro() && !netlist_entry->soft_macro(); }
  // A driver of a net: not a macro and at least one fan-out.
  bool IsDriver() const { return !IsMacro() && !fan_outs.empty(); }
};
static_assert(sizeof(NetlistNode) == 64, "a node record should fill one cache line");

}  // namespace veldrana

#endif  // ENGINE_NETLIST_NODE_H_
