// Geometry shared by the node operations: orientation of pin offsets and
// carrying a macro's pins along with it.
//
// Thread-safety: pure functions over the caller's data.
#ifndef ENGINE_NODE_GEOMETRY_H_
#define ENGINE_NODE_GEOMETRY_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/netlist_node.h"
#include "engine/protobuf/meta_netlist.pb.h"

namespace veldrana {

// The offset (ox, oy), given for orientation N, turned by `orientation`.
// Values outside 0..7 leave it unchanged.
std::pair<double, double> OrientOffset(int orientation, double ox, double oy);

// Sets every node in the macro's input_indices and then in its fan-out list
// (normally its pins) to the macro's location plus the node's offset (zero
// when absent) turned by the macro's orientation. Fixed marks are kept.
// REQUIRES: `macro` indexes `nodes`; every listed index names a record.
void PlaceMacroPins(std::vector<NetlistNode>& nodes, int32_t macro);

// Name of an orientation value: the first declared name, "" outside 0..7.
const std::string& OrientationName(int orientation);

}  // namespace veldrana

#endif  // ENGINE_NODE_GEOMETRY_H_
