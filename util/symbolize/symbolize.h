// SymbolMap: the function symbols of every image this process has mapped
// executable (and of the kernel's vDSO), sorted by address, naming any code
// address.
//
//   std::string name = LookupSymbolName(GetCachedSymbolMap(), pc);  // "" when unknown
//
//   SymbolMap map(/*copy_names=*/true, /*compression_level=*/0);
//   map.AddSymbol("_Z3fooi", kNoStringSectionEnd, 0x1000, 0x20);
//   const char* name; uint64_t start, size;
//   map.Lookup(0x1010, &name, &start, &size);  // true: "_Z3fooi", 0x1000, 0x20
//
// A map is filled (AddSymbol, or the process-wide builder) and then
// finalised once, by the builder or by the first Lookup: its entries are
// sorted by address and it is read-only from then on. A symbol of size 0
// covers every address up to the next symbol's start. Of several symbols
// at one address, Lookup names the byte-wise greatest.
//
// Names are kept as pointers. Without copying they point into the string
// tables of the images (which the builder keeps mapped for the life of the
// process) or into the vDSO; with copying they are copied into the map's
// arena, cut at their first '.' ("foo.cold" becomes "foo") and interned.
//
// The process-wide map (GetCachedSymbolMap) is built once, from
// /proc/self/maps, on its first request, with the flags
// --symbol_map_copy_names and --symbol_map_compression_level, and is never
// destroyed. Building it costs one read of every executable image's symbol
// table; IsCacheInitialized never builds it.
//
// At compression levels 1..3 (the level is clamped to 0..3) finalisation
// replaces the 24-byte entries by three shrunk arrays (util/coding/
// shrunk-array.h) of names, addresses and sizes, at that complexity; a
// lookup then decodes one address per binary-search probe. Every lookup
// answers as at level 0, except that a compressed size keeps only its low
// 32 bits.
//
// Thread-safety: filling is single-threaded and happens before the map is
// shared. Finalisation runs exactly once, under the map's own once-guard,
// so concurrent first lookups are safe; after it, lookups only read.
// GetCachedSymbolMap may be called from any thread.
#ifndef UTIL_SYMBOLIZE_SYMBOLIZE_H_
#define UTIL_SYMBOLIZE_SYMBOLIZE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/call_once.h"
#include "absl/container/flat_hash_set.h"
#include "base/arena.h"
#include "base/commandlineflags.h"
#include "util/coding/shrunk-array.h"

DECLARE_V1_FLAG(bool, symbol_map_copy_names);
DECLARE_V1_FLAG(int32, symbol_map_compression_level);

class ProcMapsIterator;

// One compressed column of a symbol map: n values stored as their
// difference from the smallest, in a shrunk array.
//
// Thread-safety: Build is not thread-safe; after it, Get may be called from
// any number of threads.
class OffsetShrunkArray {
 public:
  OffsetShrunkArray() = default;
  OffsetShrunkArray(const OffsetShrunkArray&) = delete;
  OffsetShrunkArray& operator=(const OffsetShrunkArray&) = delete;

  // Replaces the contents by `values` at `complexity` (1..3). The 32-bit
  // form takes the builder's 32-bit input.
  void Build(std::vector<uint64_t> values, int complexity);
  void Build(std::vector<uint32_t> values, int complexity);

  uint64_t size() const { return count_; }
  // Value i. REQUIRES: i < size().
  uint64_t Get(uint64_t i) const { return reader_->Get(i) + base_; }
  // Bytes of the encoded words.
  uint64_t bytes() const { return data_.size() * sizeof(uint64_t); }

 private:
  template <typename T>
  void BuildFrom(std::vector<T> values, int complexity);

  std::unique_ptr<ShrunkArray::Reader> reader_;
  uint64_t count_ = 0;
  std::vector<uint64_t> data_;
  uint64_t header_[2] = {};
  uint64_t base_ = 0;
};

class SymbolMap {
 public:
  // The string-section bound of a name that has none (vDSO names).
  static inline const char* const kNoStringSectionEnd =
      reinterpret_cast<const char*>(~uintptr_t{0});

  // One symbol: its name, run-time start address and size (0: unknown, the
  // symbol then extends to the next one).
  struct Entry {
    const char* name;
    uint64_t address;
    uint64_t size;
  };

  // An empty map. `compression_level` is clamped to 0..3.
  SymbolMap(bool copy_names, int compression_level);
  SymbolMap(const SymbolMap&) = delete;
  SymbolMap& operator=(const SymbolMap&) = delete;
  ~SymbolMap();

  // Adds one symbol whose NUL-terminated name lies in a string table ending
  // before `string_section_end`. Returns false, logging an ERROR and adding
  // nothing, when the name is null, does not lie below the end or has no
  // NUL before it, or when address + size wraps past 2^64.
  // REQUIRES: the map is not finalised (checked).
  bool AddSymbol(const char* name, const char* string_section_end, uint64_t address,
                 uint64_t size);

  // Finds the symbol covering `address`. Returns false when there is none;
  // otherwise stores its name, start and size in the outputs given (each
  // may be null). Finalises the map first when needed. O(log n).
  bool Lookup(uint64_t address, const char** name, uint64_t* start, uint64_t* size);

  int compression_level() const { return compression_level_; }
  bool copy_names() const { return copy_names_; }

 private:
  friend class SymbolMapTestPeer;
  friend SymbolMap* GetCachedSymbolMap();

  // Fills `map` from the executable mappings that `maps` lists and from the
  // vDSO, then finalises it.
  static void AddMappedImages(ProcMapsIterator* maps, SymbolMap* map);

  void FinalizeOnce();
  // Sorts the entries by address and, at levels 1..3, compresses them into
  // the three columns; run once, through finalize_once_.
  void Finalize();

  // The finalised map's entries, from the entries (level 0) or the columns.
  uint64_t size() const;
  uint64_t AddressAt(uint64_t i) const;
  const char* NameAt(uint64_t i) const;
  Entry EntryAt(uint64_t i) const;

  // Interning of copied names: pointers hashed and compared by content.
  struct NameHash {
    size_t operator()(const char* name) const;
  };
  struct NameEq {
    bool operator()(const char* a, const char* b) const;
  };

  std::unique_ptr<UnsafeArena> arena_;  // copied names; only when copying
  absl::flat_hash_set<const char*, NameHash, NameEq> interned_names_;
  std::vector<Entry> entries_;
  absl::once_flag finalize_once_;
  bool finalized_ = false;
  const bool copy_names_;
  const int compression_level_;
  // Levels 1..3, once finalised: element i of each is the i-th entry by
  // address. Sizes keep their low 32 bits.
  OffsetShrunkArray name_shrunk_array_;
  OffsetShrunkArray addr_shrunk_array_;
  OffsetShrunkArray size_shrunk_array_;
};

// Whether the process-wide map has been built. Never builds it.
bool IsCacheInitialized();

// The process-wide map, built on the first call (concurrent first callers
// wait for it). Never destroyed.
SymbolMap* GetCachedSymbolMap();

// The demangled name of the symbol covering `address` (the raw name when it
// does not demangle), or "" when no symbol covers it.
std::string LookupSymbolName(SymbolMap* map, uint64_t address);

#endif  // UTIL_SYMBOLIZE_SYMBOLIZE_H_
