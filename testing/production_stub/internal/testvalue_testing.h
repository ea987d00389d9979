// For tests: overrides of the values that production code passes through
// production_stub::AdjustTestValue (testvalue.h).
//
//   production_stub::ScopedTestValue<std::string> host(
//       "machine_locality.hostname", [](std::string* name) { *name = "abc1"; });
//   machine_locality::Hostname();  // "abc1", for as long as `host` lives
//
// The first registration makes TestValuesActive() true for the rest of the
// process, so code that decides once whether to consult overrides (the
// host-name cache's refresh policy) must first run after it. A label holds
// one override at a time.
//
// Thread-safety: registration and unregistration may run on any thread,
// also while production code calls AdjustTestValue; the override itself may
// run on any thread that reads the value, so what it reads must be safe to
// read there.
#ifndef TESTING_PRODUCTION_STUB_INTERNAL_TESTVALUE_TESTING_H_
#define TESTING_PRODUCTION_STUB_INTERNAL_TESTVALUE_TESTING_H_

#include <functional>
#include <string>
#include <utility>

#include "testing/production_stub/internal/testvalue.h"

namespace production_stub {

// Registers an override of values of type T under a label while it lives.
template <typename T>
class ScopedTestValue {
 public:
  ScopedTestValue(std::string label, std::function<void(T*)> adjust)
      : ScopedTestValue(std::move(label), TestValueTypeId<T>(),
                        [adjust = std::move(adjust)](void* v) { adjust(static_cast<T*>(v)); }) {}
  ~ScopedTestValue() { internal::UnregisterTestValue(label_, entry_); }
  ScopedTestValue(const ScopedTestValue&) = delete;
  ScopedTestValue& operator=(const ScopedTestValue&) = delete;

  // The same, but registered with the token of another type than T: for
  // tests of the type check only.
  ScopedTestValue(std::string label, const void* type_id, std::function<void(void*)> adjust)
      : label_(std::move(label)),
        entry_(internal::RegisterTestValue(label_, type_id, std::move(adjust))) {}

 private:
  std::string label_;
  TestValueEntry* entry_;
};

}  // namespace production_stub

#endif  // TESTING_PRODUCTION_STUB_INTERNAL_TESTVALUE_TESTING_H_
