#include "util/symbolize/symbolize.h"

#include <elf.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include "absl/debugging/internal/vdso_support.h"
#include "absl/hash/hash.h"
#include "absl/strings/match.h"
#include "absl/strings/string_view.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/proc_maps.h"
#include "util/symbolize/demangle.h"
#include "util/symbolize/elf_reader.h"

namespace {

// The level's default is 3 for programs and 0 under a test runner (which
// sets TEST_SRCDIR), where the compressed form would only slow the tests.
int32_t DefaultCompressionLevel() { return getenv("TEST_SRCDIR") != nullptr ? 0 : 3; }

}  // namespace

DEFINE_V1_FLAG(bool, symbol_map_copy_names, false, "Copy symbol names into private arena.");
DEFINE_V1_FLAG(int32, symbol_map_compression_level, DefaultCompressionLevel(),
               "Compression level of SymbolMap information; 0 = off, 1..3 inclusive are "
               "increasing levels of compression.");

namespace {

constexpr size_t kArenaBlockSize = 65536;

std::atomic<SymbolMap*> g_cached_map{nullptr};
absl::once_flag g_cached_map_once;

// One executable mapping of a file, while the map is filled.
struct MappedImage {
  std::string file_name;
  uint64_t offset;
  uint64_t start;
  uint64_t size;

  auto Key() const { return std::tie(file_name, offset, start, size); }
};

// Whether a mapping's name says nothing about the file behind it, so that a
// file-mapping hint (registered by the huge-page remap of the text) is asked.
bool NeedsHint(const char* name) {
  return name == nullptr || name[0] == '\0' || absl::StartsWith(name, "[anon:") ||
         strstr(name, " (deleted)") != nullptr;
}

// Reads the symbols of the ELF image at `image_offset` of the mapped file
// into `map`; false when no image starts there.
bool VisitImageSymbols(const MappedImage& image, uint64_t image_offset, SymbolMap* map) {
  // Without copying, the names stay in the string tables, which must then
  // stay mapped for the life of the process.
  ElfReader reader(image.file_name, image_offset, /*leak_mmap=*/!map->copy_names(),
                   /*mmap_whole_file=*/false);
  if (!reader.IsElf32File() && !reader.IsElf64File()) return false;
  reader.VisitSymbols(map, image.start, image.offset);
  return true;
}

}  // namespace

template <typename T>
void OffsetShrunkArray::BuildFrom(std::vector<T> values, int complexity) {
  count_ = values.size();
  base_ = values.empty() ? 0 : *std::min_element(values.begin(), values.end());
  for (T& v : values) v -= static_cast<T>(base_);
  data_.clear();
  ShrunkArray::Build(values.data(), static_cast<int64_t>(values.size()), complexity, header_,
                     &data_);
  data_.shrink_to_fit();
  reader_ = ShrunkArray::NewReader(data_.data(), header_);
}

void OffsetShrunkArray::Build(std::vector<uint64_t> values, int complexity) {
  BuildFrom(std::move(values), complexity);
}

void OffsetShrunkArray::Build(std::vector<uint32_t> values, int complexity) {
  BuildFrom(std::move(values), complexity);
}

size_t SymbolMap::NameHash::operator()(const char* name) const {
  return absl::Hash<absl::string_view>()(absl::string_view(name));
}

bool SymbolMap::NameEq::operator()(const char* a, const char* b) const {
  return strcmp(a, b) == 0;
}

SymbolMap::SymbolMap(bool copy_names, int compression_level)
    : arena_(copy_names ? std::make_unique<UnsafeArena>(kArenaBlockSize) : nullptr),
      copy_names_(copy_names),
      compression_level_(std::clamp(compression_level, 0, 3)) {}

SymbolMap::~SymbolMap() = default;

bool SymbolMap::AddSymbol(const char* name, const char* string_section_end, uint64_t address,
                          uint64_t size) {
  if (!(name < string_section_end)) {
    LOG(ERROR) << "Rejecting invalid symbol: " << static_cast<const void*>(name)
               << " is past string section end: " << static_cast<const void*>(string_section_end);
    return false;
  }
  uint64_t end;
  if (name == nullptr || __builtin_add_overflow(address, size, &end)) {
    LOG(ERROR) << "Rejecting invalid symbol: "
               << base_logging::LogEscaped(name != nullptr ? name : "(null)")
               << " start=" << std::hex << address << " size: " << size;
    return false;
  }
  CHECK(!finalized_) << " already finalized";
  VLOG(10) << "[" << std::hex << address << ", " << end
           << "): " << base_logging::LogEscaped(name);

  // The name must end inside its string table in both modes: an uncopied
  // name is read with strlen and strcmp by every later lookup. A name
  // without a bound (the vDSO's) is taken as it is.
  size_t length;
  if (string_section_end == kNoStringSectionEnd) {
    length = strlen(name);
  } else {
    const void* nul = memchr(name, '\0', static_cast<size_t>(string_section_end - name));
    if (nul == nullptr) {
      LOG(ERROR) << "Rejecting invalid symbol: name not NUL-terminated within ["
                 << static_cast<const void*>(name) << ", "
                 << static_cast<const void*>(string_section_end) << ") range";
      return false;
    }
    length = static_cast<const char*>(nul) - name;
  }

  if (copy_names_) {
    // "foo.cold", "foo.part.0": the part before the first '.' names the
    // function.
    if (const void* dot = memchr(name, '.', length)) length = static_cast<const char*>(dot) - name;
    char* copy = arena_->Alloc(length + 1);
    memcpy(copy, name, length);
    copy[length] = '\0';
    auto [it, inserted] = interned_names_.insert(copy);
    if (!inserted) {
      // Give the copy's bytes back when nothing was allocated after them.
      arena_->ExtendLastAllocation(copy, 0);
    }
    name = *it;
  }
  entries_.push_back(Entry{name, address, size});
  return true;
}

void SymbolMap::FinalizeOnce() {
  absl::call_once(finalize_once_, &SymbolMap::Finalize, this);
}

void SymbolMap::Finalize() {
  CHECK(!finalized_);
  interned_names_ = {};
  std::sort(entries_.begin(), entries_.end(),
            [](const Entry& a, const Entry& b) { return a.address < b.address; });
  if (compression_level_ == 0) {
    entries_.shrink_to_fit();
    finalized_ = true;
    return;
  }
  VLOG(1) << "Symbol table compression started";
  const size_t n = entries_.size();
  {
    std::vector<uint64_t> names(n);
    for (size_t i = 0; i < n; ++i) names[i] = reinterpret_cast<uintptr_t>(entries_[i].name);
    name_shrunk_array_.Build(std::move(names), compression_level_);
  }
  {
    std::vector<uint64_t> addresses(n);
    for (size_t i = 0; i < n; ++i) addresses[i] = entries_[i].address;
    addr_shrunk_array_.Build(std::move(addresses), compression_level_);
  }
  {
    // Sizes keep their low 32 bits.
    std::vector<uint32_t> sizes(n);
    for (size_t i = 0; i < n; ++i) sizes[i] = static_cast<uint32_t>(entries_[i].size);
    size_shrunk_array_.Build(std::move(sizes), compression_level_);
  }
  const uint64_t a = name_shrunk_array_.bytes();
  const uint64_t b = addr_shrunk_array_.bytes();
  const uint64_t c = size_shrunk_array_.bytes();
  VLOG(1) << "Symbol table compression finished. name_shrunk_array_ " << a
          << ", addr_shrunk_array_ " << b << ", size_shrunk_array_ " << c << ", total size "
          << a + b + c << " versus " << n * sizeof(Entry);
  std::vector<Entry>().swap(entries_);
  finalized_ = true;
}

uint64_t SymbolMap::size() const {
  return compression_level_ == 0 ? entries_.size() : addr_shrunk_array_.size();
}

uint64_t SymbolMap::AddressAt(uint64_t i) const {
  return compression_level_ == 0 ? entries_[i].address : addr_shrunk_array_.Get(i);
}

const char* SymbolMap::NameAt(uint64_t i) const {
  return compression_level_ == 0 ? entries_[i].name
                                 : reinterpret_cast<const char*>(name_shrunk_array_.Get(i));
}

SymbolMap::Entry SymbolMap::EntryAt(uint64_t i) const {
  if (compression_level_ == 0) return entries_[i];
  return Entry{NameAt(i), AddressAt(i), size_shrunk_array_.Get(i)};
}

bool SymbolMap::Lookup(uint64_t address, const char** name, uint64_t* start, uint64_t* size) {
  FinalizeOnce();
  // k: the number of entries at or below `address`.
  uint64_t k = 0;
  uint64_t count = this->size();
  while (count > 0) {
    const uint64_t half = count / 2;
    if (AddressAt(k + half) <= address) {
      k += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  if (k == 0) return false;
  const Entry entry = EntryAt(k - 1);
  if (entry.size != 0 && address - entry.address >= entry.size) return false;
  if (start != nullptr) *start = entry.address;
  if (size != nullptr) *size = entry.size;
  if (name != nullptr) {
    // Of several symbols at this address, the byte-wise greatest name.
    const char* best = entry.name;
    for (uint64_t i = k - 1; i > 0 && AddressAt(i - 1) == entry.address; --i) {
      const char* other = NameAt(i - 1);
      if (strcmp(other, best) > 0) best = other;
    }
    *name = best;
  }
  return true;
}

void SymbolMap::AddMappedImages(ProcMapsIterator* maps, SymbolMap* map) {
  if (maps->Valid()) {
    std::vector<MappedImage> images;
    uint64_t start, end, offset;
    char* permissions;
    char* file_name;
    while (maps->Next(&start, &end, &permissions, &offset, nullptr, &file_name)) {
      VLOG(10) << "[" << std::hex << start << ", " << end << "] file offset: " << offset
               << " flags: " << base_logging::LogEscaped(permissions) << " name: '"
               << base_logging::LogEscaped(file_name) << "'";
      if (strncmp(permissions, "r-x", 3) != 0) continue;
      const char* name = file_name;
      if (offset == 0 && NeedsHint(name)) {
        ProcMapsIterator::ApplyFileMappingHint(&start, &end, &offset, &name);
      }
      if (name == nullptr || name[0] == '\0' || absl::StartsWith(name, "[anon:")) continue;
      images.push_back(MappedImage{name, offset, start, end - start});
    }

    std::sort(images.begin(), images.end(),
              [](const MappedImage& a, const MappedImage& b) { return a.Key() < b.Key(); });
    const MappedImage* last = nullptr;
    for (const MappedImage& image : images) {
      if (last != nullptr && last->Key() == image.Key()) {
        VLOG(5) << "Discarding duplicate entry for " << base_logging::LogEscaped(image.file_name);
        continue;
      }
      last = &image;
      // An ELF image starting at the mapping's offset (one embedded in a
      // larger file, or an image whose text is mapped from its first byte)
      // is read there. Otherwise the mapping is a segment of the image that
      // starts the file, as today's linkers lay out every executable and
      // shared object (text at a non-zero offset).
      if (!VisitImageSymbols(image, image.offset, map) && image.offset != 0) {
        VisitImageSymbols(image, 0, map);
      }
    }
  }

  const absl::debugging_internal::VDSOSupport vdso;
  if (vdso.IsPresent()) {
    for (const auto& symbol : vdso) {
      if (ELF64_ST_TYPE(symbol.symbol->st_info) != STT_FUNC) continue;
      map->AddSymbol(symbol.name, kNoStringSectionEnd, reinterpret_cast<uintptr_t>(symbol.address),
                     symbol.symbol->st_size);
    }
  }
  map->FinalizeOnce();
}

bool IsCacheInitialized() { return g_cached_map.load(std::memory_order_acquire) != nullptr; }

SymbolMap* GetCachedSymbolMap() {
  absl::call_once(g_cached_map_once, [] {
    CHECK(!IsCacheInitialized());
    auto* map = new SymbolMap(FLAGS_symbol_map_copy_names, FLAGS_symbol_map_compression_level);
    {
      ProcMapsIterator maps(0);
      SymbolMap::AddMappedImages(&maps, map);
    }
    g_cached_map.store(map, std::memory_order_release);
  });
  return g_cached_map.load(std::memory_order_acquire);
}

std::string LookupSymbolName(SymbolMap* map, uint64_t address) {
  const char* name = nullptr;
  if (!map->Lookup(address, &name, nullptr, nullptr) || name == nullptr) return std::string();
  return DemangleSymbol(name);
}
