#include "base/init_quorix.h"

#include <cxxabi.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>
#include <exception>

#include "absl/base/internal/raw_logging.h"
#include "absl/debugging/internal/demangle.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"
#include "absl/flags/usage.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/allocator_properties.h"
#include "base/build_info.h"
#include "base/commandlineflags.h"
#include "base/coreutil.h"
#include "base/examine_stack.h"
#include "base/heap-checker.h"
#include "base/init_quorix_flags.h"
#include "base/log_escape.h"
#include "base/log_file_flags.h"
#include "base/log_sink.h"
#include "base/logger.h"
#include "base/logging.h"
#include "base/mlock.h"
#include "base/process_state.h"
#include "base/profile-handler.h"
#include "base/pure_virtual.h"
#include "base/quorixinit.h"
#include "base/resource.h"
#include "base/signal-handler.h"
#include "base/syslog_util.h"
#include "base/sysinfo.h"
#include "base/thread_stack.h"
#include "kalvorn/api/base/rcu.h"
#include "program_image_remapper/hugepage_data.h"
#include "program_image_remapper/hugepage_data_flags.h"
#include "program_image_remapper/hugepage_text.h"
#include "program_image_remapper/hugepage_text_flags.h"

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

// Process identity and priority (base/resource.h). The switch of `uid` and
// `gid` runs only when start-up is asked to switch identity.
DEFINE_V1_FLAG(string, uid, "nobody", "If root, switch to this user id (or empty-string not to switch)");
DEFINE_V1_FLAG(string, gid, "=uid",
               "If root, switch to this group id (matches --uid unless overridden)");
DEFINE_V1_FLAG(int32, nice_priority_level, 0, "Nice priority level of the program");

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

namespace {

// The start-up banner, one INFO line per item.
void LogBanner() {
  LOG(INFO) << "Process id " << getpid();
  std::string cwd;
  if (!GetCurrentWorkingDirectory(&cwd)) LOG(WARNING) << "getcwd() failed";
  LOG(INFO) << "Current working directory " << base_logging::LogEscaped(cwd);
  LOG(INFO) << "Current timezone is "
            << absl::FormatTime("%Z (currently UTC %Ez)", absl::Now(), absl::LocalTimeZone());
  LOG(INFO) << BuildTimeText();
  LOG(INFO) << " at " << BuildUserHostClient();
  LOG(INFO) << " as " << BuildTarget();
  LOG(INFO) << " for " << BuildToolchain();
  if (!BuildChangelist().empty()) LOG(INFO) << " from " << BuildChangelist();
  if (!BuildLabel().empty()) LOG(INFO) << "Build label: " << BuildLabel();
  LOG(INFO) << "Build tool: " << BuildTool();
  LOG(INFO) << "Build target: " << BuildTargetBinaryPath();
  LOG(INFO) << "Command line arguments:";
  const std::vector<std::string>& arguments = GetProgramArguments();
  for (size_t i = 0; i < arguments.size(); ++i) {
    // An argument may hold any byte (a file name with a newline, say).
    LOG(INFO) << "argv[" << i << "]: '" << base_logging::LogEscaped(arguments[i]) << "'";
  }
}

// The terminate handler start-up replaced.
std::terminate_handler g_previous_terminate_handler = nullptr;

// Does nothing in this system: the place where a start-up extension of
// another program would run, between the read-copy-update module and the
// profile handler.
void StartUpHook() {}

}  // namespace

void InitQuorixImpl(const char* usage, int* argc, char*** argv, bool remove_flags,
                    bool switch_identity) {
  // 1. The main thread's stack, the symbolizer. This absl has no sampling
  // flags for its hash tables and no arena sampler, so no sampling listener
  // is registered.
  InitMainThreadStackBounds();
  absl::InitializeSymbolizer((*argv)[0]);
  // The symbolizer maps its working memory at its first use and keeps it
  // for the next one: using it once now means that a crash report never
  // needs a fresh mapping to name its frames, which a process out of
  // address space (ulimit -v) could not get.
  {
    char name[128];
    absl::Symbolize(reinterpret_cast<const void*>(&InitQuorixImpl), name, sizeof(name));
  }
  // Before any write: under a file-size limit a write fails with EFBIG
  // (which every writer reports) rather than ending the process by SIGXFSZ
  // with no word, as it would on a flag error or the first log lines.
  IgnoreFileSizeLimitSignal();

  // 2. Start-up runs once.
  const int32_t previous_init_quorix_state = ExchangeInitState(DURING_INIT_QUORIX);
  CHECK(previous_init_quorix_state == BEFORE_INIT_QUORIX);
  // The exit watcher counts from the exit's start (base/signal-handler.h).
  SetProcessExitingAtMainThreadExit();

  // 3.
  if (usage != nullptr && usage[0] != '\0') {
    absl::SetProgramUsageMessage(usage);
  }
  // 4.
  RecordProcessStartTime();
  // 5. Tests run with their scratch directory as the data directory. The
  // flag belongs to the file layer; a program without it has nothing to set.
  if (const char* test_tmpdir = getenv("TEST_TMPDIR");
      test_tmpdir != nullptr && test_tmpdir[0] != '\0') {
    SetFlagValue("datadir", test_tmpdir);
  }
  // 6.
  doing_command_line_flags_parsing = true;
  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsing);
  doing_command_line_flags_parsing = false;

  // 7.
  ParseCommandLineFlagsV1(argc, argv, remove_flags);
  // A default read from the environment is computed by now at the latest,
  // so that a bad one stops start-up here rather than at the first log file.
  (void)absl::GetFlag(FLAGS_max_log_size);
  // 8. Logging comes up right after the parse: the mark first, then the
  // raw-log hooks (installed already by a static initialiser; this call is
  // the guarantee), then the log files.
  logging_internal::SetLoggingFlagsParsed();
  base_logging::InstallRawLogHooks();
  std::function<void()> logging_done = base_logging::Initialize();

  // 9. --help and its kind end the process with status 1, --version and
  // --only_check_args with status 0.
  const int usage_exit = HandleUsageFlagsV1(std::cout);
  if (usage_exit != -1) {
    std::cout.flush();
    exit(usage_exit);
  }
  // 10.
  InvokeDebugger("InitQuorix");
  if (g_debugger_hook_for_testing != nullptr) g_debugger_hook_for_testing();

  // 11.
  after_command_line_flags_parsing = true;
  REQUIRE_MODULE_INITIALIZED(command_line_flags_parsed);
  after_command_line_flags_parsing = false;

  // 12, 13.
  const bool silent = absl::GetFlag(FLAGS_silent_init);
  GetKernelVersionInfo();
  if (!silent) {
    LOG(INFO) << GetKernelVersionString();
    const std::string experiments =
        init_quorix_internal::EnabledExperiments(AllocatorProperties());
    if (!experiments.empty()) LOG(INFO) << "Allocator experiments enabled: " << experiments;
  }

  // 14. The nice level, relative to the current one.
  if (const int32_t level = FLAGS_nice_priority_level; level != 0) {
    errno = 0;
    CHECK(nice(level) != -1 || errno == 0)
        << "Could not change the nice priority level by " << level;
    if (!silent) LOG(INFO) << "Changed the nice priority level by " << level;
  }
  // 15.
  if (switch_identity) SwitchUserAndRoot();
  // 16.
  ApplyMlockStyle();
  // 17.
  if (!silent) LogBanner();

  // 18.
  ApplyKernelCoreDumpPolicy();
  g_previous_terminate_handler = std::set_terminate(UnhandledExceptionHandler);
  init_quorix_internal::LinkPureVirtualHandler();
  // 19.
  InstallSignalHandlers();
  base_logging::FlushLogSinks();

  // 20.
  if (quorix::HeapLeakChecker::IsActive()) {
    ABSL_RAW_LOG(WARNING, "HeapLeakChecker is active; not remapping data into hugepages.");
  } else {
    if (HugepageDataHint()) absl::SetFlag(&FLAGS_hugepage_data, true);
    RemapDataInHugePages();
  }

  // 21.
  rcu::RunModuleInitializer();
  StartUpHook();
  quorix::ProfileHandler::RegisterThread();
  SetVirtualMemoryLimit();

  // 22.
  RunInitializersOfType("module");

  // 23.
  if (HugepageTextHint()) absl::SetFlag(&FLAGS_hugepage_text, true);
  SetUpHugepageText();
  MLockBuildId();

  // 24.
  if (absl::GetFlag(FLAGS_syslog_on_start)) SendStartupUsageRecord(BuildStartupUsageRecord());

  // 25, 26.
  StartHeapLeakChecker();
  if (!silent && quorix::HeapLeakChecker::IsActive()) {
    LOG(WARNING) << "Heap leak checker is active -- Performance may suffer";
  }

  // 27. Later readers (initialisers required after start-up) see it off.
  absl::SetFlag(&FLAGS_silent_init, false);

  // 28.
  ExchangeInitState(AFTER_INIT_QUORIX);
  if (logging_done) logging_done();

  // 29.
  LogProcessStateChange("InitQuorixDone", nullptr);
}

bool GetCurrentWorkingDirectory(std::string* out) {
  std::vector<char> buffer(128, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return false;
    buffer.assign(buffer.size() * 2, '\0');
  }
  out->assign(buffer.data());
  return true;
}

namespace {

// What the C++ runtime's own terminate handler says of the exception
// ("terminate called after throwing an instance of '<type>'", and "  what():
// <text>" for a std::exception), said here as it says it, but within the
// end's deadline: the runtime writes it with plain writes to standard error,
// which a pipe that nobody reads holds for good.
void NameTheException() {
  const std::type_info* const type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    base_logging::CopyTextToStderr("terminate called without an active exception\n", nullptr);
    return;
  }
  const char* const name = type->name();
  int status = -1;
  char* const demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // Each line as one text: nothing is glued to a part of it.
  base_logging::CopyLineToStderr(
      {"terminate called after throwing an instance of '", status == 0 ? demangled : name, "'\n"});
  if (status == 0) free(demangled);
  try {
    throw;
  } catch (const std::exception& exception) {
    base_logging::CopyLineToStderr({"  what():  ", exception.what(), "\n"});
  } catch (...) {
  }
}

std::atomic<bool> g_terminating{false};

}  // namespace

void UnhandledExceptionHandler() {
  // The end begins before anything is written: the exit watcher counts from
  // here, and every write below (standard error, and the failure handler's
  // flushes of the log files after the abort) ends by the end's deadline.
  base_logging::BeginTheEnd();
  if (g_terminating.exchange(true)) {
    base_logging::CopyTextToStderr("terminate called recursively\n", nullptr);
    abort();
  }
  // The log files first: what they buffered is the durable record, and a
  // standard error that takes nothing may use up the end's deadline that
  // the failure handler's flush, after the abort, would need.
  base_logging::FlushAllLogFiles();
  base_logging::CopyTextToStderr("Unhandled exception:\n", nullptr);
  DumpStackTrace(0, base_logging::CopyTextToStderr, nullptr);
  // The stack is out; the abort that follows prints no second one.
  base_logging::SuppressSigabrtStackTrace();
  // The runtime's own handler would write its text with plain writes: it is
  // said here instead. Any other (a program's own) is called.
  if (g_previous_terminate_handler == &__gnu_cxx::__verbose_terminate_handler) {
    NameTheException();
  } else if (g_previous_terminate_handler != nullptr) {
    g_previous_terminate_handler();
  }
  abort();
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

void ReportPureVirtualCall(const char* mangled_type_name) {
  if (mangled_type_name == nullptr) {
    LOG(FATAL) << "Pure virtual method invoked in constructor/destructor or after free; ";
  }
  // A type's name is mangled as the name of an entity would be after "_Z".
  const std::string symbol = std::string("_Z") + mangled_type_name;
  char name[127];
  if (!absl::debugging_internal::Demangle(symbol.c_str(), name, sizeof(name))) {
    snprintf(name, sizeof(name), "%s", mangled_type_name);
  }
  LOG(FATAL) << "Pure virtual method of class " << name
             << " invoked in constructor/destructor or after free; ";
  abort();  // not reached
}

}  // namespace init_quorix_internal

void CheckNotDuringInit(const char* kind) {
  init_quorix_internal::CheckNotDuringInitWithLists(
      kind, init_quorix_internal::DefaultGrandfatheredLists());
}
