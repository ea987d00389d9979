/*
 * Keeps a sorted, read-only snapshot of the loaded objects so that quorix_find_phdr can find the
 * object holding an address with one binary search instead of walking the loader's list on each
 * call. TakeProgramHeaderSnapshot runs SnapshotCallback once, on the main program. That callback
 * finds the loader's debug record and its _quorix_dl_debug_state_hook, installs
 * RefreshProgramHeaderSnapshot there and builds the first snapshot; when another loaded object
 * already owns the hook, it forwards every lookup to that object's quorix_find_phdr instead. Each
 * refresh rebuilds the snapshot from the link map, and Publish swaps it into one of four slots.
 * Readers pin a snapshot with its reference count, and Publish unmaps only snapshots whose count
 * has fallen to zero.
 */
#include "base/program_header_cache.h"

#include <elf.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

// One loaded object of a snapshot.
struct Entry {
  uint64_t start;       // its ELF header in memory: bias + first PT_LOAD p_vaddr, page-rounded
  uint64_t first_load;  // that p_vaddr, not rounded
  uint64_t name_offset;  // of its name inside the snapshot
  uint64_t index;       // its position in the loader's list
};
// Four 8-byte fields. Entries are copied and compared as raw bytes, so the layout must have no
// padding.
static_assert(sizeof(Entry) == 32);

// One snapshot: a single anonymous mapping of `size` bytes holding this
// header, count + 1 entries sorted by start (the last one all zero, so the
// last object has no upper bound) and the names, NUL-terminated, in list
// order. It never changes once published.
struct Snapshot {
  std::atomic<int64_t> references;  // 1 while current, plus 1 per reader
  int64_t count;
  int64_t size;
  Entry entries[];
};
// The header is 24 bytes, so entries[0] starts at offset 24; Rebuild places the names after the
// count + 1 entries that follow it.
static_assert(sizeof(Snapshot) == 24);

using FindPhdr = int (*)(uintptr_t, int (*)(struct dl_phdr_info*, size_t, void*), void*);
using RefreshHook = void (*)(struct r_debug*);

// Four slots: the current snapshot and up to three that readers still use.
constexpr int kSlots = 4;
// Each slot owns its mapping until Publish unmaps it. A slot is null when empty.
std::atomic<Snapshot*> g_slots[kSlots];
// Index into g_slots of the snapshot that new readers take.
std::atomic<int32_t> g_current{0};
// Readers that have read the current index but do not hold a reference yet:
// the refresh frees nothing while it is not 0.
std::atomic<int64_t> g_transition{0};
// The quorix_find_phdr of another loaded object that owns the loader's hook.
std::atomic<FindPhdr> g_forward{nullptr};
// Counts calls to TakeProgramHeaderSnapshot; only the call that sees 0 does any work.
std::atomic<int64_t> g_starts{0};
// Non-zero while a refresh runs; a second entry aborts.
std::atomic<int32_t> g_refreshing{0};
// The link-map state the loader reported last; touched by the refresh only.
int32_t g_last_state = -1;
// Set by SnapshotCallback from dlpi_addr; nothing else in this file reads it.
uintptr_t g_main_bias = 0;
// Address of the main program's first PT_LOAD segment; Rebuild aborts while it is still 0.
uintptr_t g_main_header = 0;
// Counts every snapshot mapped by Rebuild, including those dropped as identical to the current
// one.
std::atomic<int64_t> g_built{0};

// Written to fd 2 with a raw write just before abort, when no object owning the hook can be found.
constexpr char kOtherOwnerMessage[] =
    "Unable to find other quorix_find_phdr in third_party/libunwind/src/Gquorix_init\n";

// Falls back to 4096 when the aux vector has no AT_PAGESZ entry.
uintptr_t PageSize() {
  const unsigned long page = getauxval(AT_PAGESZ);
  return page != 0 ? page : 4096;
}

// Assumes the page size is a power of two. Example: 0x401234 becomes 0x401000 with 4096-byte
// pages.
uintptr_t PageDown(uintptr_t value) { return value & ~(PageSize() - 1); }

void* RawMap(size_t size) {
  const long result = syscall(SYS_mmap, nullptr, size, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A raw mmap syscall returns -1 on failure; there is no fallback, so the process ends.
  if (result == -1) abort();
  return reinterpret_cast<void*>(result);
}

void RawUnmap(void* address, size_t size) { syscall(SYS_munmap, address, size); }

// x86 spin-wait hint, used in Publish's busy loops.
void Pause() { __builtin_ia32_pause(); }

// Compares only the four magic bytes at the start of the ELF header.
bool HasElfMagic(const void* header) { return memcmp(header, ELFMAG, SELFMAG) == 0; }

// Returns null when there is no PT_LOAD header; callers abort or give up on null.
const ElfW(Phdr)* FirstLoad(const ElfW(Phdr)* headers, int count) {
  for (int i = 0; i < count; ++i) {
    if (headers[i].p_type == PT_LOAD) return &headers[i];
  }
  return nullptr;
}

// Stable merge sort of `entries` by start through `scratch` (as many
// entries); insertion sort for runs of 7 or fewer.
void SortEntries(Entry* entries, Entry* scratch, int64_t count) {
  // Short runs are sorted in place; the strict > keeps equal starts in their list order.
  if (count <= 7) {
    for (int64_t i = 1; i < count; ++i) {
      const Entry moving = entries[i];
      int64_t j = i;
      for (; j > 0 && entries[j - 1].start > moving.start; --j) entries[j] = entries[j - 1];
      entries[j] = moving;
    }
    return;
  }
  // Each half uses the matching part of scratch, so the halves never overlap in scratch.
  const int64_t half = count / 2;
  SortEntries(entries, scratch, half);
  SortEntries(entries + half, scratch + half, count - half);
  int64_t left = 0, right = half, out = 0;
  while (left < half && right < count) {
    // On equal starts the left element is taken, which keeps the sort stable.
    scratch[out++] = entries[right].start < entries[left].start ? entries[right++] : entries[left++];
  }
  while (left < half) scratch[out++] = entries[left++];
  while (right < count) scratch[out++] = entries[right++];
  // The merged run goes back into entries, so scratch can be reused by the caller's next merge.
  memcpy(entries, scratch, static_cast<size_t>(count) * sizeof(Entry));
}

// Makes fresh the current snapshot. fresh arrives holding the single "current" reference that
// Rebuild set.
void Publish(Snapshot* fresh) {
  const int32_t current = g_current.load(std::memory_order_seq_cst);
  // A slot other than the current one that is empty or whose snapshot no
  // reader holds any more.
  int32_t chosen = -1;
  // Spins while all three other slots hold snapshots that readers still reference.
  while (chosen < 0) {
    for (int step = 1; step < kSlots && chosen < 0; ++step) {
      const int32_t slot = (current + step) % kSlots;
      Snapshot* old = g_slots[slot].load(std::memory_order_seq_cst);
      if (old == nullptr) {
        chosen = slot;
      } else if (old->references.load(std::memory_order_seq_cst) == 0) {
        // The slot is cleared before the unmap, so no later load of this slot can return freed
        // memory.
        g_slots[slot].store(nullptr, std::memory_order_seq_cst);
        RawUnmap(old, static_cast<size_t>(old->size));
        chosen = slot;
      }
    }
    if (chosen < 0) Pause();
  }
  g_slots[chosen].store(fresh, std::memory_order_seq_cst);
  // Readers that load g_current from here on get fresh; readers that loaded it earlier are covered
  // by g_transition.
  const int32_t previous = g_current.exchange(chosen, std::memory_order_seq_cst);
  if (Snapshot* old = g_slots[previous].load(std::memory_order_seq_cst)) {
    // Drops the "current" reference; the old snapshot lives on while readers hold theirs.
    old->references.fetch_sub(1, std::memory_order_seq_cst);
  }
  // Readers that read the old index take their reference before they leave
  // the transition: once it drains, a count of 0 is final.
  while (g_transition.load(std::memory_order_seq_cst) != 0) Pause();
  // Sweeps all slots, including the one just retired. fresh is never freed here, because its count
  // stays at least 1.
  for (int slot = 0; slot < kSlots; ++slot) {
    Snapshot* old = g_slots[slot].load(std::memory_order_seq_cst);
    if (old != nullptr && old->references.load(std::memory_order_seq_cst) == 0) {
      g_slots[slot].store(nullptr, std::memory_order_seq_cst);
      RawUnmap(old, static_cast<size_t>(old->size));
    }
  }
}

// Builds a snapshot of debug's link map. It expects SnapshotCallback to have set g_main_header
// first.
void Rebuild(const struct r_debug* debug) {
  int64_t count = 0;
  size_t name_bytes = 0;
  for (const struct link_map* map = debug->r_map; map != nullptr; map = map->l_next) {
    ++count;
    name_bytes += (map->l_name != nullptr ? strlen(map->l_name) : 0) + 1;
  }
  const size_t page = PageSize();
  // Example: 3 objects give 24 + 32 * 4 = 152 bytes before the names. With 40 name bytes, the
  // total of 192 rounds up to 4096. The anonymous mapping is zero-filled, which makes the extra
  // trailing entry all zero.
  const size_t names_at = sizeof(Snapshot) + sizeof(Entry) * static_cast<size_t>(count + 1);
  const size_t size = (names_at + name_bytes + page - 1) / page * page;
  auto* fresh = static_cast<Snapshot*>(RawMap(size));
  // Counted before the comparison below, so snapshots that are later dropped still show up in
  // SnapshotsBuilt.
  g_built.fetch_add(1, std::memory_order_relaxed);
  fresh->references.store(1, std::memory_order_relaxed);
  fresh->count = count;
  fresh->size = static_cast<int64_t>(size);
  // The snapshot needs the main program's header, which only SnapshotCallback finds.
  if (g_main_header == 0) abort();

  char* const base = reinterpret_cast<char*>(fresh);
  size_t name_offset = names_at;
  int64_t index = 0;
  for (const struct link_map* map = debug->r_map; map != nullptr; map = map->l_next, ++index) {
    const ElfW(Phdr)* headers = nullptr;
    int header_count = 0;
    ObjectProgramHeaders(map, &headers, &header_count);
    if (headers == nullptr || header_count <= 0) abort();
    const ElfW(Phdr)* load = FirstLoad(headers, header_count);
    if (load == nullptr) abort();
    // Example: with l_addr 0x7f0000000000 and a first p_vaddr of 0x1040, start is 0x7f0000001000
    // for 4096-byte pages.
    const uintptr_t start = map->l_addr + PageDown(load->p_vaddr);
    // Every entry must point at a real ELF header, because lookups later read e_phoff and e_phnum
    // from start.
    if (!HasElfMagic(reinterpret_cast<const void*>(start))) abort();
    fresh->entries[index] = Entry{start, load->p_vaddr, name_offset, static_cast<uint64_t>(index)};
    const char* name = map->l_name != nullptr ? map->l_name : "";
    const size_t length = strlen(name) + 1;
    memcpy(base + name_offset, name, length);
    name_offset += length;
  }

  // A single entry is already sorted, so no scratch mapping is needed.
  if (count > 1) {
    const size_t scratch_size =
        (sizeof(Entry) * static_cast<size_t>(count) + page - 1) / page * page;
    auto* scratch = static_cast<Entry*>(RawMap(scratch_size));
    SortEntries(fresh->entries, scratch, count);
    RawUnmap(scratch, scratch_size);
  }

  Snapshot* const current =
      g_slots[g_current.load(std::memory_order_seq_cst)].load(std::memory_order_seq_cst);
  // The comparison skips the reference count and covers entries, names and zero padding. An
  // unchanged link map therefore leaves the current snapshot in place and wakes no Publish.
  if (current != nullptr && current->count == fresh->count && current->size == fresh->size &&
      memcmp(reinterpret_cast<const char*>(current) + sizeof(Snapshot), base + sizeof(Snapshot),
             size - sizeof(Snapshot)) == 0) {
    RawUnmap(fresh, size);
    return;
  }
  Publish(fresh);
}

// The System V hash of a symbol name.
uint32_t ElfHash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = (h << 4) + *p;
    const uint32_t g = h & 0xf0000000;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// The GNU hash: h = h * 33 + c, starting from 5381, on unsigned 32-bit arithmetic that wraps
// around.
uint32_t GnuHash(const char* name) {
  uint32_t h = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    h = h * 33 + *p;
  }
  return h;
}

// Whether symbol `index` is a defined, visible symbol named `name`.
bool SymbolMatches(const ElfW(Sym)* symbols, const char* strings, const ElfW(Half)* versions,
                   uint32_t index, const char* name) {
  const ElfW(Sym)& symbol = symbols[index];
  if (symbol.st_shndx == SHN_UNDEF) return false;
  // Symbols whose version index has the hidden bit set are skipped.
  if (versions != nullptr && (versions[index] & 0x8000) != 0) return false;
  return strcmp(strings + symbol.st_name, name) == 0;
}

}  // namespace

// Calls callback once, with the object containing address, and returns its result. Returns 0
// without calling it when there is no snapshot or when address lies below every object.
extern "C" int quorix_find_phdr(uintptr_t address,
                                int (*callback)(struct dl_phdr_info* info, size_t size,
                                                void* data),
                                void* data) {
  if (const FindPhdr forward = g_forward.load(std::memory_order_acquire)) {
    return forward(address, callback, data);
  }
  // Announces this reader before it reads the index, so Publish waits until the reference below is
  // taken.
  g_transition.fetch_add(1, std::memory_order_seq_cst);
  Snapshot* const snapshot =
      g_slots[g_current.load(std::memory_order_seq_cst)].load(std::memory_order_seq_cst);
  if (snapshot == nullptr) {
    g_transition.fetch_sub(1, std::memory_order_seq_cst);
    return 0;
  }
  // The snapshot stays mapped until the matching fetch_sub, including while callback runs and
  // reads dlpi_name.
  snapshot->references.fetch_add(1, std::memory_order_seq_cst);
  g_transition.fetch_sub(1, std::memory_order_seq_cst);

  // The last entry with start <= address.
  int64_t low = 0, high = snapshot->count;
  // Ends with low equal to the number of entries whose start <= address. Example: starts {0x1000,
  // 0x5000, 0x9000} and address 0x6000 give low 2, which selects entry 1. The last object has no
  // upper bound.
  while (low < high) {
    const int64_t middle = low + (high - low) / 2;
    if (snapshot->entries[middle].start <= address) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // An address below the first object belongs to no object.
  if (low == 0) {
    snapshot->references.fetch_sub(1, std::memory_order_seq_cst);
    return 0;
  }
  const Entry& entry = snapshot->entries[low - 1];
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(entry.start);
  struct dl_phdr_info info;
  static_assert(sizeof(info) == 64);
  memset(&info, 0, sizeof(info));
  // With start = l_addr + PageDown(p_vaddr), this gives l_addr minus p_vaddr's offset within its
  // page.
  info.dlpi_addr = entry.start - entry.first_load;
  // Points into the snapshot itself, so the name is valid only until the reference is dropped.
  info.dlpi_name = reinterpret_cast<const char*>(snapshot) + entry.name_offset;
  info.dlpi_phdr = reinterpret_cast<const ElfW(Phdr)*>(entry.start + header->e_phoff);
  info.dlpi_phnum = header->e_phnum;
  const int result = callback(&info, sizeof(info), data);
  // The reference is released only after callback returns.
  snapshot->references.fetch_sub(1, std::memory_order_seq_cst);
  return result;
}

// Outputs the headers and count for one link-map entry, read from the aux vector or from the ELF
// header in memory.
void ObjectProgramHeaders(const struct link_map* entry, const ElfW(Phdr) * *headers, int* count) {
  const char* name = entry->l_name != nullptr ? entry->l_name : "";
  // An empty name marks the main program, whose headers are taken from AT_PHDR and AT_PHNUM.
  if (name[0] == '\0') {
    const unsigned long phdr = getauxval(AT_PHDR);
    const unsigned long phnum = getauxval(AT_PHNUM);
    if (phdr == 0 || phnum == 0) abort();
    *headers = reinterpret_cast<const ElfW(Phdr)*>(phdr);
    *count = static_cast<int>(phnum);
    return;
  }
  const ElfW(Ehdr)* header;
  // The vDSO is matched by name, and its header comes from AT_SYSINFO_EHDR.
  if (strcmp(name, "linux-vdso.so.1") == 0) {
    const unsigned long vdso = getauxval(AT_SYSINFO_EHDR);
    if (vdso == 0) abort();
    header = reinterpret_cast<const ElfW(Ehdr)*>(vdso);
  } else {
    // Other objects are read as having their ELF header mapped at l_addr.
    header = reinterpret_cast<const ElfW(Ehdr)*>(entry->l_addr);
  }
  *headers = reinterpret_cast<const ElfW(Phdr)*>(reinterpret_cast<uintptr_t>(header) +
                                                  header->e_phoff);
  *count = header->e_phnum;
}

// Finds a defined, non-hidden dynamic symbol in the 64-bit ELF object whose header is at
// elf_header. It returns the symbol's address, or for a GNU ifunc its resolver's result, and null
// when anything is missing.
const void* ElfLookupSymbol(const void* elf_header, const char* name, bool require_relocated) {
  const auto* header = static_cast<const ElfW(Ehdr)*>(elf_header);
  if (header == nullptr || !HasElfMagic(header) || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_phoff == 0 || header->e_phnum == 0) {
    return nullptr;
  }
  const uintptr_t address = reinterpret_cast<uintptr_t>(header);
  const auto* headers = reinterpret_cast<const ElfW(Phdr)*>(address + header->e_phoff);
  const ElfW(Phdr)* load = FirstLoad(headers, header->e_phnum);
  if (load == nullptr) return nullptr;
  // Load bias, the mapped address minus the first PT_LOAD's p_vaddr; symbol values and
  // offset-style dynamic entries are relative to it.
  const uintptr_t bias = address - load->p_vaddr;
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < header->e_phnum; ++i) {
    if (headers[i].p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(bias + headers[i].p_vaddr);
    }
  }
  if (dynamic == nullptr) return nullptr;

  const uint32_t* sysv_hash = nullptr;
  const uint32_t* gnu_hash = nullptr;
  const char* strings = nullptr;
  const ElfW(Sym)* symbols = nullptr;
  const ElfW(Half)* versions = nullptr;
  bool last_needed_bias = false;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag != DT_HASH && d->d_tag != DT_STRTAB && d->d_tag != DT_SYMTAB &&
        d->d_tag != DT_GNU_HASH && d->d_tag != DT_VERSYM) {
      continue;
    }
    // The loader rewrites these in place with their addresses in most
    // objects, not in all (the vDSO's stay offsets): a value in the range
    // where objects are mapped is taken as an address.
    uintptr_t value = d->d_un.d_ptr;
    // Example: a value of 0x2e8 has the bias added, while 0x7f...000 is used as it is. The flag
    // keeps the outcome of the last recognised tag only.
    last_needed_bias = !(value >= 0x1000 && value < 0xffffffff00000000ULL);
    if (last_needed_bias) value += bias;
    switch (d->d_tag) {
      case DT_HASH: sysv_hash = reinterpret_cast<const uint32_t*>(value); break;
      case DT_STRTAB: strings = reinterpret_cast<const char*>(value); break;
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(value); break;
      case DT_GNU_HASH: gnu_hash = reinterpret_cast<const uint32_t*>(value); break;
      case DT_VERSYM: versions = reinterpret_cast<const ElfW(Half)*>(value); break;
    }
  }
  // With require_relocated set, a lookup whose last pointer tag needed the bias gives up.
  if (require_relocated && last_needed_bias) return nullptr;
  if (strings == nullptr || symbols == nullptr || (sysv_hash == nullptr && gnu_hash == nullptr)) {
    return nullptr;
  }

  const ElfW(Sym)* found = nullptr;
  if (sysv_hash != nullptr) {
    // SysV table: nbucket, nchain, then buckets, then the chains indexed by symbol number.
    const uint32_t buckets = sysv_hash[0];
    const uint32_t* bucket = sysv_hash + 2;
    const uint32_t* chain = bucket + buckets;
    if (buckets != 0) {
      for (uint32_t i = bucket[ElfHash(name) % buckets]; i != STN_UNDEF; i = chain[i]) {
        if (SymbolMatches(symbols, strings, versions, i, name)) {
          found = &symbols[i];
          break;
        }
      }
    }
  } else {
    const uint32_t buckets = gnu_hash[0];
    const uint32_t symbol_offset = gnu_hash[1];
    const uint32_t bloom_size = gnu_hash[2];
    const uint32_t bloom_shift = gnu_hash[3];
    const auto* bloom = reinterpret_cast<const uint64_t*>(gnu_hash + 4);
    const uint32_t* bucket = reinterpret_cast<const uint32_t*>(bloom + bloom_size);
    const uint32_t* chain = bucket + buckets;
    const uint32_t h = GnuHash(name);
    if (buckets != 0 && bloom_size != 0) {
      // Bloom filter: both bits must be set, or the name is surely absent.
      const uint64_t word = bloom[(h / 64) % bloom_size];
      const uint64_t mask = (uint64_t{1} << (h % 64)) | (uint64_t{1} << ((h >> bloom_shift) % 64));
      if ((word & mask) == mask) {
        uint32_t i = bucket[h % buckets];
        if (i >= symbol_offset) {
          for (;; ++i) {
            // Chain values hold the hash with bit 0 replaced by an end-of-chain flag, so the
            // hashes are compared with bit 0 forced on.
            const uint32_t chained = chain[i - symbol_offset];
            if ((chained | 1) == (h | 1) && SymbolMatches(symbols, strings, versions, i, name)) {
              found = &symbols[i];
              break;
            }
            // Bit 0 set marks the last symbol of this bucket's chain.
            if ((chained & 1) != 0) break;
          }
        }
      }
    }
  }
  if (found == nullptr) return nullptr;
  const uintptr_t value = bias + found->st_value;
  // For an ifunc the resolver is called here and its result is returned.
  if (ELF64_ST_TYPE(found->st_info) == STT_GNU_IFUNC) {
    using Resolver = void* (*)();
    return reinterpret_cast<Resolver>(value)();
  }
  return reinterpret_cast<const void*>(value);
}

// The hook the loader calls on link-map changes, and the first build; it must never run twice at
// once.
void RefreshProgramHeaderSnapshot(struct r_debug* debug) {
  if (g_refreshing.fetch_add(1, std::memory_order_acq_rel) != 0) abort();
  const int32_t state = debug->r_state;
  // RT_ADD and RT_DELETE mark the list as changing, so only the state is recorded. Example: ADD
  // then CONSISTENT rebuilds, while CONSISTENT then CONSISTENT does not. The first call sees
  // g_last_state -1 and rebuilds.
  if (state == r_debug::RT_ADD || state == r_debug::RT_DELETE) {
    g_last_state = state;
  } else if (state == r_debug::RT_CONSISTENT && g_last_state == r_debug::RT_CONSISTENT) {
    // Nothing changed since the last rebuild.
  } else {
    g_last_state = state;
    Rebuild(debug);
  }
  g_refreshing.fetch_sub(1, std::memory_order_acq_rel);
}

// Returning 1 makes dl_iterate_phdr stop after the first object it reports, the main program.
int SnapshotCallback(struct dl_phdr_info* info, size_t /*size*/, void* /*data*/) {
  g_main_bias = info->dlpi_addr;
  uintptr_t header = 0;
  const ElfW(Dyn)* dynamic = nullptr;
  bool has_interpreter = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    // Keeps the first PT_LOAD only, not page-rounded.
    if (phdr.p_type == PT_LOAD && header == 0) header = info->dlpi_addr + phdr.p_vaddr;
    if (phdr.p_type == PT_DYNAMIC) {
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + phdr.p_vaddr);
    }
    if (phdr.p_type == PT_INTERP) has_interpreter = true;
  }
  if (header == 0) abort();
  g_main_header = header;

  // The loader's debug record.
  auto* debug = static_cast<struct r_debug*>(
      const_cast<void*>(ElfLookupSymbol(reinterpret_cast<const void*>(header), "_r_debug", true)));
  // Falls back to the DT_DEBUG entry, which the loader fills with its debug record.
  if (debug == nullptr && dynamic != nullptr) {
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_DEBUG) debug = reinterpret_cast<struct r_debug*>(d->d_un.d_ptr);
    }
  }
  uintptr_t loader;
  // The loader's own base from the debug record is where its hook is looked up.
  if (debug != nullptr && debug->r_ldbase != 0) {
    loader = debug->r_ldbase;
  } else if (has_interpreter) {
    debug = static_cast<struct r_debug*>(const_cast<void*>(
        ElfLookupSymbol(reinterpret_cast<const void*>(header), "_r_debug", true)));
    loader = header;
  } else {
    // A static executable: the one object is the program itself.
    static struct link_map self_map;
    // Static storage: the snapshot built from these lives on after the callback returns.
    static struct r_debug self_debug;
    static char empty_name[1] = "";
    self_map.l_addr = info->dlpi_addr;
    self_map.l_name = empty_name;
    self_map.l_next = nullptr;
    self_map.l_prev = nullptr;
    self_debug.r_version = 1;
    self_debug.r_map = &self_map;
    self_debug.r_state = r_debug::RT_CONSISTENT;
    // A static executable has no loader hook, so this one snapshot is never refreshed.
    RefreshProgramHeaderSnapshot(&self_debug);
    return 1;
  }

  // Offsets are accepted (require_relocated false) because the loader's own dynamic entries may
  // still hold them.
  auto* hook = static_cast<RefreshHook*>(const_cast<void*>(ElfLookupSymbol(
      reinterpret_cast<const void*>(loader), "_quorix_dl_debug_state_hook", false)));
  if (hook == nullptr) return 1;  // a loader without the hook: no snapshots
  // An empty hook means no object owns the cache yet. This object claims it, then builds the first
  // snapshot at once.
  if (*hook == nullptr) {
    *hook = &RefreshProgramHeaderSnapshot;
    if (debug != nullptr) RefreshProgramHeaderSnapshot(debug);
    return 1;
  }

  // Another loaded object with this code owns the cache: forward to its
  // lookup.
  const uintptr_t owner = reinterpret_cast<uintptr_t>(*hook);
  const void* other = nullptr;
  // Looks for the object whose PT_LOAD segments contain the installed hook function.
  for (const struct link_map* map = debug != nullptr ? debug->r_map : nullptr;
       map != nullptr && other == nullptr; map = map->l_next) {
    const ElfW(Phdr)* headers = nullptr;
    int count = 0;
    ObjectProgramHeaders(map, &headers, &count);
    const ElfW(Phdr)* load = FirstLoad(headers, count);
    if (load == nullptr) abort();
    for (int i = 0; i < count; ++i) {
      if (headers[i].p_type != PT_LOAD) continue;
      const uintptr_t begin = map->l_addr + headers[i].p_vaddr;
      // p_memsz bounds the segment, so addresses in .bss also count as inside it.
      if (owner >= begin && owner < begin + headers[i].p_memsz) {
        other = ElfLookupSymbol(reinterpret_cast<const void*>(map->l_addr + PageDown(load->p_vaddr)),
                                "quorix_find_phdr", false);
        break;
      }
    }
  }
  if (other == nullptr) {
    syscall(SYS_write, 2, kOtherOwnerMessage, sizeof(kOtherOwnerMessage) - 1);
    abort();
  }
  // From here on, every lookup in this object goes to the owner's snapshots.
  g_forward.store(reinterpret_cast<FindPhdr>(const_cast<void*>(other)), std::memory_order_release);
  return 1;
}

void TakeProgramHeaderSnapshot() {
  // Later calls return at once, even while the first one is still running.
  if (g_starts.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  dl_iterate_phdr(&SnapshotCallback, nullptr);
}

namespace program_header_cache_internal {
// Relaxed read of the number of snapshots Rebuild has mapped, including ones discarded as
// identical.
int64_t SnapshotsBuilt() { return g_built.load(std::memory_order_relaxed); }
}  // namespace program_header_cache_internal
