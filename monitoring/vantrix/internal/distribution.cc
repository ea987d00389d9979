/*
 * Converts DistributionProto messages into Distribution objects and renders exemplar attachments
 * back to protos, HTML and text. Distribution::FromProto reads the bucket layout and statistics,
 * then the bucket counts, and reads exemplars only if both steps pass; if either fails, the
 * distribution is cleared. Exemplar::FromProto turns extensions and Any payloads into TraceID,
 * String or Unknown attachments. It uses a converter map that is built once on first use, and it
 * interns each unknown type URL in a process-wide set, so Unknown can hold a plain pointer.
 * Attachments in an exemplar stay sorted by type URL, with at most one per URL.
 */
#include "monitoring/vantrix/internal/distribution.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "absl/base/call_once.h"
#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_set.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "google/protobuf/any.pb.h"
#include "google/protobuf/wrappers.pb.h"
#include "monitoring/vantrix/proto/exemplar_extensions.pb.h"
#include "strings/html_escape.h"
#include "webutil/url/cloud_domain_helper.h"
#include "webutil/url/url.h"

namespace monitoring::vantrix {
namespace {

// ---------------------------------------------------------------------------
// Log lines of the conversion.

// Each text has its own limit of one line every 2 seconds. The line is the
// text, `detail`, and the message on one line.
void LogDefect(absl::string_view text, const DistributionProto& proto,
               absl::string_view detail = "") {
  LOG_EVERY_N_SEC_PER_TEXT(ERROR, 2.0, text) << text << detail << proto.ShortDebugString();
}

// Prefixes of the defect lines. Each one is passed as the `text` of LogDefect, so each also keys
// its own rate limit.
constexpr absl::string_view kNoBucketer = "No bucketer from DistributionProto: ";
constexpr absl::string_view kNonZeroForZeroCount =
    "Mean or SSD not 0.0 for 0 count in DistributionProto: ";
constexpr absl::string_view kNotFinite = "Mean or SSD not finite in DistributionProto: ";
constexpr absl::string_view kMoreBucketsThanAllowed =
    "DistributionProto specified more buckets than allowed by Bucketer. ";
constexpr absl::string_view kNegativeUnderflow = "Underflow count < 0 in DistributionProto: ";
constexpr absl::string_view kNoBucketCounts =
    "Count not 0 but no bucket counts in DistributionProto: ";
constexpr absl::string_view kZeroBucket = "Zero bucket in DistributionProto: ";
constexpr absl::string_view kTooManyBuckets = "Too many buckets in DistributionProto: ";
constexpr absl::string_view kNegativeOverflow = "Overflow count < 0 in DistributionProto: ";
constexpr absl::string_view kCountNotSum = "Count not equal to bucket sum in DistributionProto: ";
constexpr absl::string_view kNonFiniteExemplar =
    "Non-finite Exemplar value in DistributionProto: ";
constexpr absl::string_view kInvalidExemplarBucket =
    "Invalid Exemplar bucket number in DistributionProto: ";
constexpr absl::string_view kExemplarInEmptyBucket =
    "Exemplar for bucket with 0 count in DistributionProto: ";
constexpr absl::string_view kUnreadableExemplar =
    "Failed to read Exemplar proto in DistributionProto: ";

// ---------------------------------------------------------------------------
// Interned type URLs and the Any converters.

struct TypeUrlSet {
  // Held by InternTypeUrl for each lookup-or-insert.
  absl::Mutex mu;
  // Nodes do not move: the strings' texts stay where they are.
  absl::node_hash_set<std::string> urls ABSL_GUARDED_BY(mu);
};

// Allocated once and never deleted, so the set and every pointer handed out by InternTypeUrl stay
// valid until the process exits.
TypeUrlSet& TypeUrls() {
  static TypeUrlSet* const set = new TypeUrlSet;
  return *set;
}

using Converter = std::unique_ptr<Exemplar::Attachment> (*)(const google::protobuf::Any& any);

// The Any carries no start time, so this attachment has none, even when the exemplar has a
// timestamp. A nullptr result makes Exemplar::FromProto reject the whole exemplar.
std::unique_ptr<Exemplar::Attachment> TraceIdFromAny(const google::protobuf::Any& any) {
  TraceRecordID ids;
  // Both ids are required; a partial parse and the check, so that a bad
  // value does not make the protobuf library log on its own.
  if (!ids.ParsePartialFromString(any.value()) || !ids.IsInitialized()) return nullptr;
  return std::make_unique<Exemplar::Attachment::TraceID>(ids.span_id(), ids.trace_id(),
                                                         std::nullopt);
}

// Takes the Any value bytes as the text as they stand, so this converter has no failure path.
std::unique_ptr<Exemplar::Attachment> StringFromBytes(const google::protobuf::Any& any) {
  return std::make_unique<Exemplar::Attachment::String>(any.value());
}

// Parses the StringValue wrapper. A value that does not parse yields nullptr, which rejects the
// exemplar.
std::unique_ptr<Exemplar::Attachment> StringFromStringValue(const google::protobuf::Any& any) {
  google::protobuf::StringValue value;
  if (!value.ParseFromString(any.value())) return nullptr;
  return std::make_unique<Exemplar::Attachment::String>(value.value());
}

// Filled once by Exemplar::Attachment::InitMap and never changed after: the
// once-only fill publishes it to every reader, which then needs no lock.
absl::once_flag converters_once;
// Keys are full type URLs, matched exactly against Any::type_url in Exemplar::FromProto.
const absl::flat_hash_map<std::string, Converter>* converters = nullptr;

// The Any type-URL prefix the protobuf library writes by default ("a host
// name" and "/"), as packing shows it.
std::string DefaultAnyPrefix() {
  // Packing an empty StringValue writes prefix plus full name as the type URL. Cutting the name
  // off leaves the prefix, so the map keys match the URLs that PackFrom produces.
  google::protobuf::Any any;
  any.PackFrom(google::protobuf::StringValue());
  const std::string& name = google::protobuf::StringValue::descriptor()->full_name();
  const std::string& url = any.type_url();
  return url.substr(0, url.size() - name.size());
}

// Renders a link as the viewer expects it.
std::string TraceLink(uint64_t trace_id, uint64_t span_id, const absl::Time* start) {
  // If the domain lookup fails, the host falls back to kDefaultCloudDomain.
  absl::StatusOr<std::string> domain = CloudDomainHelper::GlobalInstance()->GetDomain();
  const std::string host =
      absl::StrCat(kTraceViewerHostLabel, ".", domain.ok() ? *domain : kDefaultCloudDomain);
  URL url;
  url.InitFromParts("https", host, "");
  // Ids are written in lowercase hex with a 0x prefix; for example, trace_id 255 becomes "0xff".
  url.SetQueryParameter("trace_id", absl::StrFormat("0x%x", trace_id));
  url.SetQueryParameter("id", absl::StrFormat("0x%x", span_id));
  if (start != nullptr) {
    // Whole Unix seconds of the start time.
    url.SetQueryParameter("start_seconds", absl::StrCat(absl::ToUnixSeconds(*start)));
  }
  return url.ToString();
}

}  // namespace

// Both overloads share TraceLink; only the second adds start_seconds.
std::string MakeTraceLink(uint64_t trace_id, uint64_t span_id) {
  return TraceLink(trace_id, span_id, nullptr);
}

std::string MakeTraceLink(uint64_t trace_id, uint64_t span_id, absl::Time start) {
  return TraceLink(trace_id, span_id, &start);
}

// Equal texts return the same pointer, because emplace returns the existing node for a duplicate.
// The copy uses the given length, so the bytes need no terminator, and no entry is ever erased.
const char* InternTypeUrl(const char* bytes, size_t length) {
  TypeUrlSet& set = TypeUrls();
  absl::MutexLock lock(&set.mu);
  return set.urls.emplace(bytes, length).first->c_str();
}

// Each kind gets two keys: its own kTypeUrl and the default Any URL of the proto it parses, so
// both spellings reach the same converter. Concurrent first callers wait for the single fill.
void Exemplar::Attachment::InitMap() {
  absl::call_once(converters_once, [] {
    const std::string prefix = DefaultAnyPrefix();
    auto* map = new absl::flat_hash_map<std::string, Converter>;
    map->emplace(TraceID::kTypeUrl, &TraceIdFromAny);
    map->emplace(prefix + TraceRecordID::descriptor()->full_name(), &TraceIdFromAny);
    map->emplace(String::kTypeUrl, &StringFromBytes);
    map->emplace(prefix + google::protobuf::StringValue::descriptor()->full_name(),
                 &StringFromStringValue);
    // Published only after every entry is in. The map is never freed.
    converters = map;
  });
}

// ---------------------------------------------------------------------------
// Attachments.

std::string Exemplar::Attachment::TraceID::TraceLink() const {
  // A start time is present only when one was given, for example from the exemplar timestamp in
  // Exemplar::FromProto.
  return start_time_.has_value() ? MakeTraceLink(trace_id_, span_id_, *start_time_)
                                 : MakeTraceLink(trace_id_, span_id_);
}

std::unique_ptr<Exemplar::Attachment> Exemplar::Attachment::TraceID::Clone() const {
  return std::make_unique<TraceID>(span_id_, trace_id_, start_time_);
}

bool Exemplar::Attachment::TraceID::AddToProto(DistributionProto::Exemplar* proto) const {
  // Only the two ids are written. The start time does not go into the extension;
  // Exemplar::FromProto rebuilds it from the exemplar timestamp.
  TraceRecordID* ids = proto->MutableExtension(tracerecord_id);
  ids->set_span_id(span_id_);
  ids->set_trace_id(trace_id_);
  return true;
}

// Nothing to release, so this is the same as AddToProto.
bool Exemplar::Attachment::TraceID::MoveToProto(DistributionProto::Exemplar* proto) {
  return AddToProto(proto);
}

// The link is escaped for the attribute: its '&' separators, and any quote
// that the configured domain might hold. Its target is unchanged.
std::string Exemplar::Attachment::TraceID::ToHtml() const {
  return absl::StrCat("<a href='", HtmlEscape(TraceLink()), "'>[Fennick trace]</a>");
}

std::string Exemplar::Attachment::TraceID::ToString() const {
  // The ids are cast to signed, so values at or above 2^63 print negative; 2^64 - 1 prints as -1.
  return absl::StrCat("trace{ span=", static_cast<int64_t>(span_id_),
                      " trace=", static_cast<int64_t>(trace_id_), "}");
}

std::string Exemplar::Attachment::TraceID::DebugString() const {
  // Shows the full link instead of the raw ids.
  return absl::StrCat("trace{ ", TraceLink(), "}");
}

// No heap memory, only the object itself.
size_t Exemplar::Attachment::TraceID::SpaceUsed() const { return sizeof(*this); }

// The start time is not compared, so two trace attachments with the same ids but different starts
// are equal.
bool Exemplar::Attachment::TraceID::Equals(const Attachment& other) const {
  const auto* trace = dynamic_cast<const TraceID*>(&other);
  return trace != nullptr && trace->span_id_ == span_id_ && trace->trace_id_ == trace_id_;
}

std::unique_ptr<Exemplar::Attachment> Exemplar::Attachment::String::Clone() const {
  return std::make_unique<String>(text_);
}

bool Exemplar::Attachment::String::AddToProto(DistributionProto::Exemplar* proto) const {
  proto->SetExtension(distribution_exemplar_string, text_);
  return true;
}

bool Exemplar::Attachment::String::MoveToProto(DistributionProto::Exemplar* proto) {
  proto->SetExtension(distribution_exemplar_string, std::move(text_));
  // Leaves the attachment holding a defined empty text rather than an unspecified one.
  text_.clear();  // a moved-from string is valid but unspecified
  return true;
}

std::string Exemplar::Attachment::String::ToHtml() const { return HtmlEscapeWithSpaces(text_); }

std::string Exemplar::Attachment::String::ToString() const { return text_; }

std::string Exemplar::Attachment::String::DebugString() const {
  return absl::StrCat("string{ ", text_, "}");
}

size_t Exemplar::Attachment::String::SpaceUsed() const {
  // A short text lives inside the string object itself.
  const char* data = text_.data();
  const char* self = reinterpret_cast<const char*>(this);
  // If the buffer lies within this object's own bytes, the short-string buffer is in use and costs
  // nothing extra. Otherwise the heap block counts as capacity plus one for the terminator; a text
  // with capacity 100 adds 101.
  const bool inline_text = data >= self && data < self + sizeof(*this);
  return sizeof(*this) + (inline_text ? 0 : text_.capacity() + 1);
}

bool Exemplar::Attachment::String::Equals(const Attachment& other) const {
  const auto* string = dynamic_cast<const String*>(&other);
  return string != nullptr && string->text_ == text_;
}

std::unique_ptr<Exemplar::Attachment> Exemplar::Attachment::Unknown::Clone() const {
  return std::make_unique<Unknown>(type_url_, value_);
}

bool Exemplar::Attachment::Unknown::AddToProto(DistributionProto::Exemplar* proto) const {
  // Appends to the repeated any extension with the stored URL and raw value bytes, so an
  // unrecognised payload goes back out as it came in.
  google::protobuf::Any* any = proto->AddExtension(monitoring::vantrix::any);
  any->set_type_url(type_url_);
  any->set_value(std::string(value_));
  return true;
}

bool Exemplar::Attachment::Unknown::MoveToProto(DistributionProto::Exemplar* proto) {
  return AddToProto(proto);
}

std::string Exemplar::Attachment::Unknown::ToHtml() const {
  return HtmlEscapeWithSpaces(ToString());
}

std::string Exemplar::Attachment::Unknown::ToString() const {
  return absl::StrCat("unknown{type_url=", type_url_, "}");
}

std::string Exemplar::Attachment::Unknown::DebugString() const { return ToString(); }

size_t Exemplar::Attachment::Unknown::SpaceUsed() const {
  // EstimatedMemoryUsage counts the Cord object itself, which sizeof(*this)
  // holds already.
  return sizeof(*this) + value_.EstimatedMemoryUsage() - sizeof(absl::Cord);
}

bool Exemplar::Attachment::Unknown::Equals(const Attachment& other) const {
  const auto* unknown = dynamic_cast<const Unknown*>(&other);
  return unknown != nullptr && unknown->type_url_ == type_url_ && unknown->value_ == value_;
}

// ---------------------------------------------------------------------------
// Exemplar.

Exemplar::Exemplar() = default;
Exemplar::~Exemplar() = default;

// A binary search finds the first attachment whose URL is not less than the new one under strcmp.
// If that URL is equal, the new attachment is destroyed and false is returned. Otherwise inserting
// there keeps attachments_ sorted. The attachment must not be null.
bool Exemplar::Insert(std::unique_ptr<Attachment> attachment) {
  const char* url = attachment->TypeUrl();
  auto it = std::lower_bound(attachments_.begin(), attachments_.end(), url,
                             [](const std::unique_ptr<Attachment>& a, const char* u) {
                               return std::strcmp(a->TypeUrl(), u) < 0;
                             });
  if (it != attachments_.end() && std::strcmp((*it)->TypeUrl(), url) == 0) return false;
  attachments_.insert(it, std::move(attachment));
  return true;
}

bool Exemplar::FromProto(const DistributionProto::Exemplar& proto) {
  // Checked before any member changes, so this false leaves the exemplar as it was. Later false
  // returns leave it partly filled.
  if (proto.timestamp() < 0) return false;
  value_ = proto.value();
  // -1 marks a message with no timestamp.
  timestamp_ = proto.has_timestamp() ? proto.timestamp() : -1;
  attachments_.clear();
  if (proto.HasExtension(tracerecord_id)) {
    const TraceRecordID& ids = proto.GetExtension(tracerecord_id);
    std::optional<absl::Time> start;
    // The timestamp is read as Unix microseconds to give the trace start.
    if (timestamp_ != -1) start = absl::FromUnixMicros(timestamp_);
    Insert(std::make_unique<Attachment::TraceID>(ids.span_id(), ids.trace_id(), start));
  }
  if (proto.HasExtension(distribution_exemplar_string)) {
    Insert(std::make_unique<Attachment::String>(proto.GetExtension(distribution_exemplar_string)));
  }
  // Builds the converter map before the first lookup.
  Attachment::InitMap();
  const int num_any = proto.ExtensionSize(monitoring::vantrix::any);
  for (int i = 0; i < num_any; ++i) {
    const google::protobuf::Any& any = proto.GetExtension(monitoring::vantrix::any, i);
    std::unique_ptr<Attachment> attachment;
    auto converter = converters->find(any.type_url());
    if (converter != converters->end()) {
      attachment = converter->second(any);
      // A known URL whose payload does not convert rejects the whole exemplar.
      if (attachment == nullptr) return false;
    } else {
      // An unrecognised URL is kept as an opaque payload under its interned URL.
      attachment = std::make_unique<Attachment::Unknown>(
          InternTypeUrl(any.type_url().data(), any.type_url().size()), absl::Cord(any.value()));
    }
    // An attachment whose type URL is already present rejects the exemplar.
    if (!Insert(std::move(attachment))) return false;
  }
  return true;
}

void Exemplar::CopyFrom(const Exemplar& other) {
  // Without this guard, clear() would destroy the attachments that are about to be cloned.
  if (&other == this) return;
  value_ = other.value_;
  timestamp_ = other.timestamp_;
  attachments_.clear();
  attachments_.reserve(other.attachments_.size());
  // Already in order.
  for (const std::unique_ptr<Attachment>& attachment : other.attachments_) {
    // Clones keep the source order, so the sorted-by-URL rule holds without calling Insert.
    attachments_.push_back(attachment->Clone());
  }
}

// ---------------------------------------------------------------------------
// Distribution.

Distribution::Distribution() : bucketer_(DefaultBucketer()) {}

// The bucketer pointer is shared, not copied. Exemplar slots are deep-copied, and empty slots stay
// null.
Distribution::Distribution(const Distribution& other)
    : bucketer_(other.bucketer_),
      count_(other.count_),
      mean_(other.mean_),
      sum_of_squared_deviation_(other.sum_of_squared_deviation_),
      bucket_counts_(other.bucket_counts_) {
  if (other.exemplars_ == nullptr) return;
  exemplars_ = std::make_unique<ExemplarSlots>(other.exemplars_->size());
  for (size_t slot = 0; slot < other.exemplars_->size(); ++slot) {
    const Exemplar* source = (*other.exemplars_)[slot].get();
    if (source == nullptr) continue;
    (*exemplars_)[slot] = std::make_unique<Exemplar>();
    (*exemplars_)[slot]->CopyFrom(*source);
  }
}

// The same deep copy as the copy constructor.
Distribution& Distribution::operator=(const Distribution& other) {
  if (&other == this) return *this;
  // The copy is made first, so if it throws, *this is unchanged. The old contents are destroyed
  // along with `copy`.
  Distribution copy(other);
  std::swap(bucketer_, copy.bucketer_);
  std::swap(count_, copy.count_);
  std::swap(mean_, copy.mean_);
  std::swap(sum_of_squared_deviation_, copy.sum_of_squared_deviation_);
  bucket_counts_.swap(copy.bucket_counts_);
  exemplars_.swap(copy.exemplars_);
  return *this;
}

Distribution::~Distribution() = default;

int32_t Distribution::num_exemplar_slots() const {
  return exemplars_ == nullptr ? 0 : static_cast<int32_t>(exemplars_->size());
}

// Out-of-range and empty slots both give nullptr.
const Exemplar* Distribution::exemplar(int32_t slot) const {
  if (exemplars_ == nullptr || slot < 0 || static_cast<size_t>(slot) >= exemplars_->size()) {
    return nullptr;
  }
  return (*exemplars_)[slot].get();
}

void Distribution::Clear() {
  count_ = 0;
  mean_ = 0;
  sum_of_squared_deviation_ = 0;
  bucket_counts_.clear();
  ClearExemplars();
  // Runs after count_ is zeroed, because SetBucketer requires an empty distribution.
  SetBucketer(DefaultBucketer());
}

void Distribution::SetBucketer(const Bucketer* bucketer) {
  // Changing the layout while counts are held would put them in the wrong buckets, so a non-empty
  // distribution stops the process.
  CHECK_EQ(0, count_) << "Setting Bucketer in a non-empty Distributionj";
  bucketer_ = CHECK_NOTNULL(bucketer);
  bucket_counts_.clear();
}

void Distribution::ClearExemplars() {
  // Keeps the slot vector object and drops every exemplar in it.
  if (exemplars_ != nullptr) exemplars_->clear();
}

void Distribution::ClearExemplar(int32_t slot) {
  if (exemplars_ == nullptr || slot < 0 || static_cast<size_t>(slot) >= exemplars_->size()) {
    return;
  }
  (*exemplars_)[slot].reset();
}

// Grows the slot vector so it reaches `slot`; for example, slot 4 on three slots resizes to five.
// A negative slot stops the process.
Exemplar* Distribution::MutableExemplar(int32_t slot) {
  CHECK_GE(slot, 0);
  if (exemplars_ == nullptr) exemplars_ = std::make_unique<ExemplarSlots>();
  if (static_cast<size_t>(slot) >= exemplars_->size()) exemplars_->resize(slot + 1);
  std::unique_ptr<Exemplar>& exemplar = (*exemplars_)[slot];
  if (exemplar == nullptr) exemplar = std::make_unique<Exemplar>();
  return exemplar.get();
}

bool Distribution::FromProto(const DistributionProto& proto) {
  // Order matters: ReadBucketCounts relies on bucketer_ and count_, which ReadLayoutAndStatistics
  // sets. A failure in either step clears everything, including the bucketer. Exemplar defects are
  // only logged and never fail the read.
  if (!ReadLayoutAndStatistics(proto) || !ReadBucketCounts(proto)) {
    Clear();
    return false;
  }
  ReadExemplars(proto);
  return true;
}

bool Distribution::ReadLayoutAndStatistics(const DistributionProto& proto) {
  bucket_counts_.clear();
  const Bucketer* bucketer;
  if (proto.has_bucketer()) {
    bucketer = Bucketer::FromProtoWithCandidate(proto.bucketer(), bucketer_);
  } else {
    // The legacy layout fields, all three present (absent ones as 0), and
    // the scale factor at its default.
    BucketerProto legacy;
    legacy.set_width(proto.width());
    legacy.set_growth_factor(proto.growth_factor());
    legacy.set_num_finite_buckets(static_cast<int32_t>(proto.max_buckets()));
    bucketer = Bucketer::FromProtoWithCandidate(legacy, bucketer_);
  }
  if (bucketer == nullptr) {
    LogDefect(kNoBucketer, proto);
    return false;
  }
  // Replaced before the statistics checks. If a later check fails, FromProto undoes it with Clear.
  bucketer_ = bucketer;
  count_ = proto.count();
  mean_ = proto.mean();
  sum_of_squared_deviation_ = proto.sum_of_squared_deviation();
  // NaN is "not 0" here.
  if (count_ == 0 && (!(mean_ == 0) || !(sum_of_squared_deviation_ == 0))) {
    LogDefect(kNonZeroForZeroCount, proto);
    return false;
  }
  // For example, a mean of infinity with count 3 is rejected here.
  if (!std::isfinite(mean_) || !std::isfinite(sum_of_squared_deviation_)) {
    LogDefect(kNotFinite, proto);
    return false;
  }
  // With one sample the deviation is 0 whatever the message says, and a negative value is clamped
  // to 0.
  if (count_ == 1 || sum_of_squared_deviation_ < 0) sum_of_squared_deviation_ = 0;
  return true;
}

bool Distribution::ReadBucketCounts(const DistributionProto& proto) {
  const int64_t n = bucketer_->num_finite_buckets();
  const int64_t max_entries = n + 2;
  // How many buckets the message describes: the underflow bucket, one per
  // positive entry, -c per negative entry (clamped to -(n + 2) first, so
  // that negating it cannot overflow). Past n + 2 the total only grows, so
  // the walk stops there and the sum cannot overflow either.
  int64_t total = 1;
  // For example, with n = 3 and bucket = [5, -2, 7], total is 1 + 1 + 2 + 1 = 5 = n + 2, which is
  // accepted. One more positive entry makes 6 and fails.
  for (int64_t c : proto.bucket()) {
    c = std::max(c, -max_entries);
    total += c < 0 ? -c : (c > 0 ? 1 : 0);
    if (total > max_entries) {
      LogDefect(kMoreBucketsThanAllowed, proto);
      return false;
    }
  }
  // A nonzero overflow widens the counts to all n + 2 entries, so space is reserved for that.
  if (proto.overflow() != 0) total = max_entries;
  bucket_counts_.reserve(total);
  if (proto.underflow() < 0) {
    LogDefect(kNegativeUnderflow, proto);
    return false;
  }
  // Reached with no underflow, no nonzero bucket entry and no overflow. This is valid only for
  // count 0, and it leaves bucket_counts_ empty. Entries of 0 add nothing to total, so they also
  // take this path.
  if (total < 2 && proto.underflow() == 0) {
    if (count_ == 0) return true;
    LogDefect(kNoBucketCounts, proto);
    return false;
  }
  // The counts are summed in 128 bits: 64-bit counts near 2^63 must not wrap
  // into a sum that happens to equal the count.
  unsigned __int128 sum = static_cast<uint64_t>(proto.underflow());
  // Index 0 always holds the underflow, even when it is 0.
  bucket_counts_.push_back(proto.underflow());
  for (int64_t c : proto.bucket()) {
    if (c > 0) {
      bucket_counts_.push_back(c);
      sum += static_cast<uint64_t>(c);
    } else if (c < 0) {
      // -c <= n + 1 after the size check.
      bucket_counts_.resize(bucket_counts_.size() + static_cast<size_t>(-c), 0);
    } else {
      LogDefect(kZeroBucket, proto);
      return false;
    }
  }
  // At most the underflow plus n finite buckets; the overflow is added separately below.
  if (bucket_counts_.size() > static_cast<size_t>(n + 1)) {
    LogDefect(kTooManyBuckets, proto, absl::StrCat(bucket_counts_.size(), " ", n + 1, " "));
    return false;
  }
  if (proto.overflow() < 0) {
    LogDefect(kNegativeOverflow, proto);
    return false;
  }
  if (proto.overflow() > 0) {
    // Pads with zeros to n + 2 so the overflow sits at index n + 1. For example, with n = 3,
    // counts [u, 4] and overflow 7 become [u, 4, 0, 0, 7].
    bucket_counts_.resize(max_entries, 0);
    bucket_counts_[n + 1] = proto.overflow();
    sum += static_cast<uint64_t>(proto.overflow());
  }
  // For example, count 12 with underflow 1 and bucket = [5, -2, 6] sums to 12 and passes.
  if (sum != static_cast<unsigned __int128>(count_)) {
    LogDefect(kCountNotSum, proto);
    return false;
  }
  return true;
}

void Distribution::ReadExemplars(const DistributionProto& proto) {
  // A message without exemplars drops every held exemplar but keeps the slots.
  if (proto.exemplar_size() == 0) {
    ClearExemplars();
    return;
  }
  const int32_t num_entries = static_cast<int32_t>(bucket_counts_.size());
  // Slots past the last bucket read from this message are emptied.
  if (exemplars_ != nullptr && exemplars_->size() > bucket_counts_.size()) {
    for (size_t slot = bucket_counts_.size(); slot < exemplars_->size(); ++slot) {
      (*exemplars_)[slot].reset();
    }
  }
  // The highest bucket an exemplar may still take. Walking from the last
  // exemplar down, each one takes its bucket and the next must lie below it.
  int32_t d = num_entries - 1;
  for (int i = proto.exemplar_size() - 1; i >= 0; --i) {
    const DistributionProto::Exemplar& message = proto.exemplar(i);
    const double v = message.value();
    if (!std::isfinite(v)) {
      LogDefect(kNonFiniteExemplar, proto);
      continue;
    }
    // An exemplar at or above the upper bound of d belongs to a bucket already taken or beyond the
    // last one, so it is dropped. Exemplars are therefore expected in ascending bucket order, at
    // most one per bucket.
    if (d < 0 || v >= bucketer_->upper_bound(d)) {
      LogDefect(kInvalidExemplarBucket, proto);
      continue;
    }
    // Buckets passed over lose their exemplar. Bucket 0 starts at -infinity,
    // so d stays >= 0.
    while (bucketer_->lower_bound(d) > v) {
      ClearExemplar(d);
      --d;
    }
    // A bucket with count 0 cannot hold an exemplar; for example, the zero buckets added by a
    // negative entry.
    if (d >= num_entries || bucket_counts_[d] == 0) {
      LogDefect(kExemplarInEmptyBucket, proto);
      continue;
    }
    // On success, d moves down so the next, earlier exemplar must fall in a lower bucket. On
    // failure, the slot is emptied and d stays, so an earlier exemplar can still fill that bucket.
    if (MutableExemplar(d)->FromProto(message)) {
      --d;
    } else {
      LogDefect(kUnreadableExemplar, proto);
      ClearExemplar(d);
    }
  }
  // Buckets below the last one filled get no exemplar from this message, so any exemplars they
  // held before are dropped.
  if (exemplars_ != nullptr) {
    for (; d >= 0; --d) ClearExemplar(d);
  }
}

}  // namespace monitoring::vantrix
