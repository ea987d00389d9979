// The entries of every program's .preinit_array: what must run before any
// static initialiser, in the order of this table. The C library honours
// such entries only in executables, so every program links this file
// (QUORIX_PROGRAM_LIBRARIES, cmake/quorix.cmake), and it holds the whole
// table: one array keeps the order fixed whatever the link order. A check
// that must come first (the processor's instruction sets, before any code
// built for them runs) goes in front of the snapshot.
//
// A sanitizer runtime puts its own initialisation into the array ahead of
// these (its object comes first on the link line).
#include "base/program_header_cache.h"

// The heap leak checker's early start (base/heap-checker.h), referenced
// weakly: programs that do not link the runtime (the static drivers of the
// program-header cache) have no checker.
void HeapCheckerEarlyStart() __attribute__((weak));

namespace {

// The program headers' snapshot for the stack unwinder.
void TakeProgramHeaderSnapshotAtPreinit(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  TakeProgramHeaderSnapshot();
}

// The heap leak checker installs its hooks here when the command line asks
// for it, before any constructor allocates; earlier allocations are not
// recorded.
void HeapCheckerEarlyStartAtPreinit(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  if (&HeapCheckerEarlyStart != nullptr) HeapCheckerEarlyStart();
}

using PreinitEntry = void (*)(int argc, char** argv, char** envp);

// Aligned as one entry: the linker places the array right after the
// entries of objects linked before it (a sanitizer runtime's), and a larger
// alignment, which the compiler would give an array of this size, leaves a
// null entry in between.
[[gnu::used, gnu::section(".preinit_array"), gnu::aligned(sizeof(PreinitEntry))]]
PreinitEntry kPreinitEntries[] = {
    &TakeProgramHeaderSnapshotAtPreinit,
    &HeapCheckerEarlyStartAtPreinit,
};

}  // namespace
