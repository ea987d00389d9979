#include "file/bandwidthlimit/cycle_counter.h"

#include <chrono>

namespace file::bandwidthlimit {
namespace {

// Least stand-in for the thread library's cycle timer.
class SteadyCycleCounter final : public CycleCounter {
 public:
  int64_t Read() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  double Frequency() override { return 1e9; }
};

}  // namespace

CycleCounter* CycleCounter::Default() {
  static CycleCounter* const counter = new SteadyCycleCounter;
  return counter;
}

}  // namespace file::bandwidthlimit
