/*
 * Supplies the process-wide default CycleCounter, which forwards to base's cycle clock.
 */
#include "file/bandwidthlimit/cycle_counter.h"

#include "base/timer.h"

namespace file::bandwidthlimit {
namespace {

class CpuCycleCounter final : public CycleCounter {
 public:
  int64_t Read() override { return base::CycleClockNow(); }
  double Frequency() override { return base::CycleClockFrequency(); }
};

}  // namespace

CycleCounter* CycleCounter::Default() {
  // It is built once on first call and never deleted.
  static CycleCounter* const counter = new CpuCycleCounter;
  return counter;
}

}  // namespace file::bandwidthlimit
