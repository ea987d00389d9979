// The stamp of a program built without one (see base/build_info.h). Weak,
// so that a program's generated stamp replaces it; in a file of its own, so
// that no reader of the stamp can see this initialiser.
#include "absl/base/attributes.h"
#include "base/build_stamp.h"

namespace build_info_internal {

ABSL_ATTRIBUTE_WEAK extern const BuildStamp kBuildStamp = {
    .user_host_client = "",
    .tool = "",
    .client_dir = "",
    .target_binary_path = "",
    .label = "",
    .depot_path = "",
    .changelist = "",
    .target = "",
    .toolchain = "",
    .time_text = "Built on Jan 01 1970 00:00:00 (0)",
    .timestamp = 0,
};

}  // namespace build_info_internal
