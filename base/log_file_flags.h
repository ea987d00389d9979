// Flags that steer the log files, and the directories a log file may go to.
//
//   for (const std::string& dir : base_logging::ListLogDirectories()) {
//     // try dir + file name; skip a directory that does not exist
//   }
//
// The directory list is built once per process, at the first
// ListLogDirectories: `--log_dir` alone and unchanged when it is set, else
// $TEST_TMPDIR, $TMPDIR, $TMP (each when set and not empty), the site
// scratch directory and /tmp, each of these with a trailing '/'. Later
// changes of the flag or the environment do not change it. Existence is not
// tested here.
//
// Two defaults read the environment when the flag's default is first needed
// (the first read, or the command-line parse when the flag is given):
// `log_dir` from $QUORIX_LOG_DIR, else $TEST_TMPDIR; `max_log_size` from
// $QUORIX_MAX_LOG_MB. A $QUORIX_MAX_LOG_MB that is not an int32 ends the
// process with exit status 1 after writing
// "Check absl::ParseFlag(val, &dflt, &err) failed: <error>" to standard error.
//
// Thread-safety: every function may be called from any thread.
#ifndef BASE_LOG_FILE_FLAGS_H_
#define BASE_LOG_FILE_FLAGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(std::string, log_dir);
ABSL_DECLARE_FLAG(int32_t, logbufsecs);
ABSL_DECLARE_FLAG(int32_t, max_log_size);
ABSL_DECLARE_FLAG(bool, stop_logging_if_full_disk);
ABSL_DECLARE_FLAG(std::string, log_link);

namespace base_logging {

// The site scratch directory, the candidate between $TMP and /tmp.
inline constexpr char kSiteScratchDirectory[] = "/var/tmp/";

// Builds the list on first use; returns a copy.
std::vector<std::string> ListLogDirectories();

// The list as built, or null before the first ListLogDirectories. The list
// never changes once built and lives until the process ends.
const std::vector<std::string>* GetLogDirectories();

}  // namespace base_logging

#endif  // BASE_LOG_FILE_FLAGS_H_
