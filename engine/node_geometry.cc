/*
 * Turns pin offsets by a node's orientation, carries a macro's pins to the macro's location, and
 * maps orientation values to their enum names and place-and-route names. PlaceMacroPins reads the
 * macro's centre and orientation once, then places each listed node through OrientOffset. The two
 * name lookups index one table in enum-value order, guarded by IsOrientation. OrientationNumber
 * goes the other way through the enum's descriptor, so it also accepts aliases.
 */
#include "engine/node_geometry.h"

#include <string>

#include "google/protobuf/descriptor.h"

namespace veldrana {

// Example: for E, an offset (1, 2) becomes (2, -1); for FN, it becomes (-1, 2).
std::pair<double, double> OrientOffset(int orientation, double ox, double oy) {
  switch (orientation) {
    case NetlistNodeProto::N:
      return {ox, oy};
    case NetlistNodeProto::FN:
      return {-ox, oy};
    case NetlistNodeProto::S:
      return {-ox, -oy};
    case NetlistNodeProto::FS:
      return {ox, -oy};
    case NetlistNodeProto::E:
      return {oy, -ox};
    case NetlistNodeProto::FE:
      return {-oy, -ox};
    case NetlistNodeProto::W:
      return {-oy, ox};
    case NetlistNodeProto::FW:
      return {oy, ox};
    // An unknown orientation leaves the offset as given, the same as N.
    default:
      return {ox, oy};
  }
}

namespace {

void PlacePin(std::vector<NetlistNode>& nodes, int orientation, double x, double y,
              int32_t pin) {
  NetlistNode& node = nodes[pin];
  // A pin with no offset lands exactly on the macro's centre.
  double ox = 0, oy = 0;
  if (node.netlist_entry->has_offset()) {
    ox = node.netlist_entry->offset().x();
    oy = node.netlist_entry->offset().y();
  }
  auto [dx, dy] = OrientOffset(orientation, ox, oy);
  node.x = x + dx;
  node.y = y + dy;
}

}  // namespace

void PlaceMacroPins(std::vector<NetlistNode>& nodes, int32_t macro) {
  // Copy what the loop needs: a macro may list itself.
  const double x = nodes[macro].x;
  const double y = nodes[macro].y;
  const NetlistNodeProto& entry = *nodes[macro].netlist_entry;
  const int orientation = entry.orientation();
  for (int32_t pin : entry.input_indices()) PlacePin(nodes, orientation, x, y, pin);
  // Index by position: the fan-out list itself is not changed here.
  const FanOutList& fan_outs = nodes[macro].fan_outs;
  for (size_t i = 0; i < fan_outs.size(); ++i) {
    PlacePin(nodes, orientation, x, y, fan_outs[i]);
  }
}

namespace {

// One row per orientation value, in value order.
struct OrientationNames {
  absl::string_view name;
  absl::string_view pnr_name;
};
// The rows are indexed by orientation value, so their order must match the enum's values 0 to 7.
constexpr OrientationNames kOrientationNames[] = {
    {"N", "R0"},   {"FN", "MY"},   {"S", "R180"}, {"FS", "MX"},
    {"E", "R270"}, {"FE", "MX90"}, {"W", "R90"},  {"FW", "MY90"},
};
// Counts the rows (8), giving the exclusive upper bound used by IsOrientation.
constexpr int kNumOrientations = sizeof(kOrientationNames) / sizeof(kOrientationNames[0]);

bool IsOrientation(int orientation) {
  // Rejects negative values as well as values from 8 up, before any table index is formed.
  return orientation >= 0 && orientation < kNumOrientations;
}

}  // namespace

absl::string_view OrientationName(int orientation) {
  // Out-of-range values yield an empty view, not an error.
  return IsOrientation(orientation) ? kOrientationNames[orientation].name : absl::string_view();
}

int OrientationNumber(absl::string_view name) {
  const google::protobuf::EnumValueDescriptor* value =
      NetlistNodeProto::Orientation_descriptor()->FindValueByName(std::string(name));
  // -1 lies outside every enum value, so callers can tell a missing name apart.
  return value == nullptr ? -1 : value->number();
}

absl::string_view OrientationPnrName(int orientation) {
  return IsOrientation(orientation) ? kOrientationNames[orientation].pnr_name
                                    : absl::string_view();
}

}  // namespace veldrana
