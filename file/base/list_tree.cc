#include "file/base/list_tree.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/hash/hash.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "file/base/file.h"
#include "file/base/filestat.h"
#include "file/base/glob.h"
#include "file/base/path.h"
#include "tech/file/proto/types.pb.h"
#include "util/task/status.h"

namespace file {
namespace {

// Every stat of a walk asks for the mode only, the one field it reads.
const Options& TreeStatOptions() {
  static const Options* const options = [] {
    auto* o = new Options(Defaults());
    o->mutable_stat()->set_statmask(tech::file::STAT_MODE);
    return o;
  }();
  return *options;
}

class TreeWalk {
 public:
  TreeWalk(int32_t match_flags, std::vector<std::string>* files,
           std::vector<std::string>* directories, int* bad_entries, Operation* op,
           bool guard_cycles)
      : match_flags_(match_flags),
        files_(files),
        directories_(directories),
        bad_entries_(bad_entries),
        op_(op),
        guard_cycles_(guard_cycles) {}

  void Step(absl::string_view path) {
    std::string p(path);
    if (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) {
      Bad(p);
      return;
    }
    FileStat record;
    if (!StatPath(p, &record)) {
      Bad(p);
      return;
    }
    if (!record.IsDirectory()) {
      if (files_ != nullptr) files_->push_back(p);
      return;
    }
    if (guard_cycles_) {
      struct stat st;
      if (base::scheduling::RunBlocking([&] { return ::stat(p.c_str(), &st); }) != 0) {
        if (bad_entries_ != nullptr) ++*bad_entries_;
        return;
      }
      if (!visited_.insert({st.st_dev, st.st_ino}).second) {
        if (directories_ != nullptr) directories_->push_back(p);
        return;
      }
    }
    const std::string pattern = absl::StrCat(util::GlobEscape(p), "/*");
    std::vector<std::string> names;
    // A scratch operation, so that a listing's own status never replaces
    // the walk's first failure (the legacy calls set OK on success too).
    Operation scratch;
    if (op_ != nullptr) scratch.CopyFrom(*op_);
    scratch.ClearStatus();
    if (File::ExtendedMatch(pattern.c_str(), &names, match_flags_,
                            op_ != nullptr ? &scratch : nullptr)) {
      for (const std::string& name : names) {
        const absl::string_view base = Basename(name);
        if (base == "." || base == "..") continue;
        Step(name);
      }
    } else {
      Fail(absl::UnknownError(
          absl::StrCat("Error in ExtendedMatch '", pattern, "' on dir '", p, "'")));
    }
    if (directories_ != nullptr) directories_->push_back(p);
  }

 private:
  // The legacy stat of `p` through its factory; false when it fails.
  bool StatPath(const std::string& p, FileStat* record) {
    std::string canonical;
    FileFactory* factory = GetFactoryForFile(p.c_str(), &canonical);
    if (factory == nullptr) {
      Fail(absl::UnknownError(absl::StrCat(canonical, " does not map to a valid FileFactory")));
      return false;
    }
    if (op_ == nullptr) return factory->Stat(canonical, record, TreeStatOptions()).ok();
    Operation scratch;
    scratch.CopyFrom(*op_);
    scratch.ClearStatus();
    return factory->Stat(canonical, record, &scratch);
  }

  void Bad(const std::string& p) {
    Fail(absl::UnknownError(absl::StrCat("Error trying to stat '", p, "'")));
    if (bad_entries_ != nullptr) ++*bad_entries_;
    VLOG(2) << "Listing found bad filename of " << base_logging::LogEscaped(p);
  }

  // Only the first failure reaches the operation; without one, each is
  // logged.
  void Fail(const absl::Status& status) {
    if (op_ == nullptr) {
      LOG(ERROR) << base_logging::LogEscaped(util::StatusToString(status));
    } else if (op_->status().ok()) {
      op_->SetStatus(status);
    }
  }

  const int32_t match_flags_;
  std::vector<std::string>* const files_;
  std::vector<std::string>* const directories_;
  int* const bad_entries_;
  Operation* const op_;
  const bool guard_cycles_;
  // The directories entered, by device and inode. Choice: a node-based
  // std::unordered_set, whose insertion leaves the set as it was when it
  // throws, rather than absl's flat set: abseil 20220623 stores a flat
  // set's new capacity before it allocates the new array, so a walk that ran
  // out of memory there crashed when it destroyed the set. One node per
  // directory costs nothing beside the directory's listing.
  std::unordered_set<std::pair<dev_t, ino_t>, absl::Hash<std::pair<dev_t, ino_t>>> visited_;
};

}  // namespace

void ListTree(absl::string_view path, int32_t match_flags, std::vector<std::string>* files,
              std::vector<std::string>* directories, int* bad_entries, Operation* op) {
  const absl::Status found = FileFactory::FindFactory(path, nullptr, nullptr, Defaults());
  TreeWalk walk(match_flags, files, directories, bad_entries, op,
                /*guard_cycles=*/found.code() == absl::StatusCode::kNotFound);
  walk.Step(path);
}

void ListTree(absl::string_view path, int32_t match_flags, std::vector<std::string>* files,
              std::vector<std::string>* directories, int* bad_entries) {
  ListTree(path, match_flags, files, directories, bad_entries, nullptr);
}

}  // namespace file
