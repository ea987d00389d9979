// Geometry shared by the node operations: the orientation names, whether an
// orientation turns a node by 90 degrees, orientation of pin offsets and
// carrying a macro's pins along with it.
//
// Thread-safety: pure functions over the caller's data.
#ifndef ENGINE_NODE_GEOMETRY_H_
#define ENGINE_NODE_GEOMETRY_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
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

// Name of an orientation value: the first declared name of the enum
// (N, FN, S, FS, E, FE, W, FW), "" outside 0..7. Reading a name goes through
// the enum's descriptor instead (OrientationNumber), which also knows the
// aliases.
absl::string_view OrientationName(int orientation);

// The value of the orientation named `name` (an enum name or alias, exact
// case); -1 when there is none.
int OrientationNumber(absl::string_view name);

// The name the place-and-route scripts write for an orientation value (R0,
// MY, R180, MX, R270, MX90, R90, MY90), "" outside 0..7.
absl::string_view OrientationPnrName(int orientation);

// Whether the orientation turns the node by 90 degrees (E, FE, W, FW): its
// footprint then has width and height exchanged.
constexpr bool IsTurned(int orientation) {
  return orientation >= NetlistNodeProto::E && orientation <= NetlistNodeProto::FW;
}

}  // namespace veldrana

#endif  // ENGINE_NODE_GEOMETRY_H_
