#include "base/init_quorix.h"

#include <stdlib.h>

#include <atomic>
#include <functional>
#include <iostream>

#include "absl/flags/flag.h"
#include "absl/flags/usage.h"
#include "base/commandlineflags.h"
#include "base/init_quorix_flags.h"
#include "base/log_file_flags.h"
#include "base/logging.h"
#include "base/quorixinit.h"

// Legacy flags of start-up. The two action flags are read by the check of
// calls made before start-up has finished, which comes with the rest of the
// start-up sequence; `data_version` is read by nothing.
DEFINE_V1_FLAG(int32, temp_bad_calls_before_init_quorix_returns_action, 3,
               "behaviour on an illegal call before InitQuorix() returns.  0=ignore; 1=INFO log; "
               "2=ERROR log; 3=FATAL.  This flag may be removed at will, and the behaviour will "
               "be FATAL.  Please do not count on the flag continuing to exist; instead fix your "
               "code not to make illegal calls before InitQuorix() returns.");
DEFINE_V1_FLAG(int32, temp_grandfathered_bad_calls_before_init_quorix_returns_action, -1,
               "behaviour on an illegal, but temporarily permitted calls before InitQuorix() "
               "returns.  -1 is default for the allowlist entry.  0=ignore; 1=INFO log; 2=ERROR "
               "log; 3=FATAL.  This flag may be removed at will, and the behaviour will be "
               "FATAL.  Please do not count on the flag continuing to exist; instead fix your "
               "code not to make illegal calls before InitQuorix() returns.");
DEFINE_V1_FLAG(string, data_version, "", "Data version of the server");

// Legacy flags registered here for other parts of the runtime (the failure
// handling and the RPC tracing); nothing in this program reads them yet.
DEFINE_V1_FLAG(bool, tracer_debug_refcounts, false,
               "Record, for debugging, how each reference to a tracer was acquired.");
DEFINE_V1_FLAG(bool, rpc_add_trelvik_clear_once, true, "Clear all new hash/name bits.");
DEFINE_V1_FLAG(bool, rpc_add_trelvik_set_once, false, "Set all new hash/name bits.");
DEFINE_V1_FLAG(bool, dump_all_maps_on_failure, false,
               "Include all mappings (rather than just code files) from/proc/self/maps in a "
               "failure dump");
DEFINE_V1_FLAG(bool, skip_address_map, false, "Skip the address map in the tombstone");

namespace {

enum InitState : int { BEFORE_INIT_QUORIX = 0, DURING_INIT_QUORIX = 1, AFTER_INIT_QUORIX = 2 };
std::atomic<int> g_init_state{BEFORE_INIT_QUORIX};

}  // namespace

void InitQuorix(const char* usage, int* argc, char*** argv, bool remove_flags) {
  int previous = g_init_state.exchange(DURING_INIT_QUORIX);
  CHECK(previous == BEFORE_INIT_QUORIX)
      << "previous_init_quorix_state == BEFORE_INIT_QUORIX";
  if (usage != nullptr && usage[0] != '\0') {
    absl::SetProgramUsageMessage(usage);
  }
  ParseCommandLineFlagsV1(argc, argv, remove_flags);
  // A default read from the environment is computed by now at the latest,
  // so that a bad one stops start-up here rather than at the first log file.
  (void)absl::GetFlag(FLAGS_max_log_size);
  // --help and its kind end the process with status 1, --version and
  // --only_check_args with status 0.
  const int usage_exit = HandleUsageFlagsV1(std::cout);
  if (usage_exit != -1) {
    std::cout.flush();
    exit(usage_exit);
  }
  // Logging comes up right after the parse: the mark first, then the raw-log
  // hooks (installed already by a static initialiser; this call is the
  // guarantee), then the log files.
  logging_internal::SetLoggingFlagsParsed();
  base_logging::InstallRawLogHooks();
  if (std::function<void()> done = base_logging::Initialize()) done();

  // Work that must follow flag parsing: every module initialiser, once, in
  // dependency order. (Interim place: right after logging comes up, until start-up runs
  // them with its other steps.)
  RunInitializersOfType("module");
  if (!absl::GetFlag(FLAGS_silent_init)) {
    VLOG(1) << "InitQuorix done";
  }
  absl::SetFlag(&FLAGS_silent_init, false);
  g_init_state.store(AFTER_INIT_QUORIX);
}

bool InitQuorixDone() { return g_init_state.load() == AFTER_INIT_QUORIX; }
