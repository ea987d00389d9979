#include "kalvorn/api/base/quorix_syscalls.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "absl/base/call_once.h"
#include "absl/base/internal/raw_logging.h"
#include "kalvorn/api/base/kernel_backend.h"
#include "kalvorn/api/base/util_internal.h"

namespace kalvorn {
namespace {

// The auxiliary-vector entry holding the number of extended call 0.
constexpr unsigned long kAuxExtendedCallsBase = 1024;
// How much of the requirement list is read; the set-up appends the last ":".
constexpr size_t kMaxRequirementLength = 510;

constexpr int32_t Version(int32_t major, int32_t minor) { return major << 16 | minor; }

// Built-in minimum versions, applied after the environment.
struct Minimum {
  int call;
  int32_t version;
};
constexpr Minimum kMinimums[] = {{1, Version(1, 4)}, {9, Version(1, 0)}, {10, Version(2, 0)}};

// The system-call number of call 0; -1 when the block is absent or disabled.
// Written by the set-up before it publishes the states.
long g_base = -1;
// The versions required, indexed by call: -1 disabled, otherwise
// major << 16 | minor; the load value 0 means major 0, any minor.
int32_t g_required[kExtendedCallCount];
// kExtendedCallNotProbed until the set-up has run.
std::atomic<int32_t> g_state[kExtendedCallCount];
absl::once_flag g_setup_once;

// A version the kernel reported passes `required` when it is not negative,
// has the required major and at least the required minor.
bool VersionPasses(long version, int32_t required) {
  if (version < 0 || required < 0) return false;
  const uint32_t reported = static_cast<uint32_t>(version);
  const uint32_t wanted = static_cast<uint32_t>(required);
  return (reported >> 16) == (wanted >> 16) && (reported & 0xffff) >= (wanted & 0xffff);
}

long QueryVersion(int call) {
  return GetKernelBackend()->Syscall(g_base, call, 0, 0, 0, 0, 0);
}

// Parses KALVORN_API_QUORIX_SYSCALLS_REQUIRE_VERSION into `required`. Any
// malformed list ends the process with a raw fatal check. Returns whether the
// table stays usable: call 0 must not end up disabled.
bool ParseRequirements(const char* value, int32_t* required) {
  // The limit stays, but a longer list is refused rather than cut short: a
  // cut may fall inside a triplet and leave another valid version
  // ("...1,1,65" read as "...1,1,6").
  const size_t len = strlen(value);
  ABSL_RAW_CHECK(len <= kMaxRequirementLength,
                 "KALVORN_API_QUORIX_SYSCALLS_REQUIRE_VERSION is longer than 510 characters");
  char buf[kMaxRequirementLength + 2];
  memcpy(buf, value, len);
  buf[len] = ':';
  buf[len + 1] = '\0';

  const char* p = buf;
  bool is_first_triplet = true;
  while (*p != '\0') {
    int32_t token[3];
    for (int i = 0; i < 3; ++i) {
      const char* const start = p;
      while (isdigit(static_cast<unsigned char>(*p)) || *p == '-') ++p;
      const char c = *p;
      if (c != ',' && c != ':') {
        ABSL_RAW_CHECK(isdigit(*p) || *p == '-', "Invalid token.");
      }
      int32_t value = 0;  // an empty token counts as 0
      if (p != start) {
        const std::from_chars_result parsed = std::from_chars(start, p, value);
        if (parsed.ec != std::errc() || parsed.ptr != p) {
          char text[kMaxRequirementLength + 2];
          memcpy(text, start, p - start);
          text[p - start] = '\0';
          ABSL_RAW_LOG(FATAL, "invalid token '%s'", text);
        }
      }
      ABSL_RAW_CHECK(value >= -1, "Invalid token.");
      if (i < 2) {
        ABSL_RAW_CHECK(c == ',', "Invalid separator.");
      } else {
        ABSL_RAW_CHECK(c == ':', "Invalid separator.");
      }
      token[i] = value;
      ++p;
    }
    if (token[0] == -1 && token[1] == -1 && token[2] == -1) {
      ABSL_RAW_CHECK(is_first_triplet, "'Disable all' entry is not the first.");
      for (int call = 0; call < kExtendedCallCount; ++call) required[call] = -1;
    } else {
      ABSL_RAW_CHECK(token[0] >= 0, "Invalid qsyscall number.");
      if (token[0] < kExtendedCallCount) {
        const int32_t major = token[1];
        const int32_t minor = token[2];
        if (major == -1 || minor == -1) {
          required[token[0]] = -1;
        } else {
          ABSL_RAW_CHECK(major < (1 << 15), "Invalid major.");
          ABSL_RAW_CHECK(minor < (1 << 16), "Invalid minor.");
          required[token[0]] = Version(major, minor);
        }
      }
    }
    is_first_triplet = false;
  }
  ABSL_RAW_CHECK(p - buf == len + 1, "Failed to consume buffer.");
  return required[0] >= 0;
}

void SetUp() {
  bool usable = true;
  // Only a first character "1" disables; the requirement list is then not
  // read at all.
  const char* disable = util_internal::signal_safe_getenv("KALVORN_API_QUORIX_SYSCALLS_DISABLE");
  if (disable != nullptr && disable[0] == '1') {
    usable = false;
  } else {
    const char* require =
        util_internal::signal_safe_getenv("KALVORN_API_QUORIX_SYSCALLS_REQUIRE_VERSION");
    if (require != nullptr && require[0] != '\0') usable = ParseRequirements(require, g_required);
  }
  if (!usable) {
    g_base = -1;
    for (int call = 0; call < kExtendedCallCount; ++call) {
      g_state[call].store(kExtendedCallUnusable, std::memory_order_release);
    }
    return;
  }

  for (const Minimum& minimum : kMinimums) {
    int32_t& entry = g_required[minimum.call];
    if (entry != -1 && entry < minimum.version) entry = minimum.version;
  }
  for (int32_t& entry : g_required) {
    if (entry < -1) entry = 0;
  }

  const unsigned long base = GetKernelBackend()->GetAuxval(kAuxExtendedCallsBase);
  g_base = base == 0 ? -1 : static_cast<long>(base);
  const bool block_usable = g_base != -1 && VersionPasses(QueryVersion(0), g_required[0]);
  // Calls 1..32 first: a reader that sees call 0 usable may rely on the rest
  // being final.
  for (int call = 1; call < kExtendedCallCount; ++call) {
    const bool call_usable = block_usable && VersionPasses(QueryVersion(call), g_required[call]);
    g_state[call].store(call_usable ? kExtendedCallUsable : kExtendedCallUnusable,
                        std::memory_order_release);
  }
  g_state[0].store(block_usable ? kExtendedCallUsable : kExtendedCallUnusable,
                   std::memory_order_release);
}

// Issues call `call` when it is usable, else returns -ENOSYS.
long Issue(int call, long a0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0) {
  if (GetExtendedCallState(call) != kExtendedCallUsable) return -ENOSYS;
  return GetKernelBackend()->Syscall(g_base + call, a0, a1, a2, a3, a4, a5);
}

long AsLong(uint64_t value) { return static_cast<long>(value); }
long AsLong(const void* pointer) { return static_cast<long>(reinterpret_cast<uintptr_t>(pointer)); }

}  // namespace

void ExtendedCallsInit() { absl::call_once(g_setup_once, SetUp); }

ExtendedCallState GetExtendedCallState(int call) {
  // Negative numbers are refused as well as those past the table: they would
  // read before it.
  if (call < 0 || call >= kExtendedCallCount) return kExtendedCallUnusable;
  int32_t state = g_state[call].load(std::memory_order_acquire);
  if (state == kExtendedCallNotProbed) {
    ExtendedCallsInit();
    state = g_state[call].load(std::memory_order_acquire);
  }
  return static_cast<ExtendedCallState>(state);
}

int32_t ExtendedCallRequiredVersion(int call) {
  ExtendedCallsInit();
  return g_required[call];
}

bool ExtendedCallAvailable(int call, int major, int minor) {
  if (GetExtendedCallState(call) != kExtendedCallUsable) return false;
  return VersionPasses(QueryVersion(call), Version(major, minor));
}

bool ExtendedCallsMajorZero() {
  ExtendedCallsInit();
  if (g_base == -1) return false;
  const long version = QueryVersion(0);
  return version >= 0 && (static_cast<uint32_t>(version) >> 16) == 0;
}

long QsyscallSwitchTo(int operation, uint64_t target, int flags, uint64_t timeout) {
  return Issue(1, operation, AsLong(target), flags, AsLong(timeout), 0, 8);
}

long QsyscallGetSwitchToHandle(uint64_t* handle) {
  const long result = Issue(2, AsLong(handle));
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

long QsyscallSwgCreate() { return Issue(6, 0); }
long QsyscallSwgAdd(int32_t fd) { return Issue(7, fd); }
long QsyscallSwgLeave() { return Issue(8, 0); }
long QsyscallSwgRunMember(uint64_t member, int32_t* status) {
  return Issue(9, AsLong(member), AsLong(status));
}
long QsyscallSwgWaitForMember(int32_t fd) { return Issue(11, fd); }
long QsyscallSwgRequeueWaiter(int32_t fd, uint64_t member) { return Issue(12, fd, AsLong(member)); }
long QsyscallSwgRequeue(int32_t fd, uint64_t member, int32_t status) {
  return Issue(14, fd, AsLong(member), status);
}
long QsyscallSwgDestroy(int32_t fd) { return Issue(15, fd); }
long QsyscallSwgCreateV2(uint64_t argument) { return Issue(27, AsLong(argument)); }
long QsyscallSwgPollWait(int32_t fd, const void* signal_mask, uint64_t mask_size) {
  return Issue(28, fd, AsLong(signal_mask), AsLong(mask_size));
}
long QsyscallSwgSettle(int32_t fd, uint64_t member) { return Issue(29, fd, AsLong(member)); }
long QsyscallUmcg(uint32_t flags, uint32_t operation, int32_t next_tid, uint64_t abs_timeout,
                  uint64_t* events, int32_t event_count) {
  return Issue(31, flags, operation, next_tid, AsLong(abs_timeout), AsLong(events), event_count);
}

}  // namespace kalvorn
