/*
 * Each cell picks its lock once, at construction, from the metric's per-cell-lock bit, and frees
 * it only if the lock is its own.
 */
#include "monitoring/vantrix/genericcell.h"

namespace monitoring::vantrix {

GenericCell::GenericCell(GenericMetric* metric) : metric_(metric), lock_(ChooseLock(metric)) {}

GenericCell::~GenericCell() {
  if (owns_lock()) delete lock_;
}

absl::Mutex* GenericCell::ChooseLock(GenericMetric* metric) {
  bool per_cell;
  {
    absl::ReaderMutexLock lock(&metric->mu_);
    per_cell = metric->per_cell_locks_ != 0;
  }
  // Reading the bit under the metric's mutex matters because the bit shares a word with the
  // last-modified time.
  return per_cell ? new absl::Mutex : &metric->mu_;
}

}  // namespace monitoring::vantrix
