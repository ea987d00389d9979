#include "base/vlog_is_on.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "base/log_escape.h"
#include "base/logging.h"

namespace base_logging {

// Holds the parsed `v` and `vmodule` and every site asked so far. Sites
// learn their level from it once, and it rewrites every site's level when a
// flag changes.
class VLogSiteRegistry {
 public:
  // Reads both flags again and recomputes every site.
  static void FlagsChanged();
  // The level of `file` under the current flags.
  static int LevelOf(absl::string_view file);
  // Computes `site`'s level and links it into the list, once.
  static int Register(VLogSite* site);

 private:
  struct Entry {
    std::string pattern;
    bool has_slash;
    int level;
  };

  static int LevelOfLocked(absl::string_view file) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  ABSL_CONST_INIT static absl::Mutex mu_;
  static int v_ ABSL_GUARDED_BY(mu_);
  static std::vector<Entry>* vmodule_ ABSL_GUARDED_BY(mu_);  // never freed
  static VLogSite* sites_ ABSL_GUARDED_BY(mu_);
};

ABSL_CONST_INIT absl::Mutex VLogSiteRegistry::mu_(absl::kConstInit);
int VLogSiteRegistry::v_ = 0;
std::vector<VLogSiteRegistry::Entry>* VLogSiteRegistry::vmodule_ = nullptr;
VLogSite* VLogSiteRegistry::sites_ = nullptr;

}  // namespace base_logging

ABSL_FLAG(int, v, 0, "Show all VLOG(m) messages for m <= this.")
    .OnUpdate(&base_logging::VLogSiteRegistry::FlagsChanged);
ABSL_FLAG(std::string, vmodule, "",
          "Per-module verbose level: a comma-separated list of <module>=<level>. <module> "
          "is a source file name without its extension (routing_congestion), or the end "
          "of its path (engine/routing_congestion), and may contain the wildcards * and "
          "?. The first entry that matches a file overrides --v for it.")
    .OnUpdate(&base_logging::VLogSiteRegistry::FlagsChanged);
REGISTER_FLAG_VALUE_CHECK(vmodule, &base_logging::CheckVmodule);

namespace base_logging {
namespace {

// Whole-text wildcard match: '*' any run of characters, '?' any one.
bool GlobMatch(absl::string_view pattern, absl::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t star = absl::string_view::npos;  // pattern position after the last '*'
  size_t star_text = 0;                   // text position that '*' is tried at
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_text = t;
    } else if (star != absl::string_view::npos) {
      p = star;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The module of a source file: its path up to the first '.' of its base
// name ("a/b/routing_congestion.cc" -> "a/b/routing_congestion").
absl::string_view ModulePath(absl::string_view file) {
  const size_t slash = file.rfind('/');
  const size_t base = slash == absl::string_view::npos ? 0 : slash + 1;
  const size_t dot = file.find('.', base);
  return dot == absl::string_view::npos ? file : file.substr(0, dot);
}

// A pattern with '/' matches the module path from its start or from just
// after any '/' to its end.
bool MatchesPathEnd(absl::string_view pattern, absl::string_view module) {
  if (GlobMatch(pattern, module)) return true;
  for (size_t slash = module.find('/'); slash != absl::string_view::npos;
       slash = module.find('/', slash + 1)) {
    if (GlobMatch(pattern, module.substr(slash + 1))) return true;
  }
  return false;
}

// One --vmodule entry, "<module>=<level>": false when it has no '=', an
// empty module or a level that is not an integer.
bool ParseVmoduleEntry(absl::string_view item, absl::string_view* pattern, int* level) {
  const size_t equals = item.rfind('=');
  if (equals == absl::string_view::npos) return false;
  *pattern = absl::StripAsciiWhitespace(item.substr(0, equals));
  return !pattern->empty() && absl::SimpleAtoi(item.substr(equals + 1), level);
}

// The entries of a --vmodule text: comma-separated, blank ones skipped.
std::vector<absl::string_view> VmoduleItems(absl::string_view vmodule) {
  return absl::StrSplit(vmodule, ',', absl::SkipWhitespace());
}

}  // namespace

// A malformed entry given on the command line ends start-up: it would be
// ignored, and the verbose logging asked for would silently not happen. A
// value set in code keeps the warning below.
absl::Status CheckVmodule(absl::string_view vmodule) {
  for (absl::string_view item : VmoduleItems(vmodule)) {
    absl::string_view pattern;
    int level = 0;
    if (!ParseVmoduleEntry(item, &pattern, &level)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "the entry \"", item, "\" is not <module>=<level> with an integer level"));
    }
  }
  return absl::OkStatus();
}

void VLogSiteRegistry::FlagsChanged() {
  const int v = absl::GetFlag(FLAGS_v);
  const std::string vmodule = absl::GetFlag(FLAGS_vmodule);
  auto entries = std::make_unique<std::vector<Entry>>();
  std::vector<std::string> malformed;
  for (absl::string_view item : VmoduleItems(vmodule)) {
    absl::string_view pattern;
    int level = 0;
    if (!ParseVmoduleEntry(item, &pattern, &level)) {
      malformed.emplace_back(item);
      continue;
    }
    entries->push_back({std::string(pattern), pattern.find('/') != absl::string_view::npos, level});
  }
  {
    absl::MutexLock lock(&mu_);
    v_ = v;
    delete vmodule_;
    vmodule_ = entries.release();
    for (VLogSite* site = sites_; site != nullptr; site = site->next_) {
      site->level_.store(LevelOfLocked(site->file_), std::memory_order_relaxed);
    }
  }
  for (const std::string& item : malformed) {
    LOG(WARNING) << "Ignoring the --vmodule entry \"" << base_logging::LogEscaped(item)
                 << "\": expected <module>=<level> with an integer level";
  }
}

int VLogSiteRegistry::LevelOf(absl::string_view file) {
  absl::MutexLock lock(&mu_);
  return LevelOfLocked(file);
}

int VLogSiteRegistry::LevelOfLocked(absl::string_view file) {
  if (vmodule_ != nullptr && !vmodule_->empty()) {
    const absl::string_view module = ModulePath(file);
    const size_t slash = module.rfind('/');
    const absl::string_view base = slash == absl::string_view::npos ? module : module.substr(slash + 1);
    for (const Entry& entry : *vmodule_) {
      if (entry.has_slash ? MatchesPathEnd(entry.pattern, module) : GlobMatch(entry.pattern, base)) {
        return entry.level;
      }
    }
  }
  return v_;
}

int VLogSiteRegistry::Register(VLogSite* site) {
  absl::MutexLock lock(&mu_);
  int level = site->level_.load(std::memory_order_relaxed);
  if (level == VLogSite::kUninitialized) {
    level = LevelOfLocked(site->file_ != nullptr ? site->file_ : "");
    site->level_.store(level, std::memory_order_relaxed);
    site->next_ = sites_;
    sites_ = site;
  }
  return level;
}

bool VLogSite::SlowIsEnabled(int cached, int level) {
  if (cached != kUninitialized) return level <= cached;
  return level <= VLogSiteRegistry::Register(this);
}

int VLogLevel(const char* file) {
  return VLogSiteRegistry::LevelOf(file != nullptr ? file : "");
}

}  // namespace base_logging
