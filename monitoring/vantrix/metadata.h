// Metadata: what a metric definition says about its metric besides the name
// (see genericmetric.h for MetricOptions): annotations such as its
// description, kind and unit, and the source file and line that define it.
//
//   monitoring::vantrix::Counter<> requests(
//       monitoring::vantrix::MetricOptions("/myserver/requests"),
//       monitoring::vantrix::Metadata("Requests served.").SetUnit("requests"));
//
// A definer builds one on the stack and lets it go after the metric's
// constructor returns; the metric keeps its own copy in its shared
// definition (MetricSpec).
//
// Annotations are (key, value) texts, sorted by key bytewise, keys unique.
// Keys with a meaning: DESCRIPTION (set by the constructor), CONSTANT,
// CUMULATIVE, GAUGE, FOR_EYES_ONLY, HUGE (any value sets huge()), UNIT,
// POLNIX_NAME. CUMULATIVE and GAUGE conflict: setting one while the other is
// "true" logs a WARNING, and with --vantrix_strict_sanity_checks ends the
// process (quietly, exit status 1).
//
// Thread-safety: a value owned by one thread; only the strict flag is read
// from process-wide state.
#ifndef MONITORING_VANTRIX_METADATA_H_
#define MONITORING_VANTRIX_METADATA_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "google/protobuf/any.pb.h"
#include "monitoring/vantrix/proto/vantrix.pb.h"

namespace monitoring::vantrix {

class Metadata {
 public:
  using Annotation = std::pair<std::string, std::string>;

  // Records `line` and `file` (by default the caller's), then sets
  // DESCRIPTION to `description`. `file` must be NUL-terminated.
  explicit Metadata(absl::string_view description, int line = __builtin_LINE(),
                    const char* file = __builtin_FILE());

  Metadata(const Metadata&) = default;
  Metadata& operator=(const Metadata&) = default;
  Metadata(Metadata&&) = default;
  Metadata& operator=(Metadata&&) = default;

  // Stores `value` under `key`, replacing an earlier value. HUGE and
  // FOR_EYES_ONLY set their flags whatever the value; GAUGE while
  // IsCumulative(), or CUMULATIVE while IsGauge(), is the conflict above.
  Metadata& Set(absl::string_view key, absl::string_view value);
  // Set of CONSTANT, CUMULATIVE, FOR_EYES_ONLY to "true"; of UNIT and
  // POLNIX_NAME to the given text.
  Metadata& SetConstant();
  Metadata& SetCumulative();
  Metadata& SetForEyesOnly();
  Metadata& SetUnit(absl::string_view unit);
  Metadata& SetPolnixName(absl::string_view name);

  // Whether `key` is present; if so and `value` is not null, copies its
  // value there. An absent key leaves *value alone.
  bool Get(absl::string_view key, std::string* value = nullptr) const;
  // Whether CUMULATIVE (GAUGE) is present with exactly the value "true".
  bool IsCumulative() const;
  bool IsGauge() const;

  const std::vector<Annotation>& annotations() const { return annotations_; }
  bool for_eyes_only() const { return for_eyes_only_; }
  bool huge() const { return huge_; }
  int line() const { return line_; }
  const std::string& file() const { return file_; }
  // Carried and copied with the metadata; nothing in the library adds to
  // them.
  const std::vector<google::protobuf::Any>& typed_values() const { return typed_values_; }
  std::vector<google::protobuf::Any>* mutable_typed_values() { return &typed_values_; }
  const ExtendedAnnotations& extended_annotations() const { return extended_annotations_; }
  ExtendedAnnotations* mutable_extended_annotations() { return &extended_annotations_; }

  // A 64-bit fingerprint of for_eyes_only, line, file, the annotations and
  // the serialised extended annotations; equal metadata give equal
  // fingerprints within one process. huge() and typed_values() do not enter
  // it (HUGE does, as an annotation).
  uint64_t Fingerprint() const;

  // Equal in every field, typed values included.
  friend bool operator==(const Metadata& a, const Metadata& b);

 private:
  std::vector<Annotation> annotations_;
  bool for_eyes_only_ = false;
  bool huge_ = false;
  int32_t line_;
  std::string file_;
  std::vector<google::protobuf::Any> typed_values_;
  ExtendedAnnotations extended_annotations_;
};

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_METADATA_H_
