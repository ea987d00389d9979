// Process identity and limits that start-up applies from its flags.
//
//   --virtual_memory_limit_mb  (base/resource.cc)     the address-space limit
//   --chroot                   (base/init_quorix_flags.cc)
//   --uid, --gid               (legacy flags, base/init_quorix.cc)
//
// SetVirtualMemoryLimit runs on every start. SwitchUserAndRoot runs only
// when start-up is asked to switch identity, which the public InitQuorix
// never does. Names are looked up through the cached user and group
// database (base/nsscache.h). A failing system call or an unknown name is
// fatal; lack of privilege only skips the step with a verbose line. "root"
// is the only account privileged to change the root directory and the user.
//
// Thread-safety: for start-up, on the main thread.
#ifndef BASE_RESOURCE_H_
#define BASE_RESOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/flags/declare.h"
#include "absl/strings/string_view.h"

ABSL_DECLARE_FLAG(int32_t, virtual_memory_limit_mb);

// Sets the soft and the hard address-space limit (RLIMIT_AS) to
// --virtual_memory_limit_mb MiB; nothing when the flag is 0 or negative.
// A limit below the address space the process already maps (the sum of its
// mappings) is not set either: one ERROR line says so.
void SetVirtualMemoryLimit();

// The bytes of address space the process maps now (/proc/self/maps); 0 when
// the map cannot be read.
uint64_t MappedAddressSpace();

// Why an allocation failed, for a message about running out of memory:
// "the address-space limit (ulimit -v) of <n> MiB is used up" when a soft
// RLIMIT_AS is set, else "no more memory could be allocated".
std::string MemoryExhaustionText();

// The same text, written into `buffer` (NUL-terminated, cut to `size` - 1
// bytes) without allocating, for a reply that must be written when nothing
// more can be allocated. Returns the length written.
// REQUIRES: size >= 1.
size_t FormatMemoryExhaustionText(char* buffer, size_t size);
// A buffer of this size holds the whole text.
inline constexpr size_t kMemoryExhaustionTextSize = 96;

// The same text, made on the stack without allocating, for the fatal
// message of a process that ran out of memory (an allocation there could
// fail again and throw out of the message):
//   LOG(FATAL) << "Out of memory while ...: " << MemoryExhaustionReason().text();
class MemoryExhaustionReason {
 public:
  MemoryExhaustionReason() : length_(FormatMemoryExhaustionText(text_, sizeof(text_))) {}
  MemoryExhaustionReason(const MemoryExhaustionReason&) = delete;
  MemoryExhaustionReason& operator=(const MemoryExhaustionReason&) = delete;

  // Valid while the object lives.
  absl::string_view text() const { return absl::string_view(text_, length_); }

 private:
  char text_[kMemoryExhaustionTextSize];
  size_t length_;
};

// Changes the root directory (--chroot), then the group (--gid, "=uid" for
// the name of --uid), then the user (--uid); an empty flag skips its step.
// When the user changes without a group change, the supplementary groups are
// cleared first, so that no group of the old user survives the switch.
void SwitchUserAndRoot();

// Switches the real, effective and saved group to `group`, with the
// supplementary groups of `user` (initgroups), or `group` alone when `user`
// is empty. Returns whether the group was switched (false when the real user
// is not root).
bool SwitchGroup(const std::string& group, const std::string& user);

#endif  // BASE_RESOURCE_H_
