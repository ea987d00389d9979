#include "util/reference_counted.h"

#include <set>

namespace util {

struct ReferenceCounted::DebugRecord {
  std::set<const void*> holders;
};

ReferenceCounted::~ReferenceCounted() { delete debug_record_; }

bool ReferenceCounted::Unref() const {
  // A count of 1 means the caller holds the only reference: no other
  // thread can change it, so neither a locked decrement nor a store is
  // needed before the object goes.
  if (count_.load(std::memory_order_acquire) == 1 ||
      count_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
    return true;
  }
  return false;
}

}  // namespace util
