// Verbose logging switched per source file.
//
//   VLOG(1) << "routing set-up";           // base/logging.h
//   if (VLOG_IS_ON(2)) { ...expensive dump... }
//
// A level n is on for a source file when n is at most the file's verbose
// level: the level of the first `--vmodule` entry that matches the file, or
// `--v` when none does.
//
// `--vmodule` is a comma-separated list of pattern=level entries, e.g.
// "routing_congestion=2,engine/placement_*=1". A file's module is its path
// without the extension. A pattern without '/' is matched against the
// module's base name ("routing_congestion"); a pattern with '/' against the
// module's trailing path components ("engine/placement_cost" matches
// ".../quorix3/engine/placement_cost.cc"). '*' matches any run of characters
// and '?' any one character. An entry that does not parse, given on the
// command line, ends start-up (CheckVmodule); one set in code is reported
// once, as a WARNING, and skipped.
//
// Cost: every VLOG_IS_ON site keeps its file's level in a static VLogSite, so
// a disabled site costs one relaxed atomic load and a comparison. Changing
// `--v` or `--vmodule` (parse or SetFlag) updates every site at once.
#ifndef BASE_VLOG_IS_ON_H_
#define BASE_VLOG_IS_ON_H_

#include <atomic>
#include <climits>

#include "absl/base/optimization.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace base_logging {

// The verbose level of one source file, cached. Constant-initialised, never
// destroyed in practice: a site, once asked, is linked into a process-wide
// list that the flag updates walk, so it must live until the process ends
// (a function-local static, or an object that is never freed).
//
// Thread-safety: IsEnabled may be called from any thread at any time,
// including during static initialisation.
class VLogSite {
 public:
  // `file` must stay valid for the life of the site (normally __FILE__).
  explicit constexpr VLogSite(const char* file) : file_(file) {}
  VLogSite(const VLogSite&) = delete;
  VLogSite& operator=(const VLogSite&) = delete;

  // True when verbose level `level` is on for the site's file.
  bool IsEnabled(int level) {
    const int cached = level_.load(std::memory_order_relaxed);
    if (ABSL_PREDICT_TRUE(level > cached)) return false;
    return SlowIsEnabled(cached, level);
  }

 private:
  friend class VLogSiteRegistry;
  // Never a real level: `level > kUninitialized` is false for every level,
  // so the first call always takes the slow path, which computes the level.
  static constexpr int kUninitialized = INT_MAX;

  bool SlowIsEnabled(int cached, int level);

  const char* const file_;
  std::atomic<int> level_{kUninitialized};
  VLogSite* next_ = nullptr;  // guarded by the registry's mutex
};

// The verbose level of `file` now, without a site (for callers that hold a
// file name that is not a literal; each call matches the vmodule patterns).
int VLogLevel(const char* file);

// The start-up check of --vmodule (REGISTER_FLAG_VALUE_CHECK): OK when every
// entry is <module>=<level> with a non-empty module and an integer level;
// otherwise INVALID_ARGUMENT naming the first entry that is not. Pure.
absl::Status CheckVmodule(absl::string_view vmodule);

}  // namespace base_logging

// True when VLOG(level) in this source file would write.
#define VLOG_IS_ON(level)                                                   \
  ([]() -> ::base_logging::VLogSite& {                                      \
    static constinit ::base_logging::VLogSite base_logging_vlog_site(__FILE__); \
    return base_logging_vlog_site;                                          \
  }()                                                                       \
       .IsEnabled(level))

#endif  // BASE_VLOG_IS_ON_H_
