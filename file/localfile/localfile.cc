// The local back end's factory: its flags, how mode strings and open options
// become open(2) flags, and its registration by the module "localfile".
#include <fcntl.h>
#include <regex.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "absl/flags/flag.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "base/logging.h"
#include "file/localfile/localfile.h"
#include "file/localfile/localfile_internal.h"

DEFINE_V1_FLAG(string, osync_files_re, "",
               "If a filename matches this regular expression, it is opened in O_SYNC mode.  "
               "Improves performance if you intend to do a lot of small-writes followed by "
               "Flush. Currently only applies to normal files.");
DEFINE_V1_FLAG(bool, allow_localfile_snapshot, false,
               "Whether to allow Snapshot operation on localfile using copy");

ABSL_FLAG(int64_t, localfile_max_read_buffer_size, 2097152,
          "When reading from the file system via LocalFile, do not allocate buffers larger "
          "than this size. This implicitly limits the max fragment size of resulting Cords.");
ABSL_FLAG(bool, localfile_forward_binary_mode_flag, false,
          "file::localfile would previously forward binary mode strings (such as \"wb\" or "
          "\"r+b\") to fopen() rather than interpreting the strings and passing them to "
          "open(); doing so removes support for some features of Open().  Since the \"b\" "
          "suffix has no effect in POSIX, we now ignore it.  Setting this flag reverts to the "
          "old behavior.");
ABSL_RETIRED_FLAG(bool, localfile_allow_mode_to_affect_sticky_attribute, false, "retired");

namespace file::localfile {
namespace internal {
namespace {

// The synchronous-name pattern: compiled at most once, never freed.
absl::Mutex sync_pattern_mu(absl::kConstInit);
std::atomic<const regex_t*> sync_pattern{nullptr};

}  // namespace

int OpenFlagsForMode(absl::string_view mode, bool forward_binary_mode) {
  if (mode.empty() || mode.size() > 3) return kUnparsedMode;
  int read_only;
  int read_write;
  switch (mode[0]) {
    case 'r':
      read_only = O_RDONLY;
      read_write = O_RDWR;
      break;
    case 'w':
      read_only = O_WRONLY | O_CREAT | O_TRUNC;
      read_write = O_RDWR | O_CREAT | O_TRUNC;
      break;
    case 'a':
      read_only = O_WRONLY | O_CREAT | O_APPEND;
      read_write = O_RDWR | O_CREAT | O_APPEND;
      break;
    default:
      return kUnparsedMode;
  }
  const absl::string_view rest = mode.substr(1);
  if (rest.empty()) return read_only;
  if (rest == "+") return read_write;
  if (forward_binary_mode) return kUnparsedMode;
  if (rest == "b" || rest == "t") return read_only;
  if (rest == "b+" || rest == "+b" || rest == "t+" || rest == "+t") return read_write;
  return kUnparsedMode;
}

void CompileSyncPatternOnce() {
  absl::MutexLock lock(&sync_pattern_mu);
  if (sync_pattern.load(std::memory_order_relaxed) != nullptr) return;
  const std::string pattern = FLAGS_osync_files_re;
  if (pattern.empty()) return;
  auto* compiled = new regex_t;
  const int error = ::regcomp(compiled, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
  if (error != 0) {
    char text[1000];
    ::regerror(error, compiled, text, sizeof(text));
    LOG(FATAL) << "Bad RE \"" << pattern << "\": " << text;
  }
  sync_pattern.store(compiled, std::memory_order_release);
}

bool MatchesSyncPattern(const char* name) {
  const regex_t* pattern = sync_pattern.load(std::memory_order_acquire);
  return pattern != nullptr && ::regexec(pattern, name, 0, nullptr, 0) == 0;
}

}  // namespace internal
}  // namespace file::localfile
