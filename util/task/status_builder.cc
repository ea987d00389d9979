/*
 * Turns a failed status into the returned one, applying the options recorded on the builder. Each
 * option setter writes into the heap record and does nothing when there is none, so a builder made
 * from OK ignores every option. Finish takes the record, joins the streamed text into the message,
 * asks ShouldLog whether this conversion logs, logs the joined status, and only then appends the
 * builder's location. The throttling state for verbose, every-N and every-period logging lives in
 * three process-wide maps. Each map is created lazily under its own mutex and never freed.
 */
#include "util/task/status_builder.h"

#include <map>
#include <tuple>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "base/vlog_is_on.h"
#include "util/task/status_library.h"

namespace util {
namespace {

using Location = std::pair<const char*, int>;  // file-name pointer, line

// Mode 2: one verbose-log site per file-name pointer, made on first use and
// never freed (sites must outlive every flag update).
ABSL_CONST_INIT absl::Mutex g_vlog_sites_mu(absl::kConstInit);
// Keyed by pointer value, not by text: two distinct pointers to equal file names get separate
// sites.
std::map<const char*, base_logging::VLogSite*>* g_vlog_sites ABSL_GUARDED_BY(g_vlog_sites_mu) =
    nullptr;

// Mode 3: conversions counted per source location.
ABSL_CONST_INIT absl::Mutex g_every_n_mu(absl::kConstInit);
// Counts are per (file pointer, line) and shared by every builder made at that location, whatever
// its n.
std::map<Location, int64_t>* g_every_n ABSL_GUARDED_BY(g_every_n_mu) = nullptr;

// Mode 4: the next time a line may be logged, per source location.
ABSL_CONST_INIT absl::Mutex g_every_period_mu(absl::kConstInit);
std::map<Location, absl::Time>* g_every_period ABSL_GUARDED_BY(g_every_period_mu) = nullptr;

// Finds or creates the site under the lock, then queries it after releasing the lock; that relies
// on sites never being erased or deleted.
bool VLogOn(const char* file, int level) {
  base_logging::VLogSite* site;
  {
    absl::MutexLock lock(&g_vlog_sites_mu);
    if (g_vlog_sites == nullptr) g_vlog_sites = new std::map<const char*, base_logging::VLogSite*>();
    auto [it, inserted] = g_vlog_sites->emplace(file, nullptr);
    if (inserted) it->second = new base_logging::VLogSite(file);
    site = it->second;
  }
  return site->IsEnabled(level);
}

}  // namespace

std::unique_ptr<StatusBuilder::Record> StatusBuilder::MakeRecord(absl::Status&& status) {
  return std::make_unique<Record>(std::move(status));
}

StatusBuilder& StatusBuilder::SetAnnotate() & {
  if (record_ != nullptr) record_->join_style = JoinStyle::kAnnotate;
  return *this;
}

StatusBuilder& StatusBuilder::SetAppend() & {
  if (record_ != nullptr) record_->join_style = JoinStyle::kAppend;
  return *this;
}

StatusBuilder& StatusBuilder::SetPrepend() & {
  if (record_ != nullptr) record_->join_style = JoinStyle::kPrepend;
  return *this;
}

StatusBuilder& StatusBuilder::Log(int severity) & {
  if (record_ != nullptr) {
    record_->logging_mode = kLog;
    record_->severity = severity;
  }
  return *this;
}

StatusBuilder& StatusBuilder::VLog(int level) & {
  if (record_ != nullptr) {
    record_->logging_mode = kVLog;
    record_->verbose_level = level;
  }
  return *this;
}

StatusBuilder& StatusBuilder::LogEveryN(int severity, int n) & {
  if (record_ != nullptr) {
    record_->logging_mode = kLogEveryN;
    record_->severity = severity;
    // Chosen: an n below 1 logs every conversion, as n = 1 does.
    record_->n = n < 1 ? 1 : n;
  }
  return *this;
}

StatusBuilder& StatusBuilder::LogEvery(int severity, absl::Duration period) & {
  if (record_ != nullptr) {
    record_->logging_mode = kLogEveryPeriod;
    record_->severity = severity;
    record_->period = period;
  }
  return *this;
}

StatusBuilder& StatusBuilder::LogWithStackTrace() & {
  if (record_ != nullptr) record_->log_stack_trace = true;
  return *this;
}

StatusBuilder& StatusBuilder::AlsoOutputToSink(base_logging::LogSink* sink) & {
  if (record_ != nullptr) {
    record_->sink = sink;
    record_->sink_also = true;
  }
  return *this;
}

StatusBuilder& StatusBuilder::OnlyOutputToSink(base_logging::LogSink* sink) & {
  if (record_ != nullptr) {
    record_->sink = sink;
    record_->sink_also = false;
  }
  return *this;
}

// Every-N and every-period modes also advance shared state, so one conversion must call this at
// most once or it consumes an extra count or period.
bool StatusBuilder::ShouldLog(const Record& record) const {
  switch (record.logging_mode) {
    case kLog:
      return true;
    case kVLog:
      return VLogOn(file_, record.verbose_level);
    case kLogEveryN: {
      absl::MutexLock lock(&g_every_n_mu);
      if (g_every_n == nullptr) g_every_n = new std::map<Location, int64_t>();
      // Post-increment makes a location's first conversion count 0 and log: with n = 3, counts 0
      // to 6 log at 0, 3 and 6.
      const int64_t count = (*g_every_n)[Location(file_, line())]++;
      return count % record.n == 0;
    }
    case kLogEveryPeriod: {
      const absl::Time now = absl::Now();
      absl::MutexLock lock(&g_every_period_mu);
      if (g_every_period == nullptr) g_every_period = new std::map<Location, absl::Time>();
      // A new location starts at the Unix epoch, so its first conversion logs; afterwards the
      // stored time is the earliest next log, e.g. logging at 10:00 with a one-hour period
      // suppresses until 11:00.
      auto [it, inserted] = g_every_period->emplace(Location(file_, line()), absl::UnixEpoch());
      if (now < it->second) return false;
      it->second = now + record.period;
      return true;
    }
    default:
      // kNoLog and any other mode log nothing.
      return false;
  }
}

void StatusBuilder::LogStatus(const Record& record, const absl::Status& status) const {
  // Verbose logging has no severity of its own, so it logs at INFO with the verbosity attached.
  const int severity = record.logging_mode == kVLog ? base_logging::INFO : record.severity;
  // The statement is this one; the line shows the builder's location.
  base_logging::LogMessage message(__FILE__, __LINE__, severity);
  message.AtLocation(file_ != nullptr ? file_ : "", line());
  if (record.logging_mode == kVLog) message.WithVerbosity(record.verbose_level);
  // With no sink set, the message goes only to the usual log destinations.
  if (record.sink != nullptr) {
    if (record.sink_also) {
      message.ToSinkAlso(record.sink);
    } else {
      message.ToSinkOnly(record.sink);
    }
  }
  message << status_library::StatusLibraryText(status);
  if (record.log_stack_trace) message << "\n" << status_library::CurrentStackTraceText();
}

absl::Status StatusBuilder::Finish() && {
  // Moving the record out leaves record_ null, so a later conversion of the same builder finds no
  // record.
  std::unique_ptr<Record> record = std::move(record_);
  absl::Status status = std::move(record->status);
  const std::string& extra = record->stream_message;
  // Empty streamed text leaves the status untouched in every join style, so its message keeps its
  // exact bytes.
  if (!extra.empty()) {
    if (record->join_style == JoinStyle::kAnnotate) {
      status = AnnotateStatus(status, extra);
    } else {
      // A moved-from status reads as its text here.
      const std::string message = record->join_style == JoinStyle::kAppend
                                      ? absl::StrCat(status.message(), extra)
                                      : absl::StrCat(extra, status.message());
      // StatusWithMessage builds the joined status; its canonical code is then set from the mapped
      // raw code of the original.
      absl::Status joined = StatusWithMessage(status, message);
      SetCanonicalCode(status_internal::MapToCanonical(status.raw_code()), &joined);
      status = std::move(joined);
    }
  }
  // Logging sees the joined message but runs before the location is appended, so the logged text
  // has no trace line for this builder; the log entry carries the location through AtLocation
  // instead.
  if (record->logging_mode != kNoLog && ShouldLog(*record)) LogStatus(*record, status);
  // OK statuses are skipped here; AppendSourceLocation itself also skips statuses without a heap
  // record and empty file names.
  if (!status.ok()) status_library::AppendSourceLocation(&status, SourceLocation{file_, line()});
  return status;
}

}  // namespace util
