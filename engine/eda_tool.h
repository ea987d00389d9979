// EdaTool: the place-and-route tool dialect of an exported placement script.
//
// The front end turns the tool name of a request into one of these values;
// PlacementCost::SavePlacementPnr picks its line templates by it.
//
// Thread-safety: constants only.
#ifndef ENGINE_EDA_TOOL_H_
#define ENGINE_EDA_TOOL_H_

#include <cstdint>

namespace veldrana {

using EdaTool = int32_t;

inline constexpr EdaTool kEdaToolDct = 0;      // "dct"
inline constexpr EdaTool kEdaToolInnovus = 1;  // "innovus"
inline constexpr EdaTool kEdaToolIcc2 = 2;     // "icc2"

// A tool name without a dialect. SavePlacementPnr refuses it with INTERNAL
// "Unsupported tool" before opening anything.
inline constexpr EdaTool kEdaToolUnsupported = -1;

}  // namespace veldrana

#endif  // ENGINE_EDA_TOOL_H_
