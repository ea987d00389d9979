/*
 * Turns one JSON request into a call on a PlacementCost and gives back the reply as a ReplyValue.
 * DispatchCommandReply checks that the request is an object (or null). It looks up its "name" in a
 * hash map built once from kCommands, and checks that "args" is an array (or null). It then calls
 * the matching handler with an Args view of the arguments. Each handler reads its arguments by
 * position through Args, which adds the command name and position to any conversion error. It then
 * calls the cost object and returns a value, a numeric array or the object's status. Every
 * failure, whether in the request shape, the name, an argument or the command itself, ends as a
 * failed-status ReplyValue rather than an exception or a crash.
 */
#include "frontend/command_dispatch.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "base/logging.h"
#include "frontend/json_conversions.h"
#include "frontend/reply_value.h"
#include "util/task/status_macros.h"

namespace frontend {
namespace {

using ::veldrana::PlacementCost;

// A command's reply value, or the status of an argument that cannot be read.
// Replies that may hold millions of numbers are numeric-array ReplyValues,
// written without a jsoncpp value tree.
using Reply = absl::StatusOr<ReplyValue>;

// The arguments of one request, read by position. A position past the end of
// "args" (or a missing "args") reads as null.
class Args {
 public:
  // REQUIRES: `args` is an array or null.
  Args(absl::string_view command, const Json::Value& args)
      : command_(command), args_(args) {}

  // Number of elements of "args".
  Json::ArrayIndex size() const { return args_.isArray() ? args_.size() : 0; }

  // Element i; null when there is none.
  const Json::Value& at(Json::ArrayIndex i) const { return args_[i]; }

  // The integer test: element i stands for a node index rather than a name.
  bool IsNodeIndex(Json::ArrayIndex i) const { return IsJsonInt32(at(i)); }

  // Reads through JsonToInt and Annotate, so with SetPlacementGrid and args ["a", 2] the reply is
  // "SetPlacementGrid: argument 0: " followed by JsonToInt's own message.
  absl::StatusOr<int32_t> Int(Json::ArrayIndex i) const {
    return Annotate(i, JsonToInt(at(i)));
  }
  absl::StatusOr<double> Double(Json::ArrayIndex i) const {
    return Annotate(i, JsonToDouble(at(i)));
  }
  // Each typed reader follows the same pattern: convert the element with its json_conversions
  // function, then pass the result through Annotate.
  absl::StatusOr<bool> Bool(Json::ArrayIndex i) const {
    return Annotate(i, JsonToBool(at(i)));
  }
  absl::StatusOr<std::string> Text(Json::ArrayIndex i) const {
    return Annotate(i, JsonToText(at(i)));
  }
  // The same text without a copy when element i is a JSON string (a node
  // name, most often): the view lies in the request then, and in `*storage`
  // for the other kinds.
  absl::StatusOr<absl::string_view> TextView(Json::ArrayIndex i, std::string* storage) const {
    const char* begin;
    const char* end;
    // getString gives pointers into the string held by the request's Json::Value, so the view
    // stays valid only while the request does. Handlers use it within the same call and never keep
    // it.
    if (at(i).isString() && at(i).getString(&begin, &end)) {
      return absl::string_view(begin, static_cast<size_t>(end - begin));
    }
    // Any other kind of element, or a string that gives no pointers, is copied by Text into the
    // caller's `storage`. That is why each handler declares `storage` before this call, so that it
    // outlives the view. On failure this returns Text's status, which already carries the
    // argument's position.
    ASSIGN_OR_RETURN(*storage, Text(i));
    return absl::string_view(*storage);
  }
  // The vector is owned by the handler, which can move it on, as AddFakeNet does.
  absl::StatusOr<std::vector<int32_t>> IntVector(Json::ArrayIndex i) const {
    return Annotate(i, JsonToIntVector(at(i)));
  }
  absl::StatusOr<std::vector<double>> DoubleVector(Json::ArrayIndex i) const {
    return Annotate(i, JsonToDoubleVector(at(i)));
  }

 private:
  // An ok value passes through untouched. A failure becomes InvalidArgument whatever its original
  // code, with its message kept: command "PlaceNode", i = 1 and message "m" give "PlaceNode:
  // argument 1: m".
  template <typename T>
  absl::StatusOr<T> Annotate(Json::ArrayIndex i, absl::StatusOr<T> value) const {
    if (value.ok()) return value;
    return absl::InvalidArgumentError(absl::StrCat(
        command_, ": argument ", i, ": ", value.status().message()));
  }

  // Views the command name, which lies either in the request or in DispatchCommandReply's local
  // copy. Both live until the handler returns, and an Args is built only for that call.
  absl::string_view command_;
  // Refers into the request, so an Args must never outlive the request it was built from.
  const Json::Value& args_;
};

using Handler = Reply (*)(PlacementCost& plc, const Args& args);

// A literal type, so kCommands can be constexpr. `handler` holds a captureless lambda converted to
// a plain function pointer.
struct Command {
  absl::string_view name;
  Handler handler;
};

// The command table, one entry per command name. Names are matched exactly.
// A command that runs out of memory (std::bad_alloc) leaves the cost object
// as it was, which the request loop answers with "Out of memory"; one that
// runs out after it has begun changing the object for good ends the process
// instead (PlacementCost's contract, frontend/request_loop.cc). A command
// added here keeps that contract: what it allocates comes before its first
// change, or the change is undone.
constexpr Command kCommands[] = {
    // Costs.
    {"GetCost",
     [](PlacementCost& plc, const Args& args) -> Reply {
       // Getters like this one ignore `args` entirely, so extra arguments are accepted without
       // error. The Json::Value converts implicitly into the ReplyValue.
       return Json::Value(plc.GetCost());
     }},
    {"GetWirelength",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetWirelength());
     }},
    {"GetArea",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetArea());
     }},

    // Canvas and grids.
    {"SetCanvasSize",
     [](PlacementCost& plc, const Args& args) -> Reply {
       // Width is read before height; if width fails, height is never read and the error names
       // argument 0.
       ASSIGN_OR_RETURN(const double width, args.Double(0));
       ASSIGN_OR_RETURN(const double height, args.Double(1));
       // The cost object's own status becomes the reply, so a refused size reaches the caller as a
       // failed reply and not as an argument error.
       return ReplyValue::Status(plc.SetCanvasSize(width, height));
     }},
    {"GetCanvasWidthHeight",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return DoublePairToJson(plc.GetCanvasWidthHeight());
     }},
    {"SetPlacementGrid",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t columns, args.Int(0));
       ASSIGN_OR_RETURN(const int32_t rows, args.Int(1));
       return ReplyValue::Status(plc.SetPlacementGrid(columns, rows));
     }},
    {"GetGridNumColumnsRows",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return IntPairToJson(plc.GetGridNumColumnsRows());
     }},
    {"SetCongestionGrid",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t columns, args.Int(0));
       ASSIGN_OR_RETURN(const int32_t rows, args.Int(1));
       return ReplyValue::Status(plc.SetCongestionGrid(columns, rows));
     }},
    {"GetCongestionGridNumColumnsRows",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return IntPairToJson(plc.GetCongestionGridNumColumnsRows());
     }},
    {"GetGridCellsDensity",
     [](PlacementCost& plc, const Args& args) -> Reply {
       // The density list can be long, so it goes out as a numeric array instead of a built Json
       // tree.
       return ReplyValue::DoubleArray(plc.placement_grid().grid_cells_density());
     }},
    {"AllowHardMacrosOverStdCells",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const bool allow, args.Bool(0));
       // The setter returns nothing, so the reply is JSON null.
       plc.placement_grid().set_allow_hard_macros_over_std_cells(allow);
       return Json::Value();
     }},
    // The same switch under its other spelling.
    {"AllowHardMacrosOverStdcells",
     [](PlacementCost& plc, const Args& args) -> Reply {
       // Same body as the entry above; a change to one must be made to the other too.
       ASSIGN_OR_RETURN(const bool allow, args.Bool(0));
       plc.placement_grid().set_allow_hard_macros_over_std_cells(allow);
       return Json::Value();
     }},

    // Routing settings of the congestion grid.
    {"GetRoutesPerMicron",
     [](PlacementCost& plc, const Args& args) -> Reply {
       // Both values come from the congestion grid, not the placement grid, and go out as a pair
       // in the order horizontal, vertical.
       const veldrana::PlacementGrid& grid = plc.congestion_grid();
       return DoublePairToJson(
           {grid.h_routes_per_micron(), grid.v_routes_per_micron()});
     }},
    {"GetMacroRoutingAllocation",
     [](PlacementCost& plc, const Args& args) -> Reply {
       const veldrana::PlacementGrid& grid = plc.congestion_grid();
       return DoublePairToJson({grid.h_macro_routing_allocation(),
                                grid.v_macro_routing_allocation()});
     }},
    {"GetCongestionSmoothRange",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.congestion_grid().smooth_range());
     }},

    // Plain settings.
    {"SetProjectName",
     [](PlacementCost& plc, const Args& args) -> Reply {
       // Text copies the name, so the cost object can keep it after the request is gone.
       ASSIGN_OR_RETURN(const std::string name, args.Text(0));
       plc.SetProjectName(name);
       return Json::Value();
     }},
    {"GetProjectName",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetProjectName());
     }},
    {"SetBlockName",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const std::string name, args.Text(0));
       plc.SetBlockName(name);
       return Json::Value();
     }},
    {"GetBlockName",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetBlockName());
     }},
    {"SetOverlapThreshold",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const double threshold, args.Double(0));
       plc.SetOverlapThreshold(threshold);
       return Json::Value();
     }},
    {"GetOverlapThreshold",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetOverlapThreshold());
     }},
    {"SetCanvasBoundaryCheck",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const bool check, args.Bool(0));
       plc.SetCanvasBoundaryCheck(check);
       return Json::Value();
     }},
    {"GetCanvasBoundaryCheck",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetCanvasBoundaryCheck());
     }},
    {"SetUseIncrementalCost",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const bool on, args.Bool(0));
       plc.SetUseIncrementalCost(on);
       return Json::Value();
     }},
    {"GetUseIncrementalCost",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetUseIncrementalCost());
     }},
    {"NumNodes",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.NumNodes());
     }},
    {"GetSourceFilename",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetSourceFilename());
     }},
    {"GetMacroBloatWidth",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetMacroBloatWidth());
     }},
    {"GetMacroBloatHeight",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetMacroBloatHeight());
     }},
    {"GetInitialPlacementFilename",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetInitialPlacementFilename());
     }},

    // Node placement. Commands that take a node or a name run the index form
    // when argument 0 passes the integer test and the by-name form otherwise.
    {"PlaceNode",
     [](PlacementCost& plc, const Args& args) -> Reply {
       // Picks the form by the integer test on argument 0. [3, 10] calls PlaceNode(3, 10); an
       // element that fails the test is read as text and looked up as a name. Errors in that case
       // come from the text reader at argument 0.
       if (args.IsNodeIndex(0)) {
         ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
         ASSIGN_OR_RETURN(const int32_t cell, args.Int(1));
         return ReplyValue::Status(plc.PlaceNode(node, cell));
       }
       std::string storage;
       ASSIGN_OR_RETURN(const absl::string_view name, args.TextView(0, &storage));
       // In both forms the cell is read after the node, so a bad node is reported before a bad
       // cell.
       ASSIGN_OR_RETURN(const int32_t cell, args.Int(1));
       return ReplyValue::Status(plc.PlaceNodeByName(name, cell));
     }},
    {"UpdateNodeCoords",
     [](PlacementCost& plc, const Args& args) -> Reply {
       if (args.IsNodeIndex(0)) {
         ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
         ASSIGN_OR_RETURN(const double x, args.Double(1));
         ASSIGN_OR_RETURN(const double y, args.Double(2));
         // Exactly three arguments snap ports; otherwise argument 3 decides
         // (and a missing one means no snapping).
         bool snap = true;
         // [4, 1.0, 2.0] keeps snap true; [4, 1.0, 2.0, false] sets it false. Any argument past
         // position 3 is ignored. The flag is read after x and y, so a bad coordinate is reported
         // first.
         if (args.size() != 3) {
           ASSIGN_OR_RETURN(snap, args.Bool(3));
         }
         // The cost object takes snap before the coordinates, unlike the request, which sends it
         // last.
         return ReplyValue::Status(plc.UpdateNodeCoords(node, snap, x, y));
       }
       // The by-name form always snaps.
       std::string storage;
       ASSIGN_OR_RETURN(const absl::string_view name, args.TextView(0, &storage));
       ASSIGN_OR_RETURN(const double x, args.Double(1));
       ASSIGN_OR_RETURN(const double y, args.Double(2));
       return ReplyValue::Status(plc.UpdateNodeCoordsByName(name, x, y));
     }},
    {"FixNodeCoord",
     [](PlacementCost& plc, const Args& args) -> Reply {
       if (args.IsNodeIndex(0)) {
         ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
         return ReplyValue::Status(plc.FixNodeCoord(node));
       }
       std::string storage;
       ASSIGN_OR_RETURN(const absl::string_view name, args.TextView(0, &storage));
       return ReplyValue::Status(plc.FixNodeCoordByName(name));
     }},
    {"UnfixNodeCoord",
     [](PlacementCost& plc, const Args& args) -> Reply {
       if (args.IsNodeIndex(0)) {
         ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
         return ReplyValue::Status(plc.UnfixNodeCoord(node));
       }
       std::string storage;
       ASSIGN_OR_RETURN(const absl::string_view name, args.TextView(0, &storage));
       return ReplyValue::Status(plc.UnfixNodeCoordByName(name));
     }},
    {"UnplaceNode",
     [](PlacementCost& plc, const Args& args) -> Reply {
       // Only the index form exists here: a name in argument 0 fails Int's conversion and is
       // reported as argument 0.
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return ReplyValue::Status(plc.UnplaceNode(node));
     }},
    {"UnplaceAllNodes",
     [](PlacementCost& plc, const Args& args) -> Reply {
       plc.UnplaceAllNodes();
       return Json::Value();
     }},
    {"UpdateMacroOrientation",
     [](PlacementCost& plc, const Args& args) -> Reply {
       if (args.IsNodeIndex(0)) {
         ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
         ASSIGN_OR_RETURN(const std::string orientation, args.Text(1));
         return ReplyValue::Status(plc.UpdateMacroOrientation(node, orientation));
       }
       // Unlike the other by-name forms, both strings are copied with Text instead of being viewed
       // through TextView.
       ASSIGN_OR_RETURN(const std::string name, args.Text(0));
       ASSIGN_OR_RETURN(const std::string orientation, args.Text(1));
       return ReplyValue::Status(plc.UpdateMacroOrientationByName(name, orientation));
     }},
    {"GetMacroOrientation",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return Json::Value(plc.GetMacroOrientation(node));
     }},

    // Node look-ups.
    {"GetNodeName",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return Json::Value(plc.GetNodeName(node));
     }},
    {"GetNodeType",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return Json::Value(plc.GetNodeType(node));
     }},
    {"GetNodeIndex",
     [](PlacementCost& plc, const Args& args) -> Reply {
       std::string storage;
       // No integer test here: every argument 0, even a number, goes through the text reader and
       // is looked up as a name.
       ASSIGN_OR_RETURN(const absl::string_view name, args.TextView(0, &storage));
       return Json::Value(plc.GetNodeIndex(name));
     }},

    // Density, congestion and overlap costs. Congestion queries bring the
    // congestion grid up to date first.
    {"GetDensityCost",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetDensityCost());
     }},
    {"GetCongestionCost",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetCongestionCost());
     }},
    {"GetCongestionCostThreshold",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const double threshold, args.Double(0));
       // The threshold is passed as it is; the two numbers returned by the cost object become a
       // JSON pair.
       return DoublePairToJson(plc.GetCongestionCostThreshold(threshold));
     }},
    {"GetHorizontalRoutingCongestion",
     [](PlacementCost& plc, const Args& args) -> Reply {
       // Congestion values, one per grid cell, go out as a numeric array, like the density list.
       return ReplyValue::DoubleArray(plc.GetHorizontalRoutingCongestion());
     }},
    {"GetVerticalRoutingCongestion",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return ReplyValue::DoubleArray(plc.GetVerticalRoutingCongestion());
     }},
    {"GetOverlapCost",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetOverlapCost());
     }},
    {"SetRoutesPerMicron",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const double horizontal, args.Double(0));
       ASSIGN_OR_RETURN(const double vertical, args.Double(1));
       // Writes straight to the congestion grid and answers null; the grid's setters give no
       // status to report.
       plc.congestion_grid().SetRoutesPerMicron(horizontal, vertical);
       return Json::Value();
     }},
    {"SetCongestionSmoothRange",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t range, args.Int(0));
       plc.congestion_grid().SetCongestionSmoothRange(range);
       return Json::Value();
     }},
    {"SetMacroRoutingAllocation",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const double horizontal, args.Double(0));
       ASSIGN_OR_RETURN(const double vertical, args.Double(1));
       plc.congestion_grid().SetMacroRoutingAllocation(horizontal, vertical);
       return Json::Value();
     }},

    // Node queries: a bad index gives a neutral value, never a status.
    {"GetMacroIndices",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return IntVectorToJson(plc.GetMacroIndices());
     }},
    {"IsNodeSoftMacro",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return Json::Value(plc.IsNodeSoftMacro(node));
     }},
    {"IsNodeFixed",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return Json::Value(plc.IsNodeFixed(node));
     }},
    {"IsNodePlaced",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return Json::Value(plc.IsNodePlaced(node));
     }},
    {"GetNodeWidthHeight",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return DoublePairToJson(plc.GetNodeWidthHeight(node));
     }},
    {"GetNodeLocation",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return DoublePairToJson(plc.GetNodeLocation(node));
     }},
    {"GetRefNodeId",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return Json::Value(plc.GetRefNodeId(node));
     }},
    {"GetGridCellOfNode",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return Json::Value(plc.GetGridCellOfNode(node));
     }},
    {"GetFanOutsOfNode",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return IntVectorToJson(plc.GetFanOutsOfNode(node));
     }},
    {"GetNodeWeight",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return Json::Value(plc.GetNodeWeight(node));
     }},
    {"CanPlaceNode",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       ASSIGN_OR_RETURN(const int32_t cell, args.Int(1));
       return Json::Value(plc.CanPlaceNode(node, cell));
     }},
    {"GetNodeMask",
     [](PlacementCost& plc, const Args& args) -> Reply {
       if (args.IsNodeIndex(0)) {
         ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
         // The mask goes out as an integer array in both the index and the by-name form.
         return ReplyValue::IntArray(plc.GetNodeMask(node));
       }
       std::string storage;
       ASSIGN_OR_RETURN(const absl::string_view name, args.TextView(0, &storage));
       return ReplyValue::IntArray(plc.GetNodeMaskByName(name));
     }},

    // Fake nets.
    {"AddFakeNet",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const double weight, args.Double(0));
       // Kept non-const, unlike the other vectors, so it can be moved into the cost object without
       // a copy.
       ASSIGN_OR_RETURN(std::vector<int32_t> nodes, args.IntVector(1));
       plc.AddFakeNet(weight, std::move(nodes));
       return Json::Value();
     }},
    {"GetFakeNets",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return FakeNetsToJson(plc.GetFakeNets());
     }},
    {"GetFakeNetCost",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.GetFakeNetCost());
     }},

    // Place-and-route export and standard-cell optimiser.
    {"SavePlacementPnr",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const std::string filename, args.Text(0));
       ASSIGN_OR_RETURN(const std::string netlist, args.Text(1));
       ASSIGN_OR_RETURN(const std::string partition_file, args.Text(2));
       ASSIGN_OR_RETURN(const std::string tool_name, args.Text(3));
       ASSIGN_OR_RETURN(const std::string project, args.Text(4));
       // A tool name without a dialect goes on as such: the engine refuses
       // it with "Unsupported tool" before opening the output.
       const absl::StatusOr<veldrana::EdaTool> tool = ParseEdaTool(tool_name);
       return ReplyValue::Status(plc.SavePlacementPnr(
           filename, netlist, partition_file,
           tool.ok() ? *tool : veldrana::kEdaToolUnsupported, project));
     }},
    {"OptimizeStdcells",
     [](PlacementCost& plc, const Args& args) -> Reply {
       // Ten arguments are read in this fixed order and the first failure ends the command. For
       // example, an "iterations" that is not an integer array is reported as argument 6, and
       // nothing after it is read.
       ASSIGN_OR_RETURN(const bool keep_positions, args.Bool(0));
       ASSIGN_OR_RETURN(const bool move_stdcells, args.Bool(1));
       ASSIGN_OR_RETURN(const bool move_hard_macros, args.Bool(2));
       ASSIGN_OR_RETURN(const bool log_weights, args.Bool(3));
       ASSIGN_OR_RETURN(const bool area_scaled_moves, args.Bool(4));
       ASSIGN_OR_RETURN(const double port_attraction_factor, args.Double(5));
       ASSIGN_OR_RETURN(const std::vector<int32_t> iterations, args.IntVector(6));
       ASSIGN_OR_RETURN(const std::vector<double> steps, args.DoubleVector(7));
       ASSIGN_OR_RETURN(const std::vector<double> attraction, args.DoubleVector(8));
       ASSIGN_OR_RETURN(const std::vector<double> repulsion, args.DoubleVector(9));
       return ReplyValue::Status(plc.OptimizeStdcells(
           keep_positions, move_stdcells, move_hard_macros, log_weights,
           area_scaled_moves, port_attraction_factor, iterations, steps, attraction,
           repulsion));
     }},

    // Placement files.
    {"SavePlacement",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const std::string filename, args.Text(0));
       ASSIGN_OR_RETURN(const std::string header, args.Text(1));
       return ReplyValue::Status(plc.SavePlacement(filename, header));
     }},
    {"RestorePlacement",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const std::string filename, args.Text(0));
       // The file is read by the cost object itself; a placement file it cannot read comes back as
       // that object's failed status.
       return ReplyValue::Status(plc.RestorePlacement(filename));
     }},

    // Netlist edits.
    {"DisconnectNets",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const std::vector<int32_t> nodes, args.IntVector(0));
       return ReplyValue::Status(plc.DisconnectNets(nodes));
     }},
    {"CreateBlockage",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const double minx, args.Double(0));
       ASSIGN_OR_RETURN(const double miny, args.Double(1));
       ASSIGN_OR_RETURN(const double maxx, args.Double(2));
       ASSIGN_OR_RETURN(const double maxy, args.Double(3));
       ASSIGN_OR_RETURN(const double rate, args.Double(4));
       plc.CreateBlockage(minx, miny, maxx, maxy, rate);
       return Json::Value();
     }},
    {"GetBlockages",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return DoubleVectorsToJson(plc.GetBlockages());
     }},
    {"MakeSoftMacrosSquare",
     [](PlacementCost& plc, const Args& args) -> Reply {
       plc.MakeSoftMacrosSquare();
       return Json::Value();
     }},

    // Adjacency matrices; a netlist that breaks their preconditions gives a
    // failed status.
    {"GetMacroAdjacency",
     [](PlacementCost& plc, const Args& args) -> Reply {
       // A netlist that breaks the matrix's preconditions returns its status from here, which the
       // dispatcher turns into a failed reply. On success the matrix is moved into the reply, not
       // copied.
       ASSIGN_OR_RETURN(std::vector<int64_t> matrix, plc.GetMacroAdjacency());
       return ReplyValue::Int64Array(std::move(matrix));
     }},
    {"GetMacroAndClusteredPortAdjacency",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(PlacementCost::MacroPortAdjacency adjacency,
                        plc.GetMacroAndClusteredPortAdjacency());
       // Both vectors are moved out of `adjacency` into one reply that carries two arrays.
       return ReplyValue::Int64AndIntArrays(std::move(adjacency.matrix),
                                            std::move(adjacency.cluster_cells));
     }},

    // Area constraints and port sides.
    {"GetAreaConstraint",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const int32_t node, args.Int(0));
       return DoubleVectorsToJson(plc.GetAreaConstraint(node));
     }},
    {"AddAreaConstraint",
     [](PlacementCost& plc, const Args& args) -> Reply {
       ASSIGN_OR_RETURN(const std::vector<int32_t> nodes, args.IntVector(0));
       ASSIGN_OR_RETURN(const std::vector<double> rectangle, args.DoubleVector(1));
       return ReplyValue::Status(plc.AddAreaConstraint(nodes, rectangle));
     }},
    {"ClearAreaConstraints",
     [](PlacementCost& plc, const Args& args) -> Reply {
       plc.ClearAreaConstraints();
       return Json::Value();
     }},
    {"HasAreaConstraint",
     [](PlacementCost& plc, const Args& args) -> Reply {
       return Json::Value(plc.HasAreaConstraint());
     }},
    {"UpdatePortSides",
     [](PlacementCost& plc, const Args& args) -> Reply {
       plc.UpdatePortSides();
       return Json::Value();
     }},
    {"SnapPortsToEdges",
     [](PlacementCost& plc, const Args& args) -> Reply {
       plc.SnapPortsToEdges();
       return Json::Value();
     }},
};

using CommandTable = absl::flat_hash_map<absl::string_view, Handler>;

// Built on the first call; a function-local static is initialised once even when threads race. The
// map is allocated and never freed, so it is never destroyed at process exit.
const CommandTable& Commands() {
  static const CommandTable* const table = [] {
    auto* t = new CommandTable();
    // Keys are views of the string literals in kCommands, which have static storage, so they stay
    // valid for the process's life.
    for (const Command& command : kCommands) {
      // emplace gives false for a name already present. A second "GetCost" entry would thus stop
      // the process at the first dispatch, not answer with one handler or the other.
      CHECK(t->emplace(command.name, command.handler).second)
          << "Command listed twice: " << command.name;
    }
    return t;
  }();
  return *table;
}

}  // namespace

// Checks run in this order: request shape, name conversion, name lookup, "args" shape, then the
// handler. So an unknown name with a bad "args" is reported as "Unknown function".
ReplyValue DispatchCommandReply(PlacementCost& plc, const Json::Value& request) {
  // A null request reads as an object without members.
  if (!request.isNull() && !request.isObject()) {
    return ReplyValue::Status(
        absl::InvalidArgumentError("A request must be a JSON object"));
  }
  // A static null value gives name_value and args a live Value to refer to when the request is
  // null.
  static const Json::Value kNull;
  // Const operator[] on an object with no "name" member gives null, which then goes through the
  // text reader below.
  const Json::Value& name_value = request.isObject() ? request["name"] : kNull;
  // A string name is looked up where it lies; any other kind goes through
  // the text reader, which gives the same text or the error.
  absl::string_view name;
  // Declared outside the branch so that `name`, when it views this string, stays valid through the
  // lookup, the handler call and every error message below.
  absl::StatusOr<std::string> name_text;
  const char* name_begin;
  const char* name_end;
  if (name_value.isString() && name_value.getString(&name_begin, &name_end)) {
    name = absl::string_view(name_begin, static_cast<size_t>(name_end - name_begin));
  } else {
    // Whatever the text reader gives, text or error, decides the name; its error becomes "Command
    // name: " followed by the reader's message.
    name_text = JsonToText(name_value);
    if (!name_text.ok()) {
      return ReplyValue::Status(absl::InvalidArgumentError(
          absl::StrCat("Command name: ", name_text.status().message())));
    }
    name = *name_text;
  }
  const CommandTable& commands = Commands();
  // Exact and case-sensitive: "getcost" is answered with "Unknown function: getcost".
  const auto it = commands.find(name);
  if (it == commands.end()) {
    return ReplyValue::Status(
        absl::InvalidArgumentError(absl::StrCat("Unknown function: ", name)));
  }
  // "args" is looked at only once the command is known; a missing member reads as null, and Args
  // then sees zero elements.
  const Json::Value& args = request.isObject() ? request["args"] : kNull;
  // This keeps Args's precondition: {"name": "NumNodes", "args": {}} is answered with "NumNodes:
  // \"args\" must be an array" before any handler runs.
  if (!args.isNull() && !args.isArray()) {
    return ReplyValue::Status(absl::InvalidArgumentError(
        absl::StrCat(name, ": \"args\" must be an array")));
  }
  // A handler's failed status, from argument reading or from the cost object, becomes a failed
  // ReplyValue. An ok reply is moved out without a copy.
  Reply reply = it->second(plc, Args(name, args));
  if (!reply.ok()) return ReplyValue::Status(std::move(reply).status());
  return *std::move(reply);
}

// Lists every entry in table order, both spellings of the hard-macro switch included. The reserve
// matches the table's length exactly.
std::vector<absl::string_view> CommandNames() {
  std::vector<absl::string_view> names;
  names.reserve(sizeof(kCommands) / sizeof(kCommands[0]));
  for (const Command& command : kCommands) names.push_back(command.name);
  return names;
}

// Builds the Json::Value form of the reply through ToJson, for callers that need a value tree
// instead of a ReplyValue.
Json::Value DispatchCommand(PlacementCost& plc, const Json::Value& request) {
  return DispatchCommandReply(plc, request).ToJson();
}

}  // namespace frontend
