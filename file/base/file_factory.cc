// The registry of file systems, path look-ups, and the base versions of the
// FileFactory operations.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/substitute.h"
#include "absl/synchronization/mutex.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "file/base/bulk.h"
#include "file/base/file.h"
#include "file/base/path.h"
#include "file/base/startup_check.h"

// Keeps the process-wide table of FileFactory objects by name, resolves a path to the factory that
// serves it, and gives the default forms of the factory operations. Factories enter through
// RegisterFactory. FindFactory looks for a prefix word in the first component of an absolute path,
// and FindFactoryOrLocal falls back to the local factory when the path is relative or no word
// matches, subject to the allowlist in the security options. The File-level helpers canonicalize a
// name, resolve it, and forward the call to the factory. The bulk forms run the single-path
// operation once per path, and FileFactoryBase answers each operation a back end lacks with an
// Unimplemented status.
void MarkFactoryUsed(FileFactory* factory) {
  // Read first: after the first look-up the byte is only read, so look-ups
  // on many threads do not write one shared cache line.
  if (!factory->used_.load(std::memory_order_relaxed)) {
    factory->used_.store(true, std::memory_order_relaxed);
  }
}

namespace {

// A word of the prefix-word table: the factory it selects and the library
// that provides that factory (for the message when it is missing).
struct PrefixWord {
  // Key into Registry::factories. FindFactory treats an entry naming the local factory as no
  // match, and FactoryNameForPath treats an empty name the same way.
  std::string factory_name;
  // Read only for the FailedPrecondition message, when factory_name has no registered factory.
  std::string library_label;
};

// The one registry: factories by name, and the prefix-word table. Created on
// first use and never destroyed; filled at start-up and only read afterwards.
struct Registry {
  // Held exclusively by RegisterFactory and AddPrefixWordForTesting, and shared by the look-ups,
  // so look-ups can run in parallel.
  absl::Mutex mu;
  // Names are unique, because a second registration of a name is fatal. The map holds the pointers
  // only and never deletes them.
  absl::flat_hash_map<std::string, FileFactory*> factories ABSL_GUARDED_BY(mu);
  // The words of other file systems. Empty in this program (only tests add
  // words), so absolute paths fall through to the local factory.
  absl::flat_hash_map<std::string, PrefixWord> prefix_words ABSL_GUARDED_BY(mu);
};

// Allocated once and never deleted, so the registry stays usable from any thread until the process
// ends. The function-local static makes initialization on the first call thread-safe.
Registry& GetRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

// Whether the prefix-word table has any word: until a word is added, an
// absolute path needs no look-up under the registry lock.
std::atomic<bool> g_has_prefix_words{false};

// The local factory once found: entries are never removed, so a pointer seen
// once stays valid, and later look-ups need no lock.
std::atomic<FileFactory*> g_local_factory{nullptr};

// The first path component of an absolute path (without its slash), and
// whether another "/" follows it.
absl::string_view FirstComponent(absl::string_view path, bool* has_more) {
  // Requires a non-empty path that starts with '/', so the search starts after the leading slash.
  // For "/abc/x", rest is "abc/x", the slash is at 3, and the result is "abc" with has_more true.
  // For "/abc", find gives npos, substr keeps all of "abc", and has_more is false.
  absl::string_view rest = path.substr(1);
  size_t slash = rest.find('/');
  *has_more = slash != absl::string_view::npos;
  return rest.substr(0, slash);
}

// Used only in log text, for a name that could not be resolved; the message cannot tell which of
// its two causes applies.
std::string UnsupportedFileMessage(absl::string_view name) {
  return absl::StrCat(
      "File '", name,
      "' is unsupported.  Either InitQuorix() has not yet been called (or we are in the midst "
      "of it and your module initializer is not correctly sequenced), or that filename "
      "requires libraries not linked into this binary.");
}

// The shared answer of FileFactoryBase's defaults, e.g. "Rename is not supported by this file
// system".
absl::Status Unsupported(absl::string_view operation) {
  return absl::UnimplementedError(
      absl::StrCat(operation, " is not supported by this file system"));
}

// Rewraps the pointer and length without copying the characters, so the source string must outlive
// the view.
absl::string_view View(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

// The lock is exclusive because look-ups may be reading the map at the same time. A duplicate name
// aborts the process through LOG(FATAL) rather than replacing the earlier factory.
void FileFactory::RegisterFactory(FileFactory* factory, absl::string_view name) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  auto [it, inserted] = registry.factories.emplace(std::string(name), factory);
  if (!inserted) {
    LOG(FATAL) << "There already exists a FileFactory registered with "
               << "the name: " << name;
  }
}

// Resolves only paths whose first component is a prefix word mapped to a factory other than the
// local one. Everything else yields NotFound with the outputs cleared, and FindFactoryOrLocal
// takes that as the signal to fall back. On a match the prefix length is the slash plus the word,
// and the allowlist check decides the final status.
absl::Status FileFactory::FindFactory(absl::string_view path, FileFactory** factory,
                                      int* prefix_length, const file::Options& options) {
  file::internal::CheckFileLayerNotDuringInit("Path: ", path);
  // The failure paths taken before a factory is chosen call this, so the caller sees no stale
  // factory or length alongside those errors.
  auto clear = [&] {
    if (factory != nullptr) *factory = nullptr;
    if (prefix_length != nullptr) *prefix_length = 0;
  };
  if (path.empty()) {
    clear();
    return absl::InvalidArgumentError("Illegal empty path in call to FileFactory::FindFactory()");
  }
  // No root of another file system is exempt from the allowlist, and no
  // process-wide look-up hook exists: both tables are empty here.
  if (path[0] == '/' && g_has_prefix_words.load(std::memory_order_acquire)) {
    bool has_more;
    absl::string_view word = FirstComponent(path, &has_more);
    Registry& registry = GetRegistry();
    absl::ReaderMutexLock lock(&registry.mu);
    auto word_it = registry.prefix_words.find(word);
    // A word mapped to the local factory counts as no word, so the path reaches NotFound and then
    // the local fallback, with that fallback's own allowlist check.
    if (word_it != registry.prefix_words.end() &&
        word_it->second.factory_name != file::kLocalFileFactoryName) {
      const PrefixWord& entry = word_it->second;
      auto it = registry.factories.find(entry.factory_name);
      if (it == registry.factories.end()) {
        clear();
        return absl::FailedPreconditionError(absl::Substitute(
            "FileFactory '$0' not found while resolving path '$1'. The application has not "
            "been linked against the '$2' library or InitQuorix() has not been called yet.",
            entry.factory_name, path, entry.library_label));
      }
      // For "/abc/x" this is 1 + 3 = 4, the length of "/abc", which is the text CheckPrefixAllowed
      // compares with the allowlist entries.
      const int length = static_cast<int>(word.size()) + 1;
      if (factory != nullptr) *factory = it->second;
      if (prefix_length != nullptr) *prefix_length = length;
      MarkFactoryUsed(it->second);
      // The outputs are already set, so a PermissionDenied or InvalidArgument from the allowlist
      // reaches the caller with the factory still filled in.
      return file::CheckPrefixAllowed(path, length, options.security());
    }
  }
  // Registry by whole path prefix: nothing registers into it in this
  // program, so it has no table and finds nothing.
  clear();
  return absl::NotFoundError(absl::StrCat("No file factory found for path '", path, "'"));
}

namespace file {

// Returns nullptr while nothing is registered under the local name. That miss is not cached, so a
// later registration is still found.
FileFactory* FindLocalFactory() {
  FileFactory* local = g_local_factory.load(std::memory_order_acquire);
  if (local == nullptr) {
    // The registry lock is taken only until the local factory has been seen
    // once; the result is the same as a locked look-up every time, since
    // entries are never removed or replaced.
    Registry& registry = GetRegistry();
    absl::ReaderMutexLock lock(&registry.mu);
    auto it = registry.factories.find(kLocalFileFactoryName);
    if (it == registry.factories.end()) return nullptr;
    local = it->second;
    // The release store pairs with the acquire load at the top. Threads that race here all store
    // the same pointer.
    g_local_factory.store(local, std::memory_order_release);
  }
  MarkFactoryUsed(local);
  return local;
}

// An empty allowlist allows everything; otherwise "/local" must be listed exactly. The output is
// cleared first, so every error return leaves it null.
absl::Status LocalFactoryIfAllowed(
    FileFactory** factory, const google::protobuf::RepeatedPtrField<std::string>& allowed_prefixes) {
  if (factory != nullptr) *factory = nullptr;
  if (!allowed_prefixes.empty()) {
    bool allowed = false;
    for (const std::string& prefix : allowed_prefixes) {
      if (prefix == "/local") {
        allowed = true;
        break;
      }
    }
    if (!allowed) return absl::PermissionDeniedError("Prefix '/local' is not in the allowlist");
  }
  FileFactory* local = FindLocalFactory();
  if (local == nullptr) {
    return absl::FailedPreconditionError(
        "FileFactory 'local_file' not found. The application has not been linked against the "
        "'//file/localfile' library or InitQuorix() has not been called yet.");
  }
  if (factory != nullptr) *factory = local;
  return absl::OkStatus();
}

// Relative and empty paths go straight to the local factory. Absolute paths try the prefix words
// first and fall back only on NotFound, so an allowlist denial or a missing library reported by
// FindFactory is returned unchanged. The prefix length is not wanted here, hence nullptr.
absl::Status FindFactoryOrLocal(absl::string_view path, FileFactory** factory,
                                const Options& options) {
  if (path.empty() || path[0] != '/') {
    return LocalFactoryIfAllowed(factory, options.security().allowed_prefixes());
  }
  absl::Status status = FileFactory::FindFactory(path, factory, nullptr, options);
  if (absl::IsNotFound(status)) {
    return LocalFactoryIfAllowed(factory, options.security().allowed_prefixes());
  }
  return status;
}

// Checks while scanning that every entry is a single component that starts with a slash, and the
// loop does not stop at a match, so a malformed entry fails the call even after an earlier entry
// matched. The first prefix_length characters of the path are compared with each entry; for
// example, "/abc/x" with length 4 gives "/abc". A negative length gives an empty prefix, which no
// valid entry can equal.
absl::Status CheckPrefixAllowed(absl::string_view path, int prefix_length,
                                const SecurityOptions& security) {
  if (security.allowed_prefixes().empty()) return absl::OkStatus();
  absl::string_view prefix = path.substr(0, static_cast<size_t>(std::max(prefix_length, 0)));
  bool matched = false;
  for (const std::string& entry : security.allowed_prefixes()) {
    if (entry.empty()) return absl::InvalidArgumentError("Prefix is empty");
    if (entry[0] != '/') {
      return absl::InvalidArgumentError(
          absl::StrCat("Prefix '", entry, "' does not start with a slash"));
    }
    if (entry.find('/', 1) != std::string::npos) {
      return absl::InvalidArgumentError(
          absl::StrCat("Prefix '", entry, "' contains a non-starting slash"));
    }
    if (entry == prefix) matched = true;
  }
  if (matched) return absl::OkStatus();
  return absl::PermissionDeniedError(absl::StrCat("Prefix '", prefix, "' is not in the allowlist"));
}

// Names the factory that a path would use, without consulting the factory map. For "/abc" with no
// slash after the word and accept_bare_root false, the answer is local, while "/abc/x" is looked
// up. A word mapped to the local name still sets the prefix length. prefix_length is 0 on every
// other path.
absl::string_view FactoryNameForPath(absl::string_view path, bool accept_bare_root,
                                     int* prefix_length) {
  if (prefix_length != nullptr) *prefix_length = 0;
  if (path.empty() || path[0] != '/' || !g_has_prefix_words.load(std::memory_order_acquire)) {
    return kLocalFileFactoryName;
  }
  bool has_more;
  absl::string_view word = FirstComponent(path, &has_more);
  if (!has_more && !accept_bare_root) return kLocalFileFactoryName;
  Registry& registry = GetRegistry();
  absl::ReaderMutexLock lock(&registry.mu);
  auto it = registry.prefix_words.find(word);
  if (it == registry.prefix_words.end() || it->second.factory_name.empty()) {
    return kLocalFileFactoryName;
  }
  if (prefix_length != nullptr) *prefix_length = static_cast<int>(word.size()) + 1;
  // Entries are never removed, so the name outlives the lock.
  return it->second.factory_name;
}

namespace internal {

// Overwrites any earlier entry for the word. The flag is stored only after the entry is in place
// and under the same lock, so a reader that sees true and then takes the lock finds the word.
void AddPrefixWordForTesting(absl::string_view word, absl::string_view factory_name,
                             absl::string_view library_label) {
  Registry& registry = GetRegistry();
  absl::MutexLock lock(&registry.mu);
  registry.prefix_words[word] = PrefixWord{std::string(factory_name), std::string(library_label)};
  g_has_prefix_words.store(true, std::memory_order_release);
}

}  // namespace internal
}  // namespace file

// Writes the canonical name into the caller's string, even when resolution then fails, and
// resolves it with default options. A null name is logged and yields nullptr; a null output string
// aborts through CHECK.
FileFactory* GetFactoryForFile(const char* file_name, std::string* canonical_name) {
  if (file_name == nullptr) {
    LOG(ERROR) << "Null filename passed to File::StatAsync or Stat";
    return nullptr;
  }
  CHECK(canonical_name != nullptr);
  *canonical_name = file::CanonicalName(file_name);
  FileFactory* factory = nullptr;
  if (!file::FindFactoryOrLocal(*canonical_name, &factory, file::Defaults()).ok()) {
    LOG(ERROR) << base_logging::LogEscaped(UnsupportedFileMessage(file_name));
    return nullptr;
  }
  return factory;
}

// The same as GetFactoryForFile, except that a failed look-up is not logged here;
// File::ExtendedMatch logs it itself.
FileFactory* GetFactoryForPattern(const char* pattern, std::string* canonical_pattern) {
  if (pattern == nullptr) {
    LOG(ERROR) << "Null pattern passed to ExtendedMatch, " << "ExtendedMatchAsync, or MatchStat";
    return nullptr;
  }
  CHECK(canonical_pattern != nullptr) << "pattern";
  *canonical_pattern = file::CanonicalName(pattern);
  FileFactory* factory = nullptr;
  if (!file::FindFactoryOrLocal(*canonical_pattern, &factory, file::Defaults()).ok()) {
    return nullptr;
  }
  return factory;
}

// A failed look-up is both logged and passed to RecordOrLog. For a null pattern the message names
// an empty file, and canonical stays empty.
bool File::ExtendedMatch(const char* pattern, std::vector<std::string>* matches,
                         int32_t match_flags, file::Operation* op) {
  std::string canonical;
  FileFactory* factory = GetFactoryForPattern(pattern, &canonical);
  if (factory != nullptr) return factory->Match(canonical, matches, match_flags, op);
  LOG(ERROR) << base_logging::LogEscaped(
      UnsupportedFileMessage(pattern == nullptr ? "" : pattern));
  return file::RecordOrLog(
      absl::UnknownError(absl::StrCat(canonical, " does not map to a valid FileFactory")), op);
}

namespace {

// The look-up of the legacy by-name changes; records or logs a failure.
FileFactory* ResolveByName(absl::string_view name, std::string* canonical, file::Operation* op) {
  *canonical = file::CanonicalName(name);
  FileFactory* factory = nullptr;
  absl::Status status = file::FindFactoryOrLocal(*canonical, &factory, file::Defaults());
  // The look-up's own status, such as PermissionDenied from the allowlist, is what goes to op. The
  // canonical name is written even on this path.
  if (!status.ok()) {
    file::RecordOrLog(status, op);
    return nullptr;
  }
  return factory;
}

}  // namespace

// False either when the name does not resolve, in which case op already holds the reason, or when
// the factory's own call fails.
bool File::SetAttributes(absl::string_view name, int32_t attributes, file::Operation* op) {
  std::string canonical;
  FileFactory* factory = ResolveByName(name, &canonical, op);
  return factory != nullptr && factory->SetAttributes(canonical, attributes, op);
}

bool File::SetStat(absl::string_view name, const file::SetStatOptions& options,
                   file::Operation* op) {
  std::string canonical;
  FileFactory* factory = ResolveByName(name, &canonical, op);
  return factory != nullptr && factory->SetStat(canonical, options, op);
}

void FilterMatchResults(absl::string_view pattern, std::vector<std::string>* results,
                        int32_t match_flags, size_t first_index) {
  // Null results, or a start at or past the end, leave nothing to filter.
  if (results == nullptr || first_index >= results->size()) return;
  const absl::string_view pattern_base = file::Basename(pattern);
  const bool hide_dot_names = (match_flags & 1) == 0 && !pattern_base.empty() &&
                              (pattern_base[0] == '*' || pattern_base[0] == '?');
  const bool hide_recovery = (match_flags & 2) == 0 && !pattern.empty() &&
                             (pattern.back() == '*' || pattern.back() == '?');
  // keep_end marks the end of the kept names. Each kept name is moved down over the dropped ones,
  // and the leftover tail is erased after the loop.
  auto keep_end = results->begin() + static_cast<std::ptrdiff_t>(first_index);
  for (auto it = keep_end; it != results->end(); ++it) {
    const absl::string_view name = *it;
    // The base name is "." or ".." when the name ends in it after a "/" or
    // is it; looking from the end spares the search for the last "/" that
    // only the leading-dot rule needs (lists from glob run to thousands).
    if (!name.empty() && name.back() == '.' &&
        (name == "." || name == ".." || absl::EndsWith(name, "/.") ||
         absl::EndsWith(name, "/.."))) {
      continue;
    }
    if (hide_dot_names) {
      const absl::string_view base = file::Basename(name);
      if (!base.empty() && base[0] == '.') continue;
    }
    if (hide_recovery && !name.empty() && name.back() == '~') continue;
    // While nothing has been dropped, the element is already in place, so the self-move is
    // skipped.
    if (it != keep_end) *keep_end = std::move(*it);
    ++keep_end;
  }
  results->erase(keep_end, results->end());
}

// ---------------------------------------------------------------------------
// Base versions of FileFactory operations.

bool FileFactory::BulkSetAttributes(const std::vector<std::string_view>& paths,
                                    int32_t attributes, std::vector<bool>* results,
                                    const file::Options& /*options*/) {
  // The options are ignored. The status left in the local Operation is discarded with it, so only
  // the bool and the results report the outcome.
  file::Operation op;
  return BulkSetAttributes(paths, attributes, results, &op);
}

// Sizes both outputs to one slot per path. BulkRunN then runs the single-path Stat for each index
// and keeps each status in its slot; the combined status is whatever BulkRunN derives from them.
absl::Status FileFactory::BulkStat(const std::vector<std::string_view>& paths,
                                   std::vector<absl::Status>* statuses,
                                   std::vector<FileStat>* stats, const file::Options& options) {
  statuses->clear();
  statuses->resize(paths.size());
  stats->clear();
  stats->resize(paths.size());
  return BulkRunN(statuses, [&](int i) {
    // These checks compare the indexes handed out by BulkRunN against the vectors sized above.
    CHECK_GE(i, 0);
    CHECK_LT(static_cast<size_t>(i), paths.size());
    CHECK_LT(static_cast<size_t>(i), stats->size());
    return Stat(View(paths[i]), &(*stats)[i], options);
  });
}

// The same shape as BulkStat, with the statuses as the only output.
absl::Status FileFactory::BulkDelete(const std::vector<std::string_view>& paths,
                                     std::vector<absl::Status>* statuses,
                                     const file::Options& options) {
  statuses->clear();
  statuses->resize(paths.size());
  return BulkRunN(statuses, [&](int i) {
    CHECK_GE(i, 0);
    CHECK_LT(static_cast<size_t>(i), paths.size());
    return Delete(View(paths[i]), options);
  });
}

absl::Status FileFactory::BulkOpen(const std::vector<std::string_view>& paths,
                                   std::string_view mode, std::vector<absl::Status>* statuses,
                                   std::vector<File*>* files, const file::Options& options) {
  statuses->clear();
  statuses->resize(paths.size());
  // What the vector held belongs to the caller; it is not closed here.
  files->clear();
  // Every slot starts null before Open is given its address, so each index has a defined value
  // before the calls run.
  files->resize(paths.size(), nullptr);
  return BulkRunN(statuses, [&](int i) {
    CHECK_GE(i, 0);
    CHECK_LT(static_cast<size_t>(i), paths.size());
    CHECK_LT(static_cast<size_t>(i), files->size());
    return Open(View(paths[i]), View(mode), &(*files)[i], options);
  });
}

// The status vector is sized from sources. If the lengths differ, nothing runs and every slot
// holds the same InvalidArgument; for example, 3 sources and 2 destinations give 3 slots that all
// hold the mismatch.
absl::Status FileFactory::BulkRename(const std::vector<std::string_view>& sources,
                                     const std::vector<std::string_view>& destinations,
                                     std::vector<absl::Status>* statuses,
                                     const file::Options& options) {
  statuses->clear();
  statuses->resize(sources.size());
  if (sources.size() != destinations.size()) {
    absl::Status mismatch = absl::InvalidArgumentError(
        absl::StrCat("Rename: Number of sources and destinations not equal (srcs: ",
                     sources.size(), "; dests: ", destinations.size(), ")"));
    for (absl::Status& status : *statuses) status = mismatch;
    return mismatch;
  }
  return BulkRunN(statuses, [&](int i) {
    CHECK_GE(i, 0);
    CHECK_LT(static_cast<size_t>(i), sources.size());
    CHECK_LT(static_cast<size_t>(i), destinations.size());
    return Rename(View(sources[i]), View(destinations[i]), options);
  });
}

// The same mask and stat are applied to every path, one status per path.
absl::Status FileFactory::BulkSetStat(const std::vector<std::string_view>& paths,
                                      tech::file::StatMask mask,
                                      const tech::file::StatProto& stat,
                                      std::vector<absl::Status>* statuses,
                                      const file::Options& options) {
  statuses->clear();
  statuses->resize(paths.size());
  return BulkRunN(statuses, [&](int i) {
    CHECK_GE(i, 0);
    CHECK_LT(static_cast<size_t>(i), paths.size());
    return SetStat(View(paths[i]), mask, stat, options);
  });
}

// Appends only. matches and stats gain the new names and their stats together, and only when every
// stat succeeded, so the two vectors stay aligned index by index. Without want_stats, the names
// are matched directly into matches and stats is left as it was.
bool FileFactory::MatchStat(absl::string_view pattern, std::vector<std::string>* matches,
                            std::vector<FileStat>* stats, int32_t match_flags, bool want_stats,
                            file::Operation* op) {
  CHECK(matches != nullptr) << "append_matches != nullptr";
  CHECK(stats != nullptr) << "stats != nullptr";
  if (!want_stats) return Match(pattern, matches, match_flags, op);
  std::vector<std::string> names;
  if (!Match(pattern, &names, match_flags, op)) return false;
  std::vector<std::string_view> paths(names.begin(), names.end());
  std::vector<FileStat> records;
  std::vector<bool> results;
  const bool ok = BulkStat(paths, &records, &results, op);
  if (ok) {
    matches->insert(matches->end(), names.begin(), names.end());
    stats->insert(stats->end(), records.begin(), records.end());
  }
  return ok;
}

namespace {

// The shared pattern of the legacy bulk forms: `call(i, local_op)` per path
// in order; `op` keeps the first failure.
template <typename Call>
bool LegacyBulk(size_t count, file::Operation* op, Call call) {
  // local starts as a copy of op, so each call sees the caller's settings. Its status is cleared
  // before every call, and op copies it only while op still holds OK, so op keeps the first
  // failure. Every call runs, and the result is false if any of them failed.
  file::Operation local;
  if (op != nullptr) local.CopyFrom(*op);
  bool all = true;
  for (size_t i = 0; i < count; ++i) {
    local.ClearStatus();
    const bool ok = call(i, &local);
    all = all && ok;
    if (op != nullptr && op->status().ok() && !local.status().ok()) op->CopyFrom(local);
  }
  return all;
}

}  // namespace

// stats and results get one slot per path, at the same index as the path.
bool FileFactory::BulkStat(const std::vector<std::string_view>& paths,
                           std::vector<FileStat>* stats, std::vector<bool>* results,
                           file::Operation* op) {
  results->clear();
  results->resize(paths.size());
  stats->clear();
  stats->resize(paths.size());
  return LegacyBulk(paths.size(), op, [&](size_t i, file::Operation* local) {
    const bool ok = Stat(View(paths[i]), &(*stats)[i], local);
    (*results)[i] = ok;
    return ok;
  });
}

// Goes back through File::SetAttributes, which resolves each path again rather than using this
// factory. One result is appended per path, in order.
bool FileFactory::BulkSetAttributes(const std::vector<std::string_view>& paths,
                                    int32_t attributes, std::vector<bool>* results,
                                    file::Operation* op) {
  results->clear();
  return LegacyBulk(paths.size(), op, [&](size_t i, file::Operation* local) {
    const bool ok = File::SetAttributes(View(paths[i]), attributes, local);
    results->push_back(ok);
    return ok;
  });
}

// Like BulkSetAttributes: each path is resolved through File::SetStat, and one result is appended
// per path.
bool FileFactory::BulkSetStat(const std::vector<std::string_view>& paths,
                              const file::SetStatOptions& options, std::vector<bool>* results,
                              file::Operation* op) {
  results->clear();
  return LegacyBulk(paths.size(), op, [&](size_t i, file::Operation* local) {
    const bool ok = File::SetStat(View(paths[i]), options, local);
    results->push_back(ok);
    return ok;
  });
}

// ---------------------------------------------------------------------------
// FileFactoryBase: the answers of a back end that lacks an operation.

namespace file {

// Only the same factory object counts as the same file system; the path is not looked at.
bool FileFactoryBase::IsSameFilesystem(absl::string_view, const FileFactory* other) {
  return other == this;
}
absl::Status FileFactoryBase::Rename(absl::string_view, absl::string_view, const Options&) {
  return Unsupported("Rename");
}
// The output is reset, so the caller holds no replacement alongside the error.
absl::Status FileFactoryBase::OpenReplacement(absl::string_view,
                                              std::unique_ptr<Replacement>* replacement,
                                              const Options&) {
  replacement->reset();
  return Unsupported("OpenReplacement");
}
absl::Status FileFactoryBase::CreateDir(absl::string_view, const Options&) {
  return Unsupported("CreateDir");
}
// Forwards with a null Operation, leaving RecordOrLog to handle the failure.
bool FileFactoryBase::Match(absl::string_view pattern, std::vector<std::string>* matches,
                            int32_t match_flags) {
  return Match(pattern, matches, match_flags, nullptr);
}
absl::Status FileFactoryBase::Match(absl::string_view, const MatchCallback&, const Options&) {
  return Unsupported("Match");
}
absl::Status FileFactoryBase::Match(absl::string_view, const StatMatchCallback&,
                                    const Options&) {
  return Unsupported("Match");
}
absl::Status FileFactoryBase::Stat(absl::string_view, tech::file::StatProto*, const Options&) {
  return Unsupported("Stat");
}
absl::Status FileFactoryBase::Stat(absl::string_view, FileStat*, const Options&) {
  return Unsupported("Stat");
}
absl::Status FileFactoryBase::FSStat(absl::string_view, tech::file::FSStat*, const Options&) {
  return Unsupported("FSStat");
}
absl::Status FileFactoryBase::Delete(absl::string_view, const Options&) {
  return Unsupported("Delete");
}
absl::Status FileFactoryBase::Snapshot(absl::string_view, absl::string_view, const Options&) {
  return Unsupported("Snapshot");
}
absl::Status FileFactoryBase::SetStat(absl::string_view, tech::file::StatMask,
                                      const tech::file::StatProto&, const Options&) {
  return Unsupported("SetStat");
}
// Forwards to the five-argument form, which fails in this base.
File* FileFactoryBase::Open(absl::string_view path, absl::string_view mode) {
  return Open(path, mode, INT32_MAX, INT32_MAX, nullptr);
}
File* FileFactoryBase::Open(absl::string_view, absl::string_view, int32_t, int32_t,
                            const char*) {
  RecordOrLog(Unsupported("Open"), nullptr);
  return nullptr;
}
File* FileFactoryBase::Open(absl::string_view, absl::string_view, const FileCreateAttributes&) {
  RecordOrLog(Unsupported("Open"), nullptr);
  return nullptr;
}
bool FileFactoryBase::GetFileSystemUsage(absl::string_view, int64_t*, int64_t*, int64_t*,
                                         Operation* op) {
  return RecordOrLog(Unsupported("GetFileSystemUsage"), op);
}
bool FileFactoryBase::SetAttributes(absl::string_view, int32_t, Operation* op) {
  return RecordOrLog(Unsupported("SetAttributes"), op);
}
bool FileFactoryBase::SetStat(absl::string_view, const SetStatOptions&, Operation* op) {
  return RecordOrLog(Unsupported("SetStat"), op);
}
bool FileFactoryBase::Match(absl::string_view, std::vector<std::string>*, int32_t,
                            Operation* op) {
  return RecordOrLog(Unsupported("Match"), op);
}
// Uses default options, not any carried by op. In this base the inner Stat gives Unimplemented,
// which is then passed to RecordOrLog.
bool FileFactoryBase::Stat(absl::string_view path, FileStat* stat, Operation* op) {
  // A back end that can stat serves the legacy form through its own.
  return RecordOrLog(Stat(path, stat, Defaults()), op);
}

}  // namespace file
