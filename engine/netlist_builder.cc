/*
 * Turns a graph of NodeDefs into node records plus a MetaNetlistProto, in phases that each finish
 * before the next begins. First it assigns every name an index, so that fan-outs and macro names
 * can refer to later nodes. Then it fills each record and entry from its attributes, stopping at
 * the first bad one. Next it links the nets (input_indices, plus each macro pin joining its
 * macro), and last it runs per-node checks in index order, sums the area and places the pins of
 * placed, connected macros. ArenaNetlist keeps the message on an arena that is owned together with
 * the message.
 */
#include "engine/netlist_builder.h"

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "engine/node_geometry.h"
#include "engine/utils/strong_hash_table.h"
#include "google/protobuf/descriptor.h"
#include "util/task/status_builder.h"
#include "util/task/status_macros.h"

namespace veldrana {
namespace {

using corvane::AttrValue;
using corvane::NodeDef;

// Logs `log_text` at ERROR and returns INTERNAL with `message`.
absl::Status NetlistError(absl::string_view log_text, absl::string_view message) {
  // Node names come from the netlist: escaped, the line stays one line.
  LOG(ERROR) << base_logging::LogEscaped(log_text);
  // Callers may log a different text than the status carries; the single-text overload below uses
  // the same text for both.
  return absl::InternalError(message);
}
absl::Status NetlistError(absl::string_view message) {
  return NetlistError(message, message);
}

// A failure while reading a node's attributes, handed on with its origin.
#define RETURN_NODE_ERROR(...) \
  return ::util::StatusBuilder(NetlistError(__VA_ARGS__), __FILE__, __LINE__)

// The attribute's text, or null when it is absent or not a text.
const std::string* TextAttr(const NodeDef& node, const char* key) {
  auto it = node.attr().find(key);
  // A value of any other case, such as a float "type", counts as absent, so the caller reports it
  // as missing rather than as malformed.
  if (it == node.attr().end() || it->second.value_case() != AttrValue::kPlaceholder) {
    return nullptr;
  }
  return &it->second.placeholder();
}

// True and `*value` set when the attribute is present as a float.
bool FloatAttr(const NodeDef& node, const char* key, double* value) {
  auto it = node.attr().find(key);
  // The proto value is a float and is widened to double.
  if (it == node.attr().end() || it->second.value_case() != AttrValue::kF) return false;
  *value = static_cast<double>(it->second.f());
  return true;
}

bool FloatPairAttr(const NodeDef& node, const char* key1, const char* key2, double* v1,
                   double* v2) {
  double a, b;
  // Reads into temporaries, so that when either member is missing neither output is written and
  // the pair is ignored as a whole.
  if (!FloatAttr(node, key1, &a) || !FloatAttr(node, key2, &b)) return false;
  *v1 = a;
  *v2 = b;
  return true;
}

// Refuses a number that cannot stand for geometry: one that is not finite
// (NaN would answer every cost with NaN, an infinity would overflow them),
// or, with `non_negative`, one below zero (a negative size).
absl::Status CheckGeometry(const std::string& name, const char* attribute, double value,
                           bool non_negative) {
  if (!std::isfinite(value)) {
    return NetlistError(absl::StrCat("Non-finite value ", value, " of \"", attribute,
                                     "\" attribute for node: ", name));
  }
  // -0.0 passes, since it does not compare below zero.
  if (non_negative && value < 0) {
    return NetlistError(absl::StrCat("Negative value ", value, " of \"", attribute,
                                     "\" attribute for node: ", name));
  }
  return absl::OkStatus();
}

// The enum value whose name is `text` upper-cased, or null.
const google::protobuf::EnumValueDescriptor* FindEnumValue(
    const google::protobuf::EnumDescriptor* descriptor, const std::string& text) {
  // Upper-casing makes the names case-insensitive: "stdcell", "r90" and "top" all match.
  return descriptor->FindValueByName(absl::AsciiStrToUpper(text));
}

int32_t Lookup(const google::protobuf::Map<std::string, int32_t>& map,
               const std::string& key) {
  auto it = map.find(key);
  // Indices are never negative, so -1 can mark a missing name.
  return it == map.end() ? -1 : it->second;
}

// Parses the "area" text into rectangles of the entry's constraint.
absl::Status ParseArea(const std::string& name, const std::string& text,
                       NetlistNodeProto* entry) {
  std::vector<double> numbers;
  // SkipEmpty drops runs of spaces and leading spaces. An empty text yields no numbers, passes the
  // multiple-of-four check, adds no rectangle and leaves the constraint unset.
  for (absl::string_view piece : absl::StrSplit(text, ' ', absl::SkipEmpty())) {
    double value;
    if (!absl::SimpleAtod(piece, &value)) {
      return NetlistError(absl::StrCat("Failed to parse area attribute for node: ", name));
    }
    // The text parser reads "nan" and "inf" too; a corner that is not
    // finite is refused like every other geometry.
    absl::Status finite = CheckGeometry(name, "area", value, /*non_negative=*/false);
    // Each number is checked while it is read, so "0 0 nan 1" fails on the nan before its count is
    // looked at.
    if (!finite.ok()) return finite;
    numbers.push_back(value);
  }
  // For "1 2 3 4 5", five numbers are not a multiple of four and the whole attribute is refused.
  if (numbers.size() % 4 != 0) {
    const std::string message = absl::StrCat(
        "Area attribute should be a list of bounding boxes and each bounding box is 4 "
        "double values: ",
        " for node: ", name, " but got ", text);
    return NetlistError(message);
  }
  // Each group of four is read as x_ll, y_ll, x_ur, y_ur. "0 0 10 10 20 20 30 30" gives two
  // rectangles, the second from (20, 20) to (30, 30).
  for (size_t i = 0; i < numbers.size(); i += 4) {
    RectangleProto* rect = entry->mutable_constraint()->add_areas();
    rect->set_x_ll(numbers[i]);
    rect->set_y_ll(numbers[i + 1]);
    rect->set_x_ur(numbers[i + 2]);
    rect->set_y_ur(numbers[i + 3]);
  }
  return absl::OkStatus();
}

// Fills record and entry of one graph node (fan-outs and attributes).
absl::Status BuildNode(const NodeDef& def, NetlistNode& record, MetaNetlistProto* netlist) {
  // The entry was created for this record by the caller before this call.
  NetlistNodeProto* entry = record.netlist_entry;
  const std::string& name = def.name();

  // Fan-outs: distinct indices in first-occurrence order. A strong set
  // (engine/utils/strong_hash_table.h): a load that runs out of memory
  // destroys it.
  StrongHashSet<int32_t> seen;
  for (const std::string& fan_out : def.input()) {
    // name_map is complete before any node is built, so an input may name a node that comes later
    // in the graph.
    const int32_t index = Lookup(netlist->name_map(), fan_out);
    if (index < 0) RETURN_NODE_ERROR(absl::StrCat("Node name not found: ", fan_out));
    // .second is true only on first insertion. Inputs "b", "b", "a" on node 0 give fan-outs [1,
    // 0]: the repeat is dropped and the self-reference is kept.
    if (StrongInsert(seen, index).second) record.fan_outs.push_back(index);
  }

  // Type.
  const std::string* type_text = TextAttr(def, "type");
  if (type_text == nullptr) {
    RETURN_NODE_ERROR(absl::StrCat("Required attribute \"type\" not found for node: ", name));
  }
  const auto* type = FindEnumValue(NetlistNodeProto::Type_descriptor(), *type_text);
  if (type == nullptr) {
    RETURN_NODE_ERROR(absl::StrCat("Unknown type ", *type_text, " for node: ", name));
  }
  record.type = type->number();
  // Port and macro index lists grow in node order because nodes are built in index order.
  if (record.IsPort()) netlist->add_port_indices(record.id);
  if (record.IsMacro()) {
    netlist->add_macro_indices(record.id);
    // The prefix test is case-sensitive: "Grp_1" is a soft macro and "grp_2" is not.
    entry->set_soft_macro(absl::StartsWith(name, "Grp_"));
  }

  // Orientation.
  if (const std::string* text = TextAttr(def, "orientation")) {
    // The type is checked before the value, so an orientation on a non-macro fails even when its
    // text is valid.
    if (!record.IsMacro()) {
      RETURN_NODE_ERROR(absl::StrCat("\"orientation\" attribute is only for macros", name));
    }
    const auto* value = FindEnumValue(NetlistNodeProto::Orientation_descriptor(), *text);
    if (value == nullptr) {
      RETURN_NODE_ERROR(absl::StrCat("Unknown orientation ", *text, " for node: ", name));
    }
    entry->set_orientation(static_cast<NetlistNodeProto::Orientation>(value->number()));
  }

  // Location.
  double x, y;
  // Both coordinates must be present. Otherwise the record keeps its default location, and a lone
  // member is neither applied nor checked.
  if (FloatPairAttr(def, "x", "y", &x, &y)) {
    RETURN_IF_ERROR(CheckGeometry(name, "x", x, /*non_negative=*/false));
    RETURN_IF_ERROR(CheckGeometry(name, "y", y, /*non_negative=*/false));
    record.x = x;
    record.y = y;
  }

  // Pin offset.
  double ox, oy;
  if (FloatPairAttr(def, "x_offset", "y_offset", &ox, &oy)) {
    // The type check comes first, so a non-finite offset on a macro reports the type error.
    if (!record.IsMacroPin()) {
      RETURN_NODE_ERROR(
          absl::StrCat("\"x_offset\" and \"y_offset\" attributes are only for macro_pin's.",
                       name),
          absl::StrCat("\"x_offset\" and \"y_offset\" attributes are only for macro_pin's",
                       name));
    }
    RETURN_IF_ERROR(CheckGeometry(name, "x_offset", ox, /*non_negative=*/false));
    RETURN_IF_ERROR(CheckGeometry(name, "y_offset", oy, /*non_negative=*/false));
    entry->mutable_offset()->set_x(ox);
    entry->mutable_offset()->set_y(oy);
  }

  // Size.
  double width, height;
  if (FloatPairAttr(def, "width", "height", &width, &height)) {
    RETURN_IF_ERROR(CheckGeometry(name, "width", width, /*non_negative=*/true));
    RETURN_IF_ERROR(CheckGeometry(name, "height", height, /*non_negative=*/true));
    entry->mutable_dimension()->set_width(width);
    entry->mutable_dimension()->set_height(height);
  }

  // The pin's macro.
  if (const std::string* text = TextAttr(def, "macro_name")) {
    if (!record.IsMacroPin()) {
      RETURN_NODE_ERROR(
          absl::StrCat("\"macro_name\" attribute is only for macro_pins.", name));
    }
    const int32_t macro = Lookup(netlist->name_map(), *text);
    if (macro < 0) RETURN_NODE_ERROR(absl::StrCat("Macro node name not found: ", *text));
    entry->set_ref_node_id(macro);
  }

  // Port side.
  if (const std::string* text = TextAttr(def, "side")) {
    if (!record.IsPort()) RETURN_NODE_ERROR("\"side\" attribute is only for ports");
    const auto* side = FindEnumValue(Constraint::Side_descriptor(), *text);
    if (side == nullptr) {
      RETURN_NODE_ERROR(absl::StrCat("Unknown side ", *text, " for node: ", name));
    }
    entry->mutable_constraint()->set_side(static_cast<Constraint::Side>(side->number()));
  }

  // power_domain and ref_name are silently ignored for other types, while area on them is an
  // error.
  const bool cell_or_macro = record.IsStdCell() || record.IsMacro();

  if (const std::string* text = TextAttr(def, "power_domain")) {
    if (cell_or_macro) entry->set_power_domain(*text);
  }

  if (const std::string* text = TextAttr(def, "area")) {
    if (!cell_or_macro) {
      RETURN_NODE_ERROR(
          absl::StrCat("\"area\" attribute is only for macros or stdcells", name),
          absl::StrCat("\"area\" attribute is only for macros or stdcells: ", name));
    }
    absl::Status status = ParseArea(name, *text, entry);
    // Hands on ParseArea's error with this location; ParseArea has already logged it.
    if (!status.ok()) return util::StatusBuilder(std::move(status), __FILE__, __LINE__);
  }

  if (const std::string* text = TextAttr(def, "ref_name")) {
    if (cell_or_macro) {
      // Interns the name. The first new name gets the current lookup size as its id, which is 1
      // because slot 0 holds "". "cellA", "cellB", "cellA" get ids 1, 2, 1.
      int32_t id = Lookup(netlist->ref_name_map(), *text);
      if (id < 0) {
        id = netlist->ref_id_name_lookup_size();
        (*netlist->mutable_ref_name_map())[*text] = id;
        netlist->add_ref_id_name_lookup(*text);
      }
      entry->set_ref_node_id(id);
    }
  }

  // Defaults to 1.0 when absent. Negative weights are allowed, but the value must be finite.
  double weight = 1.0;
  if (FloatAttr(def, "weight", &weight)) {
    RETURN_IF_ERROR(CheckGeometry(name, "weight", weight, /*non_negative=*/false));
  }
  entry->set_weight(weight);

  auto fixed = def.attr().find("fixed");
  // Only a bool attribute that is true sets fixed; any other case or a missing key leaves it
  // false.
  record.fixed = fixed != def.attr().end() &&
                 fixed->second.value_case() == AttrValue::kB && fixed->second.b();
  return absl::OkStatus();
}

#undef RETURN_NODE_ERROR

}  // namespace

// The message lives on the new arena and is freed when the arena is destroyed, never on its own.
ArenaNetlist::ArenaNetlist()
    : arena_(std::make_unique<google::protobuf::Arena>()),
      netlist_(google::protobuf::Arena::CreateMessage<MetaNetlistProto>(arena_.get())) {}

ArenaNetlist::ArenaNetlist(ArenaNetlist&& other) noexcept
    : arena_(std::move(other.arena_)), netlist_(std::exchange(other.netlist_, nullptr)) {}

ArenaNetlist& ArenaNetlist::operator=(ArenaNetlist&& other) noexcept {
  // Assigning the unique_ptr destroys this object's previous arena, and the message on it, before
  // the new one is taken over.
  arena_ = std::move(other.arena_);
  netlist_ = std::exchange(other.netlist_, nullptr);
  return *this;
}

absl::Status BuildMetaNetlist(const corvane::MetaGraphDef& graph,
                              std::vector<NetlistNode>* nodes,
                              MetaNetlistProto* netlist) {
  const auto& defs = graph.graph_def().node();
  // Slot 0 of ref_id_name_lookup is "", so interned ref_name ids start at 1.
  netlist->add_ref_id_name_lookup("");
  // The netlist lives on an arena (ArenaNetlist), where an array that a
  // repeated field outgrows is not given back: the lists whose lengths are
  // known ahead get their room in one piece.
  netlist->mutable_id_name_lookup()->Reserve(defs.size());
  netlist->mutable_node()->Reserve(defs.size());

  // Names.
  int32_t count = 0;
  // Metadata nodes get no index. count is the netlist index, so for metadata, "a", "" the empty
  // name is reported at index 1.
  for (const NodeDef& def : defs) {
    if (def.name() == kMetadataNodeName) continue;
    if (def.name().empty()) {
      return NetlistError(absl::StrCat("Node with no name found, index: ", count));
    }
    // Names are all checked before any node's attributes, so a duplicate name is reported ahead of
    // an unknown type on the first copy.
    if (netlist->name_map().contains(def.name())) {
      return NetlistError(absl::StrCat("Node name not unique: ", def.name()));
    }
    (*netlist->mutable_name_map())[def.name()] = count;
    netlist->add_id_name_lookup(def.name());
    ++count;
  }

  // Nodes.
  nodes->reserve(count);
  for (const NodeDef& def : defs) {
    if (def.name() == kMetadataNodeName) continue;
    NetlistNodeProto* entry = netlist->add_node();
    // -1 marks "no reference" until a macro_name or ref_name attribute sets it.
    entry->set_ref_node_id(-1);
    NetlistNode& record = nodes->emplace_back();
    // Record i pairs with netlist->node(i), which is what later phases rely on when they index
    // both by id.
    record.id = static_cast<int32_t>(nodes->size()) - 1;
    record.netlist_entry = entry;
    absl::Status status = BuildNode(def, record, netlist);
    if (!status.ok()) return status;
  }

  // Nets. Each entry's inputs are counted first, for the room of its list.
  std::vector<int32_t> input_counts(nodes->size(), 0);
  // These counts mirror the loop further down: each fan-out of a non-macro adds one input to its
  // sink, and each idle pin (no fan-outs) with a resolved macro adds one to that macro.
  for (const NetlistNode& record : *nodes) {
    // A macro's own fan-outs make no inputs; its driving pins are added to it below.
    if (!record.IsMacro()) {
      for (int32_t sink : record.fan_outs) ++input_counts[sink];
    }
    const int32_t macro = record.netlist_entry->ref_node_id();
    if (record.IsMacroPin() && record.fan_outs.empty() && macro >= 0) ++input_counts[macro];
  }
  for (NetlistNode& record : *nodes) {
    // Reserve is only a size hint; a count of zero leaves the list untouched.
    if (input_counts[record.id] > 0) {
      record.netlist_entry->mutable_input_indices()->Reserve(input_counts[record.id]);
    }
  }
  for (NetlistNode& record : *nodes) {
    if (!record.IsMacro()) {
      // Sinks receive their drivers in index order, and a self-driving node lists itself among its
      // own inputs.
      for (int32_t sink : record.fan_outs) {
        (*nodes)[sink].netlist_entry->add_input_indices(record.id);
      }
    }
    if (record.IsMacroPin()) {
      const int32_t macro = record.netlist_entry->ref_node_id();
      // Raised here, after every node has been built, so attribute errors on later nodes come
      // first.
      if (macro < 0) {
        return NetlistError(absl::StrCat("Macro pin missing ref macro: ",
                                         netlist->id_name_lookup(record.id)));
      }
      NetlistNode& owner = (*nodes)[macro];
      // A pin that drives something becomes one of its macro's fan-outs; an idle pin becomes one
      // of its macro's inputs.
      if (!record.fan_outs.empty()) {
        owner.fan_outs.push_back(record.id);
      } else {
        owner.netlist_entry->add_input_indices(record.id);
      }
    }
  }

  // Checks and area.
  double total_area = 0.0;
  for (NetlistNode& record : *nodes) {
    const std::string& name = netlist->id_name_lookup(record.id);
    const NetlistNodeProto& entry = *record.netlist_entry;
    if (record.IsStdCell() || record.IsMacro()) {
      // Width and height come as a pair, so a lone "width" leaves the dimension unset and fails
      // here.
      if (!entry.has_dimension()) {
        return NetlistError(absl::StrCat("Width and/or height not defined for: ", name));
      }
      // Ports and pins add nothing. In the attribute test the sizes 2x3, 1x1, 4x4 and 1x1 sum to
      // 24.
      total_area += entry.dimension().width() * entry.dimension().height();
    }
    // A pin whose offset pair was incomplete fails here rather than while its attributes were
    // read.
    if (record.IsMacroPin() && !entry.has_offset()) {
      return NetlistError(absl::StrCat("Macro pin missing offset coords: ", name));
    }
    const bool connected = !record.fan_outs.empty() || entry.input_indices_size() > 0;
    // Unconnected nodes are kept and only reported at verbosity 2, with the name escaped so it
    // stays on one line.
    if (!connected) {
      VLOG(2) << "Unconnected node found: " << base_logging::LogEscaped(name);
    } else if (record.IsMacro() && record.IsPlaced()) {
      PlaceMacroPins(*nodes, record.id);
    }
  }

  LOG(INFO) << "Total area of the macros and stdcells: " << total_area;
  netlist->set_total_area(total_area);
  LOG(INFO) << "Num nodes: " << nodes->size();
  return absl::OkStatus();
}

}  // namespace veldrana
