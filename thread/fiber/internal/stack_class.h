// Stack classes of fiber-domain threads: a requested stack size is rounded
// up to a power of two between 4 KiB and 1 GiB; class k (0 to 18) holds
// stacks of 2^(k+12) bytes. Threads of one class are interchangeable, so a
// pool keeps its idle threads per class.
//
//   int64_t bytes = thread::internal::StackClassSize(
//       thread::internal::RequestedStackSize(fiber_request, domain_default));
//
// Thread-safety: pure functions.
#ifndef THREAD_FIBER_INTERNAL_STACK_CLASS_H_
#define THREAD_FIBER_INTERNAL_STACK_CLASS_H_

#include <cstdint>

#include "absl/flags/declare.h"
#include "base/scheduling/domain.h"

ABSL_DECLARE_FLAG(int32_t, fibers_default_thread_stack_size);

namespace thread::internal {

inline constexpr int kNumStackClasses = 19;
inline constexpr int64_t kMinStackClassBytes = int64_t{1} << 12;
inline constexpr int64_t kMaxStackClassBytes = int64_t{1} << 30;
// The request when neither the fiber nor the domain names one; it passes to
// the 2 MiB class.
inline constexpr int64_t kFallbackStackBytes = 1998848;

// The size a task asks for: `fiber_request` (its fiber's attribute) when not
// 0, else `domain_default` when not 0, else kFallbackStackBytes.
int64_t RequestedStackSize(int64_t fiber_request, int64_t domain_default);

// The stack size a task of a fiber domain asks for: its fiber's attribute
// when it carries a fiber and the fiber names one, else the domain's
// default.
int64_t TaskStackSize(const base::scheduling::Schedulable* task, int64_t domain_default);

// The class of a request: sizes below 4 KiB count as 4 KiB, above 1 GiB as
// 1 GiB.
int StackClassOf(int64_t bytes);

// The stack size of class `k`: 2^(k+12).
inline int64_t StackClassBytes(int k) { return int64_t{1} << (k + 12); }

// StackClassBytes(StackClassOf(bytes)).
inline int64_t StackClassSize(int64_t bytes) { return StackClassBytes(StackClassOf(bytes)); }

}  // namespace thread::internal

#endif  // THREAD_FIBER_INTERNAL_STACK_CLASS_H_
