// The program-header cache: a lock-free, allocation-free answer to "which
// loaded object holds this address?" for stack unwinders.
//
// dl_iterate_phdr takes the dynamic linker's lock, which a signal handler
// (or code that interrupted the linker) cannot. This cache keeps a snapshot
// of every loaded object, sorted by address, and answers from it:
//
//   int found = quorix_find_phdr(pc, &FindUnwindTables, &state);
//
// The snapshot is taken before any static initialiser runs (the start
// routine is an entry of every program's .preinit_array, see
// base/preinit.cc) and rebuilt whenever the dynamic linker reports a change
// of its link map through the hook variable `_quorix_dl_debug_state_hook`.
// Only a loader built for it has that variable: with the standard dynamic
// linker there is no snapshot and every lookup answers 0, which unwinders
// tolerate (they fall back on their own search). A static executable gets a
// one-object snapshot of itself.
//
// All memory comes from anonymous mappings made by raw system calls; nothing
// here allocates from the heap, takes a lock or calls the dynamic linker
// after the first snapshot. Every inconsistency of the loaded objects (an
// object without program headers or PT_LOAD, a missing ELF magic, a missing
// auxiliary-vector entry, overlapping refreshes, a failing mmap) aborts.
//
// Thread-safety: quorix_find_phdr may run in any thread at any time,
// signal handlers included. The refresh must be called from one thread at a
// time (the loader calls its hook under its own lock); an overlap aborts.
#ifndef BASE_PROGRAM_HEADER_CACHE_H_
#define BASE_PROGRAM_HEADER_CACHE_H_

#include <link.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

// Calls `callback` at most once, for the loaded object whose range contains
// `address` (an address above the last object belongs to that object), with
// a 64-byte dl_phdr_info holding its load bias, name, program headers and
// their count (other fields 0), and returns the callback's result. Returns 0
// without calling it when there is no snapshot or the address lies below
// every object. The callback signature is dl_iterate_phdr's. Exported with
// default visibility for the unwinder; when another loaded object owns the
// loader's hook, the call goes to that object's copy.
__attribute__((visibility("default"))) int quorix_find_phdr(
    uintptr_t address, int (*callback)(struct dl_phdr_info* info, size_t size, void* data),
    void* data);

}  // extern "C"

// The start routine: takes the first snapshot (or finds the loader's hook,
// or the other owner of the cache). Works on its first call only; later
// calls do nothing. Run from .preinit_array and from an unwinder's
// initialisation.
void TakeProgramHeaderSnapshot();

// The dl_iterate_phdr callback of the start routine: looks at the first
// object (the main program) only and returns 1.
int SnapshotCallback(struct dl_phdr_info* info, size_t size, void* data);

// The routine the loader's hook holds: rebuilds the snapshot from
// `debug`'s link map when the map has become consistent after a change
// (RT_ADD or RT_DELETE, then RT_CONSISTENT), and publishes it unless the
// object list is unchanged.
void RefreshProgramHeaderSnapshot(struct r_debug* debug);

// The address of the defined dynamic symbol `name` of the loaded object
// whose ELF header is at `elf_header`, found through its DT_HASH or
// DT_GNU_HASH table (hidden versions skipped; an IFUNC symbol gives its
// resolver's result), or null. With `require_relocated`, also null when the
// dynamic section's table addresses have not been relocated yet.
const void* ElfLookupSymbol(const void* elf_header, const char* name, bool require_relocated);

// The program headers of the link-map entry `entry` (the main program
// through the auxiliary vector, the vDSO through AT_SYSINFO_EHDR, any other
// object through the ELF header at its l_addr) into `*headers` and
// `*count`. Aborts when the auxiliary vector lacks what it needs.
void ObjectProgramHeaders(const struct link_map* entry, const ElfW(Phdr) * *headers, int* count);

namespace program_header_cache_internal {
// How many snapshots the refresh has built since the process started,
// published or not (for tests and diagnostics).
int64_t SnapshotsBuilt();
}  // namespace program_header_cache_internal

#endif  // BASE_PROGRAM_HEADER_CACHE_H_
