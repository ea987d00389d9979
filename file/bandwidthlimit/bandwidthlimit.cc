/*
 * Base of the bandwidth limits: pacing (Throttle, ComputeDelay) is left to subclasses and aborts
 * here, while Reset does nothing. When history is on, RecordEvent stamps each event with the time
 * since the previous one, and PopEvent hands events back oldest first. Both share the deque and
 * the last event time under one mutex. CapBandwidth merges a subclass's rate with the
 * --copy_bwlimit flag.
 */
#include "file/bandwidthlimit/bandwidthlimit.h"

#include <algorithm>
#include <limits>

#include "absl/flags/flag.h"
#include "base/logging.h"
#include "file/bandwidthlimit/copy_flags.h"

// The deque exists only with history on, and the first event's elapsed time counts from
// construction.
BandwidthLimit::BandwidthLimit(bool keep_history, util::Clock* clock)
    : history_(keep_history ? std::make_unique<std::deque<std::unique_ptr<Event>>>() : nullptr),
      last_event_time_(clock->Now()),
      keep_history_(keep_history),
      clock_(clock) {}

BandwidthLimit::~BandwidthLimit() = default;

double BandwidthLimit::Throttle(int64_t /*bytes*/) {
  LOG(FATAL) << "Throttle not implemented.";
  return 0;
}

double BandwidthLimit::ComputeDelay(int64_t /*delta*/) {
  LOG(FATAL) << "ComputeDelay not implemented.";
  return 0;
}

void BandwidthLimit::Reset() {}

void BandwidthLimit::RecordEvent(int32_t type, int32_t kind, int64_t value) {
  // This is checked before locking because history_ is null without history.
  if (!keep_history_) return;
  absl::MutexLock lock(&mutex_);
  const absl::Time now = clock_->Now();
  auto event = std::make_unique<Event>();
  event->type = type;
  event->kind = kind;
  event->value = value;
  // Kind 0 records zero but still moves the mark: at +5 ms kind 0, then at +12 ms kind 1 gives 7
  // ms.
  event->elapsed = kind == 0 ? absl::ZeroDuration() : now - last_event_time_;
  last_event_time_ = now;
  history_->push_back(std::move(event));
}

std::unique_ptr<BandwidthLimit::Event> BandwidthLimit::PopEvent() {
  if (!keep_history_) return nullptr;
  absl::MutexLock lock(&mutex_);
  if (history_->empty()) return nullptr;
  std::unique_ptr<Event> event = std::move(history_->front());
  history_->pop_front();
  return event;
}

int64_t BandwidthLimit::CapBandwidth(int64_t rate) {
  constexpr int64_t kUnlimited = std::numeric_limits<int64_t>::max();
  const int64_t kbps = absl::GetFlag(FLAGS_copy_bwlimit);
  int64_t flag_limit = kUnlimited;
  // A flag above INT64_MAX/1024 saturates instead of overflowing; 500 gives 512000 bytes per
  // second.
  if (kbps > 0) flag_limit = kbps > kUnlimited / 1024 ? kUnlimited : kbps * 1024;
  // With a flag of 500 and a rate of 100000, the minimum is 100000.
  const int64_t own_limit = rate > 0 ? rate : kUnlimited;
  return std::min(flag_limit, own_limit);
}
