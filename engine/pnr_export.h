// Place-and-route script export: the placement of a cost object written as
// placement commands of one of three tool dialects (see eda_tool.h), with
// soft macros optionally expanded into the standard cells of their groups.
//
// PlacementCost::SavePlacementPnr is the entry the front end uses; it calls
// WritePnrScript below.
//
// Thread-safety: runs on the caller's thread; reads the cost object only.
#ifndef ENGINE_PNR_EXPORT_H_
#define ENGINE_PNR_EXPORT_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "engine/eda_tool.h"

namespace veldrana {

class PlacementCost;

// Writes one block of lines per placed standard cell and placed hard macro
// of `cost`, in node-index order, to `filename` ("kl://bucket/object" or a
// local path, created or truncated).
//
// Grouping is on when both `unclustered_netlist` (netlist file list, as
// PlacementCost::Create takes it) and `partition_file` (local path; line i
// is the group number of node i of the unclustered netlist; read up to the
// node count, the end of the file, a read error or a line longer than 64 KiB,
// whichever comes first) are non-empty.
// Each placed soft macro is then written as the cells of the group it names
// ("Grp_" + group number), at the soft macro's location.
//
// `project_name` selects the short syntax of dialect 1 for the projects
// that take it (exact, case-sensitive match).
//
// Returns OK once the whole script is written and closed. Failures:
// - INTERNAL "Unsupported tool" for a dialect other than 0, 1, 2;
// - INVALID_ARGUMENT when `filename`, `unclustered_netlist` or
//   `partition_file` holds a NUL byte, or (grouping on) when the partition
//   file is a device (engine/file_name_checks.h); a partition file that
//   cannot be opened or read (a directory, say) only leaves groups out;
// - the load status of the unclustered netlist;
// - INTERNAL "Did not find group information from metis file." for a placed
//   soft macro without a group (grouping on);
// - INTERNAL "Unexpected orientation string!" for a hard macro whose
//   orientation has no name (dialects 1 and 2);
// - INTERNAL "Groups/Netlist mismatch: ..." when the written group cells do
//   not add up to the unclustered netlist's standard cells;
// - the writer's closing status when the output cannot be opened or
//   written.
// In the first six cases the output is not opened: nothing is created,
// truncated or uploaded.
absl::Status WritePnrScript(const PlacementCost& cost, absl::string_view filename,
                            absl::string_view unclustered_netlist,
                            absl::string_view partition_file, EdaTool tool,
                            absl::string_view project_name);

}  // namespace veldrana

#endif  // ENGINE_PNR_EXPORT_H_
