// Pacing of bulk transfers, with an optional history of what the transfer
// did.
//
// A copying loop asks its BandwidthLimit after every chunk how long to hold
// back (Throttle sleeps that long and returns it) and may record events
// (chunk read, chunk written, failures) that a caller pops afterwards to
// report on the transfer:
//
//   file::bandwidthlimit::RateLimit limit(/*rate=*/4 << 20,
//       file::bandwidthlimit::RateLimit::kSinceLast, /*keep_history=*/true);
//   limit.Throttle(0);
//   while (...) { int64_t n = CopyChunk(); limit.Throttle(n); }
//   while (auto event = limit.PopEvent()) Report(*event);
//
// Every limit is further capped by the process-wide --copy_bwlimit
// (CapBandwidth). file::bandwidthlimit::RateLimit (ratelimit.h) is the one
// implementation.
//
// Thread-safety: Throttle, ComputeDelay and Reset pace one transfer and are
// called from its thread only. RecordEvent and PopEvent are guarded and may
// be called from any thread.
#ifndef FILE_BANDWIDTHLIMIT_BANDWIDTHLIMIT_H_
#define FILE_BANDWIDTHLIMIT_BANDWIDTHLIMIT_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "util/time/clock.h"

class BandwidthLimit {
 public:
  // One recorded event. `elapsed` is the time since the previous recorded
  // event of the limit (zero for kind 0, which opens a transfer).
  struct Event {
    int32_t type = 0;
    int32_t kind = 0;
    int64_t value = 0;
    absl::Duration elapsed;
  };

  // Events are kept only when `keep_history` is true. `clock` (never null,
  // not owned, outlives the limit) gives the event times and, to
  // subclasses, the pacing time and sleeps.
  explicit BandwidthLimit(bool keep_history, util::Clock* clock = util::GetRealTimeClock());
  BandwidthLimit(const BandwidthLimit&) = delete;
  BandwidthLimit& operator=(const BandwidthLimit&) = delete;
  virtual ~BandwidthLimit();

  // Accounts for `bytes` just transferred and holds the caller back as long
  // as the limit requires. Returns the seconds of delay asked for. The base
  // version is a fatal error ("Throttle not implemented.").
  virtual double Throttle(int64_t bytes);

  // Returns the seconds still owed after `delta` more bytes, without
  // sleeping. The base version is a fatal error ("ComputeDelay not
  // implemented.").
  virtual double ComputeDelay(int64_t delta);

  // Starts the accounting afresh. The base version does nothing.
  virtual void Reset();

  // The rate in force in bytes per second; INT64_MAX means unlimited.
  virtual int64_t CurrentBandwidth() = 0;

  // Appends an event to the history when the limit keeps one; else nothing.
  virtual void RecordEvent(int32_t type, int32_t kind, int64_t value);

  // Removes and returns the oldest event; null when there is none or the
  // limit keeps no history.
  virtual std::unique_ptr<Event> PopEvent();

  // min(--copy_bwlimit x 1024 (saturating), `rate`), a non-positive value on
  // either side meaning no limit from that side (INT64_MAX).
  virtual int64_t CapBandwidth(int64_t rate);

 protected:
  util::Clock* clock() const { return clock_; }

 private:
  // Null unless the limit keeps a history.
  const std::unique_ptr<std::deque<std::unique_ptr<Event>>> history_;
  absl::Mutex mutex_;
  absl::Time last_event_time_ ABSL_GUARDED_BY(mutex_);
  const bool keep_history_;
  util::Clock* const clock_;
};

#endif  // FILE_BANDWIDTHLIMIT_BANDWIDTHLIMIT_H_
