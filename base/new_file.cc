// Built with -fno-sanitize=all -U_FORTIFY_SOURCE in every tree, like the
// thread lister whose callbacks call it (see base/CMakeLists.txt). Only raw
// system calls: no errno, no locks, no heap.
#include "base/new_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstdint>

#include "base/judged_open.h"
#include "base/raw_syscall.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1  // renameat2: fail with EEXIST rather than replace
#endif

namespace quorix {
namespace {

using quorix_raw::Arg;
using quorix_raw::RawFailed;
using quorix_raw::RawSyscall;

// Tries of a random name once "<path>.<tag>" is taken too.
constexpr int kRandomNameTries = 16;

size_t Length(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// `text` at `out`, with its NUL; returns the end (at the NUL).
char* Append(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  *out = '\0';
  return out;
}

char* AppendDecimal(char* out, unsigned long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
  return out;
}

// Six characters nobody can guess: the kernel's random bytes, or when it
// has none to give without waiting, the time-stamp counter mixed.
char* AppendRandom(char* out) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t bits = 0;
  if (RawSyscall(SYS_getrandom, Arg(&bits), sizeof(bits), GRND_NONBLOCK) != sizeof(bits)) {
    uint32_t low, high;
    __asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
    bits = ((uint64_t{high} << 32) | low) * 0x9E3779B97F4A7C15u;
    bits ^= bits >> 29;
  }
  for (int i = 0; i < 6; ++i) {
    *out++ = kAlphabet[bits % 36];
    bits /= 36;
  }
  *out = '\0';
  return out;
}

// Whether `path` names (not through a link) a regular file of this
// process's effective user; its identity in `st`.
bool IsOwnRegularFile(const char* path, struct stat* st) {
  if (RawFailed(RawSyscall(SYS_newfstatat, AT_FDCWD, Arg(path), Arg(st), AT_SYMLINK_NOFOLLOW))) {
    return false;
  }
  return S_ISREG(st->st_mode) && st->st_uid == static_cast<uid_t>(RawSyscall(SYS_geteuid));
}

// Opens for writing the FIFO that stands at `path` (not through a link)
// when it is one of this process's effective user; the open waits for its
// reader. What stands at the name is judged on a node that opens nothing
// (O_PATH | O_NOFOLLOW: no device is opened, no FIFO waited on), and the
// FIFO judged is then opened through it (base/judged_open.h), so that a
// node swapped in at the name meanwhile (a regular file of another user, a
// device) is never the one written. Returns the descriptor; -EEXIST when
// the name holds no FIFO of this user (or nothing any more); or the open's
// -errno.
// Choice: without /proc the judged FIFO cannot be reached through its
// descriptor, and the open fails (-ENOENT) rather than fall back to the name:
// the core writer reads /proc/self/maps in any case, so no core is written
// there at all.
long OpenOwnFifo(const char* path) {
  bool judged = false;
  const long fd = OpenJudged(
      path, O_NOFOLLOW,
      [&judged](const struct stat& st) -> long {
        if (!S_ISFIFO(st.st_mode) || st.st_uid != static_cast<uid_t>(RawSyscall(SYS_geteuid))) {
          return -EEXIST;
        }
        judged = true;
        return 0;
      },
      [](const char* same_file) {
        return quorix_raw::RawOpenRetrying(same_file, O_WRONLY | O_CLOEXEC | O_NOCTTY);
      });
  return judged ? fd : -EEXIST;
}

// Creates a new file whose name starts with `base` (its length
// `base_length`, already at out[0..]): "<base>" itself when `try_base`,
// then "<base>.<tag>", then "<base>.<tag>.<random>". The name is left in
// `out` (kNewFilePathSize bytes).
long CreateUnderFreshName(char* out, size_t base_length, bool try_base, unsigned long tag,
                          int mode) {
  if (try_base) {
    const long fd = CreateNewFile(out, mode);
    if (fd != -EEXIST) return fd;
  }
  // ".<tag>" (at most 21) + ".<random>" (7) + NUL.
  if (base_length + 30 > kNewFilePathSize) return -ENAMETOOLONG;
  char* const tagged = AppendDecimal(Append(out + base_length, "."), tag);
  long fd = CreateNewFile(out, mode);
  for (int i = 0; fd == -EEXIST && i < kRandomNameTries; ++i) {
    AppendRandom(Append(tagged, "."));
    fd = CreateNewFile(out, mode);
  }
  return fd;
}

}  // namespace

long CreateNewFile(const char* path, int mode) {
  return quorix_raw::RawOpenRetrying(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     mode);
}

long OpenNewFile(const char* path, int mode, TakenName taken, unsigned long tag, NewFile* file) {
  file->fd = -1;
  file->final_path = path;
  file->replacing = false;
  file->fresh_name = false;
  file->own_fifo = false;
  file->path[0] = '\0';
  const size_t length = Length(path);
  if (length == 0) return -ENOENT;
  if (length >= kNewFilePathSize) return -ENAMETOOLONG;
  Append(file->path, path);
  long fd = CreateNewFile(path, mode);
  if (fd == -EEXIST) {
    struct stat st;
    if (IsOwnRegularFile(path, &st)) {
      // The process's own earlier file: replaced whole, by a rename.
      if (length + 4 >= kNewFilePathSize) return -ENAMETOOLONG;
      Append(file->path + length, ".new");
      fd = CreateUnderFreshName(file->path, length + 4, true, tag, mode);
      if (!RawFailed(fd)) {
        file->replacing = true;
        file->replaced_device = st.st_dev;
        file->replaced_inode = st.st_ino;
      }
    } else {
      if (taken == TakenName::kFreshNameOrOwnFifo) {
        fd = OpenOwnFifo(path);
        if (!RawFailed(fd)) file->own_fifo = true;
      }
      if (fd == -EEXIST && taken != TakenName::kRefuse) {
        fd = CreateUnderFreshName(file->path, length, false, tag, mode);
        if (!RawFailed(fd)) file->fresh_name = true;
      }
    }
  }
  if (RawFailed(fd)) {
    Append(file->path, path);
    return fd;
  }
  file->fd = static_cast<int>(fd);
  return fd;
}

long FinishNewFile(NewFile* file) {
  if (!file->replacing) return 0;
  file->replacing = false;
  struct stat st;
  long result;
  if (IsOwnRegularFile(file->final_path, &st)) {
    if (st.st_dev != file->replaced_device || st.st_ino != file->replaced_inode) return -EEXIST;
    result = RawSyscall(SYS_rename, Arg(file->path), Arg(file->final_path));
  } else {
    // Gone meanwhile (or something else is there now): only onto a free name.
    result = RawSyscall(SYS_renameat2, AT_FDCWD, Arg(file->path), AT_FDCWD,
                        Arg(file->final_path), RENAME_NOREPLACE);
  }
  if (RawFailed(result)) return result;
  Append(file->path, file->final_path);
  return 0;
}

long PointOwnSymlink(const char* target, const char* link_path) {
  const size_t length = Length(link_path);
  if (length + 30 > kNewFilePathSize) return -ENAMETOOLONG;
  long made = RawSyscall(SYS_symlink, Arg(target), Arg(link_path));
  if (made != -EEXIST) return made;
  struct stat st;
  if (RawFailed(RawSyscall(SYS_newfstatat, AT_FDCWD, Arg(link_path), Arg(&st),
                           AT_SYMLINK_NOFOLLOW))) {
    return -EEXIST;
  }
  const bool own = (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) &&
                   st.st_uid == static_cast<uid_t>(RawSyscall(SYS_geteuid));
  if (!own) return -EEXIST;
  char temp[kNewFilePathSize];
  char* const tagged = AppendDecimal(Append(Append(temp, link_path), ".new."),
                                     static_cast<unsigned long>(RawSyscall(SYS_getpid)));
  made = RawSyscall(SYS_symlink, Arg(target), Arg(temp));
  for (int i = 0; made == -EEXIST && i < kRandomNameTries; ++i) {
    AppendRandom(Append(tagged, "."));
    made = RawSyscall(SYS_symlink, Arg(target), Arg(temp));
  }
  if (RawFailed(made)) return made;
  const long renamed = RawSyscall(SYS_rename, Arg(temp), Arg(link_path));
  if (RawFailed(renamed)) RawSyscall(SYS_unlink, Arg(temp));
  return renamed;
}

long OpenNewFileInPlace(const char* path, int mode) {
  NewFile file;
  const long fd = OpenNewFile(path, mode, TakenName::kRefuse,
                              static_cast<unsigned long>(RawSyscall(SYS_getpid)), &file);
  if (RawFailed(fd)) return fd;
  const long finished = FinishNewFile(&file);
  if (RawFailed(finished)) {
    RawSyscall(SYS_close, fd);
    RawSyscall(SYS_unlink, Arg(file.path));
    return finished;
  }
  return fd;
}

}  // namespace quorix
