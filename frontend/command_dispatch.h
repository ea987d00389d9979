// Command dispatch: one parsed request in, one reply value out.
//
// A request is a JSON object {"name": command, "args": [arguments]}. The
// command name (matched exactly) selects one operation of the PlacementCost;
// its arguments are read by position from "args" (a missing "args" or
// position reads as null) with the readers of json_conversions.h, and the
// operation's result is encoded in the command's reply form.
//
// Thread-safety: runs on the request thread only, like the PlacementCost.
#ifndef FRONTEND_COMMAND_DISPATCH_H_
#define FRONTEND_COMMAND_DISPATCH_H_

#include <vector>

#include "absl/strings/string_view.h"
#include "engine/placement_cost.h"
#include "frontend/reply_value.h"
#include "json/value.h"

namespace frontend {

// Runs the command that `request` names on `plc` and returns the reply value.
// Never fails: a name that is no command gives the status form of
// INVALID_ARGUMENT "Unknown function: " + name (the empty name for a request
// without one); a request that is neither an object nor null, an "args" that
// is neither an array nor null, or an argument that cannot be read as its
// kind gives a failed status form naming the problem; a failed operation
// gives its status form.
Json::Value DispatchCommand(veldrana::PlacementCost& plc,
                            const Json::Value& request);

// The same, with the reply as a ReplyValue: large numeric replies are kept
// as their numbers, so that ReplyValue::Text writes them without a value
// tree. This is the request loop's road.
ReplyValue DispatchCommandReply(veldrana::PlacementCost& plc,
                                const Json::Value& request);

// The names of all commands, in the order of the dispatch table (the
// command reference, docs/protocol.md, is checked against it).
std::vector<absl::string_view> CommandNames();

}  // namespace frontend

#endif  // FRONTEND_COMMAND_DISPATCH_H_
