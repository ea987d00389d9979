// ShrunkArray: an array of unsigned integers stored in 64-bit words by exact
// bit counts, any element of which is read back in constant time.
//
//   std::vector<uint64_t> words;
//   uint64_t header[2];
//   ShrunkArray::Build(values.data(), values.size(), /*complexity=*/3, header, &words);
//   ShrunkArray::Reader reader;
//   reader.Init(words.data(), header);
//   uint64_t v = reader.Get(17);  // == values[17]
//
// The builder measures the values and picks the smallest of a few forms:
// every element in one fixed width (direct); every element an index into a
// sorted lexicon of the distinct values; every element carrying a two-bit
// profile that selects one of four field widths; or profiles whose fields
// index small tables of the most frequent values, the last profile a
// lexicon. The complexity (1..3) bounds the search: 1 takes the direct
// form, 2 adds the lexicon-only and the four-width forms, 3 the tables.
// Decisions are made on histograms by bit width, so building costs a count
// of the values, a sort of the repeated ones and a walk that writes.
//
// The encoded words are appended to the caller's word array after the words
// already in it (which are kept); every bit position of the format counts
// from the start of that array. The two header words and the array together
// are everything a reader needs; neither stores the element count.
//
// Bit layout (positions grow from the start of the caller's array; a field
// of w bits at position p holds bit j of its value at bit (p + j) mod 64 of
// word (p + j) / 64):
//   - in profiled mode, zero padding so that the position after the tables
//     falls on a word boundary;
//   - the lexicon, its entries from the highest index down to 0;
//   - the tables of profiles 2, 1 and 0, each from its highest index down;
//   - `offset_base` (header word 0, bits 13-63): the position after them;
//   - in profiled mode, the profile index: per block of 128 elements the
//     codes of elements 0-31 and 32-63, an anchor word (bits 13-63: the
//     position of element 32's field; bits 0-12: that of element 96 minus
//     it), the codes of 64-95 and of 96-127; the last block is padded to 64
//     or 96 elements (and then ends early) or holds its codes exactly;
//   - the main fields, one per element, in element order.
// The header's other fields are the main width of every profile, the table
// entry widths of profiles 0-2, the four sublexicon entry widths and the
// mode bit (see shrunk-array.cc).
//
// Failures are fatal checks: a complexity outside 1..3, an input whose bit
// total overflows a signed 64-bit count (": ShrunkArray raw input too big")
// or an output whose positions do not fit in 51 bits (": ShrunkArray
// capacity exceeded").
//
// Thread-safety: Build keeps no state between calls. A Reader only reads
// after Init; any number of threads may call Get on one reader at once.
#ifndef UTIL_CODING_SHRUNK_ARRAY_H_
#define UTIL_CODING_SHRUNK_ARRAY_H_

#include <cstdint>
#include <memory>
#include <vector>

class ShrunkArray {
 public:
  // How the builder counts the values at complexity 2 and 3. The output is
  // the same either way; tests force each.
  enum class Counting {
    kBySize,   // an array indexed by value when the largest is below 10 × n
    kArray,    // always the array (REQUIRES: the largest value is small)
    kHashMap,  // always a hash map from value to count
  };

  // Encodes values[0..n) at `complexity` (1..3): appends the words to *out
  // and stores the two header words in header[0] and header[1]. n = 0 gives
  // two zero header words and appends nothing.
  static void Build(const uint64_t* values, int64_t n, int complexity, uint64_t* header,
                    std::vector<uint64_t>* out, Counting counting = Counting::kBySize);
  // The same for 32-bit values, widened to 64 bits first: the decisions and
  // the format are those of the 64-bit form.
  static void Build(const uint32_t* values, int64_t n, int complexity, uint64_t* header,
                    std::vector<uint64_t>* out, Counting counting = Counting::kBySize);

  // Random access to an encoded array. Decodes nothing in advance.
  class Reader {
   public:
    Reader() = default;
    virtual ~Reader();

    // Points the reader at `words` (the caller's array, which must outlive
    // the reader and stay unchanged) and derives its fields from the two
    // header words. Re-initialising points it at another array.
    void Init(const uint64_t* words, const uint64_t* header);

    // Element i. REQUIRES: i is below the element count (not checked: the
    // reader does not know it). A fixed number of word reads, no allocation.
    uint64_t Get(uint64_t i) const;

   private:
    uint64_t GetProfiled(uint64_t i) const;
    // The w-bit field at bit position p; 0 without reading when w is 0.
    uint64_t Field(uint64_t p, int w) const;
    // The same without a branch: the word holding bit p is read even when
    // w is 0 (and nothing of it kept), so it must exist.
    uint64_t FieldAt(uint64_t p, uint64_t w) const;
    // The number of one bits of x, all of which lie at even positions. A
    // few shifts and one multiplication: the target's baseline instruction
    // set has no population count, which would otherwise be a call.
    static uint64_t CountEvenBits(uint64_t x);

    const uint64_t* words_ = nullptr;
    bool profiled_ = false;
    uint64_t width_main_[4] = {};  // main field width of each profile
    // Direct mode: the lexicon's end B3 (where the fields start), its
    // sublexicon widths (width_sub_[0] == 0: no lexicon) and their partial
    // sums L0..L3.
    uint64_t lexicon_end_ = 0;
    int width_sub_[4] = {};
    int lexicon_sum_[4] = {};
    // Profiled mode: the first word of the profile index (O0 / 64), and how
    // each profile turns its field v into the value, without a branch: the
    // entry of width entry_width_[p][v & 3] at entry_base_[p] -
    // (v >> entry_shift_[p]) × entry_stride_[p] - entry_offset_[p][v & 3]
    // (a table's entry v, or the lexicon's entry v), or'ed with v &
    // keep_field_[p]. A direct profile reads an empty entry at the index's
    // first bit and keeps v.
    uint64_t index_word_ = 0;
    bool resolves_ = false;  // some profile has a table or the lexicon
    uint64_t entry_base_[4] = {};
    uint64_t entry_stride_[4] = {};
    int entry_shift_[4] = {};
    uint64_t entry_offset_[4][4] = {};
    uint64_t entry_width_[4][4] = {};
    uint64_t keep_field_[4] = {};
  };

  // A reader of `words` and `header` (as Reader::Init), owned by the caller.
  static std::unique_ptr<Reader> NewReader(const uint64_t* words, const uint64_t* header);

 private:
  class Builder;
};

// ---------------------------------------------------------------------------
// Implementation details: Get is on the lookup path of every compressed
// column, so it is inline.

inline uint64_t ShrunkArray::Reader::Field(uint64_t p, int w) const {
  if (w == 0) return 0;
  const int shift = static_cast<int>(p & 63);
  uint64_t v = words_[p >> 6] >> shift;
  // The word holding the field's last bit: the same word when the field
  // does not straddle, which then only brings back bits the mask drops.
  if (shift != 0) v |= words_[(p + w - 1) >> 6] << (64 - shift);
  return v & (~uint64_t{0} >> (64 - w));
}

inline uint64_t ShrunkArray::Reader::FieldAt(uint64_t p, uint64_t w) const {
  const unsigned shift = static_cast<unsigned>(p & 63);
  const uint64_t low = words_[p >> 6] >> shift;
  // Shifted in two steps, so that a shift of 0 brings in nothing.
  const uint64_t high = (words_[(p + w - (w != 0)) >> 6] << 1) << (63 - shift);
  const uint64_t mask = ((uint64_t{1} << (w & 63)) - 1) | (0 - (w >> 6));
  return (low | high) & mask;
}

inline uint64_t ShrunkArray::Reader::CountEvenBits(uint64_t x) {
  x = (x + (x >> 2)) & 0x3333333333333333;  // 0..2 per 4 bits (no carry: 2-bit lanes hold 0 or 1)
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0f;                         // 0..4 per byte
  return (x * 0x0101010101010101) >> 56;
}

inline uint64_t ShrunkArray::Reader::Get(uint64_t i) const {
  if (profiled_) return GetProfiled(i);
  // Direct mode: every branch below goes the same way for every element.
  const int w = static_cast<int>(width_main_[3]);
  const uint64_t v = Field(lexicon_end_ + i * w, w);
  if (width_sub_[0] == 0) return v;
  const unsigned c = static_cast<unsigned>(v & 3);
  return Field(lexicon_end_ - (lexicon_sum_[3] * (v >> 2) + lexicon_sum_[c]), width_sub_[c]);
}

// Profiled mode, without data-dependent branches: the profiles of
// neighbouring elements differ at random, and mispredicted branches would
// cost more than the arithmetic.
inline uint64_t ShrunkArray::Reader::GetProfiled(uint64_t i) const {
  // Block of 128 elements: codes 0-31, codes 32-63, anchor, codes 64-95,
  // codes 96-127.
  const uint64_t block_word = index_word_ + 5 * (i >> 7);
  const uint64_t* block = words_ + block_word;
  const uint64_t r = i & 127;
  const uint64_t group = r >> 5;
  const uint64_t j = i & 31;
  const uint64_t codes = block[group + (group >> 1)];
  const uint64_t anchor_word = block[2];
  const unsigned profile = static_cast<unsigned>((codes >> (2 * j)) & 3);
  // The first group of a half-block lies before its anchor: sum elements
  // j..31. The second lies after it: sum elements 0..j-1.
  const uint64_t before = ~group & 1;
  const uint64_t mask = ((uint64_t{1} << (2 * j)) - 1) ^ (0 - before);
  const uint64_t low = codes & mask & 0x5555555555555555;
  const uint64_t high = (codes >> 1) & mask & 0x5555555555555555;
  const uint64_t count3 = CountEvenBits(low & high);
  const uint64_t count1 = CountEvenBits(low) - count3;
  const uint64_t count2 = CountEvenBits(high) - count3;
  const uint64_t count0 = j + before * (32 - 2 * j) - count1 - count2 - count3;
  const uint64_t sum = count0 * width_main_[0] + count1 * width_main_[1] +
                       count2 * width_main_[2] + count3 * width_main_[3];
  // Elements 64..127 count from A2 = A1 + the anchor word's low 13 bits.
  const uint64_t anchor = (anchor_word >> 13) + ((anchor_word & 0x1fff) & (0 - (r >> 6)));
  const uint64_t position = anchor + ((sum ^ (0 - before)) + before);  // anchor -/+ sum
  // A field of width 0 is read at the block's first bit, and nothing kept.
  const uint64_t w = width_main_[profile];
  const uint64_t v = FieldAt(w != 0 ? position : 64 * block_word, w);
  if (!resolves_) return v;  // the same way for every element
  const unsigned c = static_cast<unsigned>(v & 3);
  const uint64_t entry =
      FieldAt(entry_base_[profile] - (v >> entry_shift_[profile]) * entry_stride_[profile] -
                  entry_offset_[profile][c],
              entry_width_[profile][c]);
  return entry | (v & keep_field_[profile]);
}

#endif  // UTIL_CODING_SHRUNK_ARRAY_H_
