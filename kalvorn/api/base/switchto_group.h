// SwitchToGroup: a switch-to group of the production kernel, the set of
// member threads that share the CPUs owned by a set of designate threads.
// This is the thin layer over the group calls (extended calls 6 to 15 and
// 27 to 29, quorix_syscalls.h): for each operation the arguments in order,
// the retries, and the kernel's raw result (0 or more for success, a
// negative error number for failure; -ENOSYS, -38, when the call is not
// usable, always on a standard kernel).
//
//   std::unique_ptr<kalvorn::SwitchToGroup> group = kalvorn::SwitchToGroup::Create();
//   if (group == nullptr) ... the kernel made no group ...
//   group->Add();                        // on each member thread
//   long cookie = group->WaitForMember(); // on a designate
//   ...
//   SwitchToGroup::Leave();               // a member leaves its group
//   CHECK(group->Destroy());              // before the handle is deleted
//
// A member registers its cookie (its own object's address) with
// SwitchTo::SetSourceTarget; WaitForMember, PollWait and RunMember report
// members by that cookie.
//
// Fatal: a failed Add or Leave ("swg_add: %d", "swg_leave: %d" with the
// result), and deleting a handle whose Destroy() has not succeeded.
//
// Thread-safety: any thread may call any operation; nothing here holds a
// lock. The state changes by one atomic exchange.
#ifndef KALVORN_API_BASE_SWITCHTO_GROUP_H_
#define KALVORN_API_BASE_SWITCHTO_GROUP_H_

#include <atomic>
#include <cstdint>
#include <memory>

namespace kalvorn {

class SwitchToGroup {
 public:
  enum State : uint8_t { kLive = 0, kDestroyed = 1 };

  // A new group (call 6), or null when the kernel returns no descriptor.
  static std::unique_ptr<SwitchToGroup> Create();
  // A new group of the second interface (call 27 with argument 3), or null.
  static std::unique_ptr<SwitchToGroup> CreateV2();

  // For tests: a handle for `fd`, a descriptor the kernel did not make here
  // (so that the failures of the calls can be shown on any kernel).
  static std::unique_ptr<SwitchToGroup> AdoptForTesting(int32_t fd) {
    return std::unique_ptr<SwitchToGroup>(new SwitchToGroup(fd));
  }

  // Fatal unless Destroy() succeeded.
  ~SwitchToGroup();
  SwitchToGroup(const SwitchToGroup&) = delete;
  SwitchToGroup& operator=(const SwitchToGroup&) = delete;

  // The calling thread joins the group (after making sure it has a SwitchTo
  // handle). Fatal unless the kernel returns 0.
  void Add();
  // The calling thread leaves its group. Fatal unless the kernel returns 0.
  static void Leave();
  // Ends the group (call 15): true, and the handle may be deleted, when the
  // kernel returns 0; false otherwise, the state unchanged.
  bool Destroy();

  // The cookie of a member that needs a designate (above 0), 0 when the
  // group has ended, a negative error number on failure.
  long WaitForMember();
  // As WaitForMember, on the second interface (no signal mask).
  long PollWait();
  // Runs the member with `handle` on the caller's CPU until it gives the CPU
  // back: the cookie of the member that did (above 0), or a negative error
  // number. The kernel writes `*status` (preset to -1 here).
  static long RunMember(uint64_t handle, int32_t* status);
  // Requeues the waiting member with `handle` in the group. 0 on success.
  long RequeueWaiter(uint64_t handle);
  // Requeues the member with `handle` that gave the CPU back with `status`,
  // repeated while interrupted. 0 on success.
  long Requeue(uint64_t handle, int32_t status);
  // Settles the member with `handle` (second interface). The kernel's result.
  long Settle(uint64_t handle);

  int32_t fd() const { return fd_; }
  State state() const { return static_cast<State>(state_.load()); }

 private:
  explicit SwitchToGroup(int32_t fd) : fd_(fd) {}

  const int32_t fd_;
  std::atomic<uint8_t> state_{kLive};
};

// The level of the group interface the kernel offers: 2 when call 10 is at
// 2.1 or later and calls 27 and 28 at 0.1 or later and 29 at 0.x; else 1
// when call 10 is at major version 2; else 0.
int SwgApiLevel();

}  // namespace kalvorn

#endif  // KALVORN_API_BASE_SWITCHTO_GROUP_H_
