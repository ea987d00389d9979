// Flags of process start-up that other files read.
#ifndef BASE_INIT_QUORIX_FLAGS_H_
#define BASE_INIT_QUORIX_FLAGS_H_

#include <cstdint>
#include <string>

#include "absl/flags/declare.h"
#include "base/commandlineflags.h"

// No log message on initialization; start-up resets it to false when it ends.
ABSL_DECLARE_FLAG(bool, silent_init);
// The root directory the identity switch changes to (base/resource.h).
ABSL_DECLARE_FLAG(std::string, chroot);
// Whether start-up builds its usage record (which this program sends nowhere).
ABSL_DECLARE_FLAG(bool, syslog_on_start);

// Flags of the failure handling, registered here so that their names and
// help texts exist in every program. Changing `symbolize_stacktrace` also
// switches the symbolisation of FATAL stack traces (base/logging.h).
ABSL_DECLARE_FLAG(bool, symbolize_stacktrace);
ABSL_DECLARE_FLAG(int32_t, dump_stack_frames_limit);
// Legacy flags, defined in base/init_quorix.cc.
DECLARE_V1_FLAG(bool, dump_all_maps_on_failure);
DECLARE_V1_FLAG(bool, skip_address_map);

// Flags of the RPC tracing, registered here: `rpc_add_trelvik_annotations`
// is also copied, whenever it changes, into a process-wide byte that the
// thread library reads without the flags library's lock.
ABSL_DECLARE_FLAG(bool, rpc_add_trelvik_annotations);
bool RpcAddTrelvikAnnotations();

#endif  // BASE_INIT_QUORIX_FLAGS_H_
