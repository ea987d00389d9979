// Distribution values as the metrics library holds them: a histogram under
// an interned bucket layout (Bucketer), with the count, mean and sum of
// squared deviation of the values and at most one exemplar per bucket.
// Exemplars carry a sample value, its time and attachments (trace ids,
// text, or any other message as an Any).
//
//   Distribution d;
//   if (!d.FromProto(proto)) { ... }   // logged; d is empty again
//   d.bucket_counts();                 // [underflow, bucket 1, .., overflow]
//   if (const Exemplar* e = d.exemplar(3)) e->value();
//
// Distributions are never filled value by value: they are converted from
// DistributionProto messages, which FromProto validates in full. Each defect
// is logged at ERROR as its text followed by the message in one-line text
// form, at most one line per text every 2 seconds (suppressed lines are
// dropped, the conversion fails all the same).
//
// Thread-safety: a Distribution or Exemplar has no lock; its owner
// serialises access. The process-wide tables here (the Any converters, the
// interned type URLs, the log limits) may be used from any thread.
#ifndef MONITORING_VANTRIX_INTERNAL_DISTRIBUTION_H_
#define MONITORING_VANTRIX_INTERNAL_DISTRIBUTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "monitoring/vantrix/proto/distribution.pb.h"
#include "monitoring/vantrix/public/bucketer.h"

namespace monitoring::vantrix {

// The trace viewer's host is this label, a dot and the process's domain
// (CloudDomainHelper::GlobalInstance()->GetDomain(); kDefaultCloudDomain when
// that fails): "fennick.cloud.quorix.test" by default.
inline constexpr char kTraceViewerHostLabel[] = "fennick";

// The trace viewer's address of one span:
// "https://<host>/?trace_id=0x<trace hex>&id=0x<span hex>", with
// "&start_seconds=<whole seconds since the epoch, rounded down>" when `start`
// is given. Ids are printed as unsigned lower-case hexadecimal.
// REQUIRES: CloudDomainHelper::GlobalInstance() can answer (start-up has run
// the module "cloud_domain_helper", or a test installed an override).
std::string MakeTraceLink(uint64_t trace_id, uint64_t span_id);
std::string MakeTraceLink(uint64_t trace_id, uint64_t span_id, absl::Time start);

// The process's one copy of the text `bytes[0, length)`, NUL-terminated:
// equal texts give the same pointer, valid for the life of the process.
const char* InternTypeUrl(const char* bytes, size_t length);

// One sample of a distribution's bucket.
class Exemplar {
 public:
  // What an exemplar carries besides its value, identified by a type URL:
  // an exemplar holds at most one attachment per type URL.
  class Attachment {
   public:
    class TraceID;
    class String;
    class Unknown;

    virtual ~Attachment() = default;

    virtual std::unique_ptr<Attachment> Clone() const = 0;
    // NUL-terminated; identifies the kind and orders an exemplar's
    // attachments (byte-wise).
    virtual const char* TypeUrl() const = 0;
    // Writes a copy of the content into `proto`'s attachment extensions.
    // Always true.
    virtual bool AddToProto(DistributionProto::Exemplar* proto) const = 0;
    // The same; may leave this attachment empty. Always true.
    virtual bool MoveToProto(DistributionProto::Exemplar* proto) = 0;
    virtual std::string ToHtml() const = 0;
    virtual std::string ToString() const = 0;
    virtual std::string DebugString() const = 0;
    // The object's size plus the heap memory it holds.
    virtual size_t SpaceUsed() const = 0;
    // Whether `other` has the same content; false for another kind.
    virtual bool Equals(const Attachment& other) const = 0;
    virtual bool IsUnknown() const = 0;

    // Makes the table that turns Any messages into attachments, once (later
    // calls do nothing). Exemplar::FromProto calls it.
    static void InitMap();
  };

  // Value 0, no timestamp (-1), no attachments.
  Exemplar();
  Exemplar(const Exemplar&) = delete;
  Exemplar& operator=(const Exemplar&) = delete;
  ~Exemplar();

  double value() const { return value_; }
  // Microseconds since the Unix epoch; -1 when absent.
  int64_t timestamp() const { return timestamp_; }
  // Ordered by the byte-wise comparison of their type URLs.
  const std::vector<std::unique_ptr<Attachment>>& attachments() const { return attachments_; }

  // Refills the exemplar from `proto`: its value, its timestamp, then the
  // trace ids (a TraceID, whose start time is the timestamp when there is
  // one), the text (a String) and each Any in order (its converter's
  // attachment, or an Unknown for a type URL without converter). False,
  // logging nothing, when the timestamp is negative (the exemplar is left as
  // it was), when a converter cannot read its Any, or when two attachments
  // have the same type URL; the attachments inserted before the failure
  // stay.
  bool FromProto(const DistributionProto::Exemplar& proto);

  // Value, timestamp and a clone of each attachment of `other`.
  void CopyFrom(const Exemplar& other);

 private:
  // Inserts in type-URL order; false (and `attachment` deleted) when the
  // type URL is taken.
  bool Insert(std::unique_ptr<Attachment> attachment);

  double value_ = 0;
  int64_t timestamp_ = -1;
  std::vector<std::unique_ptr<Attachment>> attachments_;
};

// Trace and span ids of the sampled operation, shown as a link to the trace
// viewer. Type URL "local:/96704006/monitoring.vantrix.TraceRecordID".
class Exemplar::Attachment::TraceID final : public Exemplar::Attachment {
 public:
  static constexpr char kTypeUrl[] = "local:/96704006/monitoring.vantrix.TraceRecordID";

  TraceID(uint64_t span_id, uint64_t trace_id, std::optional<absl::Time> start_time)
      : span_id_(span_id), trace_id_(trace_id), start_time_(start_time) {}

  uint64_t span_id() const { return span_id_; }
  uint64_t trace_id() const { return trace_id_; }
  const std::optional<absl::Time>& start_time() const { return start_time_; }
  // MakeTraceLink of the ids, with the start time when there is one.
  std::string TraceLink() const;

  std::unique_ptr<Attachment> Clone() const override;
  const char* TypeUrl() const override { return kTypeUrl; }
  // Sets the tracerecord_id extension.
  bool AddToProto(DistributionProto::Exemplar* proto) const override;
  bool MoveToProto(DistributionProto::Exemplar* proto) override;
  // "<a href='<link, HTML-escaped>'>[Fennick trace]</a>".
  std::string ToHtml() const override;
  // "trace{ span=<span> trace=<trace>}", the ids as signed decimals.
  std::string ToString() const override;
  // "trace{ <link>}".
  std::string DebugString() const override;
  size_t SpaceUsed() const override;
  // Equal ids; the start time is not compared.
  bool Equals(const Attachment& other) const override;
  bool IsUnknown() const override { return false; }

 private:
  uint64_t span_id_;
  uint64_t trace_id_;
  std::optional<absl::Time> start_time_;
};

// A free text. Type URL "local:/96704006/string".
class Exemplar::Attachment::String final : public Exemplar::Attachment {
 public:
  static constexpr char kTypeUrl[] = "local:/96704006/string";

  explicit String(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }

  std::unique_ptr<Attachment> Clone() const override;
  const char* TypeUrl() const override { return kTypeUrl; }
  // Sets the distribution_exemplar_string extension.
  bool AddToProto(DistributionProto::Exemplar* proto) const override;
  // Moves the text out, leaving it empty.
  bool MoveToProto(DistributionProto::Exemplar* proto) override;
  // The text HTML-escaped, white space turned into spaces.
  std::string ToHtml() const override;
  // The text.
  std::string ToString() const override;
  // "string{ <text>}".
  std::string DebugString() const override;
  size_t SpaceUsed() const override;
  bool Equals(const Attachment& other) const override;
  bool IsUnknown() const override { return false; }

 private:
  std::string text_;
};

// An Any without converter, kept as its type URL and value bytes. Copies
// share the bytes.
class Exemplar::Attachment::Unknown final : public Exemplar::Attachment {
 public:
  // `type_url` must come from InternTypeUrl.
  Unknown(const char* type_url, absl::Cord value) : type_url_(type_url), value_(std::move(value)) {}

  const absl::Cord& value() const { return value_; }

  std::unique_ptr<Attachment> Clone() const override;
  const char* TypeUrl() const override { return type_url_; }
  // Appends an Any {type_url, value} to the repeated any extension.
  bool AddToProto(DistributionProto::Exemplar* proto) const override;
  bool MoveToProto(DistributionProto::Exemplar* proto) override;
  // ToString, HTML-escaped with white space turned into spaces.
  std::string ToHtml() const override;
  // "unknown{type_url=<type URL>}".
  std::string ToString() const override;
  std::string DebugString() const override;
  size_t SpaceUsed() const override;
  // The same interned type URL and equal bytes.
  bool Equals(const Attachment& other) const override;
  bool IsUnknown() const override { return true; }

 private:
  const char* type_url_;
  absl::Cord value_;
};

class Distribution {
 public:
  // The default layout (DefaultBucketer()), no values.
  Distribution();
  // Copies: the layout pointer, the statistics, the bucket counts and a deep
  // copy of the exemplars.
  Distribution(const Distribution& other);
  Distribution& operator=(const Distribution& other);
  ~Distribution();

  // Never null; interned, not owned.
  const Bucketer* bucketer() const { return bucketer_; }
  uint64_t count() const { return count_; }
  // 0 when count() is 0.
  double mean() const { return mean_; }
  // 0 when count() is 0 or 1.
  double sum_of_squared_deviation() const { return sum_of_squared_deviation_; }
  // Entry b is the count of bucket b (0 underflow, then the finite buckets,
  // then overflow). May be shorter than bucketer()->num_buckets(): missing
  // trailing entries count 0.
  absl::Span<const int64_t> bucket_counts() const { return bucket_counts_; }
  // The number of exemplar slots (may be fewer than the buckets), and the
  // exemplar of a slot, null when it has none or is out of range.
  int32_t num_exemplar_slots() const;
  const Exemplar* exemplar(int32_t slot) const;

  // Statistics 0, no bucket counts, no exemplars, the default layout.
  void Clear();
  // REQUIRES: count() == 0 and `bucketer` not null (fatal checks). Empties
  // the bucket counts; exemplars stay.
  void SetBucketer(const Bucketer* bucketer);
  // Deletes every exemplar; the slots go too.
  void ClearExemplars();
  // Deletes the exemplar of `slot` if there is one.
  void ClearExemplar(int32_t slot);
  // The exemplar of `slot`, made empty when the slot has none (slots up to
  // it are added). REQUIRES: slot >= 0.
  Exemplar* MutableExemplar(int32_t slot);

  // Replaces the content by `proto`'s. False when the layout, the statistics
  // or the bucket counts are malformed: the defect is logged and the
  // distribution is left as Clear() leaves it. An exemplar that does not fit
  // is logged and dropped; the conversion still succeeds. Exemplars must come
  // in ascending order of value, at most one per bucket; buckets without one
  // in `proto` lose their old exemplar.
  bool FromProto(const DistributionProto& proto);

 private:
  // Phases of FromProto: the layout and statistics, the bucket counts, the
  // exemplars. The first two return false after logging their defect.
  bool ReadLayoutAndStatistics(const DistributionProto& proto);
  bool ReadBucketCounts(const DistributionProto& proto);
  void ReadExemplars(const DistributionProto& proto);

  using ExemplarSlots = std::vector<std::unique_ptr<Exemplar>>;

  const Bucketer* bucketer_;
  uint64_t count_ = 0;
  double mean_ = 0;
  double sum_of_squared_deviation_ = 0;
  std::vector<int64_t> bucket_counts_;
  // Made when the first slot is needed.
  std::unique_ptr<ExemplarSlots> exemplars_;
};

}  // namespace monitoring::vantrix

#endif  // MONITORING_VANTRIX_INTERNAL_DISTRIBUTION_H_
