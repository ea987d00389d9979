// Process start-up.
//
// InitQuorix turns a bare process into a running server process: it parses
// the command-line flags, sets up logging (from then on standard error
// receives only lines at or above `--stderrthreshold`, and the log files are
// written), applies the process settings of its flags (nice level, memory
// locking, address-space limit), installs the failure handlers, runs every
// module initialiser once and marks start-up finished. Call it once, first
// thing in main(); a second call is fatal.
//
//   int main(int argc, char** argv) {
//     InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
//     ...
//   }
//
// Code that must not run before start-up has finished (the file layer, say)
// calls CheckNotDuringInit, which by default ends the process when start-up
// has not finished yet.
//
// Thread-safety: InitQuorix runs on the main thread; the threads that module
// initialisers start run beside it from then on. InitQuorixDone and
// CheckNotDuringInit may be called from any thread at any time.
#ifndef BASE_INIT_QUORIX_H_
#define BASE_INIT_QUORIX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "absl/types/span.h"

// Parses the flags in (*argc, *argv) with ParseCommandLineFlagsV1
// (base/commandlineflags.h). `usage`, when not null or empty, is the program
// usage message. With `remove_flags` the parsed flags are removed: *argv then
// points at argv[0] and the positional arguments, in order, followed by a
// null. An unknown flag or a bad flag value ends the process with exit code
// 1 after printing the reason. The usage flags print their text to standard
// output and end the process: --help, --helpfull, --helpshort,
// --helppackage, --helpon and --helpmatch with exit code 1, --version and
// --only_check_args with 0. Every other failure inside is fatal.
void InitQuorix(const char* usage, int* argc, char*** argv, bool remove_flags);

// InitQuorix with the root-directory, group and user switch of the `chroot`,
// `gid` and `uid` flags when `switch_identity` (base/resource.h). InitQuorix
// passes false.
void InitQuorixImpl(const char* usage, int* argc, char*** argv, bool remove_flags,
                    bool switch_identity);

// True once InitQuorix has finished.
bool InitQuorixDone();

// Reports that `kind` ("File", or "Path: " and a path) is used before
// start-up has finished. Silent once start-up has finished. Before that, the
// action is the value of --temp_bad_calls_before_init_quorix_returns_action
// (default 3), or, for a call allowed for now by an allow-list entry, the
// entry's own (once per entry): 0 nothing, 1 an INFO line, 2 an ERROR line,
// otherwise a FATAL line, which ends the process. The line names the kind,
// the module initialisers running now and the stack.
void CheckNotDuringInit(const char* kind);

// The working directory in *out; false (and *out untouched) when the system
// cannot tell it.
bool GetCurrentWorkingDirectory(std::string* out);

// Installed as the terminate handler by start-up: begins the end of the
// process (base/logger.h, BeginTheEnd: the exit watcher and the end's
// deadline), writes "Unhandled exception:" and the stack to standard error,
// then what the handler installed before would write (the C++ runtime's:
// "terminate called after throwing an instance of '<type>'" and its
// "what():" line), each within the end's deadline, and aborts. A handler
// installed before that is not the runtime's is called instead.
void UnhandledExceptionHandler();

namespace init_quorix_internal {

// An entry of an allow list of early calls: a module-initialiser name or a
// text searched for in the stack, the action its first call takes while
// --temp_grandfathered_bad_calls_before_init_quorix_returns_action is -1,
// and whether it has reported (an entry reports at most once).
struct GrandfatheredEntry {
  const char* name;
  size_t length;
  int8_t default_action;
  int8_t reported;  // guarded by the allow-list mutex
};

// The three allow lists CheckNotDuringInit consults: by running initialiser
// name (sorted on first use), by running initialiser name for the caller
// kind "RPC", and by text in the current stack.
struct GrandfatheredLists {
  absl::Span<GrandfatheredEntry> names;
  absl::Span<GrandfatheredEntry> kinds;
  absl::Span<GrandfatheredEntry> traces;
};

// The process's lists (all three empty).
GrandfatheredLists& DefaultGrandfatheredLists();

// The entry that allows an early call of `kind` while the module
// initialisers `running` run; null when none does. `lists.names` must be
// sorted (SortGrandfatheredNames).
GrandfatheredEntry* FindGrandfatheredEntry(const char* kind, const std::set<std::string>& running,
                                           const GrandfatheredLists& lists);
void SortGrandfatheredNames(absl::Span<GrandfatheredEntry> names);

// CheckNotDuringInit over `lists` (names sorted).
void CheckNotDuringInitWithLists(const char* kind, const GrandfatheredLists& lists);

// A hook run in place of the debugger hook of start-up, for tests; null
// removes it.
void SetDebuggerHookForTesting(void (*hook)());

// The filter of the allocator's properties: in name order, the names that
// begin with "tcmalloc.experiment." and whose value is not 0, without that
// prefix, joined by ",".
template <typename Map>
std::string EnabledExperiments(const Map& properties);

}  // namespace init_quorix_internal

// ---------------------------------------------------------------------------
// Implementation details.

template <typename Map>
std::string init_quorix_internal::EnabledExperiments(const Map& properties) {
  constexpr char kPrefix[] = "tcmalloc.experiment.";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
  std::string list;
  bool first = true;
  for (const auto& [name, value] : properties) {
    if (name.compare(0, kPrefixLength, kPrefix) != 0 || value == 0) continue;
    if (!first) list += ',';
    first = false;
    list.append(name, kPrefixLength, std::string::npos);
  }
  return list;
}

#endif  // BASE_INIT_QUORIX_H_
