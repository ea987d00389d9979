// Base of objects shared by several owners and destroyed when the last one
// lets go.
//
//   class Snapshot : public util::ReferenceCounted { ... };
//   Snapshot* s = new Snapshot;   // one reference, the creator's
//   s->Ref();                     // a second owner
//   s->Unref();                   // false: one owner left
//   s->Unref();                   // true: destroyed
//
// Thread-safety: Ref and Unref may be called from any thread. A caller that
// holds the only reference may not race with a Ref (nobody else can reach
// the object); Unref relies on that to release the last reference with a
// plain read of the count and no locked instruction.
#ifndef UTIL_REFERENCE_COUNTED_H_
#define UTIL_REFERENCE_COUNTED_H_

#include <atomic>
#include <cstdint>

namespace util {

class ReferenceCounted {
 public:
  ReferenceCounted() = default;
  ReferenceCounted(const ReferenceCounted&) = delete;
  ReferenceCounted& operator=(const ReferenceCounted&) = delete;

  // Adds one reference.
  void Ref() const { count_.fetch_add(1, std::memory_order_relaxed); }

  // Drops one reference. Returns true when it was the last: the object has
  // then been deleted (through its virtual destructor) and must not be
  // touched again.
  bool Unref() const;

 protected:
  // Derived classes are destroyed only through Unref.
  virtual ~ReferenceCounted();

 private:
  // Reserved for a debug record of the holders; no code of this system
  // makes one, so it stays null. The destructor releases one if present.
  struct DebugRecord;
  DebugRecord* debug_record_ = nullptr;
  mutable std::atomic<int32_t> count_{1};
};

}  // namespace util

#endif  // UTIL_REFERENCE_COUNTED_H_
