// Opening a file only once what it is has been judged, on the file itself.
//
// A name may lead elsewhere between a look at it and an open of it: another
// user who may write a directory on the way can swap (renameat2
// RENAME_EXCHANGE) the file at the name for a link to a device. And an open
// is no neutral look: opening a device runs its driver's open (a
// pseudo-terminal master makes a terminal, a watchdog arms), opening a named
// pipe can wait for its other end. OpenJudged opens the name as a node
// (O_PATH: no driver's open runs, no pipe waits, no lease is broken), judges
// that node on its descriptor (fstat), and only then opens that very node
// for I/O through its descriptor ("/proc/thread-self/fd/<n>"), whatever the name
// leads to by then. Nothing is ever opened by the name itself. A judge may
// also ask the node's file system (KernelFileSystemOf, fstatfs): a regular
// file of the kernel's pseudo file systems (/proc/kmsg, a file of the trace
// file system) is no stored file, and its read can act as a device's open
// can.
//
//   const long fd = quorix::OpenJudged(
//       path, /*node_flags=*/0,
//       [](const struct stat& st) -> long { return S_ISREG(st.st_mode) ? 0 : -EINVAL; },
//       [](const char* same_file) {
//         return quorix_raw::RawOpenRetrying(same_file, O_RDONLY | O_CLOEXEC);
//       });
//   if (quorix_raw::RawFailed(fd)) ... -fd is the error number
//
// Choice: where /proc is not mounted the node cannot be reached through its
// descriptor; the open through it then fails (ENOENT, from the `open` step)
// rather than fall back to the name, which would open whatever the name
// leads to by then. The callers that word failures say so (localfile.cc).
//
// Raw system calls only (base/raw_syscall.h), no errno, no locks, no heap:
// safe in a signal handler and in the core writer, whose process shares the
// memory of one whose threads are stopped.
#ifndef BASE_JUDGED_OPEN_H_
#define BASE_JUDGED_OPEN_H_

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>

#include <cstdint>
#include <type_traits>

#include "base/raw_syscall.h"

namespace quorix {

// The name through which the file of an open descriptor is opened again:
// "/proc/thread-self/fd/<fd>", made in place (no heap).
//
// Choice: the calling thread's view of the descriptors rather than
// /proc/self's, which is the view of the thread group's leader: once the
// main thread has ended (a process ended by exit() from another thread),
// /proc/self/fd/ leads nowhere, while every live thread shares the table.
// /proc/thread-self needs Linux 3.17 or later.
class SameFileName {
 public:
  explicit SameFileName(long fd) {
    static constexpr char kPrefix[] = "/proc/thread-self/fd/";
    char* out = text_;
    for (const char* in = kPrefix; *in != '\0'; ++in) *out++ = *in;
    char digits[24];
    int n = 0;
    unsigned long value = fd < 0 ? 0 : static_cast<unsigned long>(fd);
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
  }
  const char* c_str() const { return text_; }

 private:
  char text_[40];
};

// The kernel's pseudo file systems: their files hold no bytes anybody
// wrote, the kernel makes each read's bytes from its own state, and a read
// can act (reading /proc/kmsg takes the kernel's messages from the system's
// own readers, a file of the trace file system consumes trace records, one
// of the EFI variables calls the firmware).
//
// Choice: refused as inputs, besides proc, sys, debug, trace, security
// and config: bpf (a pinned map's read walks the map), cgroup and cgroup2
// (the kernel's accounting of groups of processes), EFI variables (each
// read calls the firmware, which the kernel rate-limits for being slow),
// pstore (the kernel's records of earlier crashes, as private as its log),
// and the security modules' own file systems (SELinux, Smack) and
// binfmt_misc, the same kind of interface. Not refused: file systems that
// hold bytes someone wrote (tmpfs, ramfs, hugetlbfs, a FUSE mount), and
// the nodes of pipefs and sockfs and of the device file systems, which a
// caller judges by their kind (a pipe reached through /proc/<pid>/fd/<n>
// or /dev/stdin is the pipe, on pipefs).
enum class KernelFileSystem {
  kNone,  // none of the kernel's pseudo file systems
  kProc,
  kSys,
  kDebug,
  kTrace,
  kSecurity,
  kConfig,
  kBpf,
  kCgroup,  // either version
  kEfiVariables,
  kPstore,
  kSelinux,
  kSmack,
  kBinfmtMisc,
};

// Its name as a refusal says it ("a file of the kernel's <name> file
// system"): "proc", "sys", ...; "" for kNone. A static string.
inline const char* KernelFileSystemName(KernelFileSystem file_system) {
  switch (file_system) {
    case KernelFileSystem::kNone:
      return "";
    case KernelFileSystem::kProc:
      return "proc";
    case KernelFileSystem::kSys:
      return "sys";
    case KernelFileSystem::kDebug:
      return "debug";
    case KernelFileSystem::kTrace:
      return "trace";
    case KernelFileSystem::kSecurity:
      return "security";
    case KernelFileSystem::kConfig:
      return "config";
    case KernelFileSystem::kBpf:
      return "BPF";
    case KernelFileSystem::kCgroup:
      return "cgroup";
    case KernelFileSystem::kEfiVariables:
      return "EFI variables";
    case KernelFileSystem::kPstore:
      return "pstore";
    case KernelFileSystem::kSelinux:
      return "SELinux";
    case KernelFileSystem::kSmack:
      return "Smack";
    case KernelFileSystem::kBinfmtMisc:
      return "binfmt_misc";
  }
  return "";
}

// Which of the kernel's pseudo file systems holds the file of descriptor
// `fd` (an O_PATH descriptor will do: fstatfs(2) asks the file's file
// system, and opens nothing), in `*file_system` (kNone for any other).
// Returns 0, or fstatfs's -errno (`*file_system` is then kNone).
inline long KernelFileSystemOf(long fd, KernelFileSystem* file_system) {
  *file_system = KernelFileSystem::kNone;
  struct statfs fs;
  const long result = quorix_raw::RawSyscall(SYS_fstatfs, fd, quorix_raw::Arg(&fs));
  if (quorix_raw::RawFailed(result)) return result;
  // The configuration file system's magic number is not in the headers
  // the kernel exports.
  constexpr uint32_t kConfigFsMagic = 0x62656570;
  // Every magic number is of 32 bits; f_type is a signed word.
  switch (static_cast<uint32_t>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
      *file_system = KernelFileSystem::kProc;
      break;
    case SYSFS_MAGIC:
      *file_system = KernelFileSystem::kSys;
      break;
    case DEBUGFS_MAGIC:
      *file_system = KernelFileSystem::kDebug;
      break;
    case TRACEFS_MAGIC:
      *file_system = KernelFileSystem::kTrace;
      break;
    case SECURITYFS_MAGIC:
      *file_system = KernelFileSystem::kSecurity;
      break;
    case kConfigFsMagic:
      *file_system = KernelFileSystem::kConfig;
      break;
    case BPF_FS_MAGIC:
      *file_system = KernelFileSystem::kBpf;
      break;
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
      *file_system = KernelFileSystem::kCgroup;
      break;
    case EFIVARFS_MAGIC:
      *file_system = KernelFileSystem::kEfiVariables;
      break;
    case PSTOREFS_MAGIC:
      *file_system = KernelFileSystem::kPstore;
      break;
    case SELINUX_MAGIC:
      *file_system = KernelFileSystem::kSelinux;
      break;
    case SMACK_MAGIC:
      *file_system = KernelFileSystem::kSmack;
      break;
    case BINFMTFS_MAGIC:
      *file_system = KernelFileSystem::kBinfmtMisc;
      break;
    default:
      break;
  }
  return 0;
}

// Opens `path` as a node, O_PATH | O_CLOEXEC | `node_flags` (O_NOFOLLOW to
// judge a link at the name itself rather than what it leads to), retrying
// while a signal interrupts it; fstat(2)s the node; calls `judge(st)` (or
// `judge(st, node)`, for a judge that asks more of the node's descriptor,
// such as its file system: KernelFileSystemOf), which returns 0 to go on
// or a negative error number that refuses the file;
// then calls `open(same_file)` with the name that opens that very node
// (SameFileName), which returns a descriptor or a negative error number.
// The node's descriptor is closed before the return; neither `judge` nor
// `open` may throw (the node's descriptor would be lost). Returns what `open`
// returned; or, from an earlier step, the node's open's or fstat's -errno,
// or the judge's refusal, `open` never called then.
template <typename Judge, typename Open>
long OpenJudged(const char* path, int node_flags, Judge&& judge, Open&& open) {
  const long node = quorix_raw::RawOpenRetrying(path, O_PATH | O_CLOEXEC | node_flags);
  if (quorix_raw::RawFailed(node)) return node;
  struct stat st;
  long result = quorix_raw::RawSyscall(SYS_fstat, node, quorix_raw::Arg(&st));
  if (!quorix_raw::RawFailed(result)) {
    if constexpr (std::is_invocable_v<Judge, const struct stat&, long>) {
      result = judge(static_cast<const struct stat&>(st), node);
    } else {
      result = judge(static_cast<const struct stat&>(st));
    }
  }
  if (!quorix_raw::RawFailed(result)) {
    const SameFileName same_file(node);
    result = open(same_file.c_str());
  }
  quorix_raw::RawSyscall(SYS_close, node);
  return result;
}

}  // namespace quorix

#endif  // BASE_JUDGED_OPEN_H_
