/*
 * Keeps two process-wide atomics for the failure path: a failing-thread id that one thread claims,
 * and an exit flag that only ever turns on. It also decides from three flags which signal handlers
 * the process installs. SignalHandlerEnabled folds the comma-separated items of
 * --install_named_signal_handlers into a yes or no for one group and signal.
 * CanInstallSignalHandler and InstallOneSignalHandler then also look at the signal's current
 * action, so a handler set earlier stays. InstallFailureSignalHandlers builds one sigaction and
 * passes it through that check for each failure signal, while CheckSignalGroups rejects at
 * start-up any item that could match nothing.
 */
#include "base/signal-handler.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "base/sysinfo.h"

DEFINE_V1_FLAG(bool, alarm_on_failure, true,
               "Set an alarm in the crash handler to avoid infinite loops");
DEFINE_V1_FLAG(bool, install_signal_handlers, true, "Should we install signal handlers?");
DEFINE_V1_FLAG(
    string, install_named_signal_handlers, "failure,profiling,stackdump",
    "comma-separated list of signal numbers/groups to install if install_signal_handlers==true.  "
    "Items can be negated with a leading hyphen. The last match applies. e.g. 'failure,-11' "
    "means all the failure signal handlers except signal 11.  You may use -hup and/or -pipe to "
    "disable the default behavior of ignoring SIGHUP and SIGPIPE, whether or not the "
    "install_signal_handlers flag is set.  Any existing handlers registered before InitQuorix "
    "will not be replaced.");
DEFINE_V1_FLAG(bool, use_alternate_stack_for_signal_handlers, true,
               "Run signal handlers on a separate stack.");
// An item that names nothing ends start-up: it would silently match no
// signal ("failur,-11" would leave the failure handlers out).
REGISTER_FLAG_VALUE_CHECK(install_named_signal_handlers, &CheckSignalGroups);

// Defined only in a process that also hosts the Go runtime.
extern "C" void x_cgo_init() __attribute__((weak));

namespace {

std::atomic<int32_t> g_failing_thread{kNoFailingThread};

// Written by one thread (an exit hook) and polled by another (the exit
// watcher): an atomic byte. Relaxed order is enough, since nothing is
// published through it.
std::atomic<bool> g_process_exiting{false};


}  // namespace

int32_t ClaimFailingThread(int32_t tid) {
  int32_t expected = kNoFailingThread;
  // When the swap fails, compare_exchange_strong writes the stored id into `expected`, so the
  // return is -1 only for the call that won: a claim by thread 42 after thread 17 returns 17.
  g_failing_thread.compare_exchange_strong(expected, tid, std::memory_order_acq_rel);
  return expected;
}

int32_t FailingThreadId() { return g_failing_thread.load(std::memory_order_acquire); }

bool IsFailingThread() {
  const int32_t failing = g_failing_thread.load(std::memory_order_acquire);
  // -1 never counts as a match, so before any claim every thread gets false.
  return failing != kNoFailingThread && failing == GetTid();
}

void SetProcessExiting() { g_process_exiting.store(true, std::memory_order_relaxed); }

bool IsProcessExiting() { return g_process_exiting.load(std::memory_order_relaxed); }

namespace {

// Destroyed when the thread that made it exits: for the main thread, at
// exit() or the return from main, first of all.
struct MainThreadExitMark {
  // Set only on the main thread's copy; other threads' copies are destroyed unarmed and do
  // nothing.
  bool armed = false;
  ~MainThreadExitMark() {
    if (armed) SetProcessExiting();
  }
};
thread_local MainThreadExitMark t_main_thread_exit_mark;

}  // namespace

void SetProcessExitingAtMainThreadExit() {
  // On Linux the main thread's kernel thread id equals the process id, so any other thread returns
  // here without touching, and so without constructing, its copy of the mark.
  if (GetTid() != static_cast<int32_t>(::getpid())) return;
  // This write constructs the main thread's thread_local mark, which registers its destructor to
  // run when that thread ends.
  t_main_thread_exit_mark.armed = true;
}

// ---------------------------------------------------------------------------
// Signal groups.

namespace {

// The groups the installers ask for (see the header).
constexpr absl::string_view kSignalGroups[] = {"failure", "profiling", "stackdump", "hup",
                                               "pipe"};

// Whether `item` is the decimal text of a signal number, as
// SignalHandlerEnabled formats one.
bool IsSignalNumberText(absl::string_view item) {
  int number = 0;
  // The front checks reject "007" and "+7"; the StrCat round trip rejects any other text that
  // SimpleAtoi would still parse to the same number, so "11" passes and "011" does not.
  return !item.empty() && item.front() != '0' && item.front() != '+' &&
         absl::SimpleAtoi(item, &number) && number >= 1 && number <= SIGRTMAX &&
         absl::StrCat(number) == item;
}

}  // namespace

absl::Status CheckSignalGroups(absl::string_view items) {
  for (absl::string_view item : absl::StrSplit(items, ',')) {
    // Empty items, as in "failure,,profiling", are skipped here and match nothing in
    // SignalHandlerEnabled either.
    if (item.empty()) continue;
    absl::string_view name = item;
    // Only one hyphen is stripped: "--11" leaves "-11", which is neither a group nor a number, so
    // it fails.
    absl::ConsumePrefix(&name, "-");
    if (IsSignalNumberText(name) ||
        std::find(std::begin(kSignalGroups), std::end(kSignalGroups), name) !=
            std::end(kSignalGroups)) {
      continue;
    }
    // The check stops at the first bad item: "failur,-11" reports "failur".
    return absl::InvalidArgumentError(
        absl::StrCat("\"", item, "\" names no signal group (",
                     absl::StrJoin(kSignalGroups, ", "), ") and no signal number"));
  }
  return absl::OkStatus();
}

bool SignalHandlerEnabled(const char* group, size_t length, int signal) {
  const absl::string_view name(group, length);
  // hup and pipe start true, so SIGHUP and SIGPIPE are ignored even when install_signal_handlers
  // is false; only a negating item turns them off.
  bool enabled = name == "hup" || name == "pipe";
  if (!enabled && !FLAGS_install_signal_handlers) return false;
  char number[8];
  snprintf(number, sizeof(number), "%d", signal);
  const absl::string_view number_text(number);
  absl::string_view items = FLAGS_install_named_signal_handlers;
  // An empty list leaves each group at its starting value: hup and pipe on, every other group off.
  if (items.empty()) return enabled;
  while (true) {
    const size_t comma = items.find(',');
    absl::string_view item = items.substr(0, comma);
    const bool negated = !item.empty() && item.front() == '-';
    if (negated) item.remove_prefix(1);
    // There is no break on a match, so later items override earlier ones: "failure,-11" gives
    // signal 11 false, but "-11,failure" gives it true.
    if (item == name || item == number_text) enabled = !negated;
    // The last item has no comma after it, and substr(0, npos) above already took the whole rest.
    if (comma == absl::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  return enabled;
}

namespace {

bool IsForeignHandler(const struct sigaction& action) {
  // Anything other than default or ignore counts as someone's handler, including one installed
  // here earlier.
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

void InstallOneSignalHandler(int signal, struct sigaction* action) {
  // 7 is the length of "failure".
  if (!SignalHandlerEnabled("failure", 7, signal)) return;
  struct sigaction current;
  // A handler installed before start-up stays.
  if (sigaction(signal, nullptr, &current) == 0 && IsForeignHandler(current)) return;
  // The same action struct is reused for each signal, so SA_ONSTACK must be cleared as well as
  // set, or one signal's flag would carry over to the next.
  if (UseAlternateSignalStack(signal)) {
    action->sa_flags |= SA_ONSTACK;
  } else {
    action->sa_flags &= ~SA_ONSTACK;
  }
  struct sigaction previous;
  if (sigaction(signal, action, &previous) != 0) {
    const int error = errno;
    LOG(FATAL) << "Could not set " << strsignal(signal) << " handler: " << StrErrorWithCode(error);
  }
  // A foreign handler here, when the read above found none, means another thread installed one
  // between the two sigaction calls.
  if (IsForeignHandler(previous)) {
    LOG(FATAL) << "Registration of existing handler for " << strsignal(signal)
               << " races with InstallOneSignalHandler";
  }
}

}  // namespace

bool CanInstallSignalHandler(const char* group, size_t length, int signal) {
  if (!SignalHandlerEnabled(group, length, signal)) return false;
  struct sigaction current;
  // If the current action cannot be read, installing is allowed.
  if (sigaction(signal, nullptr, &current) != 0) return true;
  return !IsForeignHandler(current);
}

bool UseAlternateSignalStack(int signal) {
  // A weak symbol with no definition has a null address, so this is non-null only when a Go
  // runtime is linked in; then every signal gets the alternate stack, whatever the flag says.
  if (x_cgo_init != nullptr) return true;
  if (!FLAGS_use_alternate_stack_for_signal_handlers) return false;
  switch (signal) {
    case SIGILL: case SIGTRAP: case SIGABRT: case SIGBUS: case SIGFPE: case SIGSEGV:
    case SIGTERM:
      return true;
    default:
      return false;
  }
}

void InstallFailureSignalHandlers(bool infinite_loop_mode, SignalInfoHandler handler) {
  struct sigaction action;
  // The zeroed struct and empty mask mean that no other signals are blocked while the handler
  // runs.
  memset(&action, 0, sizeof(action));
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = handler;
  // Without SA_NODEFER the kernel blocks the signal during its own handler, so in infinite-loop
  // mode a repeat of that signal waits instead of re-entering.
  action.sa_flags = SA_SIGINFO | (infinite_loop_mode ? 0 : SA_NODEFER);
  for (const int signal : kFailureSignals) InstallOneSignalHandler(signal, &action);
}
