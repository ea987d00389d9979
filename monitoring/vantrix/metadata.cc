/*
 * Builds, queries and compares the annotations attached to a metric definition. Set keeps
 * annotations_ as a vector sorted by key with unique keys, using lower_bound both to find an
 * existing key and to choose the insertion point; Get searches the same way. Set also raises the
 * HUGE and FOR_EYES_ONLY flags and checks CUMULATIVE against GAUGE through IsCumulative and
 * IsGauge, which read back through Get. Fingerprint and operator== both turn the extended
 * annotations proto into its serialised bytes so that it can be hashed and compared.
 */
#include "monitoring/vantrix/metadata.h"

#include <algorithm>

#include "base/logging.h"
#include "monitoring/vantrix/internal/root.h"
#include "monitoring/vantrix/process_helpers.h"

namespace monitoring::vantrix {
namespace {

// The bytes are only hashed or compared, never parsed back; partial serialisation does not require
// every required field to be set.
std::string SerializedForComparison(const google::protobuf::MessageLite& message) {
  std::string bytes;
  message.SerializePartialToString(&bytes);
  return bytes;
}

}  // namespace

Metadata::Metadata(absl::string_view description, int line, const char* file)
    : line_(line), file_(file) {
  // DESCRIPTION goes through Set like any other key, so it takes its sorted place among
  // annotations added later.
  Set("DESCRIPTION", description);
}

Metadata& Metadata::Set(absl::string_view key, absl::string_view value) {
  bool conflict = false;
  if (key == "HUGE") {
    // Only the key matters here: HUGE with the value "false" still sets huge_, and no call clears
    // it again.
    huge_ = true;
  } else if (key == "FOR_EYES_ONLY") {
    for_eyes_only_ = true;
  } else if (key == "GAUGE") {
    // The check runs before the new value is stored and looks only at the other key, so GAUGE with
    // any value conflicts once CUMULATIVE is "true".
    conflict = IsCumulative();
  } else if (key == "CUMULATIVE") {
    conflict = IsGauge();
  }
  if (conflict) {
    // The warning comes first, so it is logged even when the strict flag then ends the process.
    LOG(WARNING) << "[vantrix] A metric should never be CUMULATIVE- and "
                 << "GAUGE-annotated." << "  (" << file_ << ":" << line_ << ")";
    if (FLAGS_vantrix_strict_sanity_checks) {
      LOG(QFATAL) << "Conflicting CUMULATIVE and GAUGE annotations.";
    }
  }
  // The comparator takes (element, key) as lower_bound expects; string_view ordering is bytewise,
  // giving "A" < "B" < "DESCRIPTION" < "a" < "ab".
  auto it = std::lower_bound(
      annotations_.begin(), annotations_.end(), key,
      [](const Annotation& a, absl::string_view k) { return absl::string_view(a.first) < k; });
  // A missing key is inserted at the lower_bound position, which keeps the vector sorted; a
  // present key is overwritten in place, which keeps keys unique.
  if (it == annotations_.end() || it->first != key) {
    it = annotations_.emplace(it, std::string(key), std::string());
  }
  it->second = std::string(value);
  return *this;
}

Metadata& Metadata::SetConstant() { return Set("CONSTANT", "true"); }
Metadata& Metadata::SetCumulative() { return Set("CUMULATIVE", "true"); }
Metadata& Metadata::SetForEyesOnly() { return Set("FOR_EYES_ONLY", "true"); }
Metadata& Metadata::SetUnit(absl::string_view unit) { return Set("UNIT", unit); }
Metadata& Metadata::SetPolnixName(absl::string_view name) { return Set("POLNIX_NAME", name); }

bool Metadata::Get(absl::string_view key, std::string* value) const {
  auto it = std::lower_bound(
      annotations_.begin(), annotations_.end(), key,
      [](const Annotation& a, absl::string_view k) { return absl::string_view(a.first) < k; });
  // An absent key returns before *value is touched.
  if (it == annotations_.end() || it->first != key) return false;
  if (value != nullptr) *value = it->second;
  return true;
}

bool Metadata::IsCumulative() const {
  std::string value;
  // Only the exact text "true" counts; "True" or "yes" leaves the key present but IsCumulative
  // false.
  return Get("CUMULATIVE", &value) && value == "true";
}

bool Metadata::IsGauge() const {
  std::string value;
  return Get("GAUGE", &value) && value == "true";
}

uint64_t Metadata::Fingerprint() const {
  std::vector<uint64_t> parts;
  parts.reserve(4 + 2 * annotations_.size());
  parts.push_back(for_eyes_only_ ? 1 : 0);
  parts.push_back(static_cast<uint64_t>(static_cast<int64_t>(line_)));
  parts.push_back(HashString64(file_));
  // The annotations enter in sorted order, so the same set of keys gives the same sequence
  // whatever order Set was called in.
  for (const Annotation& annotation : annotations_) {
    parts.push_back(HashString64(annotation.first));
    parts.push_back(HashString64(annotation.second));
  }
  parts.push_back(HashString64(SerializedForComparison(extended_annotations_)));
  return CombineHashes64(parts);
}

bool operator==(const Metadata& a, const Metadata& b) {
  // The field and size checks run first; the element-by-element typed-value comparison and the
  // serialisation happen only when all of them match.
  if (a.annotations_ != b.annotations_ || a.for_eyes_only_ != b.for_eyes_only_ ||
      a.huge_ != b.huge_ || a.line_ != b.line_ || a.file_ != b.file_ ||
      a.typed_values_.size() != b.typed_values_.size()) {
    return false;
  }
  for (size_t i = 0; i < a.typed_values_.size(); ++i) {
    if (a.typed_values_[i].type_url() != b.typed_values_[i].type_url() ||
        a.typed_values_[i].value() != b.typed_values_[i].value()) {
      return false;
    }
  }
  return SerializedForComparison(a.extended_annotations_) ==
         SerializedForComparison(b.extended_annotations_);
}

}  // namespace monitoring::vantrix
