#include "base/init_quorix.h"

#include <atomic>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"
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
  // The parser keeps argv[0] and the positional arguments.
  std::vector<char*> remaining = absl::ParseCommandLine(*argc, *argv);
  // A default read from the environment is computed by now at the latest,
  // so that a bad one stops start-up here rather than at the first log file.
  (void)absl::GetFlag(FLAGS_max_log_size);
  if (remove_flags) {
    for (size_t i = 0; i < remaining.size(); ++i) (*argv)[i] = remaining[i];
    (*argv)[remaining.size()] = nullptr;
    *argc = static_cast<int>(remaining.size());
  }
  if (!absl::GetFlag(FLAGS_silent_init)) {
    VLOG(1) << "InitQuorix done";
  }
  absl::SetFlag(&FLAGS_silent_init, false);
  g_init_state.store(AFTER_INIT_QUORIX);
}

bool InitQuorixDone() { return g_init_state.load() == AFTER_INIT_QUORIX; }
