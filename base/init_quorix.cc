#include "base/init_quorix.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <iostream>
#include <set>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/usage.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "base/examine_stack.h"
#include "base/init_quorix_flags.h"
#include "base/log_file_flags.h"
#include "base/logging.h"
#include "base/quorixinit.h"

// Legacy flags of start-up. The two action flags are read by
// CheckNotDuringInit; `data_version` is read by nothing.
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

// The start-up state: written by start-up only, read by CheckNotDuringInit
// from any thread. The word and its spin lock (a plain flag: the holder only
// loads or stores the word, so a waiter spins without sleeping).
enum InitState : int32_t { BEFORE_INIT_QUORIX = 0, DURING_INIT_QUORIX = 1, AFTER_INIT_QUORIX = 2 };

class StartUpLock {
 public:
  void Lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      while (locked_.load(std::memory_order_relaxed)) {
      }
    }
  }
  void Unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

ABSL_CONST_INIT StartUpLock g_init_lock;
ABSL_CONST_INIT int32_t g_init_state = BEFORE_INIT_QUORIX;  // guarded by g_init_lock

int32_t ReadInitState() {
  g_init_lock.Lock();
  const int32_t state = g_init_state;
  g_init_lock.Unlock();
  return state;
}

// Sets the state and returns the one it replaces.
int32_t ExchangeInitState(int32_t state) {
  g_init_lock.Lock();
  const int32_t previous = g_init_state;
  g_init_state = state;
  g_init_lock.Unlock();
  return previous;
}

// True only while start-up itself runs the module initialiser of that name.
bool doing_command_line_flags_parsing = false;
bool after_command_line_flags_parsing = false;

void (*g_debugger_hook_for_testing)() = nullptr;

}  // namespace

// The two phases of flag parsing, as module initialisers that other
// initialisers may depend on. Start-up runs them itself; any other run ends
// the process.
REGISTER_MODULE_INITIALIZER(command_line_flags_parsing, {
  CHECK(doing_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing): InitQuorix does it "
         "for you.";
});
REGISTER_MODULE_INITIALIZER(command_line_flags_parsed, {
  CHECK(after_command_line_flags_parsing)
      << "Can't call REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed): InitQuorix does it "
         "for you.";
});

void InitQuorix(const char* usage, int* argc, char*** argv, bool remove_flags) {
  InitQuorixImpl(usage, argc, argv, remove_flags, /*switch_identity=*/false);
}

void InitQuorixImpl(const char* usage, int* argc, char*** argv, bool remove_flags,
                    bool switch_identity) {
  (void)switch_identity;
  const int32_t previous_init_quorix_state = ExchangeInitState(DURING_INIT_QUORIX);
  CHECK(previous_init_quorix_state == BEFORE_INIT_QUORIX)
      << "previous_init_quorix_state == BEFORE_INIT_QUORIX";
  if (usage != nullptr && usage[0] != '\0') {
    absl::SetProgramUsageMessage(usage);
  }
  // Tests run with their scratch directory as the data directory. The flag
  // belongs to the file layer; a program without it has nothing to set.
  if (const char* test_tmpdir = getenv("TEST_TMPDIR");
      test_tmpdir != nullptr && test_tmpdir[0] != '\0') {
    SetFlagValue("datadir", test_tmpdir);
  }
  doing_command_line_flags_parsing = true;
  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing);
  doing_command_line_flags_parsing = false;

  ParseCommandLineFlagsV1(argc, argv, remove_flags);
  // A default read from the environment is computed by now at the latest,
  // so that a bad one stops start-up here rather than at the first log file.
  (void)absl::GetFlag(FLAGS_max_log_size);
  // Logging comes up right after the parse: the mark first, then the raw-log
  // hooks (installed already by a static initialiser; this call is the
  // guarantee), then the log files.
  logging_internal::SetLoggingFlagsParsed();
  base_logging::InstallRawLogHooks();
  std::function<void()> logging_done = base_logging::Initialize();

  // --help and its kind end the process with status 1, --version and
  // --only_check_args with status 0.
  const int usage_exit = HandleUsageFlagsV1(std::cout);
  if (usage_exit != -1) {
    std::cout.flush();
    exit(usage_exit);
  }
  if (g_debugger_hook_for_testing != nullptr) g_debugger_hook_for_testing();

  after_command_line_flags_parsing = true;
  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed);
  after_command_line_flags_parsing = false;

  RunInitializersOfType("module");
  absl::SetFlag(&FLAGS_silent_init, false);
  ExchangeInitState(AFTER_INIT_QUORIX);
  if (logging_done) logging_done();
}

bool InitQuorixDone() { return ReadInitState() == AFTER_INIT_QUORIX; }

namespace init_quorix_internal {

namespace {

// The reported marks of every allow-list entry.
ABSL_CONST_INIT absl::Mutex g_reported_mu(absl::kConstInit);

absl::string_view NameOf(const GrandfatheredEntry& entry) {
  return absl::string_view(entry.name, entry.length);
}

// Byte order, the shorter name first on a tie.
bool NameLess(const GrandfatheredEntry& a, const GrandfatheredEntry& b) {
  return NameOf(a) < NameOf(b);
}

}  // namespace

// This system keeps every list empty: the early calls they would allow come
// from initialisers of other programs. "RPC" is the only caller kind that
// selects the kind list; no caller here passes it.
GrandfatheredLists& DefaultGrandfatheredLists() {
  static GrandfatheredLists* lists = [] {
    static std::array<GrandfatheredEntry, 0> names;
    static std::array<GrandfatheredEntry, 0> kinds;
    static std::array<GrandfatheredEntry, 0> traces;
    SortGrandfatheredNames(absl::MakeSpan(names));
    return new GrandfatheredLists{absl::MakeSpan(names), absl::MakeSpan(kinds),
                                  absl::MakeSpan(traces)};
  }();
  return *lists;
}

void SortGrandfatheredNames(absl::Span<GrandfatheredEntry> names) {
  std::sort(names.begin(), names.end(), NameLess);
}

GrandfatheredEntry* FindGrandfatheredEntry(const char* kind, const std::set<std::string>& running,
                                           const GrandfatheredLists& lists) {
  GrandfatheredEntry* found = nullptr;
  if (absl::string_view(kind) == "RPC") {
    for (const std::string& name : running) {
      for (GrandfatheredEntry& entry : lists.kinds) {
        if (NameOf(entry) == name) found = &entry;
      }
    }
    return found;
  }
  for (const std::string& name : running) {
    const GrandfatheredEntry key{name.data(), name.size(), 0, 0};
    auto it = std::lower_bound(lists.names.begin(), lists.names.end(), key, NameLess);
    if (it != lists.names.end() && NameOf(*it) == name) found = &*it;
  }
  if (found != nullptr || lists.traces.empty()) return found;
  const std::string stack = GetCurrentStackTrace();
  for (GrandfatheredEntry& entry : lists.traces) {
    if (absl::StrContains(stack, NameOf(entry))) return &entry;
  }
  return nullptr;
}

void CheckNotDuringInitWithLists(const char* kind, const GrandfatheredLists& lists) {
  if (ReadInitState() == AFTER_INIT_QUORIX) return;
  const int32_t bad_calls_action = FLAGS_temp_bad_calls_before_init_quorix_returns_action;
  const int32_t grandfathered_action =
      FLAGS_temp_grandfathered_bad_calls_before_init_quorix_returns_action;
  if (bad_calls_action == 0 && grandfathered_action == 0) return;

  std::set<std::string> running;  // sorted by name
  GetRunningModuleInitializers(&running);
  GrandfatheredEntry* entry = FindGrandfatheredEntry(kind, running, lists);
  int32_t action = bad_calls_action;
  if (entry != nullptr) {
    bool reported_before;
    {
      absl::MutexLock lock(&g_reported_mu);
      reported_before = entry->reported != 0;
      entry->reported = 1;
    }
    action = reported_before ? 0 : grandfathered_action;
    if (action == -1) action = entry->default_action;
  }
  if (action == 0) return;
  const int severity = action == 1   ? base_logging::INFO
                       : action == 2 ? base_logging::ERROR
                                     : base_logging::FATAL;
  std::string line = absl::StrCat(kind, ": InitQuorix() has not finished yet.  ",
                                  "Initializers running: { ", absl::StrJoin(running, " "), " }   ");
  if (entry != nullptr) absl::StrAppend(&line, "grandfathered: ", NameOf(*entry), "  ");
  line += GetCurrentStackTrace();
  LOG(LEVEL(severity)) << line;
}

void SetDebuggerHookForTesting(void (*hook)()) { g_debugger_hook_for_testing = hook; }

}  // namespace init_quorix_internal

void CheckNotDuringInit(const char* kind) {
  init_quorix_internal::CheckNotDuringInitWithLists(
      kind, init_quorix_internal::DefaultGrandfatheredLists());
}
