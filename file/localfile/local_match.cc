// The local factory's Match operations: the readdir walk with regular
// expressions, the generic matcher over the local lister, and glob(3).
#include "file/localfile/local_match.h"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/scheduling/potentially_blocking_region.h"
#include "file/base/fileops.h"
#include "file/base/glob.h"
#include "file/base/path.h"
#include "file/localfile/localfile.h"
#include "file/localfile/localfile_internal.h"
#include "re2/re2.h"
#include "util/task/errno_mapping.h"
#include "util/task/status.h"

namespace file::localfile {
namespace {

using base::scheduling::RunBlocking;

std::atomic<internal::ReaddirFunction> readdir_for_testing{nullptr};
std::atomic<internal::GlobFunction> glob_for_testing{nullptr};

// readdir(3), or the test's replacement.
struct dirent* ReadEntry(DIR* dir) {
  const internal::ReaddirFunction replacement =
      readdir_for_testing.load(std::memory_order_acquire);
  return RunBlocking([&] { return replacement != nullptr ? replacement(dir) : ::readdir(dir); });
}

bool MayBeDirectory(unsigned char d_type) {
  return d_type == DT_DIR || d_type == DT_LNK || d_type == DT_UNKNOWN;
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// GlobUnescape that logs, as the walk does, when the text still holds a
// wildcard although the caller took it for a plain path.
std::string UnescapeOrLog(const std::string& text) {
  std::string out;
  if (!util::GlobUnescape(text, &out)) {
    LOG(INFO) << "file::localfile::PotentialMatch::has_glob() says no, but "
                 "util::GlobUnescape() says has unescaped globs: "
              << base_logging::LogEscaped(text);
  }
  return out;
}

// The callback Match (see LocalFileFactory::Match).
class CallbackMatch {
 public:
  CallbackMatch(absl::string_view pattern, const MatchCallback& callback, const Options& options)
      : pattern_(pattern),
        callback_(callback),
        options_(options),
        match_dot_(options.match().match_dot()),
        match_strict_(options.match().match_strict()) {}

  absl::Status Run() {
    std::deque<PotentialMatch> queue;
    queue.emplace_back(std::string(pattern_));
    while (!queue.empty()) {
      PotentialMatch e = std::move(queue.front());
      queue.pop_front();
      absl::Status status = e.has_glob() ? Expand(e, &queue) : Check(e);
      if (stopped_) return absl::OkStatus();
      if (!status.ok()) return status;
    }
    return absl::OkStatus();
  }

 private:
  // A path without wildcards: reported when it exists.
  absl::Status Check(const PotentialMatch& e) {
    const std::string u = UnescapeOrLog(e.path());
    if (RunBlocking([&] { return ::access(u.c_str(), F_OK); }) == 0) {
      const absl::string_view base = Basename(u);
      if (base == "." || base == "..") return absl::OkStatus();
      VLOG(3) << "No globs in " << base_logging::LogEscaped(u) << ", it exists, yielding it";
      if (!ReportMatch(u, pattern_, &scratch_, callback_, options_)) stopped_ = true;
      return absl::OkStatus();
    }
    const int error = errno;
    if (error == ENOTDIR || error == ENOENT) {
      VLOG(3) << "No globs in " << base_logging::LogEscaped(e.path()) << " but it doesn't exist";
      return absl::OkStatus();
    }
    if (match_strict_) return util::ErrnoToStatus(error, absl::StrCat("Exists", u));
    return absl::OkStatus();
  }

  // A pattern: lists the directory of its non-glob prefix and matches the
  // next component there.
  absl::Status Expand(const PotentialMatch& e, std::deque<PotentialMatch>* queue) {
    std::string d;
    if (!util::GlobUnescape(e.non_glob_prefix(), &d)) {
      LOG(INFO) << "util::GlobUnescape() says has unescaped globs in "
                   "file::localfile::PotentialMatch::non_glob_prefix():"
                << base_logging::LogEscaped(e.non_glob_prefix());
    }
    if (d.empty()) d.push_back('.');
    VLOG(3) << "From " << base_logging::LogEscaped(e.path()) << " trying to open "
            << base_logging::LogEscaped(d);
    DIR* dir = RunBlocking([&] { return ::opendir(d.c_str()); });
    if (dir == nullptr) {
      absl::Status status =
          LocalErrnoToStatus(errno, absl::StrCat("dirname ", d, " didn't open"));
      VLOG(3) << base_logging::LogEscaped(util::StatusToString(status));
      if (match_strict_ && status.code() == absl::StatusCode::kPermissionDenied) return status;
      return absl::OkStatus();
    }
    absl::Status status = ExpandOpened(e, dir, queue);
    RunBlocking([&] { return ::closedir(dir); });
    return status;
  }

  absl::Status ExpandOpened(const PotentialMatch& e, DIR* dir,
                            std::deque<PotentialMatch>* queue) {
    const std::string& path = e.path();
    size_t start = e.prefix_length();
    while (start < path.size() && path[start] == '/') ++start;
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const absl::string_view component = absl::string_view(path).substr(start, end - start);
    const std::string to_match = util::GlobToRegex(
        component, {match_dot_, /*match_leading_underscore=*/true, /*double_star=*/false});
    VLOG(3) << "to_match is " << base_logging::LogEscaped(to_match) << " from "
            << base_logging::LogEscaped(component);
    // Names are bytes: Latin-1 gives every byte a character of its own.
    RE2::Options re_options;
    re_options.set_encoding(RE2::Options::EncodingLatin1);
    re_options.set_log_errors(false);
    const RE2 re(to_match, re_options);
    if (!re.ok()) {
      // Some bracket expressions give an expression RE2 refuses ("[z-a]", a
      // class ending in "\"). Such a component matches nothing here; a
      // strict match fails, naming the pattern, rather than hiding that the
      // pattern could not be used.
      VLOG(3) << "Regular expression " << base_logging::LogEscaped(to_match)
              << " does not compile: " << base_logging::LogEscaped(re.error());
      if (!match_strict_) return absl::OkStatus();
      return absl::InvalidArgumentError(
          absl::StrCat("Match: the pattern ", pattern_, " gives the regular expression ",
                       to_match, ", which does not compile: ", re.error()));
    }
    const absl::string_view trailing =
        end < path.size() ? absl::string_view(path).substr(end + 1) : absl::string_view();
    VLOG(3) << "Trailing is " << base_logging::LogEscaped(trailing);
    // Whether e goes on after this component: a "/" follows it and is not
    // the last byte.
    const bool continues = end + 1 < path.size();
    const absl::string_view prefix = e.non_glob_prefix();
    for (;;) {
      errno = 0;
      struct dirent* entry = ReadEntry(dir);
      if (entry == nullptr) {
        const int error = errno;
        // A failed read is not the end of the listing: a strict match says
        // so rather than report an incomplete result as complete.
        if (error != 0 && match_strict_) {
          return LocalErrnoToStatus(error, "Error reading entries from directory.");
        }
        return absl::OkStatus();
      }
      const char* name = entry->d_name;
      VLOG(3) << "Readdir yielded " << base_logging::LogEscaped(name);
      if (IsDotOrDotDot(name)) {
        VLOG(3) << "Readdir skipping " << base_logging::LogEscaped(name);
        continue;
      }
      if (!RE2::FullMatch(name, re)) continue;
      PotentialMatch c(JoinPathImpl(false, {prefix, util::GlobEscape(name), trailing}));
      if (continues || c.has_glob()) {
        if (!MayBeDirectory(entry->d_type)) continue;
        VLOG(3) << "Added " << base_logging::LogEscaped(c.path());
        queue->push_back(std::move(c));
        continue;
      }
      VLOG(3) << "Yielding " << base_logging::LogEscaped(c.path());
      const std::string u = UnescapeOrLog(c.path());
      if (!ReportMatch(u, pattern_, &scratch_, callback_, options_)) {
        stopped_ = true;
        return absl::OkStatus();
      }
    }
  }

  const absl::string_view pattern_;
  const MatchCallback& callback_;
  const Options& options_;
  const bool match_dot_;
  const bool match_strict_;
  FileStat scratch_;
  bool stopped_ = false;
};

// This thread's error status of the legacy match, handed from glob(3)'s
// error callback to the match. Made on first use, freed at thread exit.
absl::Status& ThreadGlobStatus() {
  thread_local std::unique_ptr<absl::Status> status;
  if (status == nullptr) status = std::make_unique<absl::Status>();
  return *status;
}

// The error callbacks of glob(3): 0 goes on, 1 aborts the walk.
int StoreGlobError(const char* path, int error) {
  ThreadGlobStatus() = LocalErrnoToStatus(error, path);
  return 1;
}
int GlobErrorIgnoringMissingAndDenied(const char* path, int error) {
  if (error == ENOENT || error == EACCES) return 0;
  return StoreGlobError(path, error);
}
int GlobErrorIgnoringMissing(const char* path, int error) {
  if (error == ENOENT) return 0;
  return StoreGlobError(path, error);
}

void* GlobOpenDir(const char* path) { return ::opendir(path); }
void GlobCloseDir(void* dir) { ::closedir(static_cast<DIR*>(dir)); }
struct dirent* GlobReadDir(void* dir) { return ::readdir(static_cast<DIR*>(dir)); }

// Frees glob(3)'s copy of path i once ours is made. Every match becomes a
// heap string of about the same size as glob's copy, so releasing each
// copy at once lets the next string take its block: the match then needs
// about half the fresh heap, and on a large result fresh heap pages (and
// giving them back when the list is freed) cost more than the walk itself.
// glibc's globfree frees each path separately and skips null ones; another
// C library keeps its copies until globfree.
void ReleaseGlobPath(glob_t* result, size_t i) {
#if defined(__GLIBC__)
  // No GLOB_DOOFFS: the paths start at gl_pathv[0], as the loop reads them.
  std::free(result->gl_pathv[i]);
  result->gl_pathv[i] = nullptr;
#else
  (void)result;
  (void)i;
#endif
}

// The name is "." or "..", or ends in such a component. With GLOB_PERIOD a
// pattern ending in "/" also gets "d/./" and "d/../" from glob(3): one
// trailing "/" does not make them other names, so it is looked through.
bool IsDotName(absl::string_view name) {
  if (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name.empty() || name.back() != '.') return false;
  return name == "." || name == ".." || absl::EndsWith(name, "/.") ||
         absl::EndsWith(name, "/..");
}

}  // namespace

PotentialMatch::PotentialMatch(std::string path) : path_(std::move(path)) {
  const size_t n = path_.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = path_[i];
    if (c == '\\') {
      ++i;
    } else if (c == '/') {
      prefix_length_ = i + 1;
    } else if (c == '*' || c == '?' ||
               (c == '[' && path_.find(']', i + 1) != std::string::npos)) {
      return;
    }
  }
  prefix_length_ = n;
}

absl::StatusOr<std::deque<DirectoryEntry>> ListLocalDirectory(const std::string& dir) {
  const char* name = dir.empty() ? "." : dir.c_str();
  DIR* handle = RunBlocking([&] { return ::opendir(name); });
  if (handle == nullptr) {
    const int error = errno;
    if (error == ENOTDIR) return absl::NotFoundError(dir);
    return LocalErrnoToStatus(error, absl::StrCat("Error opening directory ", dir));
  }
  std::deque<DirectoryEntry> entries;
  int error = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = ReadEntry(handle);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    if (IsDotOrDotDot(entry->d_name)) continue;
    entries.push_back({entry->d_name, MayBeDirectory(entry->d_type)
                                          ? DirectoryEntry::kMaybeDirectory
                                          : DirectoryEntry::kNotDirectory});
  }
  RunBlocking([&] { return ::closedir(handle); });
  if (error != 0) return LocalErrnoToStatus(error, "Error reading entries from directory.");
  return entries;
}

bool ReportMatch(const std::string& path, absl::string_view pattern, FileStat* scratch,
                 const MatchCallback& callback, const Options& options) {
  CHECK(scratch != nullptr);
  if (!options.match().match_recovery_entries() && !path.empty() && path.back() == '~' &&
      !pattern.empty() && (pattern.back() == '*' || pattern.back() == '?')) {
    return true;
  }
  bool stop = false;
  if (options.stat().statmask() == 0) {
    callback(path, nullptr, &stop);
    return !stop;
  }
  FileStat record;
  if (StatLocalPath(path, &record, nullptr, options).ok()) {
    // The record travels through its message form, as a record from any
    // other file system would.
    tech::file::StatProto proto;
    FileStatToStatProto(record, &proto);
    StatProtoToFileStat(proto, scratch);
    callback(path, scratch, &stop);
  } else {
    callback(path, nullptr, &stop);
  }
  return !stop;
}

absl::Status LocalFileFactory::Match(absl::string_view pattern, const MatchCallback& callback,
                                     const Options& options) {
  CallbackMatch match(pattern, callback, options);
  return match.Run();
}

absl::Status LocalFileFactory::Match(absl::string_view pattern,
                                     const StatMatchCallback& callback,
                                     const Options& options) {
  return GenericMatch(this, &ListLocalDirectory, pattern, options, callback, "");
}

bool LocalFileFactory::Match(absl::string_view pattern, std::vector<std::string>* matches,
                             int32_t match_flags, Operation* op) {
  if (matches == nullptr) {
    if (op != nullptr) {
      op->SetStatus(absl::InvalidArgumentError(
          absl::StrCat("Match passed NULL for list for pattern ", pattern)));
    }
    return false;
  }
  const std::string p(pattern);
  if ((match_flags & 4) != 0 && !PotentialMatch(p).has_glob()) {
    struct stat st;
    if (RunBlocking([&] { return ::lstat(p.c_str(), &st); }) != 0 && errno == EACCES) {
      if (op != nullptr) op->SetStatus(LocalErrnoToStatus(EACCES, p));
      return false;
    }
  }
  ThreadGlobStatus() = absl::InternalError("Missing glob() status");
  glob_t result = {};
  result.gl_opendir = &GlobOpenDir;
  result.gl_readdir = &GlobReadDir;
  result.gl_closedir = &GlobCloseDir;
  // lstat for both: links are not followed to decide what is a directory.
  result.gl_lstat = &::lstat;
  result.gl_stat = &::lstat;
  int flags = GLOB_ALTDIRFUNC;
  if (!p.empty() && p.back() == '/') flags |= GLOB_ONLYDIR;
  if ((match_flags & 1) != 0) flags |= GLOB_PERIOD;
  const internal::GlobFunction replacement = glob_for_testing.load(std::memory_order_acquire);
  const internal::GlobFunction glob_function = replacement != nullptr ? replacement : &::glob;
  const int rc = RunBlocking([&] {
    return glob_function(p.c_str(), flags,
                         (match_flags & 4) != 0 ? &GlobErrorIgnoringMissing
                                                : &GlobErrorIgnoringMissingAndDenied,
                         &result);
  });
  // What glob(3) made is freed however the copying below ends: it throws
  // std::bad_alloc when memory runs out.
  struct FreeGlob {
    glob_t* result;
    ~FreeGlob() { ::globfree(result); }
  } free_glob{&result};
  if (rc == 0) {
    const size_t first = matches->size();
    matches->reserve(first + result.gl_pathc);
    for (size_t i = 0; i < result.gl_pathc; ++i) {
      const absl::string_view name = result.gl_pathv[i];
      if (!name.empty() && !IsDotName(name)) matches->emplace_back(name);
      ReleaseGlobPath(&result, i);
    }
    FilterMatchResults(pattern, matches, match_flags, first);
  }
  if (rc == 0 || rc == GLOB_NOMATCH) return true;
  if (op != nullptr) op->SetStatus(ThreadGlobStatus());
  return false;
}

bool LocalFileFactory::Match(absl::string_view pattern, std::vector<std::string>* matches,
                             int32_t match_flags) {
  Operation op;
  const bool ok = Match(pattern, matches, match_flags, &op);
  if (!ok) LOG(ERROR) << base_logging::LogEscaped(util::StatusToString(op.status()));
  return ok;
}

namespace internal {

void SetReaddirForTesting(ReaddirFunction readdir_function) {
  readdir_for_testing.store(readdir_function, std::memory_order_release);
}

void SetGlobForTesting(GlobFunction glob_function) {
  glob_for_testing.store(glob_function, std::memory_order_release);
}

}  // namespace internal
}  // namespace file::localfile
