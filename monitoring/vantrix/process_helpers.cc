#include "monitoring/vantrix/process_helpers.h"

#include <unistd.h>

#include <cstring>
#include <ctime>

#include "absl/base/attributes.h"
#include "absl/base/const_init.h"
#include "absl/base/internal/cycleclock.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "base/hostname.h"
#include "util/seeded_string_hash.h"

namespace {

// Seed of the string hash and start of the hash combination.
constexpr uint64_t kHashConstant = 0x2b992ddfa23249d6ULL;
// Mixed into the random state at every block refill.
constexpr uint64_t kMixConstant = 0xe08c1d668b756f82ULL;

uint64_t CycleClockNow() {
  return static_cast<uint64_t>(absl::base_internal::CycleClock::Now());
}

// The process part of the random id source. The mutex is constant-
// initialised, so ids may be drawn during static initialisation.
ABSL_CONST_INIT absl::Mutex random_mu(absl::kConstInit);
uint64_t random_state ABSL_GUARDED_BY(random_mu) = 0;
bool random_seeded ABSL_GUARDED_BY(random_mu) = false;

// The thread part: the block the calling thread hands ids out of. Zero at
// thread start (remaining 0: refill first), so it needs no initialiser.
struct RandomIdBlock {
  uint64_t high;       // upper 52 bits of the block's ids; low 12 bits 0
  uint32_t low;        // low 12 bits of the id handed out last
  uint32_t step;       // odd increment of `low`, 1 to 4095
  uint32_t remaining;  // ids left in the block
};
thread_local RandomIdBlock random_block;

void RefillRandomIdBlock(RandomIdBlock& block) {
  absl::MutexLock lock(&random_mu);
  if (!random_seeded) {
    const char* host = GetCachedHostname();
    const uint64_t seed = static_cast<uint64_t>(time(nullptr)) +
                          static_cast<uint64_t>(static_cast<int64_t>(getpid()));
    random_state = SeededStringHash64(host, strlen(host), seed);
    random_seeded = true;
  }
  uint64_t a = CycleClockNow();
  uint64_t b = kMixConstant;
  JenkinsMix64(a, b, random_state);
  block.high = random_state & ~uint64_t{0xfff};
  block.low = static_cast<uint32_t>(random_state & 0xfff);
  a = CycleClockNow();
  b = kMixConstant;
  JenkinsMix64(a, b, random_state);
  block.step = static_cast<uint32_t>((random_state & 0xffe) | 1);
  block.remaining = 4096;
}

}  // namespace

uint64_t GlobalProcessId() {
  static const uint64_t id = [] {
    while (true) {
      const char* host = GetCachedHostname();
      uint64_t a = static_cast<uint64_t>(time(nullptr));
      uint64_t b = static_cast<uint64_t>(static_cast<int64_t>(getpid()));
      uint64_t c = CycleClockNow();
      JenkinsMix64(a, b, c);
      const uint64_t value = SeededStringHash64(host, strlen(host), c);
      if (value != 0) return value;
    }
  }();
  return id;
}

std::string PrintGlobalProcessId() {
  return process_helpers_internal::FormatGlobalProcessId(GlobalProcessId());
}

uint64_t NextRandomId() {
  RandomIdBlock& block = random_block;
  if (block.remaining == 0) RefillRandomIdBlock(block);
  --block.remaining;
  block.low = (block.low + block.step) & 0xfff;
  return block.high | block.low;
}

uint64_t HashString64(const char* bytes, int32_t length) {
  return SeededStringHash64(bytes, length > 0 ? static_cast<size_t>(length) : 0, kHashConstant);
}

uint64_t CombineHashes64(const uint64_t* values, int count) {
  uint64_t r = kHashConstant;
  for (int i = 0; i < count; ++i) r = ((r << 1) | (r >> 63)) + values[i];
  return r;
}

uint64_t CombineHashes64(const std::vector<uint64_t>& values) {
  return CombineHashes64(values.data(), static_cast<int>(values.size()));
}

namespace process_helpers_internal {

std::string FormatGlobalProcessId(uint64_t id) { return absl::StrFormat("0x%x", id); }

}  // namespace process_helpers_internal
