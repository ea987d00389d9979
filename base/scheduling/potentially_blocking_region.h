// Potentially blocking regions: how a thread tells its scheduling domain that
// the call it is about to make may block in the kernel, so that a fiber
// domain can hand the thread's slot to other work meanwhile.
//
//   {
//     base::scheduling::PotentiallyBlockingRegion region;
//     n = ::pread(fd, buffer, size, offset);
//   }  // errno is still pread's here
//
// or, for one call:
//
//   ssize_t n = base::scheduling::RunBlocking([&] { return ::pread(fd, buffer, size, offset); });
//
// A thread tells its domain only while a domain manages it (its scheduling
// link is set, base/scheduling/thread_state.h): the first begin of a nest
// calls the domain's start-of-region downcall and the last end its
// end-of-region downcall, which may block until the thread holds a slot
// again. While rescheduling is disabled on the thread no region begins.
// Plain threads report nothing. Whatever the domain does, ending a region
// never changes errno: the caller reads the error of the call it bracketed.
//
// Regions nest. Thread-safety: each report concerns the calling thread only;
// any thread may call them at any time.
#ifndef BASE_SCHEDULING_POTENTIALLY_BLOCKING_REGION_H_
#define BASE_SCHEDULING_POTENTIALLY_BLOCKING_REGION_H_

#include <utility>

namespace base::scheduling {

// The calling thread enters a potentially blocking region.
void BlockingRegionBegin();

// The calling thread leaves the region it entered last. errno on return is
// errno on entry.
void BlockingRegionEnd();

// Begin on construction, end on destruction.
class PotentiallyBlockingRegion {
 public:
  PotentiallyBlockingRegion() { BlockingRegionBegin(); }
  ~PotentiallyBlockingRegion() { BlockingRegionEnd(); }
  PotentiallyBlockingRegion(const PotentiallyBlockingRegion&) = delete;
  PotentiallyBlockingRegion& operator=(const PotentiallyBlockingRegion&) = delete;
};

// Runs `call` inside a region and returns its result; errno after the return
// is the one `call` left.
template <typename Call>
auto RunBlocking(Call&& call) -> decltype(std::forward<Call>(call)()) {
  PotentiallyBlockingRegion region;
  return std::forward<Call>(call)();
}

}  // namespace base::scheduling

#endif  // BASE_SCHEDULING_POTENTIALLY_BLOCKING_REGION_H_
