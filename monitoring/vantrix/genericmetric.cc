/*
 * Validates metric names and field names, builds and interns each metric's definition, and
 * installs metrics into their metric sets. A GenericMetric constructor first interns a MetricSpec
 * through the process-wide MetricSpecRegistry (name() reads the interned spec, so interning must
 * come before validation), then checks the name, field names and field types, failing the process
 * on the first error. The destructor releases the spec; the spec is destroyed with its last
 * reference. Register and Unregister walk the metric's set list, and the metric's mutex guards the
 * bit-packed last-modified time and per-cell-lock flag.
 */
#include "monitoring/vantrix/genericmetric.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "absl/base/attributes.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "base/logging.h"
#include "monitoring/vantrix/internal/metricset.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/internal/timestamp.h"
#include "monitoring/vantrix/process_helpers.h"
#include "webutil/url/idn.h"

namespace monitoring::vantrix {
namespace {

// The ids of metrics, in construction order; constant-initialised, so
// static metrics of any file may take theirs.
ABSL_CONST_INIT std::atomic<int64_t> next_metric_id{0};

// A field type's text; a null pointer (never valid) reads as "(null)".
absl::string_view FieldTypeText(const char* fieldtype) {
  // Used both when hashing field types and in error messages, so a null type neither crashes the
  // fingerprint nor the fatal message.
  return fieldtype != nullptr ? absl::string_view(fieldtype) : "(null)";
}

// Legacy metric names (starting with "/").
bool IsMissingComponentForMetricName(absl::string_view name) {
  // E.g. "/a//b" and "/a/" fail, as does "/" alone since it ends in "/".
  return absl::EndsWith(name, "/") || absl::StrContains(name, "//");
}
bool HasInvalidCharacterForMetricName(absl::string_view name) {
  for (char c : name) {
    // Cast before classifying, so bytes above 0x7F do not reach the ctype helpers as negative
    // values.
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '/') {
      return true;
    }
  }
  return false;
}

// Field names of legacy metrics.
bool HasInvalidStartForFieldName(absl::string_view fieldname) {
  // Empty names fail here, so the character check below never has to treat an empty name.
  return fieldname.empty() ||
         !(absl::ascii_isalpha(static_cast<unsigned char>(fieldname[0])) || fieldname[0] == '_');
}
bool HasInvalidCharacterForFieldName(absl::string_view fieldname) {
  for (char c : fieldname) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_') return true;
  }
  return false;
}

bool IsIdentifier(absl::string_view name) {
  return !HasInvalidStartForFieldName(name) && !HasInvalidCharacterForFieldName(name);
}

bool IsUpperHexDigit(char c) { return absl::ascii_isdigit(c) || (c >= 'A' && c <= 'F'); }

// Only meaningful after IsUpperHexDigit: 'F' gives 15, a lower-case letter would give a wrong
// value.
int HexValue(char c) { return absl::ascii_isdigit(c) ? c - '0' : c - 'A' + 10; }

// Bytes that a URL-like name must escape, and the only ones it may.
bool ByteNeedsEscaping(unsigned char byte) {
  // Every control byte, space and non-ASCII byte needs escaping, so it is never ruled out below.
  if (byte <= 0x20 || byte >= 0x7F) return true;
  return std::strchr("\"#%&/:;<=>?@[\\]^`{|}~", byte) != nullptr;
}

bool IsPathCharacter(char c) {
  return absl::ascii_isalnum(static_cast<unsigned char>(c)) ||
         std::strchr(":!$%'()*+,-._", c) != nullptr;
}

// Rules 3 and 4 of a URL-like name's path (from its first "/").
bool IsValidURLPath(absl::string_view path, bool allow_trailing_slash) {
  // First pass: each "%" must introduce an escape of a byte that needs escaping; e.g. "%2F" (47,
  // '/') passes, "%41" ('A') fails because 'A' may appear unescaped.
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    // E.g. "/a%4" with the "%" at index 2 gives 2 + 2 = 4 >= size 4, so the escape is cut off.
    if (i + 2 >= path.size()) return false;  // fewer than two characters follow
    if (!IsUpperHexDigit(path[i + 1]) || !IsUpperHexDigit(path[i + 2])) return false;
    const int byte = HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]);
    if (!ByteNeedsEscaping(static_cast<unsigned char>(byte))) return false;
    // Scanning goes on at the character after the "%".
  }
  // Second pass: split after the leading "/" into components; an escape's "%" and digits are valid
  // path characters, so the first pass's check is not repeated.
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (true) {
    const size_t slash = path.find('/', start);
    const absl::string_view component =
        path.substr(start, slash == absl::string_view::npos ? absl::string_view::npos
                                                            : slash - start);
    // E.g. "/a/" ends with start 3 == size 3, accepted only when allowed; "/" alone has start 1
    // and "/a//b" finds an empty component before a slash, both refused.
    if (component.empty()) {
      // Only a final empty component (a trailing "/") may be allowed.
      return allow_trailing_slash && slash == absl::string_view::npos && start > 1 &&
             start == path.size();
    }
    for (char c : component) {
      if (!IsPathCharacter(c)) return false;
    }
    if (slash == absl::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Names.

bool IsValidURLLikeName(absl::string_view name, bool allow_trailing_slash) {
  // The domain is everything before the first "/", so a name without a path is invalid.
  const size_t slash = name.find('/');
  if (name.empty() || slash == absl::string_view::npos) return false;
  const absl::string_view domain = name.substr(0, slash);
  if (!IsValidHostnameSyntax(domain.data(), static_cast<int32_t>(domain.size()))) return false;
  for (char c : domain) {
    if (absl::ascii_isupper(static_cast<unsigned char>(c))) return false;
  }
  // Upper case and a trailing "." are refused on top of the hostname syntax check, so
  // "Example.test/x" and "example.test./x" fail.
  if (absl::EndsWith(domain, ".")) return false;
  // The path is passed with its leading "/", which IsValidURLPath requires.
  return IsValidURLPath(name.substr(slash), allow_trailing_slash);
}

bool IsValidFieldName(absl::string_view name) {
  // ":" is refused in every form, even where a URL-like path component would allow it.
  if (name.empty() || absl::StrContains(name, ':')) return false;
  if (IsIdentifier(name)) return true;
  if (IsValidURLLikeName(name, false)) return true;
  // Covers a bare path such as "/a/b", which is neither an identifier nor URL-like because it has
  // no domain.
  return absl::StartsWith(name, "/") && IsValidURLPath(name, false);
}

// ---------------------------------------------------------------------------
// Options.

ExportedNameBinding::ExportedNameBinding(const ExportedNameBinding& other)
    : name_(other.name_), inline_labels_(other.inline_labels_) {
  // A deep copy: the two bindings must not share one label map.
  if (other.map_labels_ != nullptr) {
    map_labels_ = std::make_unique<absl::node_hash_map<std::string, std::string>>(
        *other.map_labels_);
  }
}

void ExportedNameBinding::SetLabel(absl::string_view name, absl::string_view value) {
  // Once the map exists, every later label goes there, even after an update.
  if (map_labels_ != nullptr) {
    (*map_labels_)[std::string(name)] = std::string(value);
    return;
  }
  // Updating an inline label keeps its original position, so inline order stays first-set order.
  for (auto& [label, label_value] : inline_labels_) {
    if (label == name) {
      label_value = std::string(value);
      return;
    }
  }
  if (inline_labels_.size() < kInlineLabels) {
    inline_labels_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // A fifth distinct label moves all four inline labels into the map along with it; the vector is
  // cleared so only one store holds labels.
  map_labels_ = std::make_unique<absl::node_hash_map<std::string, std::string>>(
      inline_labels_.begin(), inline_labels_.end());
  inline_labels_.clear();
  (*map_labels_)[std::string(name)] = std::string(value);
}

std::vector<std::pair<std::string, std::string>> ExportedNameBinding::labels() const {
  if (map_labels_ == nullptr) return {inline_labels_.begin(), inline_labels_.end()};
  // A hash map's order can differ between two copies of one binding, and
  // equal bindings must fingerprint and compare equal: name order.
  std::vector<std::pair<std::string, std::string>> labels(map_labels_->begin(),
                                                          map_labels_->end());
  std::sort(labels.begin(), labels.end());
  return labels;
}

uint64_t ExportedNameBinding::Fingerprint() const {
  // Folds the name, then each label's name and value, into a running hash; labels() gives a fixed
  // order, so equal map-held labels give equal fingerprints.
  uint64_t fingerprint = HashString64(name_);
  for (const auto& [label, value] : labels()) {
    const uint64_t parts[] = {fingerprint, HashString64(label), HashString64(value)};
    fingerprint = CombineHashes64(parts, 3);
  }
  return fingerprint;
}

MetricOptions::MetricOptions(const char* name)
    : name_(name != nullptr ? name : ""), metric_sets_{GetDefaultRoot()} {}

MetricOptions::MetricOptions(absl::string_view name, MetricSet* metric_set)
    : name_(name), metric_sets_{CHECK_NOTNULL(metric_set)} {}

MetricOptions::MetricOptions(const MetricOptions& other)
    : name_(other.name_), metric_sets_(other.metric_sets_) {
  if (other.binding_ != nullptr) {
    // Deep copy of the binding, so the copy owns its own.
    binding_ = std::make_unique<ExportedNameBinding>(*other.binding_);
  }
}

MetricOptions& MetricOptions::AddMetricSet(MetricSet* metric_set) {
  metric_sets_.push_back(CHECK_NOTNULL(metric_set));
  return *this;
}

MetricOptions& MetricOptions::set_binding(std::unique_ptr<ExportedNameBinding> binding) {
  binding_ = std::move(binding);
  return *this;
}

// ---------------------------------------------------------------------------
// Specs.

uint64_t MetricSpec::Fingerprint() const {
  std::vector<uint64_t> name_hashes;
  name_hashes.reserve(field_names.size());
  for (const std::string& field : field_names) name_hashes.push_back(HashString64(field));
  std::vector<uint64_t> type_hashes;
  type_hashes.reserve(field_types.size());
  // Types are hashed by their text, not pointer, so a differently-pointed "int" gives the same
  // fingerprint but fails SameDefinitionAs, and Intern keeps it as a separate spec.
  for (const char* type : field_types) type_hashes.push_back(HashString64(FieldTypeText(type)));
  const uint64_t parts[] = {HashString64(name), binding != nullptr ? binding->Fingerprint() : 0,
                            CombineHashes64(name_hashes), CombineHashes64(type_hashes),
                            metadata.Fingerprint()};
  // A missing binding contributes 0 to the combined hash.
  return CombineHashes64(parts, 5);
}

bool MetricSpec::SameDefinitionAs(const MetricSpec& other) const {
  // One side bound and the other not: different definitions.
  if ((binding == nullptr) != (other.binding == nullptr)) return false;
  if (binding != nullptr &&
      (binding->name() != other.binding->name() || binding->labels() != other.binding->labels())) {
    return false;
  }
  // Field types compare as pointer vectors, matching the pointer-only validity rule of FieldType.
  return name == other.name && field_names == other.field_names &&
         field_types == other.field_types && metadata == other.metadata;
}

MetricSpecRegistry& MetricSpecRegistry::Global() {
  // Leaked on purpose by construction, so metrics destroyed during static destruction can still
  // release their specs.
  static MetricSpecRegistry* const registry = new MetricSpecRegistry;
  return *registry;
}

const MetricSpec* MetricSpecRegistry::Intern(uint64_t fingerprint,
                                             std::unique_ptr<MetricSpec> spec) {
  absl::MutexLock lock(&mu_);
  // operator[] creates an empty entry list for a new fingerprint, so the push below always has
  // somewhere to go.
  absl::InlinedVector<Entry, 1>& entries = specs_[fingerprint];
  // A fingerprint can collide: only an equal definition is shared.
  for (Entry& entry : entries) {
    if (entry.spec->SameDefinitionAs(*spec)) {
      // Sharing an existing spec drops the caller's copy when `spec` goes out of scope.
      ++entry.count;
      return entry.spec.get();
    }
  }
  entries.push_back(Entry{std::move(spec), 1});
  return entries.back().spec.get();
}

void MetricSpecRegistry::Release(uint64_t fingerprint, const MetricSpec* spec) {
  // Declared outside the locked block, so the spec's destructor runs after the MutexLock is
  // destroyed, never while the mutex is held.
  std::unique_ptr<MetricSpec> doomed;  // destroyed after the lock is released
  {
    absl::MutexLock lock(&mu_);
    auto it = specs_.find(fingerprint);
    CHECK(it != specs_.end()) << "releasing a metric spec that was never interned";
    absl::InlinedVector<Entry, 1>& entries = it->second;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].spec.get() != spec) continue;
      // Other metrics still hold this spec: only the count changes.
      if (--entries[i].count > 0) return;
      doomed = std::move(entries[i].spec);
      entries.erase(entries.begin() + i);
      // The map entry goes with its last spec, so size() and find never see empty lists.
      if (entries.empty()) specs_.erase(it);
      return;
    }
    // Reached when the fingerprint exists but holds a different spec.
    LOG(FATAL) << "releasing a metric spec that was never interned";
  }
}

int MetricSpecRegistry::size() const {
  absl::MutexLock lock(&mu_);
  int n = 0;
  // Counts specs, not fingerprints, so colliding definitions each count.
  for (const auto& [fingerprint, entries] : specs_) n += static_cast<int>(entries.size());
  return n;
}

// ---------------------------------------------------------------------------
// The metric.

int64_t GenericMetric::NextId() { return next_metric_id.fetch_add(1, std::memory_order_relaxed); }

GenericMetric::GenericMetric(const MetricOptions& options,
                             const std::vector<absl::string_view>& fieldnames,
                             const std::vector<const char*>& fieldtypes, const Metadata& metadata)
    : id_(NextId()), last_modified_time_(-1), per_cell_locks_(0) {
  // The definition, interned.
  auto spec = std::make_unique<MetricSpec>(MetricSpec{
      .name = options.name(),
      .binding = options.binding() != nullptr
                     ? std::make_unique<ExportedNameBinding>(*options.binding())
                     : nullptr,
      .field_names = {fieldnames.begin(), fieldnames.end()},
      .field_types = fieldtypes,
      .metadata = metadata,
  });
  // The binding's name goes into the metadata before fingerprinting, so the fingerprint and
  // equality both cover the exported name.
  if (spec->binding != nullptr) spec->metadata.SetPolnixName(spec->binding->name());
  spec_fingerprint_ = spec->Fingerprint();
  // Interned before any check: name() and metadata() read the interned spec, and the messages
  // below use them.
  spec_ = MetricSpecRegistry::Global().Intern(spec_fingerprint_, std::move(spec));

  // The name and the fields, checked in this order; the first failure ends
  // the process.
  if (name().empty()) {
    LOG(FATAL) << "Metric names may not be empty; " << "metric defined at "
               << this->metadata().file() << ":" << this->metadata().line() << " has empty name";
  }
  // A leading "/" selects the legacy rules for both the name and its fields; any other name must
  // be URL-like.
  if (name()[0] == '/') {
    CHECK(!IsMissingComponentForMetricName(name()))
        << ": Invalid metric name: '" << name() << "': "
        << "Legacy metric names must not omit component between or after " << "slashes.";
    CHECK(!HasInvalidCharacterForMetricName(name()))
        << ": Invalid metric name: '" << name() << "': " << "Legacy metric names must be composed of "
        << "alphanumeric characters, _, -, or /.";
    for (absl::string_view fieldname : fieldnames) {
      CHECK(!HasInvalidStartForFieldName(fieldname))
          << ": Invalid field name: '" << fieldname << "' for metric: '" << name() << "': "
          << "Legacy field names must start with an alphabetical character " << "or _.";
      CHECK(!HasInvalidCharacterForFieldName(fieldname))
          << ": Invalid field name: '" << fieldname << "' for metric: '" << name() << "': "
          << "Legacy field names must be composed of alphanumeric characters " << "or _.";
    }
  } else {
    CHECK(IsValidURLLikeName(name(), false)) << ": Invalid metric name: '" << name() << "'";
    for (absl::string_view fieldname : fieldnames) {
      CHECK(IsValidFieldName(fieldname))
          << ": Invalid field name: '" << fieldname << "' for metric: '" << name() << "'";
    }
  }
  // Checked after the names, so a name error is reported first even when the counts also differ.
  CHECK_EQ(fieldnames.size(), fieldtypes.size());
  for (const char* fieldtype : fieldtypes) {
    // Pointer comparison: a type string with the right text but another address still fails this
    // check.
    CHECK(fieldtype == FieldType::kStringType || fieldtype == FieldType::kBoolType ||
          fieldtype == FieldType::kIntType)
        << ": Invalid field type symbol: '" << FieldTypeText(fieldtype) << "' for metric: '"
        << name() << "'";
  }
  // Copied last, so a metric that fails validation never lists any set.
  metric_sets_.assign(options.metric_sets().begin(), options.metric_sets().end());
}

// The spec pointer and fingerprint stored at construction must be passed back unchanged, or
// Release fails fatally.
GenericMetric::~GenericMetric() { MetricSpecRegistry::Global().Release(spec_fingerprint_, spec_); }

void GenericMetric::Register() {
  size_t i = 0;
  // A refused set is replaced by the last one and i stays put; e.g. sets [A, B, C] with B refusing
  // become [A, C], and C is tried next at index 1.
  while (i < metric_sets_.size()) {
    if (metric_sets_[i]->Install(this)) {
      ++i;
      continue;
    }
    LOG(INFO) << "[vantrix] Duplicate metric " << name() << " registered.";
    // The last set takes the refused one's place and is tried next.
    metric_sets_[i] = metric_sets_.back();
    metric_sets_.pop_back();
  }
}

void GenericMetric::Unregister() {
  // An empty list means every set refused the metric (or it had none), so there is nothing to
  // uninstall.
  if (metric_sets_.empty()) {
    LOG(INFO) << "[vantrix] Registration failed for " << name() << "; skipping Unregistration.";
    return;
  }
  for (MetricSet* set : metric_sets_) set->Uninstall(this);
}

int64_t GenericMetric::last_modified_time() {
  absl::MutexLock lock(&mu_);
  // The first read fixes the time, so later reads return the same value until
  // RaiseLastModifiedTime changes it.
  if (last_modified_time_ < 0) last_modified_time_ = internal::Now();
  return last_modified_time_;
}

bool GenericMetric::RaiseLastModifiedTime(int64_t t) {
  absl::MutexLock lock(&mu_);
  // An equal time still succeeds and stores t; only a strictly older t is refused.
  if (last_modified_time_ > t) return false;
  last_modified_time_ = t;
  return true;
}

void GenericMetric::UsePerCellLocks() {
  absl::MutexLock lock(&mu_);
  // Takes the mutex because the bit shares a word with last_modified_time_; it only affects cells
  // constructed afterwards, since each cell reads the bit once in ChooseLock.
  per_cell_locks_ = 1;
}

}  // namespace monitoring::vantrix
