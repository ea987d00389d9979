/*
 * Defines the five log-file flags and a candidate list of log directories that is built once and
 * kept until the process ends. Two flag defaults come from the environment: `log_dir` through
 * LogDirDefault and `max_log_size` through MaxLogSizeDefault. ListLogDirectories builds the list
 * under g_log_dirs_mu on its first call and returns copies of it. GetLogDirectories only reads the
 * pointer, so it is null until some thread has called ListLogDirectories. The list reads
 * `--log_dir` and the environment only when it is built, so later changes to either are not seen.
 */
#include "base/log_file_flags.h"

#include <cstdlib>
#include <string>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/flag.h"
#include "absl/flags/marshalling.h"
#include "absl/synchronization/mutex.h"

namespace {

// $QUORIX_MAX_LOG_MB, else 200. A bad value ends the process: exit 1, no core.
int32_t MaxLogSizeDefault() {
  // Only an unset variable gives 200; a variable set to "" still goes to ParseFlag, which rejects
  // it, so the process exits.
  const char* val = std::getenv("QUORIX_MAX_LOG_MB");
  if (val == nullptr) return 200;
  int32_t dflt = 0;
  std::string err;
  // ParseFlag rejects text that is not a whole int32, such as "12MB" or "4294967296" (past the
  // int32 range); "0" and "-3" pass unchanged.
  if (!absl::ParseFlag(val, &dflt, &err)) {
    // ABSL_RAW_LOG writes straight to standard error; std::exit(1) then ends the process with
    // status 1 instead of aborting.
    ABSL_RAW_LOG(ERROR, "Check %s failed: %s", "absl::ParseFlag(val, &dflt, &err)", err.c_str());
    std::exit(1);
  }
  return dflt;
}

// A variable that is set and not empty, else null.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, so the next candidate is tried: QUORIX_LOG_DIR="" with
  // TEST_TMPDIR=/t gives /t.
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

std::string LogDirDefault() {
  if (const char* dir = NonEmptyEnv("QUORIX_LOG_DIR")) return dir;
  if (const char* dir = NonEmptyEnv("TEST_TMPDIR")) return dir;
  // "" here means no directory was given, and BuildLogDirectories then falls back to its list of
  // candidates.
  return "";
}

}  // namespace

ABSL_FLAG(std::string, log_dir, LogDirDefault(),
          "If specified, logfiles are written into this directory instead of the default "
          "logging directory.");
ABSL_FLAG(int32_t, logbufsecs, 30,
          "When logging a new message, force a flush if any buffered messages are older than "
          "this. NOTE: this does *not* imply buffered log messages get flushed after this "
          "many seconds, or ever -- they don't, unless a new log message arrives.");
ABSL_FLAG(int32_t, max_log_size, MaxLogSizeDefault(),
          "Approximate maximum log file size (in MB). A value of 0 will be silently "
          "overridden to 1.");
ABSL_FLAG(bool, stop_logging_if_full_disk, false,
          "Stop attempting to log to disk if the disk is full.");
ABSL_FLAG(std::string, log_link, "",
          "Put additional links to the log files in this directory. Has limited "
          "applicability on non-prod platforms.");

namespace base_logging {
namespace {

// Built once; copies are handed out under the mutex.
ABSL_CONST_INIT absl::Mutex g_log_dirs_mu(absl::kConstInit);
// Built once, never freed.
std::vector<std::string>* g_log_dirs ABSL_GUARDED_BY(g_log_dirs_mu) = nullptr;

// Runs with g_log_dirs_mu held and only once, because ListLogDirectories stores the result and
// never builds again.
std::vector<std::string>* BuildLogDirectories() {
  auto* dirs = new std::vector<std::string>;
  std::string log_dir = absl::GetFlag(FLAGS_log_dir);
  // A non-empty `--log_dir` is used alone and exactly as given, with no '/' appended.
  if (!log_dir.empty()) {
    dirs->push_back(std::move(log_dir));
    return dirs;
  }
  auto add = [dirs](const char* dir) {
    std::string entry = dir;
    // The entry is never empty here, because NonEmptyEnv drops empty values and both constants are
    // non-empty; "/m" becomes "/m/" and "/t/" stays as it is.
    if (entry.back() != '/') entry.push_back('/');
    dirs->push_back(std::move(entry));
  };
  for (const char* name : {"TEST_TMPDIR", "TMPDIR", "TMP"}) {
    if (const char* dir = NonEmptyEnv(name)) add(dir);
  }
  add(kSiteScratchDirectory);
  add("/tmp");
  return dirs;
}

}  // namespace

std::vector<std::string> ListLogDirectories() {
  absl::MutexLock lock(&g_log_dirs_mu);
  // The first caller builds the list; the pointer is never reset, so every later call copies that
  // same list.
  if (g_log_dirs == nullptr) g_log_dirs = BuildLogDirectories();
  return *g_log_dirs;
}

// Never builds the list; it takes the mutex only to read the pointer.
const std::vector<std::string>* GetLogDirectories() {
  absl::MutexLock lock(&g_log_dirs_mu);
  return g_log_dirs;
}

}  // namespace base_logging
