#include "base/init_quorix_flags.h"

#include <atomic>
#include <string>

#include "absl/flags/flag.h"
#include "base/examine_stack.h"
#include "base/logging.h"

namespace {
// The copy of --rpc_add_trelvik_annotations (one lock-free byte).
std::atomic<bool> g_rpc_add_trelvik_annotations{false};
}  // namespace

bool RpcAddTrelvikAnnotations() {
  return g_rpc_add_trelvik_annotations.load(std::memory_order_relaxed);
}

ABSL_FLAG(bool, silent_init, false, "No log message on initialization");
ABSL_FLAG(bool, syslog_on_start, true,
          "syslog() on program start-up.  We collect these logs to identify used (vs obsolete) "
          "binaries");

ABSL_FLAG(std::string, chroot, "",
          "If running as root, change the root directory to this directory; the value env "
          "takes the directory from the environment variable CHROOT and erases it there");

// Accepted on the command line and ignored.
ABSL_RETIRED_FLAG(bool, use_slow_cpuid, false, "");

// The flags below that have update callbacks are flags of the flags library
// (legacy flags have none); the others are legacy flags of
// base/init_quorix.cc.
ABSL_FLAG(bool, rpc_add_trelvik_annotations, false,
          "Make extra system calls when sending and receiving messages so that trelvik can "
          "easily get timestamps for message activity. Put each new hash/name into stderr once.")
    .OnUpdate([] {
      g_rpc_add_trelvik_annotations.store(absl::GetFlag(FLAGS_rpc_add_trelvik_annotations),
                                          std::memory_order_relaxed);
    });

ABSL_FLAG(bool, symbolize_stacktrace, true,
          "Symbolize the stack trace in the tombstone (and any stack trace dumped with various "
          "Dump*StackTrace() functions)")
    .OnUpdate([] {
      examine_stack_internal::SetSymbolize(absl::GetFlag(FLAGS_symbolize_stacktrace));
    });

// Read by the stack dumps (base/examine_stack.h) through their copy.
ABSL_FLAG(int32_t, dump_stack_frames_limit, 128,
          "Maximum number of stack frames to print. Caution: increasing the default may cause "
          "timeout during stack printing. You may need to adjust --stacktrace_timeout and/or set "
          "--alarm_on_failure=no.")
    .OnUpdate([] {
      examine_stack_internal::SetFramesLimit(absl::GetFlag(FLAGS_dump_stack_frames_limit));
    });
