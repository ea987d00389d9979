/*
 * Reads the symbols of an ELF object file that begins at a given offset within a file, and feeds
 * them to a SymbolMap as run-time addresses. ElfReader opens the file, optionally maps it whole,
 * and builds a 32-bit or 64-bit ElfReaderImpl on first use, once IsArchElfFile has checked the
 * header's class, byte order and table bounds. The Impl reads and validates every section header
 * up front, then builds sections lazily through GetSection. GetSection caches each one, maps it
 * (or points into the whole-file mapping) and decompresses SHF_COMPRESSED contents into an owned
 * buffer. VisitSymbols reads the static symbol table, falling back to the dynamic one, filters and
 * relocates the entries, sorts them by address and emits those not already covered.
 */
#include "util/symbolize/elf_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "absl/strings/match.h"
#include "base/log_escape.h"
#include "base/logging.h"
#include "base/regular_file.h"
#include "util/symbolize/symbolize.h"
#include "util/zlib/zlibwrapper.h"

// When false, VisitImageSymbols never falls back to the dynamic symbol table.
DEFINE_V1_FLAG(bool, elfreader_process_dynsyms, true, "Activate PLT function processing");

namespace {

#ifndef PR_SET_VMA
// Defined here only where the system headers lack them; NameMapping passes them to prctl.
#define PR_SET_VMA 0x53564d41
#define PR_SET_VMA_ANON_NAME 0
#endif
// Newer than the C library's <elf.h> here.
#ifndef ELFCOMPRESS_ZSTD
#define ELFCOMPRESS_ZSTD 2
#endif

// Section counts beyond this are refused (the section index space less the
// reserved indices, with room for extended numbering).
constexpr uint64_t kMaxSectionCount = 0x1ffff;
// sh_addralign above this is refused.
constexpr uint64_t kMaxSectionAlignment = 0x8000000;
// A compressed section's stated size is believed up to this many times its
// compressed bytes: zstd's densest form (a 4-byte run-length block for 128
// KiB) stays below it, deflate's (about 1032:1) far below.
constexpr uint64_t kMaxCompressionRatio = uint64_t{1} << 15;
// And never beyond the ELF64 section size limit.
constexpr uint64_t kMaxDecompressedSize = uint64_t{1} << 34;

// The system error of the last failed call, as log lines append it.
std::string ErrnoText(int err) {
  // Appended directly after a message, e.g. ": No such file or directory [2]" for ENOENT.
  return std::string(": ") + strerror(err) + " [" + std::to_string(err) + "]";
}

// pread of exactly `size` bytes, repeated on EINTR; a short read fails.
bool ReadAt(int fd, void* buffer, size_t size, uint64_t position) {
  // pread takes a signed off_t, so a position above INT64_MAX cannot be passed and is refused.
  if (position > static_cast<uint64_t>(INT64_MAX)) return false;
  ssize_t n;
  do {
    n = pread(fd, buffer, size, static_cast<off_t>(position));
  } while (n < 0 && errno == EINTR);
  // A short read, including 0 bytes at end of file, counts as failure; partial reads are not
  // continued.
  return n >= 0 && static_cast<size_t>(n) == size;
}

bool Fstat(int fd, struct stat* st) {
  int r;
  do {
    r = fstat(fd, st);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

// Names a mapping "elf_reader" where the kernel allows it (anonymous
// mappings on kernels built with it); the failure is of no consequence.
void NameMapping(void* address, size_t size) {
  // prctl may set errno; it is restored so a caller's later ErrnoText still sees the error from
  // before this call.
  const int saved_errno = errno;
  prctl(PR_SET_VMA, PR_SET_VMA_ANON_NAME, reinterpret_cast<unsigned long>(address), size,
        reinterpret_cast<unsigned long>("elf_reader"));
  errno = saved_errno;
}

// a + b * c without wrapping past 2^64; false when it would.
bool AddProduct(uint64_t a, uint64_t b, uint64_t c, uint64_t* out) {
  uint64_t product;
  // Example: b = 2^63 and c = 2 overflow the product, so the result is false and *out is not
  // meaningful.
  return !__builtin_mul_overflow(b, c, &product) && !__builtin_add_overflow(a, product, out);
}

// 0 counts as allowed: 0 & (2^64-1) is 0; 6 is refused because 6 & 5 is 4.
bool IsPowerOfTwoOrZero(uint64_t v) { return (v & (v - 1)) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// ElfSection

template <class ElfArch>
ElfSection<ElfArch>::~ElfSection() {
  // contents_aligned_ is non-null only while the section owns a mapping; released and leaked
  // mappings are set to null, so they are not unmapped here. A failing munmap ends the process
  // through CHECK.
  if (contents_aligned_ != nullptr) {
    CHECK(munmap(contents_aligned_, size_aligned_) != -1) << ErrnoText(errno);
  }
}

template <class ElfArch>
void ElfSection<ElfArch>::DecompressIfCompressed(const std::string& path, const char* name,
                                                 bool leak) {
  // Uncompressed sections keep their contents as mapped.
  if ((header_.sh_flags & SHF_COMPRESSED) == 0) return;
  // leak is set only for string tables that GetSection wants kept mapped; such a table, when
  // compressed, ends up empty.
  if (leak && header_.sh_type == SHT_STRTAB) {
    // Its names would have to outlive the section, but decompressed bytes
    // live in a buffer the section frees: the table is not served.
    LOG(ERROR) << "Compressed string section "
               << base_logging::LogEscaped(absl::NullSafeStringView(name)) << " in "
               << base_logging::LogEscaped(path)
               << " cannot be kept for the life of the process; skipped";
    // The section is emptied: contents null and size 0, so readers of it see no bytes.
    if (contents_aligned_ != nullptr) {
      CHECK(munmap(contents_aligned_, size_aligned_) != -1) << ErrnoText(errno);
      contents_aligned_ = nullptr;
    }
    contents_ = nullptr;
    size_ = 0;
    return;
  }
  // On success contents_ already points to the owned buffer, so the raw mapping is no longer
  // needed. For an in-memory section contents_aligned_ is null and the whole-file mapping is left
  // alone.
  if (Decompress(path)) {
    if (contents_aligned_ != nullptr) {
      CHECK(munmap(contents_aligned_, size_aligned_) != -1) << ErrnoText(errno);
      contents_aligned_ = nullptr;
    }
    return;
  }
  LOG(ERROR) << "Unable to decompress section "
             << base_logging::LogEscaped(absl::NullSafeStringView(name));
  // On failure the section reads as empty; a mapping it still owns is unmapped by the destructor.
  owned_contents_.reset();
  contents_ = nullptr;
  size_ = 0;
}

template <class ElfArch>
bool ElfSection<ElfArch>::Decompress(const std::string& path) {
  using Chdr = typename ElfArch::Chdr;
  if (size_ < sizeof(Chdr)) {
    LOG(ERROR) << "Unexpected section size: " << size_
               << " < sizeof(ElfW(Chdr)) == " << sizeof(Chdr);
    return false;
  }
  Chdr chdr;
  // Copied out because the section's bytes start at whatever offset the file gives, with no
  // alignment for Chdr.
  memcpy(&chdr, contents_, sizeof(chdr));
  const uint64_t ch_size = chdr.ch_size;
  const char* const compressed = contents_ + sizeof(Chdr);
  const uint64_t compressed_size = size_ - sizeof(Chdr);

  // ch_size comes from the file: believe it only within what the
  // compressed bytes can expand to, and allocate without throwing.
  uint64_t plausible;
  // Example: 100 compressed bytes allow at most 100 * 32768 = 3,276,800; the product overflows
  // only from 2^49 compressed bytes on, and then the cap of 2^34 applies.
  if (__builtin_mul_overflow(compressed_size, kMaxCompressionRatio, &plausible)) {
    plausible = kMaxDecompressedSize;
  }
  const uint64_t limit = std::min(plausible, kMaxDecompressedSize);
  if (ch_size > limit) {
    LOG(ERROR) << "Unexpected decompressed size: " << ch_size << " exceeds " << limit << " for "
               << compressed_size << " compressed bytes";
    return false;
  }
  // nothrow: a failed allocation gives null instead of throwing std::bad_alloc.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[ch_size]);
  if (buffer == nullptr) {
    LOG(ERROR) << "Could not allocate " << ch_size << " bytes for a decompressed section of "
               << base_logging::LogEscaped(path);
    return false;
  }

  uint64_t produced = 0;
  switch (chdr.ch_type) {
    case ELFCOMPRESS_ZSTD: {
      // The output capacity is ch_size, so a frame that expands to more than that is an error
      // rather than an overrun.
      const size_t r = ZSTD_decompress(buffer.get(), ch_size, compressed, compressed_size);
      if (ZSTD_isError(r)) {
        LOG(ERROR) << "Could not decompress section: " << ZSTD_getErrorName(r);
        return false;
      }
      produced = r;
      break;
    }
    case ELFCOMPRESS_ZLIB: {
      ZLib zlib;
      zlib.SetNoHeaderMode(false);
      // Passed in as the buffer's capacity and returned as the number of bytes produced.
      uLongf out_len = ch_size;
      const int r = zlib.Uncompress(reinterpret_cast<Bytef*>(buffer.get()), &out_len,
                                    reinterpret_cast<const Bytef*>(compressed), compressed_size);
      if (r != Z_OK) {
        LOG(ERROR) << "Could not decompress section: " << r;
        return false;
      }
      produced = out_len;
      break;
    }
    default:
      LOG(ERROR) << "Unexpected chdr.ch_type: " << chdr.ch_type;
      return false;
  }
  // Both decoders may produce fewer bytes than ch_size; a short result is refused rather than
  // served with an uninitialized tail.
  if (produced != ch_size) {
    LOG(ERROR) << "Unexpected decompressed size: " << produced << " vs. " << ch_size;
    return false;
  }
  // From here contents_ points to memory the section owns; DecompressIfCompressed then releases
  // any raw mapping.
  owned_contents_ = std::move(buffer);
  contents_ = owned_contents_.get();
  size_ = ch_size;
  return true;
}

// ---------------------------------------------------------------------------
// ElfReaderImpl

template <class ElfArch>
bool ElfReaderImpl<ElfArch>::IsArchElfFile(int fd, uint64_t offset, std::string* error) {
  // error may be null, as IsElf32File and IsElf64File pass it.
  auto fail = [error](const char* reason) {
    if (error != nullptr) *error = reason;
    return false;
  };
  Ehdr h;
  // Reads the header at this class's size, so an ELF32 read takes fewer bytes than an ELF64 one.
  if (!ReadAt(fd, &h, sizeof(h), offset)) return fail("Could not read header");
  if (memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return fail("Missing ELF magic");
  // Checking the class byte means a file is accepted by at most one of the two instantiations.
  if (h.e_ident[EI_CLASS] != ElfArch::kElfClass) return fail("Different word size");
  if (h.e_ident[EI_DATA] != ELFDATA2LSB) return fail("Different byte order");
  if (h.e_ident[EI_VERSION] != EV_CURRENT) return fail("Wrong version");
  // A table offset and its count must be both zero or both non-zero.
  if ((h.e_phoff == 0) != (h.e_phnum == 0)) return fail("Invalid phoff / phnum");
  if (h.e_phoff != 0 && h.e_phoff < sizeof(Ehdr)) return fail("Invalid phoff");
  if (h.e_phentsize != sizeof(Phdr) && h.e_phentsize != 0) return fail("Invalid phentsize");
  if (h.e_phentsize == 0 && h.e_phnum != 0) return fail("Invalid phnum / phentsize");
  if ((h.e_shoff == 0) != (h.e_shnum == 0)) return fail("Invalid shoff / shnum");
  if (h.e_shoff != 0 && h.e_shoff < sizeof(Ehdr)) return fail("Invalid shoff");
  if (h.e_shentsize != sizeof(Shdr) && h.e_shentsize != 0) return fail("Invalid shentsize");
  if (h.e_shentsize == 0 && h.e_shnum != 0) return fail("Invalid shnum / shentsize");
  struct stat st;
  if (!Fstat(fd, &st)) return fail("Could not fstat fd");
  const uint64_t file_size = st.st_size;
  // These compare the raw offsets; the checks below add the image's start offset.
  if (h.e_phoff >= file_size || h.e_shoff >= file_size) {
    return fail("File too small or invalid phoff / shoff");
  }
  uint64_t end;
  // Example: offset 0, e_phoff 64, e_phnum 3 and a 56-byte Phdr give end = 64 + 168 = 232, which
  // must not pass the file size. The second test catches a wrapped offset + e_phoff.
  if (!AddProduct(offset + h.e_phoff, h.e_phnum, sizeof(Phdr), &end) ||
      offset + h.e_phoff < offset || end > file_size) {
    return fail("File too small or invalid phnum");
  }
  // The section header table must fit in the file as well.
  if (!AddProduct(offset + h.e_shoff, h.e_shnum, sizeof(Shdr), &end) ||
      offset + h.e_shoff < offset || end > file_size) {
    return fail("File too small or invalid shnum");
  }
  return true;
}

template <class ElfArch>
ElfReaderImpl<ElfArch>::ElfReaderImpl(const std::string& path, int fd, uint64_t off,
                                      bool leak_mmap, const char* file_contents,
                                      uint64_t file_size)
    : path_(path),
      fd_(fd),
      offset_(off),
      leak_mmap_(leak_mmap),
      file_contents_(file_contents),
      file_size_(file_size),
      is_dwp_(path.size() > 4 && absl::EndsWith(path, ".dwp")) {
  // GetImpl32 and GetImpl64 construct only after IsArchElfFile passed, so this CHECK fails only if
  // the file changed in between.
  CHECK(fd_ >= 0);
  std::string error;
  CHECK(IsArchElfFile(fd, off, &error)) << " Could not parse file: " << error;
  // Zeroed so fields such as e_machine read as 0 if the parse stops early.
  memset(&header_, 0, sizeof(header_));
  // After a failed parse the reader has no sections or program headers, and the PPC64 setup below
  // is skipped.
  if (!ParseHeaders()) {
    section_headers_.clear();
    program_headers_.clear();
    sections_.clear();
    LOG(ERROR) << "Failed to parse headers for " << base_logging::LogEscaped(path_);
    return;
  }
  // On PPC64 function symbols may point into .opd descriptors. text_bias_ (sh_addr minus sh_offset
  // of the first section named with the prefix .text) turns a descriptor's entry address into a
  // file position.
  if (header_.e_machine == EM_PPC64) {
    // 4 is the length of ".opd".
    const int opd = FindSectionByName(".opd", 4);
    if (opd != -1) opd_ = GetSection(opd);
    for (int i = 1; i < GetNumSections(); ++i) {
      const char* name = GetSectionName(i);
      if (name == nullptr) {
        LOG(ERROR) << "NULL section name for section " << i << " in "
                   << base_logging::LogEscaped(path_);
        // The search stops at the first unnamed section, leaving text_bias_ as it was.
        break;
      }
      if (strncmp(name, ".text", 5) == 0) {
        text_bias_ = section_headers_[i].sh_addr - section_headers_[i].sh_offset;
        break;
      }
    }
  }
}

template <class ElfArch>
ElfReaderImpl<ElfArch>::~ElfReaderImpl() = default;

template <class ElfArch>
bool ElfReaderImpl<ElfArch>::ParseHeaders() {
  // The header is read again into the member; IsArchElfFile kept only a local copy.
  if (!ReadAt(fd_, &header_, sizeof(header_), offset_)) {
    LOG(ERROR) << "Could not read ELF header: " << base_logging::LogEscaped(path_);
    return false;
  }
  if (header_.e_type != ET_REL && header_.e_type != ET_EXEC && header_.e_type != ET_DYN) {
    LOG(ERROR) << "Not an executable, shared object or relocatable object file: "
               << base_logging::LogEscaped(path_);
    return false;
  }
  // Without section headers there is no symbol table to find.
  if (header_.e_shoff == 0) {
    LOG(ERROR) << "No section header: " << base_logging::LogEscaped(path_);
    return false;
  }
  uint64_t table;  // the section header table's position in the file
  if (__builtin_add_overflow(offset_, static_cast<uint64_t>(header_.e_shoff), &table)) {
    LOG(ERROR) << "Could not read section headers: " << base_logging::LogEscaped(path_)
               << " off: " << table;
    return false;
  }
  uint64_t count = header_.e_shnum;
  if (count == 0) {
    Shdr first;
    if (!ReadAt(fd_, &first, sizeof(first), table)) {
      LOG(ERROR) << "Failed to read first section header: " << base_logging::LogEscaped(path_);
      return false;
    }
    count = first.sh_size;
  }

  // The whole-file mapping's size is used when present, otherwise the descriptor's current size.
  uint64_t file_size = file_size_;
  if (file_contents_ == nullptr) {
    struct stat st_buf;
    const int fd = fd_;
    CHECK(fstat(fd, &st_buf) != -1) << ErrnoText(errno);
    file_size = st_buf.st_size;
  }
  // The count may come from the file's section 0: bound it, and make sure
  // the table is in the file, before anything is allocated or read.
  if (count < 2 || count > kMaxSectionCount) {
    LOG(ERROR) << "Corrupt / invalid section headers in " << base_logging::LogEscaped(path_);
    return false;
  }
  uint64_t table_end;
  // Example for ELF64: table at 0x4000 with 30 headers of 64 bytes ends at 0x4780, which must not
  // pass the file size.
  if (!AddProduct(table, count, sizeof(Shdr), &table_end) || table_end > file_size) {
    LOG(ERROR) << "Could not read section headers: " << base_logging::LogEscaped(path_)
               << " off: " << table;
    return false;
  }
  section_headers_.resize(count);
  // count * sizeof(Shdr) cannot overflow here, since AddProduct has just computed the same
  // product.
  if (!ReadAt(fd_, section_headers_.data(), count * sizeof(Shdr), table)) {
    LOG(ERROR) << "Could not read section headers: " << base_logging::LogEscaped(path_)
               << " off: " << table;
    return false;
  }
  // Every header is checked before any section is mapped or read.
  if (!ValidateSectionHeaders(file_size)) {
    LOG(ERROR) << "Corrupt / invalid section headers in " << base_logging::LogEscaped(path_);
    section_headers_.clear();
    return false;
  }

  uint64_t phdrs;
  // Program headers are optional: failing to read them empties the list and parsing goes on.
  if (header_.e_phnum != 0) {
    program_headers_.resize(header_.e_phnum);
    if (__builtin_add_overflow(offset_, static_cast<uint64_t>(header_.e_phoff), &phdrs) ||
        !ReadAt(fd_, program_headers_.data(), program_headers_.size() * sizeof(Phdr), phdrs)) {
      LOG(ERROR) << "Could not read program headers: " << base_logging::LogEscaped(path_)
                 << " Continue anyway";
      program_headers_.clear();
    }
  }
  // One empty slot per section; GetSection fills each one on first use.
  sections_.resize(count);
  return true;
}

template <class ElfArch>
bool ElfReaderImpl<ElfArch>::ValidateSectionHeaders(uint64_t file_size) const {
  const uint64_t count = section_headers_.size();
  if (count < 2 || count > kMaxSectionCount) return false;
  static const Shdr kZero = {};
  // Section 0 must be all zero bytes.
  if (memcmp(&section_headers_[0], &kZero, sizeof(Shdr)) != 0) return false;
  for (uint64_t i = 1; i < count; ++i) {
    const Shdr& s = section_headers_[i];
    // Every section after 0 must have a non-zero name offset; it is only checked loosely against
    // the file size here, and exactly against the name table in GetSectionName.
    bool ok = s.sh_name != 0 && s.sh_name < file_size;
    // NOBITS sections take no file bytes, so their offset and size are not checked against the
    // file.
    if (ok && s.sh_type != SHT_NOBITS) {
      uint64_t end;
      // Contents must lie past the ELF header and inside the file: e.g. sh_offset 0x100 with
      // sh_size 0x50 ends at 0x150.
      ok = s.sh_offset >= sizeof(Ehdr) && s.sh_offset < file_size &&
           !__builtin_add_overflow(static_cast<uint64_t>(s.sh_offset),
                                   static_cast<uint64_t>(s.sh_size), &end) &&
           end <= file_size;
    }
    ok = ok && s.sh_addralign <= kMaxSectionAlignment && IsPowerOfTwoOrZero(s.sh_addralign);
    // Linked section indices stay in range, so later lookups through sh_link index valid headers.
    ok = ok && s.sh_link < count;
    ok = ok && (s.sh_type != SHT_SYMTAB || s.sh_offset % 4 == 0);
    if (!ok) {
      LOG(INFO) << "Rejected " << base_logging::LogEscaped(path_) << " section [" << i << "]";
      return false;
    }
  }
  return true;
}

template <class ElfArch>
const char* ElfReaderImpl<ElfArch>::GetSectionName(int index) {
  // The section-name table is answered without a lookup, because GetSection calls GetSectionName,
  // and looking up that table's own name through it would recurse.
  if (index < 0 || index >= GetNumSections()) return nullptr;
  if (index == header_.e_shstrndx) return ".shstrtab";
  const ElfSection<ElfArch>* table = GetSection(header_.e_shstrndx);
  if (table == nullptr || table->contents() == nullptr) return nullptr;
  const uint64_t name = section_headers_[index].sh_name;
  // The name must start inside the table and reach a NUL before the table ends. E.g. with a table
  // of 100 bytes and offset 98, only 2 bytes are searched, so the returned pointer is always a
  // terminated string within the section.
  if (name >= table->size()) return nullptr;
  if (memchr(table->contents() + name, '\0', table->size() - name) == nullptr) return nullptr;
  return table->contents() + name;
}

template <class ElfArch>
const ElfSection<ElfArch>* ElfReaderImpl<ElfArch>::GetSection(int index) {
  // Index 0, the null section, never yields a section.
  if (index <= 0 || index >= GetNumSections()) return nullptr;
  const char* name = GetSectionName(index);
  if (name == nullptr) {
    LOG(ERROR) << "No name for STRTAB section " << index;
    return nullptr;
  }
  // Each section is built once and kept for the reader's lifetime, so the returned pointer stays
  // valid that long.
  if (sections_[index] != nullptr) return sections_[index].get();
  if (file_contents_ != nullptr) {
    sections_[index] = InMemorySection(index, name);
  } else {
    // With leak_mmap_, only string tables other than the section-name table are kept mapped for
    // the life of the process.
    const bool leak = leak_mmap_ && section_headers_[index].sh_type == SHT_STRTAB &&
                      index != header_.e_shstrndx;
    sections_[index] = MapSection(index, name, leak);
  }
  return sections_[index].get();
}

template <class ElfArch>
bool ElfReaderImpl<ElfArch>::SectionStart(const Shdr& header, uint64_t file_size,
                                          uint64_t* start) const {
  // start is the image offset plus sh_offset; a start equal to the file size is allowed (an empty
  // section at the end).
  if (__builtin_add_overflow(offset_, static_cast<uint64_t>(header.sh_offset), start) ||
      file_size < *start) {
    LOG(ERROR) << "Bogus section offset " << *start << " in " << base_logging::LogEscaped(path_);
    return false;
  }
  return true;
}

template <class ElfArch>
bool ElfReaderImpl<ElfArch>::WithinSizeLimit(const Shdr& header, const char* name) const {
  // Strict: a size equal to the limit is refused.
  if (header.sh_size < ElfArch::kMaxSectionSize) return true;
  LOG(ERROR) << "Section " << base_logging::LogEscaped(absl::NullSafeStringView(name))
             << " is too large: " << header.sh_size << " (limit " << ElfArch::kMaxSectionSize
             << ")";
  return false;
}

template <class ElfArch>
std::unique_ptr<ElfSection<ElfArch>> ElfReaderImpl<ElfArch>::MapSection(int index,
                                                                         const char* name,
                                                                         bool leak) {
  const Shdr& header = section_headers_[index];
  // On every failure below the section is returned without contents rather than null, so
  // GetSection caches it and does not try again.
  std::unique_ptr<ElfSection<ElfArch>> section(new ElfSection<ElfArch>(header));
  struct stat st;
  if (!Fstat(fd_, &st)) {
    LOG(ERROR) << "Unale to fstat " << fd_ << " (" << base_logging::LogEscaped(path_) << ") "
               << strerror(errno);
    return section;
  }
  const uint64_t file_size = st.st_size;
  uint64_t start;
  if (!SectionStart(header, file_size, &start)) return section;
  uint64_t end;
  if (__builtin_add_overflow(start, static_cast<uint64_t>(header.sh_size), &end) ||
      file_size < end) {
    // A NOBITS section reaching past the file is returned without contents and without a log line.
    if (header.sh_type != SHT_NOBITS) {
      LOG(ERROR) << "Section offset+size " << end << " is beyond end of file " << file_size
                 << " in " << base_logging::LogEscaped(path_);
    }
    return section;
  }
  // Only the size is reported; contents stay null.
  if (header.sh_type == SHT_NOBITS || header.sh_size == 0) {
    section->size_ = header.sh_size;
    return section;
  }
  if (!WithinSizeLimit(header, name)) return section;
  const uint64_t page_size = getpagesize();
  // mmap needs a page-aligned offset. Example with 4096-byte pages: start 0x12345 maps from
  // 0x12000, size_aligned_ is 0x345 + sh_size, and contents_ is the mapping plus 0x345.
  const uint64_t aligned_start = start & ~(page_size - 1);
  section->size_aligned_ = (start - aligned_start) + header.sh_size;
  // A compressed section is read whole at once and then unmapped: its pages
  // are mapped in one call rather than one fault at a time.
  const int populate = (header.sh_flags & SHF_COMPRESSED) != 0 ? MAP_POPULATE : 0;
  void* mapping = mmap(nullptr, section->size_aligned_, PROT_READ, MAP_PRIVATE | populate, fd_,
                       static_cast<off_t>(aligned_start));
  if (mapping == MAP_FAILED) {
    // A failed mmap here ends the process, unlike the whole-file mapping in ElfReader's
    // constructor, which falls back.
    LOG(FATAL) << "Could not mmap " << base_logging::LogEscaped(path_) << " with size "
               << section->size_aligned_ << " at offset " << aligned_start << ErrnoText(errno);
  }
  NameMapping(mapping, section->size_aligned_);
  section->contents_aligned_ = mapping;
  section->contents_ = static_cast<const char*>(mapping) + (start - aligned_start);
  section->size_ = header.sh_size;
  section->DecompressIfCompressed(path_, name, leak);
  // No longer tracked, so the destructor does not unmap it.
  if (leak) section->contents_aligned_ = nullptr;  // stays for the life of the process
  return section;
}

template <class ElfArch>
std::unique_ptr<ElfSection<ElfArch>> ElfReaderImpl<ElfArch>::InMemorySection(int index,
                                                                             const char* name) {
  const Shdr& header = section_headers_[index];
  std::unique_ptr<ElfSection<ElfArch>> section(new ElfSection<ElfArch>(header));
  uint64_t start;
  // Bounds are checked against the size of the whole-file mapping.
  if (!SectionStart(header, file_size_, &start)) return section;
  uint64_t end;
  if (__builtin_add_overflow(start, static_cast<uint64_t>(header.sh_size), &end) ||
      file_size_ < end) {
    LOG(ERROR) << "Bogus section offset+size " << end << " in " << base_logging::LogEscaped(path_);
    return section;
  }
  if (!WithinSizeLimit(header, name)) return section;
  // Unlike MapSection, the size limit applies to NOBITS sections here too.
  section->size_ = header.sh_size;
  // The file's bytes at a SHT_NOBITS section's offset belong to whatever
  // lies there, not to the section.
  if (header.sh_type == SHT_NOBITS) return section;
  // Points into the whole-file mapping without copying; leak is false because a section never
  // unmaps that mapping.
  section->contents_ = file_contents_ + start;
  section->DecompressIfCompressed(path_, name, /*leak=*/false);
  return section;
}

template <class ElfArch>
int ElfReaderImpl<ElfArch>::FindSectionByName(const char* name, size_t length) {
  const int count = GetNumSections();
  for (int k = 0; k < count; ++k) {
    // A .dwp file lists its units' sections after the package's own.
    const int index = is_dwp_ ? count - 1 - k : k;
    const char* candidate = GetSectionName(index);
    // Exact match: equal length plus equal bytes, so ".opd" does not match ".opd.x".
    if (candidate != nullptr && strlen(candidate) == length &&
        memcmp(candidate, name, length) == 0) {
      return index;
    }
  }
  return -1;
}

template <class ElfArch>
bool ElfReaderImpl<ElfArch>::HasSymtab() const {
  // Only the first SYMTAB header counts; the answer comes from headers alone, and no section is
  // mapped.
  for (const Shdr& s : section_headers_) {
    if (s.sh_type != SHT_SYMTAB) continue;
    return s.sh_link != 0 && s.sh_link < section_headers_.size() &&
           section_headers_[s.sh_link].sh_type == SHT_STRTAB;
  }
  return false;
}

template <class ElfArch>
uint64_t ElfReaderImpl<ElfArch>::AdjustOpdValue(uint64_t value) const {
  // Without a usable .opd every value passes through unchanged.
  if (opd_ == nullptr || opd_->contents() == nullptr) return value;
  const Shdr& opd = opd_->header();
  // Example: .opd at 0x8000, 48 bytes, entsize 24. Value 0x8018 is position 24 and reads the 8
  // bytes there; 0x8010 is position 16, not a multiple of 24, and is returned as is.
  if (value < opd.sh_addr || value - opd.sh_addr >= opd.sh_size) return value;
  const uint64_t position = value - opd.sh_addr;
  // A descriptor starts at a multiple of the entry size; anything else
  // is not a descriptor's address.
  if (opd.sh_entsize != 0 && position % opd.sh_entsize != 0) return value;
  // The contents may be smaller than sh_size (decompressed or cut), so 8 bytes must actually be
  // there.
  if (position > opd_->size() || opd_->size() - position < 8) return value;
  uint64_t entry;
  // Read in host order; IsArchElfFile accepts only little-endian files.
  memcpy(&entry, opd_->contents() + position, sizeof(entry));
  return entry;
}

namespace {

// The symbol section of one type and its string section, with the number
// of whole entries the symbol section's contents hold (0 when a check
// failed).
template <class ElfArch>
struct ElfSymbolIterator {
  const ElfSection<ElfArch>* symbols = nullptr;
  const ElfSection<ElfArch>* strings = nullptr;
  uint64_t count = 0;

  // Takes the first section of the given type. Any failed check leaves count at 0, which
  // VisitSymbolsFromSection takes as nothing to read, though symbols and strings may already be
  // set.
  ElfSymbolIterator(ElfReaderImpl<ElfArch>* reader, const std::string& path,
                    uint32_t section_type) {
    CHECK(section_type == SHT_SYMTAB || section_type == SHT_DYNSYM);
    using Sym = typename ElfArch::Sym;
    int index = -1;
    for (int i = 0; i < reader->GetNumSections(); ++i) {
      if (reader->GetSectionHeader(i).sh_type == section_type) {
        index = i;
        break;
      }
    }
    if (index != -1) symbols = reader->GetSection(index);
    if (symbols == nullptr) {
      if (section_type == SHT_SYMTAB) {
        VLOG(1) << "Unable to find SYMTAB secon in " << base_logging::LogEscaped(path);
      } else {
        LOG(INFO) << "Unable to find DYNSYM section in " << base_logging::LogEscaped(path);
      }
      return;
    }
    const auto& header = symbols->header();
    // The link must name a real section, for the string table lookup below.
    if (header.sh_link == 0 || header.sh_link >= static_cast<uint64_t>(reader->GetNumSections())) {
      LOG(ERROR) << "Unexpected sh_link: " << header.sh_link;
      return;
    }
    if (header.sh_entsize != sizeof(Sym)) {
      LOG(ERROR) << "Unexpected sh_entsize: " << header.sh_entsize
                 << " expected: " << sizeof(Sym);
      return;
    }
    if (header.sh_size % sizeof(Sym) != 0) {
      LOG(ERROR) << "Unexpected sh_size " << header.sh_size
                 << " not divisible by: " << sizeof(Sym);
      return;
    }
    strings = reader->GetSection(header.sh_link);
    if (strings == nullptr) {
      LOG(ERROR) << "Unable to get string section " << header.sh_link;
      return;
    }
    // Entries are read from the contents, which may hold fewer bytes than
    // sh_size says (a decompressed section): only whole entries count.
    count = symbols->contents() != nullptr ? symbols->size() / sizeof(Sym) : 0;
  }
};

}  // namespace

template <class ElfArch>
bool ElfReaderImpl<ElfArch>::VisitSymbolsFromSection(SymbolMap* map, uint32_t section_type,
                                                     uint64_t start_address,
                                                     uint64_t file_offset) {
  const ElfSymbolIterator<ElfArch> it(this, path_, section_type);
  if (it.count == 0) return false;

  const char* const strings = it.strings->contents();
  const uint64_t strings_size = it.strings->size();
  const uint64_t section_count = GetNumSections();
  // Entries are copied out: nothing aligns a symbol table in the file.
  auto entry = [&it](uint64_t i) {
    Sym sym;
    memcpy(&sym, it.symbols->contents() + i * sizeof(Sym), sizeof(Sym));
    return sym;
  };
  // (run-time address, entry index)
  std::vector<std::pair<uint64_t, uint64_t>> candidates;
  for (uint64_t i = 0; i < it.count; ++i) {
    const Sym symbol = entry(i);
    const Sym* const sym = &symbol;
    // Skips unnamed symbols, names past the string table, and all symbols when the string table
    // has no contents.
    if (sym->st_name == 0 || strings == nullptr || sym->st_name >= strings_size) continue;
    const uint8_t type = ElfArch::SymbolType(*sym);
    // Keeps functions, and untyped symbols only when they have a size; objects are dropped.
    if (!(type == STT_FUNC || (type == STT_NOTYPE && sym->st_size != 0))) continue;
    // Undefined (imported) symbols and reserved indices such as SHN_ABS, which are at or above
    // SHN_LORESERVE, have no section to place them in.
    if (sym->st_shndx == SHN_UNDEF || sym->st_shndx >= SHN_LORESERVE) continue;
    // A symbol placed in a section the image does not have cannot be placed.
    if (sym->st_shndx >= section_count) continue;
    const Shdr& section = section_headers_[sym->st_shndx];
    // The section's link-time address minus its file offset, in the
    // class's own width (ELF32 differences wrap at 2^32).
    const uint64_t bias = static_cast<decltype(section.sh_addr)>(section.sh_addr - section.sh_offset);
    // Example: sh_addr 0x401000 and sh_offset 0x1000 give a bias of 0x400000. st_value 0x401234
    // with offset_ 0, start_address 0x7f0000000000 and file_offset 0 gives 0x7f0000001234.
    uint64_t address = static_cast<uint64_t>(sym->st_value) - bias + offset_ + start_address -
                       file_offset;
    // A PPC64 function value that falls on an .opd descriptor is replaced by the descriptor's
    // entry address, relocated through text_bias_.
    if (header_.e_machine == EM_PPC64 && type == STT_FUNC) {
      const uint64_t entry = AdjustOpdValue(sym->st_value);
      if (entry != sym->st_value) {
        address = entry - text_bias_ + offset_ + start_address - file_offset;
      }
    }
    // The index is kept instead of the entry; entries are copied out again when emitted.
    candidates.emplace_back(address, i);
  }

  // Sorted by address, and at one address by position in the table: of
  // several symbols at one address the first in the table is kept.
  std::sort(candidates.begin(), candidates.end());
  // After the sort, equal addresses are ordered by index, so unique keeps the lowest index.
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   candidates.end());
  if (candidates.empty()) return false;

  const char* const strings_end = strings + strings_size;
  auto emit = [&](uint64_t address, const Sym& sym) {
    return map->AddSymbol(strings + sym.st_name, strings_end, address, sym.st_size);
  };
  // A failed AddSymbol ends the visit with false, which lets VisitImageSymbols fall back to the
  // dynamic table.
  if (!emit(candidates[0].first, entry(candidates[0].second))) return false;
  // prev_end is the end of the range emitted last.
  uint64_t prev_end = candidates[0].first + entry(candidates[0].second).st_size;
  for (size_t i = 1; i < candidates.size(); ++i) {
    const uint64_t address = candidates[i].first;
    const Sym sym = entry(candidates[i].second);
    const uint64_t size = sym.st_size;
    // A symbol wholly inside the last one emitted adds nothing.
    if (prev_end <= address || prev_end < address + size) {
      if (!emit(address, sym)) return false;
      prev_end = address + size;
    }
  }
  return true;
}

// The templates are defined only in this file, so these two classes are the only ones available.
template class ElfSection<ElfClass32>;
template class ElfSection<ElfClass64>;
template class ElfReaderImpl<ElfClass32>;
template class ElfReaderImpl<ElfClass64>;

// ---------------------------------------------------------------------------
// ElfReader

ElfReader::ElfReader(const std::string& path, uint64_t offset, bool leak_mmap,
                     bool mmap_whole_file)
    : path_(path), leak_mmap_(leak_mmap), offset_(offset) {
  // Deleted files and kernel-provided images are left unopened, so the queries below find no ELF
  // data.
  if ((path.size() >= 10 && absl::EndsWith(path, " (deleted)")) || path == "[vsyscall]" ||
      path == "[vdso]") {
    return;
  }
  // An object file is a regular file, opened without waiting and judged on
  // its descriptor (OpenRegularFileForReading): anything else is refused
  // (EINVAL) as a file that could not be opened.
  // Choice: the kernel's pseudo file systems are not refused here. The
  // names come from the kernel (/proc/self/maps, /proc/self/exe, whose
  // link leads to the program's own file), not from a user, and the
  // object files they name are stored files.
  fd_ = OpenRegularFileForReading(path.c_str(), KernelFiles::kRead);
  // /proc/self/exe can fail to open; the program's argv[0] is tried in its place.
  if (fd_ < 0 && path == "/proc/self/exe") {
    // "UNKNOWN" is what the flags layer answers before it saw argv[0].
    const char* argv0 = GetArgv0();
    if (argv0 != nullptr && strcmp(argv0, "UNKNOWN") != 0) {
      fd_ = OpenRegularFileForReading(argv0, KernelFiles::kRead);
    }
  }
  if (fd_ < 0) {
    if (errno == EINVAL) {
      LOG(INFO) << "Could not open " << base_logging::LogEscaped(path) << ": not a regular file";
    } else {
      LOG(INFO) << "Could not open " << base_logging::LogEscaped(path) << ErrnoText(errno);
    }
    return;
  }
  // Without the whole-file mapping, sections are mapped one by one in MapSection.
  if (!mmap_whole_file) return;
  struct stat st;
  if (!Fstat(fd_, &st)) return;
  // An empty file makes mmap fail with EINVAL, and the reader falls back to per-section mapping.
  void* mapping = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (mapping == MAP_FAILED) {
    LOG(ERROR) << "Could not mmap " << base_logging::LogEscaped(path) << " with size " << st.st_size
               << ". Will fall back to per-section mmap." << ErrnoText(errno);
    return;
  }
  NameMapping(mapping, st.st_size);
  // A non-null file_contents_ makes the Impls build sections with InMemorySection instead of
  // MapSection.
  file_contents_ = static_cast<const char*>(mapping);
  file_size_ = st.st_size;
}

ElfReader::~ElfReader() {
  // The Impls and their sections' mappings go first, while the descriptor they were given is still
  // open.
  reader32_.reset();
  reader64_.reset();
  if (fd_ != -1) {
    CHECK(close(fd_) != -1) << ErrnoText(errno);
  }
}

// The header is read from the file again on each call.
bool ElfReader::IsElf32File() const {
  return fd_ != -1 && ElfReaderImpl<ElfClass32>::IsArchElfFile(fd_, offset_, nullptr);
}

bool ElfReader::IsElf64File() const {
  return fd_ != -1 && ElfReaderImpl<ElfClass64>::IsArchElfFile(fd_, offset_, nullptr);
}

// Built on the first successful check and cached; for a file of the other class the check repeats
// on every call and null is returned.
ElfReaderImpl<ElfClass32>* ElfReader::GetImpl32() {
  if (reader32_ == nullptr && IsElf32File()) {
    reader32_ = std::make_unique<ElfReaderImpl<ElfClass32>>(path_, fd_, offset_, leak_mmap_,
                                                            file_contents_, file_size_);
  }
  return reader32_.get();
}

ElfReaderImpl<ElfClass64>* ElfReader::GetImpl64() {
  if (reader64_ == nullptr && IsElf64File()) {
    reader64_ = std::make_unique<ElfReaderImpl<ElfClass64>>(path_, fd_, offset_, leak_mmap_,
                                                            file_contents_, file_size_);
  }
  return reader64_.get();
}

int ElfReader::GetNumSections() {
  // A file has one class, so at most one of the two Impls exists; the order only sets which check
  // runs first.
  if (auto* r = GetImpl32()) return r->GetNumSections();
  if (auto* r = GetImpl64()) return r->GetNumSections();
  VLOG(2) << "not an elf binary: " << base_logging::LogEscaped(path_);
  return 0;
}

int ElfReader::GetElfType() {
  if (auto* r = GetImpl32()) return r->header().e_type;
  if (auto* r = GetImpl64()) return r->header().e_type;
  VLOG(2) << "not an elf binary: " << base_logging::LogEscaped(path_);
  return -1;
}

bool ElfReader::HasSymtab() {
  if (auto* r = GetImpl32()) return r->HasSymtab();
  if (auto* r = GetImpl64()) return r->HasSymtab();
  VLOG(2) << "not an elf binary: " << base_logging::LogEscaped(path_);
  return false;
}

namespace {

template <class ElfArch>
void VisitImageSymbols(ElfReaderImpl<ElfArch>* reader, SymbolMap* map, uint64_t start_address,
                       uint64_t file_offset) {
  // false when there is no usable static table, nothing in it qualified, or AddSymbol failed.
  if (reader->VisitSymbolsFromSection(map, SHT_SYMTAB, start_address, file_offset)) return;
  // The dynamic table stands in when the static one gave nothing (a stripped
  // image) or was cut short; a relocatable object's has nothing to add.
  if (!FLAGS_elfreader_process_dynsyms || reader->header().e_type == ET_REL) return;
  reader->VisitSymbolsFromSection(map, SHT_DYNSYM, start_address, file_offset);
}

}  // namespace

void ElfReader::VisitSymbols(SymbolMap* map, uint64_t start_address, uint64_t file_offset) {
  // Returns early when the file is not open or no reader reports any sections.
  if (fd_ == -1 || GetNumSections() == 0) return;
  if (auto* r = GetImpl32()) {
    VisitImageSymbols(r, map, start_address, file_offset);
  } else if (auto* r = GetImpl64()) {
    VisitImageSymbols(r, map, start_address, file_offset);
  } else {
    VLOG(2) << "not an elf binary: " << base_logging::LogEscaped(path_);
  }
}
