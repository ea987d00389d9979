/*
 * Expands a glob pattern into matching paths for any back end that can list one directory.
 * ParsePattern splits the pattern into levels, each a literal path part, a run of "/" and one
 * component holding a wildcard. Walk keeps a stack of directories still to list, lists each
 * through the lister and filters the names with fnmatch. A matching name is either pushed for the
 * next level or handed to Report, which builds the final path in the shared path_ string, states
 * it through the factory when needed and calls the callback. Failures that count go to
 * first_error_, which Run returns unless the callback set the stop flag.
 */
#include "file/base/match.h"

#include <fnmatch.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "file/base/glob.h"
#include "tech/file/proto/types.pb.h"

namespace file {
namespace internal {
namespace {

// GlobUnescape drops the backslashes, so the literal part names real bytes on disk.
std::string Unescaped(absl::string_view text) {
  std::string out;
  util::GlobUnescape(text, &out);
  return out;
}

}  // namespace

ParsedPattern ParsePattern(absl::string_view pattern) {
  ParsedPattern parsed;
  size_t lead = 0;
  while (lead < pattern.size() && pattern[lead] == '/') ++lead;
  parsed.leading = std::string(pattern.substr(0, lead));
  if (lead == pattern.size()) return parsed;  // "" or all "/": no segments
  size_t last = pattern.size();
  while (pattern[last - 1] == '/') --last;
  parsed.trailing = std::string(pattern.substr(last));
  const absl::string_view middle = pattern.substr(lead, last - lead);

  // kBracketOpen is the byte right after "[", where a "]" still belongs to the set and goes to
  // kInBracket. A "/" ends any bracket, so "x/[/y" holds no glob, while a closing "]" or a
  // wildcard inside the set marks a glob, as with "[ab]" and "[a*".
  enum State { kPlain, kEscaped, kBracketOpen, kInBracket };
  State state = kPlain;
  // All offsets are into `middle`, the pattern without its leading and trailing "/" runs.
  size_t scan_start = 0;        // where the next segment's literal begins
  size_t run_start = 0;         // the "/" run before the current component
  size_t run_length = 0;
  bool previous_was_separator = false;
  size_t j = 0;
  while (j < middle.size()) {
    const char c = middle[j];
    bool separator = false;
    bool marked = false;
    switch (state) {
      case kPlain:
        if (c == '*' || c == '?') {
          marked = true;
        } else if (c == '[') {
          state = kBracketOpen;
        } else if (c == '\\') {
          state = kEscaped;
        } else if (c == '/') {
          separator = true;
        }
        break;
      case kEscaped:
        state = kPlain;
        break;
      case kBracketOpen:
        if (c == '*' || c == '?') {
          marked = true;
        } else if (c == '/') {
          separator = true;
          state = kPlain;
        } else {
          state = kInBracket;
        }
        break;
      case kInBracket:
        if (c == '*' || c == '?' || c == ']') {
          marked = true;
        } else if (c == '/') {
          separator = true;
          state = kPlain;
        }
        break;
    }
    if (separator) {
      // Consecutive separators grow the current run; the first "/" after other bytes starts a new
      // run, so run_start always points at the run nearest before the current component.
      if (previous_was_separator) {
        ++run_length;
      } else {
        run_start = j;
        run_length = 1;
      }
      previous_was_separator = true;
      ++j;
      continue;
    }
    previous_was_separator = false;
    if (!marked) {
      ++j;
      continue;
    }
    // The component that holds j is a glob. Its run of "/" (if any) is the
    // last run seen at or after scan_start.
    const bool has_run = run_length > 0 && run_start >= scan_start;
    const size_t component_start = has_run ? run_start + run_length : scan_start;
    const size_t literal_end = has_run ? run_start : scan_start;
    size_t component_end = middle.find('/', j);
    if (component_end == absl::string_view::npos) component_end = middle.size();
    PatternSegment segment;
    segment.literal = Unescaped(middle.substr(scan_start, literal_end - scan_start));
    segment.separator_count = has_run ? static_cast<int64_t>(run_length) : 0;
    // The glob keeps its escapes because fnmatch reads them itself.
    segment.glob = std::string(middle.substr(component_start, component_end - component_start));
    parsed.segments.push_back(std::move(segment));
    scan_start = component_end;
    run_length = 0;
    // The scan jumps to the end of the glob component, so any further wildcard in the same
    // component does not start a second segment.
    state = kPlain;
    j = component_end;
  }
  // Whatever follows the last glob becomes a final segment with an empty glob; a pattern with no
  // wildcard is only this one segment.
  if (scan_start < middle.size()) {
    PatternSegment segment;
    segment.literal = Unescaped(middle.substr(scan_start));
    parsed.segments.push_back(std::move(segment));
  }
  return parsed;
}

}  // namespace internal

namespace {

// One pending directory: segment `index` is to be matched in the directory
// named by the first `base_length` bytes of the current path, then `name`,
// then the segment's literal.
struct PendingDirectory {
  // Index of the segment to match, used as is by Run.
  int64_t index_;
  int64_t base_length;
  std::string name;
};

class Walk {
 public:
  // lister_ and callback_ are stored as references, so the walk must not outlive the arguments it
  // was built from; GenericMatch builds and runs it within one call.
  Walk(FileFactory* factory, const DirectoryLister& lister, absl::string_view pattern,
       const Options& options, const StatMatchCallback& callback,
       const std::string& extra_attribute_type)
      : factory_(factory),
        lister_(lister),
        callback_(callback),
        parsed_(internal::ParsePattern(pattern)),
        stat_options_(options),
        retry_options_(options),
        stat_(tech::file::StatProto()),
        stat_proto(&*stat_) {
    const auto& match = options.match();
    ends_in_glob_ = !parsed_.segments.empty() && !parsed_.segments.back().glob.empty();
    match_strict_ = match.match_strict();
    match_dot_ = match.match_dot();
    keep_tilde_ = pattern.empty() || (pattern.back() != '*' && pattern.back() != '?') ||
                  match.match_recovery_entries();
    dir_only_ = !parsed_.trailing.empty();
    // Stats are skipped only when the pattern ends in a glob, has no trailing "/" and asks for no
    // stat fields.
    need_stat_ = dir_only_ || !ends_in_glob_ || options.stat().statmask() != 0;
    has_extra_type_ = !extra_attribute_type.empty();
    if (dir_only_) {
      // A pattern ending in "/" needs the file type to drop non-directories, so STAT_FILE_TYPE is
      // added to whatever mask the caller gave.
      stat_options_.mutable_stat()->set_statmask(stat_options_.stat().statmask() |
                                                 tech::file::STAT_FILE_TYPE);
    }
    if (has_extra_type_) {
      // retry_options_ starts from the caller's options, without the added STAT_FILE_TYPE; Report
      // never retries for a trailing-"/" pattern anyway.
      retry_options_.mutable_stat()->add_extended_attributes_types(extra_attribute_type);
    }
  }

  absl::Status Run() {
    const std::vector<internal::PatternSegment>& segments = parsed_.segments;
    // No glob at all: the pattern is one path, reported as a possible directory so that it is
    // stated, since need_stat_ is always true here.
    if (segments.empty() || segments[0].glob.empty()) {
      path_ = parsed_.leading;
      if (!segments.empty()) path_ += segments[0].literal;
      path_ += parsed_.trailing;
      Report(DirectoryEntry::kMaybeDirectory);
      return stopped_ ? absl::OkStatus() : first_error_;
    }
    std::vector<PendingDirectory> pending;
    pending.push_back({0, static_cast<int64_t>(parsed_.leading.size()), ""});
    path_ = parsed_.leading;
    while (!pending.empty()) {
      PendingDirectory top = std::move(pending.back());
      pending.pop_back();
      const int64_t index_ = top.index_;
      const internal::ParsedPattern& parsed_pattern = parsed_;
      CHECK(parsed_pattern.HasSegment(index_) && !parsed_pattern.Glob(index_).empty());
      const internal::PatternSegment& segment = segments[index_];
      // path_ is cut back to the parent's prefix before the name is added, so one string serves
      // every level without copies.
      path_.resize(top.base_length);
      path_ += top.name;
      path_ += segment.literal;
      absl::StatusOr<std::deque<DirectoryEntry>> listing = lister_(path_);
      if (!listing.ok()) {
        const absl::StatusCode code = listing.status().code();
        // NOT_FOUND is ignored because a name may vanish between listing and walking;
        // PERMISSION_DENIED only without match_strict. Either way the walk goes on with the next
        // pending directory.
        const bool ignored = code == absl::StatusCode::kNotFound ||
                             (code == absl::StatusCode::kPermissionDenied && !match_strict_);
        if (!ignored && first_error_.ok()) first_error_ = listing.status();
        continue;
      }
      // The separators are added only after a successful listing, making `base` the offset where
      // each child name begins.
      path_.append(segment.separator_count, '/');
      const int64_t base = static_cast<int64_t>(path_.size());
      const bool next_has_glob = parsed_.HasSegment(index_ + 1) && !parsed_.Glob(index_ + 1).empty();
      // Any later level, even an all-literal one, needs a directory here, so entries the lister
      // marks as kNotDirectory are skipped before fnmatch and before any stat.
      const bool need_dir = dir_only_ || parsed_.HasSegment(index_ + 1);
      const int flags = match_dot_ ? 0 : FNM_PERIOD;
      const internal::PatternSegment& last = segments.back();
      for (DirectoryEntry& entry : *listing) {
        if (need_dir && entry.type == DirectoryEntry::kNotDirectory) continue;
        if (::fnmatch(segment.glob.c_str(), entry.name.c_str(), flags) != 0) continue;
        if (next_has_glob) {
          pending.push_back({index_ + 1, base, std::move(entry.name)});
          continue;
        }
        path_.resize(base);
        path_ += entry.name;
        if (last.glob.empty()) path_ += last.literal;
        path_ += parsed_.trailing;
        Report(entry.type);
        // A stop returns OK at once, even when an earlier failure was recorded.
        if (stopped_) return absl::OkStatus();
      }
    }
    return first_error_;
  }

 private:
  // Reports path_ (an entry of `type`) unless it is filtered out.
  void Report(int32_t type) {
    // The tilde filter comes before any stat, so such names are never stated.
    if (!path_.empty() && path_.back() == '~' && !keep_tilde_) return;
    if (!need_stat_) {
      callback_(path_, stat_, &stopped_);
      return;
    }
    const Walk* const state = this;
    CHECK(state->stat_proto != nullptr);
    tech::file::StatProto* record = stat_proto;
    record->Clear();
    absl::Status status = factory_->Stat(path_, record, stat_options_);
    if (status.ok()) {
      // With a trailing "/" a regular file, such as a link to a file, is dropped silently.
      if (dir_only_ && record->file_type() == tech::file::FILE) return;
      callback_(path_, stat_, &stopped_);
      return;
    }
    if (status.code() == absl::StatusCode::kNotFound) {
      // A missing path is retried only when an extra attribute type was given, the entry may be a
      // directory and the pattern does not end in "/"; otherwise it is dropped without a report.
      if (!has_extra_type_ || type == DirectoryEntry::kNotDirectory || dir_only_) return;
      record->Clear();
      status = factory_->Stat(path_, record, retry_options_);
      if (status.ok()) {
        callback_(path_, stat_, &stopped_);
        return;
      }
      if (status.code() == absl::StatusCode::kNotFound ||
          (status.code() == absl::StatusCode::kPermissionDenied && !match_strict_)) {
        return;
      }
      // A failure counts as the result only when the pattern does not end in a glob, yet the
      // callback always receives it.
      if (!ends_in_glob_ && first_error_.ok()) first_error_ = status;
      callback_(path_, absl::StatusOr<tech::file::StatProto>(status), &stopped_);
      return;
    }
    // PERMISSION_DENIED without match_strict is still reported to the callback but never becomes
    // the result.
    if (!ends_in_glob_ && first_error_.ok() &&
        (match_strict_ || status.code() != absl::StatusCode::kPermissionDenied)) {
      first_error_ = status;
    }
    callback_(path_, absl::StatusOr<tech::file::StatProto>(status), &stopped_);
  }

  FileFactory* const factory_;
  const DirectoryLister& lister_;
  const StatMatchCallback& callback_;
  const internal::ParsedPattern parsed_;
  // The flags below are set once in the constructor and not changed by the walk.
  bool ends_in_glob_ = false;
  bool match_strict_ = false;
  bool match_dot_ = false;
  bool keep_tilde_ = false;
  bool dir_only_ = false;
  bool need_stat_ = false;
  bool has_extra_type_ = false;
  Options stat_options_;
  Options retry_options_;
  // Every path of the walk is built in this one string.
  std::string path_;
  // Holds a record throughout: the empty one without need_stat, else the
  // record of the last stat.
  absl::StatusOr<tech::file::StatProto> stat_;
  // The record inside stat_.
  tech::file::StatProto* const stat_proto;
  // Holds the first failure that counts; later failures never replace it.
  absl::Status first_error_;
  // Set only by the callback through its pointer argument.
  bool stopped_ = false;
};

}  // namespace

absl::Status GenericMatch(FileFactory* factory, const DirectoryLister& lister,
                          absl::string_view pattern, const Options& options,
                          const StatMatchCallback& callback,
                          const std::string& extra_attribute_type) {
  CHECK(factory != nullptr);
  Walk walk(factory, lister, pattern, options, callback, extra_attribute_type);
  return walk.Run();
}

}  // namespace file
