#include "base/init_quorix.h"

#include <atomic>
#include <functional>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"
#include "base/commandlineflags.h"
#include "base/init_quorix_flags.h"
#include "base/log_file_flags.h"
#include "base/logging.h"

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
  // Records argv[0] as the program's name (the log files are named after
  // it); with `remove_flags` argv[0] and the positional arguments are left,
  // in order, followed by a null.
  ParseCommandLineFlagsV1(argc, argv, remove_flags, /*handle_usage=*/true);
  // A default read from the environment is computed by now at the latest,
  // so that a bad one stops start-up here rather than at the first log file.
  (void)absl::GetFlag(FLAGS_max_log_size);
  // Logging comes up right after the parse: the mark first, then the raw-log
  // hooks (installed already by a static initialiser; this call is the
  // guarantee), then the log files.
  logging_internal::SetLoggingFlagsParsed();
  base_logging::InstallRawLogHooks();
  if (std::function<void()> done = base_logging::Initialize()) done();
  if (!absl::GetFlag(FLAGS_silent_init)) {
    VLOG(1) << "InitQuorix done";
  }
  absl::SetFlag(&FLAGS_silent_init, false);
  g_init_state.store(AFTER_INIT_QUORIX);
}

bool InitQuorixDone() { return g_init_state.load() == AFTER_INIT_QUORIX; }
