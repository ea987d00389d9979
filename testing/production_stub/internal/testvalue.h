// Test overrides of values that production code computes from the machine
// (the host name, say).
//
// Production code passes such a value through AdjustTestValue under a label
// when TestValuesActive() is true; a test that has registered an override
// for the label (testvalue_testing.h) then changes the value in place:
//
//   std::string name = ComputeIt();
//   if (production_stub::TestValuesActive()) {
//     production_stub::AdjustTestValue("machine_locality.hostname",
//                                      production_stub::TestValueTypeId<std::string>(),
//                                      &name);
//   }
//
// Nothing in the program registers an override: in the program
// TestValuesActive() stays false and the registry is never made.
//
// Thread-safety: every function may be called from any thread. The
// registry's lock is not held while an override runs; an override that is
// unregistered meanwhile is destroyed when its last running call returns.
#ifndef TESTING_PRODUCTION_STUB_INTERNAL_TESTVALUE_H_
#define TESTING_PRODUCTION_STUB_INTERNAL_TESTVALUE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "absl/strings/string_view.h"

namespace production_stub {

namespace internal {
extern std::atomic<bool> test_values_active;
}  // namespace internal

// Whether a test of this process has registered an override; false at start,
// and true from the first registration on for the rest of the process. One
// relaxed load.
inline bool TestValuesActive() {
  return internal::test_values_active.load(std::memory_order_relaxed);
}

// The token of the value type T: the address of a static of its own per
// type, the same in every file of the program.
template <typename T>
const void* TestValueTypeId() {
  static constexpr char kToken = 0;
  return &kToken;
}

// One registered override.
struct TestValueEntry {
  const void* type_id = nullptr;  // TestValueTypeId of the value type
  bool registered = false;        // still in the registry
  int32_t in_use = 0;             // AdjustTestValue calls running it
  std::function<void(void* value)> adjust;  // changes *value in place
};

// Lets the override registered for `label` change `*value` (of the type
// whose token is `type_id`) in place. Does nothing, and logs nothing, when no
// override is registered for the label. Otherwise logs "adjusting value for
// " + label (with the caller's stack at verbose level 2, at verbose level 1,
// else at INFO the first 5 times), and ends the process with the check
// failure "type mismatch for label " + label when the override was
// registered for another type.
void AdjustTestValue(absl::string_view label, const void* type_id, void* value);

namespace internal {

// The registration side, for testvalue_testing.h. Registers `adjust` for
// values of `type_id` under `label` and marks test values active. Returns the
// entry, to unregister. A label holds one override at a time: a second
// registration fails a check.
TestValueEntry* RegisterTestValue(const std::string& label, const void* type_id,
                                  std::function<void(void* value)> adjust);
// Removes `entry` from `label` and frees it once no AdjustTestValue call runs
// it. REQUIRES: `entry` is what RegisterTestValue returned for `label`.
void UnregisterTestValue(const std::string& label, TestValueEntry* entry);

}  // namespace internal
}  // namespace production_stub

#endif  // TESTING_PRODUCTION_STUB_INTERNAL_TESTVALUE_H_
