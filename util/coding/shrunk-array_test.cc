#include "util/coding/shrunk-array.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "util/coding/shrunk-array_testing.h"

namespace {

using shrunk_array_testing::Distribution;
using shrunk_array_testing::kDistributions;
using shrunk_array_testing::Name;
using shrunk_array_testing::Values;

constexpr uint64_t kAllOnes = ~uint64_t{0};

struct Encoded {
  uint64_t header[2] = {};
  std::vector<uint64_t> words;
};

Encoded Encode(const std::vector<uint64_t>& values, int complexity,
               ShrunkArray::Counting counting = ShrunkArray::Counting::kBySize) {
  Encoded e;
  ShrunkArray::Build(values.data(), static_cast<int64_t>(values.size()), complexity, e.header,
                     &e.words, counting);
  return e;
}

// Every element read back through a reader of `words` (positions count
// from words[0]). The reader reads a copy of exactly the words' size, so
// that AddressSanitizer sees a read past the last word (a vector's spare
// capacity would hide it).
void ExpectReadsBack(const std::vector<uint64_t>& values, const std::vector<uint64_t>& words,
                     const uint64_t* header, const std::string& label) {
  const std::unique_ptr<uint64_t[]> exact(new uint64_t[words.size()]);
  std::copy(words.begin(), words.end(), exact.get());
  const std::unique_ptr<ShrunkArray::Reader> reader = ShrunkArray::NewReader(exact.get(), header);
  int wrong = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (reader->Get(i) != values[i] && ++wrong <= 3) {
      ADD_FAILURE() << label << ": element " << i << " reads " << reader->Get(i) << ", not "
                    << values[i];
    }
  }
  EXPECT_EQ(wrong, 0) << label;
}

// ---------------------------------------------------------------------------
// Encodings derived by hand from the format's rules.
//
// Terms: n elements, wmax/wmin the widths of the largest/smallest value;
// direct = n × wmax bits; the lexicon-only form costs its entries plus
// D × n with D = width(u - 1) for u distinct values, its four sublexicons
// holding (u+3)/4, (u+2)/4, (u+1)/4, u/4 of the values in ascending order;
// a profiled form costs its fields and tables plus the index,
// I = 64 × blocks + 2 × (n padded within the last block to 64 or 96), and
// must beat the best direct-mode total by more than I + 63.
// Header word 0: main width of profile 3 | (sublexicon 3 width - 1) << 7 |
// offset_base << 13. Word 1: main width p0 | table width p0 << 7 | p1 << 14
// | table p1 << 21 | p2 << 28 | table p2 << 35 | sublexicon 0 width << 42 |
// (sublexicon 1 width - 1) << 49 | (sublexicon 2 width - 1) << 55 |
// profiled << 63.

struct HandCase {
  const char* label;
  int complexity;
  std::vector<uint64_t> values;
  uint64_t header[2];
  std::vector<uint64_t> words;
};

std::vector<uint64_t> Consecutive(uint64_t first, int count) {
  std::vector<uint64_t> v;
  for (int i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

std::vector<uint64_t> Concat(std::initializer_list<std::vector<uint64_t>> parts) {
  std::vector<uint64_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

std::vector<HandCase> HandCases() {
  std::vector<HandCase> cases;

  // n = 0: two zero header words, nothing appended.
  cases.push_back({"empty", 3, {}, {0, 0}, {}});

  // Five zeros at complexity 1: wmax = 0, direct mode, main width 0 and
  // offset_base 0: both header words 0 and no data bits.
  cases.push_back({"zeros", 1, {0, 0, 0, 0, 0}, {0, 0}, {}});

  // 5 ten times at complexity 2: direct = 10 × 3 = 30 bits. Lexicon-only:
  // u = 1, sublexicon 0 = {5} of width 3, the empty ones take width 3;
  // entries 1 × 3 = 3 bits, D = 0, total 3 < 30: chosen. Four widths:
  // I = 64 + 2 × 64 = 192, budget 3 - 192 - 63 < 0. Layout: entry 0 (5, 3
  // bits) at 0, offset_base = 3, no main bits.
  // H0 = 0 | 2 << 7 | 3 << 13 = 0x6100; H1 = 3 << 42 | 2 << 49 | 2 << 55.
  cases.push_back({"one value repeated", 2, std::vector<uint64_t>(10, 5), {0x6100, 0x01040c0000000000},
                   {0x5}});

  // 1, 5, 40, 300, 2, 9, 70, 1000, twice, at complexity 2: wmax = 10,
  // direct = 160. Lexicon-only: u = 8, sublexicons {1, 2} (width 2),
  // {5, 9} (4), {40, 70} (7), {300, 1000} (10): 2 × 23 = 46 bits; D = 3,
  // 48 main bits; total 94 < 160: chosen (I = 192 rules out the rest).
  // The r-th value of sublexicon j has the index 4r + j: 1 → 0, 5 → 1,
  // 40 → 2, 300 → 3, 2 → 4, 9 → 5, 70 → 6, 1000 → 7, so the elements'
  // fields are 0..7 twice. Entries from index 7 down: 1000 (10 bits) at 0,
  // 70 (7) at 10, 9 (4) at 17, 2 (2) at 21, 300 (10) at 23, 40 (7) at 33,
  // 5 (4) at 40, 1 (2) at 44; offset_base = 46; fields 0, 1, ..., 7, 0,
  // ..., 7 of 3 bits from bit 46 (word 0 ends with field 0 = 000 and the
  // low 2 bits of field 1 = 01 at bits 49..51 ...).
  // H0 = 3 | (10 - 1) << 7 | 46 << 13 = 0x5c483;
  // H1 = 2 << 42 | (4 - 1) << 49 | (7 - 1) << 55 = 0x0306080000000000.
  cases.push_back({"lexicon of eight", 2, {1, 5, 40, 300, 2, 9, 70, 1000, 1, 5, 40, 300, 2, 9, 70, 1000},
                   {0x5c483, 0x0306080000000000},
                   {0xb1a2155096531be8, 0x000000003eb1a23e}});

  // Four widths, last block of 64 elements: 16 + i, 512 + i, 2^19 + i,
  // 2^39 + i (i = 0..15; widths 5, 10, 20, 40), all distinct, at
  // complexity 2. Direct = 64 × 40 = 2560. Lexicon-only: u = 64, D = 6
  // (384 bits), sublexicons of 16 of widths 5, 10, 20, 40 (1200 bits):
  // 1584, chosen over direct. Four widths: I = 64 + 2 × 64 = 192, budget
  // 1584 - 192 - 63 = 1329; the widths 5, 10, 20, 40 code every element in
  // its own width: 16 × 75 = 1200 < 1329, chosen, profiled.
  // No lexicon or table, so no padding and offset_base = 0. Index: codes of
  // elements 0-31 (16 × 00, 16 × 01) = 0x5555555500000000, of 32-63
  // (16 × 10, 16 × 11) = 0xffffffffaaaaaaaa; anchor: the main fields start
  // at 192, A1 = 192 + 16 × 5 + 16 × 10 = 432, and the block padded to 64
  // has A2 - A1 = 0: 432 << 13 = 0x360000. Then the 1200 bits of fields
  // (word 3 begins with 16 = 10000, 17 = 10001, ...).
  // H0 = 40; H1 = 5 | 10 << 14 | 20 << 28 | 1 << 63.
  cases.push_back(
      {"four widths, 64", 2,
       Concat({Consecutive(16, 16), Consecutive(512, 16), Consecutive(1 << 19, 16), Consecutive(uint64_t{1} << 39, 16)}),
       {0x28, 0x8000000140028005},
       {0x5555555500000000, 0xffffffffaaaaaaaa, 0x0000000000360000, 0xcdeb38bdab49ca30,
        0x0480e0280600ffbb, 0xe0a8260881e06816, 0x000083e0e8360c82, 0x8000380002800018,
        0x7800068000580004, 0x0a80009800088000, 0x00d8000c8000b800, 0x00008000f8000e80,
        0x8000000001800000, 0x0000038000000002, 0x0580000000048000, 0x0000000680000000,
        0x0008800000000780, 0x8000000009800000, 0x00000b800000000a, 0x0d800000000c8000,
        0x0000000e80000000, 0x0000800000000f80}});

  // Four widths, last block of 96 elements: 32 + i, 512 + i, 2^19 + i,
  // 2^39 + i (i = 0..23; widths 6, 10, 20, 40). Direct 3840; lexicon-only
  // 24 × 76 + 7 × 96 = 2496; I = 64 + 2 × 96 = 256, budget 2496 - 319 =
  // 2177 > 24 × 76 = 1824: four widths 6, 10, 20, 40. Codes: elements 0-23
  // 00 and 24-31 01 = 0x5555000000000000; 32-47 01 and 48-63 10 =
  // 0xaaaaaaaa55555555; 64-71 10 and 72-95 11 = 0xffffffffffffaaaa (after
  // the anchor). Fields start at 256: A1 = 256 + 24 × 6 + 8 × 10 = 480, A2
  // (element 96, the padded end) = 256 + 1824 = 2080, A2 - A1 = 1600:
  // anchor 480 << 13 | 1600 = 0x3c0640.
  cases.push_back(
      {"four widths, 96", 2,
       Concat({Consecutive(32, 24), Consecutive(512, 24), Consecutive(1 << 19, 24), Consecutive(uint64_t{1} << 39, 24)}),
       {0x28, 0x8000000140028006},
       {0x5555000000000000, 0xaaaaaaaa55555555, 0x00000000003c0640, 0xffffffffffffaaaa,
        0xaa689e69648e2860, 0x74cf2c70beeb6cae, 0x0480e0280600df6d, 0xe0a8260881e06816,
        0x461083e0e8360c82, 0x85e168561484e128, 0x3800028000180000, 0x0680005800048000,
        0x0098000880007800, 0x000c8000b8000a80, 0x8000f8000e8000d8, 0x3800128001180010,
        0x1680015800148001, 0x0000000080017800, 0x0002800000000180, 0x8000000003800000,
        0x0000058000000004, 0x0780000000068000, 0x0000000880000000, 0x000a800000000980,
        0x800000000b800000, 0x00000d800000000c, 0x0f800000000e8000, 0x0000001080000000,
        0x0012800000001180, 0x8000000013800000, 0x0000158000000014, 0x1780000000168000,
        0x0000000080000000}});

  // Four widths, last block of 127 elements (not padded): 32 of widths 6,
  // 10 and 20 and 31 of width 40 (32 + i, 512 + i, 2^19 + i, 2^39 + i).
  // Lexicon-only: u = 127, sublexicons of 32, 32, 32, 31 of widths 6, 10,
  // 20, 40 = 2392 bits, D = 7 (889): 3281. I = 64 + 2 × 127 = 318, budget
  // 3281 - 381 = 2900 > 2392: four widths 6, 10, 20, 40. Codes: 0, then
  // 0x5555555555555555, anchor, 0xaaaaaaaaaaaaaaaa, and 31 codes 11 in the
  // low 62 bits of word 4, whose last 2 bits begin the fields (element 0 =
  // 32: its low bits 00). A1 = 318 + 32 × 6 = 510, A2 = 510 + 32 × 10 +
  // 32 × 20 = 1470, A2 - A1 = 960: anchor 510 << 13 | 960 = 0x3fc3c0.
  cases.push_back(
      {"four widths, 127", 2,
       Concat({Consecutive(32, 32), Consecutive(512, 32), Consecutive(1 << 19, 32), Consecutive(uint64_t{1} << 39, 31)}),
       {0x28, 0x8000000140028006},
       {0x0000000000000000, 0x5555555555555555, 0x00000000003fc3c0, 0xaaaaaaaaaaaaaaaa,
        0x3fffffffffffffff, 0xaa9a279a59238a18, 0x5d33cb1c2fbadb2b, 0x3ffbdf3beb9e37db,
        0x1a058120380a0180, 0x8320b82a09822078, 0x384a118420f83a0d, 0x198621785a158521,
        0x21f87a1d8721b86a, 0x0e0000a000060000, 0x01a0001600012000, 0x0026000220001e00,
        0x000320002e0002a0, 0x20003e0003a00036, 0x4e0004a000460004, 0x05a0005600052000,
        0x0066000620005e00, 0x000720006e0006a0, 0x20007e0007a00076, 0x0000006000000000,
        0x00e000000000a000, 0x0000000120000000, 0x0001a00000000160, 0x2000000001e00000,
        0x0000026000000002, 0x02e000000002a000, 0x0000000320000000, 0x0003a00000000360,
        0x2000000003e00000, 0x0000046000000004, 0x04e000000004a000, 0x0000000520000000,
        0x0005a00000000560, 0x2000000005e00000, 0x0000066000000006, 0x06e000000006a000,
        0x0000000720000000, 0x0007a00000000760, 0x0000000000200000}});

  // Four widths with a tie: 16 + i, 32 + i, 128 + i (i < 16; widths 5, 6,
  // 8), 256 + i (i < 8; width 9), 2^39 + i (i < 16; width 40), n = 72.
  // Lexicon-only: u = 72, D = 7 (504), sublexicons of 18 whose largest
  // values have widths 6, 8, 9, 40 (1134): 1638 < 2880 direct. I = 64 +
  // 2 × 96 = 256, budget 1638 - 319 = 1319. Five widths on four profiles:
  // merging 5 into 6 costs 16 bits, merging 8 into 9 also 16: T3[9] = 392
  // both as {6, 8, 9} (split at 8, found first, from T2[8] = 320 = {6, 8})
  // and as {5, 6, 9} (split at 6: T2[6] = 176, + 9 × 24), and the later,
  // equal split does not replace the earlier: {6, 8, 9, 40}, 392 + 640 =
  // 1032 < 1319. (Complexity 3 finds nothing cheaper.)
  // Codes: 0-31 00; 32-47 01, 48-55 10, 56-63 11 = 0xffffaaaa55555555;
  // 64-71 11 and the 24 padding elements with element 0's profile 00 =
  // 0xffff. A1 = 256 + 32 × 6 = 448; A2 = 256 + 192 + 128 + 72 + 640, plus
  // 24 × 6 for the padding = 1432; A2 - A1 = 984: anchor 0x3803d8.
  // H1 = 6 | 8 << 14 | 9 << 28 | 1 << 63.
  cases.push_back(
      {"four widths with a tie", 2,
       Concat({Consecutive(16, 16), Consecutive(32, 16), Consecutive(128, 16), Consecutive(256, 8),
               Consecutive(uint64_t{1} << 39, 16)}),
       {0x28, 0x8000000090020006},
       {0x0000000000000000, 0xffffaaaa55555555, 0x00000000003803d8, 0x000000000000ffff,
        0xa6585d65544d2450, 0x648e28607de75c6d, 0xbeeb6caeaa689e69, 0x8786858483828180,
        0x8f8e8d8c8b8a8988, 0xc1a0b0481c0a0300, 0x0001800000000083, 0x8000000002800000,
        0x0000048000000003, 0x0680000000058000, 0x0000000780000000, 0x0009800000000880,
        0x800000000a800000, 0x00000c800000000b, 0x0e800000000d8000, 0x0000000f80000000,
        0x0000000000000080}});

  // A table and a lexicon at complexity 3: X = 0xabcdef (24 bits) 30
  // times, Y = 0x123456 (21 bits) 27 times, then 1..7 once each; n = 64.
  // Direct 1536. Lexicon-only: u = 9, sublexicons {1,2,3} (2), {4,5} (3),
  // {6,7} (3), {Y,X} (24): 66 bits, D = 4 (256): 322, chosen.
  // I = 192, budget 322 - 255 = 67; four widths cost at least 27 × 21 +
  // 30 × 24. The search over the values seen once (widths 1: 1, 2: 2,
  // 3: 4) has T2[3] = 18 (widths 2, 3), T3[3] = 17 (1, 2, 3), T2[k] = 21
  // and T3[k] = 18 above 3; the repeated list is X (30), Y (27).
  //  - 4 profiles, lexicon {X, Y} (D = 1: 57 bits; 45 bits of entries)
  //    plus three direct profiles: 57 + 18 + 45 = 120 at best, > 67.
  //  - A table of 2^0 = 1 value, X: its fields cost 0, its entry 24 bits,
  //    67 - 24 = 43 left for 3 profiles: lexicon {Y} (D = 0, 21 bits) with
  //    direct widths from T2: at k = 24, 21 + 21 = 42; at k = 3, T2[3] =
  //    18 (widths 2 and 3): 39, the best; a further table {Y} leaves
  //    39 - 24 = 15 bits, and nothing fits in them. Total 24 + 39 = 63 < 67.
  //  - A table of 2 values costs 57 + 48 > 63.
  // So profile 0 is the table {X} (main width 0, entry width 24), profiles
  // 1 and 2 direct of widths 2 and 3, profile 3 the lexicon {Y}.
  // Layout: 45 bits of lexicon and table, padding (-45) mod 64 = 19 zero
  // bits, Y (21 bits) at 19, X (24 bits) at 40, offset_base = 64: word 0 =
  // X << 40 | Y << 19. Codes: elements 0-29 (X) 00, 30-31 (Y) 11 =
  // 0xf000000000000000; 32-56 (Y) 11, 57-59 (1, 2, 3) 01, 60-63 (4..7) 10 =
  // 0xaa57ffffffffffff. Fields start at 64 + 192 = 256; elements 0-31 have
  // width 0, so A1 = 256 and the anchor is 256 << 13 = 0x200000. Fields:
  // 1, 2, 3 in 2 bits and 4, 5, 6, 7 in 3 bits from bit 256: 0x3eb39.
  // H0 = 0 | (21 - 1) << 7 | 64 << 13 = 0x80a00; H1 = 24 << 7 | 2 << 14 |
  // 3 << 28 | 21 << 42 | 20 << 49 | 20 << 55 | 1 << 63.
  cases.push_back({"table and lexicon", 3,
                   Concat({std::vector<uint64_t>(30, 0xabcdef), std::vector<uint64_t>(27, 0x123456),
                           Consecutive(1, 7)}),
                   {0x80a00, 0x8a28540030008c00},
                   {0xabcdef91a2b00000, 0xf000000000000000, 0xaa57ffffffffffff, 0x0000000000200000,
                    0x000000000003eb39}});

  // Equal counts and equal costs at complexity 3: X = 0xabcdef and Y =
  // 0x123456 60 times each, then 8..15 once (width 4); n = 128.
  // Lexicon-only: u = 10, sublexicons {8,9,10}, {11,12,13}, {14,15} of
  // width 4 and {Y, X} of 24: 80 bits, D = 4 (512): 592. I = 64 + 2 × 128
  // = 320, budget 592 - 383 = 209. The repeated list is Y, X: equal counts,
  // the smaller value first. Over the values seen once T2[k] = T3[k] = 32
  // for every k from 4 up.
  //  - 4 profiles, lexicon {Y, X}: D = 1 (120 bits), entries 45: at
  //    k = 24, 120 + 32 + 45 = 197; every lower k ties and keeps k = 24.
  //  - A table {Y} (entry width 21), 197 - 21 = 176 left; 3 profiles with
  //    the lexicon {X} (D = 0, entry 24): at k = 24, 32 + 24 = 56, the
  //    same at every k down to 4, so k = 24 stays: direct profiles of
  //    widths C2[24] = 4 and 24. A second table {X} leaves 56 - 24 = 32
  //    bits and nothing costs less. Total 21 + 56 = 77 < 197.
  //  - A table of 2 values costs 1 × 120 > 77.
  // Profile 0: table {Y} (main width 0, entry 21); profiles 1, 2: direct
  // 4 and 24; profile 3: lexicon {X}, D = 0.
  // Layout: padding 19, X (24 bits) at 19, Y (21) at 43, offset_base 64.
  // Codes: 0-59 X 11, 60-119 Y 00, 120-127 01. The fields start at 64 +
  // 320 = 384 and only 8..15 have bits, so A1 = A2 = 384: anchor 0x300000.
  // Fields 8..15 in 4 bits: 0xfedcba98.
  // H0 = (24 - 1) << 7 | 64 << 13 = 0x80b80; H1 = 21 << 7 | 4 << 14 |
  // 24 << 28 | 24 << 42 | 23 << 49 | 23 << 55 | 1 << 63.
  cases.push_back(
      {"equal counts and costs", 3,
       Concat({std::vector<uint64_t>(60, 0xabcdef), std::vector<uint64_t>(60, 0x123456),
               Consecutive(8, 8)}),
       {0x80b80, 0x8bae600180010a80},
       {0x91a2b55e6f780000, 0xffffffffffffffff, 0x00ffffffffffffff, 0x0000000000300000,
        0x0000000000000000, 0x5555000000000000, 0x00000000fedcba98}});
  return cases;
}

TEST(ShrunkArrayTest, HandCheckedEncodings) {
  for (const HandCase& c : HandCases()) {
    const Encoded e = Encode(c.values, c.complexity);
    EXPECT_EQ(e.header[0], c.header[0]) << c.label << std::hex << " 0x" << e.header[0];
    EXPECT_EQ(e.header[1], c.header[1]) << c.label << std::hex << " 0x" << e.header[1];
    EXPECT_EQ(e.words, c.words) << c.label;
    ExpectReadsBack(c.values, e.words, e.header, c.label);
    // Counting in the hash map gives the same words.
    if (c.complexity >= 2) {
      const Encoded hashed = Encode(c.values, c.complexity, ShrunkArray::Counting::kHashMap);
      EXPECT_EQ(hashed.words, c.words) << c.label;
    }
  }
}

// Equal costs never change the choice.
TEST(ShrunkArrayTest, EqualCostsKeepTheEarlierForm) {
  // One value of 3 bits: direct 3 bits, lexicon-only 3 bits (D = 0): direct.
  for (int complexity : {2, 3}) {
    const Encoded e = Encode({5}, complexity);
    EXPECT_EQ(e.header[0], 3u) << complexity;
    EXPECT_EQ(e.header[1], 0u) << complexity;
    EXPECT_EQ(e.words, std::vector<uint64_t>{5}) << complexity;
  }
  // 64 elements: w distinct values 2^16 + i (width 17) and 64 - w zeros.
  // Direct: 64 × 17 = 1088 bits; the lexicon-only form is dearer (50 or 49
  // entries of 17 bits and D = 6). Four widths cost 17 w and must be below
  // 1088 - I - 63 = 1088 - 192 - 63 = 833: at w = 49 they cost exactly 833
  // and direct stays; at w = 48 (816) they win.
  for (int wide : {49, 48}) {
    const std::vector<uint64_t> values = Concat(
        {Consecutive(uint64_t{1} << 16, wide), std::vector<uint64_t>(64 - wide, 0)});
    const Encoded e = Encode(values, 2);
    EXPECT_EQ(e.header[1] >> 63, wide == 49 ? 0u : 1u) << wide;
    EXPECT_EQ(e.words.size(), wide == 49 ? 17u : (192u + 816u + 63u) / 64u) << wide;
    ExpectReadsBack(values, e.words, e.header, "equal costs");
  }
}

// Words already in the array are kept; the new array starts at the next
// word and its positions count from the array's start: the one-value case
// after two words has offset_base 2 × 64 + 3 = 131.
TEST(ShrunkArrayTest, ExistingWordsAreKept) {
  std::vector<uint64_t> words = {0x1111, kAllOnes};
  uint64_t header[2];
  const std::vector<uint64_t> values(10, 5);
  ShrunkArray::Build(values.data(), 10, 2, header, &words);
  EXPECT_EQ(words, (std::vector<uint64_t>{0x1111, kAllOnes, 0x5}));
  EXPECT_EQ(header[0], 0x100u | uint64_t{131} << 13);
  EXPECT_EQ(header[1], 0x01040c0000000000u);
  ExpectReadsBack(values, words, header, "after two words");
}

// ---------------------------------------------------------------------------
// Round trips.

// The bits a direct encoding of `values` takes, in words.
size_t DirectWords(const std::vector<uint64_t>& values) {
  uint64_t largest = 0;
  for (uint64_t v : values) largest = std::max(largest, v);
  return (values.size() * std::bit_width(largest) + 63) / 64;
}

TEST(ShrunkArrayTest, RoundTrips) {
  std::mt19937_64 rng(44);
  std::vector<int64_t> sizes = {1, 2, 31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129,
                                255, 256, 257, 383, 384, 385, 1000};
  for (int i = 0; i < 3; ++i) sizes.push_back(1 + rng() % 20000);
  for (Distribution d : kDistributions) {
    for (int64_t n : sizes) {
      const std::vector<uint64_t> values = Values(d, n, rng);
      const size_t direct = DirectWords(values);
      for (int complexity = 1; complexity <= 3; ++complexity) {
        const std::string label = std::string(Name(d)) + " n=" + std::to_string(n) +
                                  " complexity " + std::to_string(complexity);
        const Encoded e = Encode(values, complexity);
        ExpectReadsBack(values, e.words, e.header, label);
        // Complexity 1 is direct; the others keep a form only when it is
        // smaller than direct, index and padding included.
        if (complexity == 1) {
          EXPECT_EQ(e.words.size(), direct) << label;
          EXPECT_EQ(e.header[1] >> 63, 0u) << label;
        }
        EXPECT_LE(e.words.size(), direct) << label;
      }
    }
  }
}

// A million elements: few cases, as the sanitized run reads every one.
TEST(ShrunkArrayTest, RoundTripsOfAMillion) {
  std::mt19937_64 rng(1000000);
  const struct {
    Distribution distribution;
    int complexity;
  } kCases[] = {
      {Distribution::kAddresses, 3},
      {Distribution::kRepeats, 3},
      {Distribution::kHeavyTailed, 2},
  };
  for (const auto& c : kCases) {
    const std::vector<uint64_t> values = Values(c.distribution, 1000000, rng);
    const Encoded e = Encode(values, c.complexity);
    ExpectReadsBack(values, e.words, e.header, Name(c.distribution));
    EXPECT_LE(e.words.size(), DirectWords(values)) << Name(c.distribution);
  }
}

// The 32-bit input is widened first: the same words as the 64-bit input
// of the same values.
TEST(ShrunkArrayTest, ThirtyTwoBitInput) {
  std::mt19937_64 rng(32);
  for (Distribution d : kDistributions) {
    for (int64_t n : {0, 1, 64, 65, 97, 129, 5000}) {
      std::vector<uint64_t> values = Values(d, n, rng);
      std::vector<uint32_t> narrow(values.size());
      for (size_t i = 0; i < values.size(); ++i) {
        narrow[i] = static_cast<uint32_t>(values[i] >> (i % 2 == 0 ? 32 : 0));
        values[i] = narrow[i];
      }
      for (int complexity = 1; complexity <= 3; ++complexity) {
        const std::string label = std::string(Name(d)) + " n=" + std::to_string(n) +
                                  " complexity " + std::to_string(complexity);
        Encoded e;
        ShrunkArray::Build(narrow.data(), n, complexity, e.header, &e.words);
        const Encoded wide = Encode(values, complexity);
        EXPECT_EQ(e.words, wide.words) << label;
        EXPECT_EQ(e.header[0], wide.header[0]) << label;
        EXPECT_EQ(e.header[1], wide.header[1]) << label;
        ExpectReadsBack(values, e.words, e.header, label);
      }
    }
  }
}

// Existing words of any number are kept, the reader counting positions
// from the start of the whole array, in both modes.
TEST(ShrunkArrayTest, RoundTripsAfterExistingWords) {
  std::mt19937_64 rng(7);
  for (Distribution d : kDistributions) {
    for (int64_t n : {1, 64, 97, 300}) {
      const std::vector<uint64_t> values = Values(d, n, rng);
      for (int complexity = 1; complexity <= 3; ++complexity) {
        const std::string label = std::string(Name(d)) + " n=" + std::to_string(n) +
                                  " complexity " + std::to_string(complexity);
        const Encoded alone = Encode(values, complexity);
        std::vector<uint64_t> words(1 + rng() % 5);
        for (auto& w : words) w = rng();
        const std::vector<uint64_t> before = words;
        uint64_t header[2];
        ShrunkArray::Build(values.data(), n, complexity, header, &words);
        ASSERT_GE(words.size(), before.size()) << label;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), words.begin())) << label;
        EXPECT_EQ(words.size() - before.size(), alone.words.size()) << label;
        EXPECT_EQ(header[1], alone.header[1]) << label;  // widths and mode
        ExpectReadsBack(values, words, header, label);
      }
    }
  }
}

// The counting array and the hash map give the same output.
TEST(ShrunkArrayTest, CountingMethodsAgree) {
  std::mt19937_64 rng(10);
  for (Distribution d : {Distribution::kConstant, Distribution::kSmall, Distribution::kRepeats,
                         Distribution::kHeavyTailed}) {
    for (int64_t n : {1, 65, 129, 3000}) {
      std::vector<uint64_t> values = Values(d, n, rng);
      // Small enough for a counting array either way.
      for (auto& v : values) v %= 100000;
      for (int complexity = 2; complexity <= 3; ++complexity) {
        const std::string label = std::string(Name(d)) + " n=" + std::to_string(n) +
                                  " complexity " + std::to_string(complexity);
        const Encoded by_array = Encode(values, complexity, ShrunkArray::Counting::kArray);
        const Encoded by_map = Encode(values, complexity, ShrunkArray::Counting::kHashMap);
        const Encoded by_size = Encode(values, complexity);
        EXPECT_EQ(by_array.words, by_map.words) << label;
        EXPECT_EQ(by_array.header[0], by_map.header[0]) << label;
        EXPECT_EQ(by_array.header[1], by_map.header[1]) << label;
        EXPECT_EQ(by_size.words, by_map.words) << label;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The reader.

// Profiled arrays whose last block holds 100 (97..127: word 4 partial), 80
// (padded to 96) and 50 (padded to 64) elements; elements of widths 1, 7,
// 20 and 64 in random order, so that sums before and after each anchor
// mix all four profiles.
TEST(ShrunkArrayReaderTest, EveryGroupAndAnchor) {
  std::mt19937_64 rng(128);
  for (int64_t last : {100, 80, 50}) {
    const int64_t n = 3 * 128 + last;
    std::vector<uint64_t> values(n);
    for (auto& v : values) {
      const int widths[] = {1, 7, 20, 64};
      const int w = widths[rng() % 4];
      v = (uint64_t{1} << (w - 1)) | (w == 1 ? 0 : rng() >> (65 - w));
    }
    const Encoded e = Encode(values, 2);
    ASSERT_EQ(e.header[1] >> 63, 1u) << "profiled, last block " << last;
    ShrunkArray::Reader reader;
    reader.Init(e.words.data(), e.header);
    for (int64_t block = 0; block < 4; ++block) {
      for (int64_t r : {0, 31, 32, 63, 64, 95, 96, 127}) {
        const int64_t i = 128 * block + r;
        if (i < n) {
          EXPECT_EQ(reader.Get(i), values[i]) << "element " << i << ", last " << last;
        }
      }
    }
    EXPECT_EQ(reader.Get(n - 1), values[n - 1]) << "last element, last " << last;
  }
}

// Lexicon indices 0..7 fall in sublexicons 0, 1, 2, 3, 0, 1, 2, 3: the
// lexicon of eight above, element by element.
TEST(ShrunkArrayReaderTest, LexiconIndices) {
  const HandCase c = HandCases()[3];
  ASSERT_EQ(std::string(c.label), "lexicon of eight");
  ShrunkArray::Reader reader;
  reader.Init(c.words.data(), c.header);
  const uint64_t by_index[] = {1, 5, 40, 300, 2, 9, 70, 1000};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(reader.Get(i), by_index[i]) << i;
}

// A main width of 0 reads no memory.
TEST(ShrunkArrayReaderTest, WidthZeroReadsNothing) {
  const uint64_t header[2] = {0, 0};
  ShrunkArray::Reader reader;
  reader.Init(nullptr, header);
  EXPECT_EQ(reader.Get(0), 0u);
  EXPECT_EQ(reader.Get(uint64_t{1} << 40), 0u);
}

// Fields at every bit offset, straddling words, and 64 bits wide.
TEST(ShrunkArrayReaderTest, FieldsAtEveryOffset) {
  // Direct fields of 13 and 63 bits (prime to 64) start at every offset.
  for (int width : {1, 13, 63, 64}) {
    std::vector<uint64_t> values;
    for (int i = 0; i < 200; ++i) values.push_back((kAllOnes >> (64 - width)) - i % 2);
    const Encoded e = Encode(values, 1);
    ExpectReadsBack(values, e.words, e.header, "direct, width " + std::to_string(width));
  }
  // Four widths: 64-bit fields after 1-bit ones straddle words.
  std::vector<uint64_t> alternating;
  for (int i = 0; i < 200; ++i) alternating.push_back(i % 2 == 0 ? 1 : kAllOnes - i);
  Encoded e = Encode(alternating, 2);
  ASSERT_EQ(e.header[1] >> 63, 1u);
  ASSERT_EQ(e.header[0] & 0x7f, 64u);
  ExpectReadsBack(alternating, e.words, e.header, "four widths");
  // A lexicon whose 64-bit entries follow a 2-bit one: sublexicon 0 =
  // {1, 3}, the others one value of 64 bits each.
  std::vector<uint64_t> lexicon;
  for (int i = 0; i < 20; ++i) {
    for (uint64_t v : {uint64_t{1}, uint64_t{3}, (uint64_t{1} << 63) + 5, (uint64_t{1} << 63) + 7,
                       kAllOnes}) {
      lexicon.push_back(v);
    }
  }
  e = Encode(lexicon, 2);
  ASSERT_EQ(e.header[1] >> 63, 0u);
  ASSERT_EQ((e.header[1] >> 42) & 0x7f, 2u);
  ExpectReadsBack(lexicon, e.words, e.header, "lexicon");
}

// ---------------------------------------------------------------------------
// Inputs the format's own rules would mishandle.

// The most frequent value 0 in a table of one entry: its entry width is 0,
// which the header stores like a direct profile of width 0 (and a reader
// decodes alike). The value still belongs to that table, so the next table
// and the lexicon hold the values after it.
TEST(ShrunkArrayTest, TableOfZero) {
  const std::vector<uint64_t> values =
      Concat({std::vector<uint64_t>(38, 0), std::vector<uint64_t>(5, 2728670126),
              std::vector<uint64_t>(2, 257),
              {1, 1436, 3370, 25470, 383923, 445306, 472717, 583075, 2683715, 48545516, 65068334,
               322314922673, 1922051043033, 8288984919413, 1330929767320677, 8670367094890809,
               425929191407128580, 3266825997746070145}});
  const Encoded e = Encode(values, 3);
  // Profiled; profile 0 has main width 0 and entry width 0; profile 1 is a
  // table of two values (main width 1, entry width 32).
  EXPECT_EQ(e.header[1] >> 63, 1u);
  EXPECT_EQ(e.header[1] & 0x3fff, 0u);
  EXPECT_EQ((e.header[1] >> 14) & 0x7f, 1u);
  EXPECT_EQ((e.header[1] >> 21) & 0x7f, 32u);
  ExpectReadsBack(values, e.words, e.header, "table of zero");
}

// 2^64 - 1 is a value like any other, in a lexicon or a table.
TEST(ShrunkArrayTest, AllOnesInLexiconAndTable) {
  const std::vector<uint64_t> lexicon_only(10, kAllOnes);
  Encoded e = Encode(lexicon_only, 2);
  EXPECT_EQ((e.header[1] >> 42) & 0x7f, 64u);  // sublexicon 0 of width 64
  EXPECT_EQ(e.words, std::vector<uint64_t>{kAllOnes});
  ExpectReadsBack(lexicon_only, e.words, e.header, "lexicon");

  std::vector<uint64_t> tabled = Concat({std::vector<uint64_t>(40, kAllOnes), Consecutive(1, 20)});
  e = Encode(tabled, 3);
  EXPECT_EQ(e.header[1] >> 63, 1u);
  ExpectReadsBack(tabled, e.words, e.header, "table");
}

// ---------------------------------------------------------------------------
// Fatal checks.

TEST(ShrunkArrayDeathTest, ComplexityOutOfRange) {
  const std::vector<uint64_t> values = {1, 2, 3};
  EXPECT_DEATH(Encode(values, 0), "complexity_ >= 1");
  EXPECT_DEATH(Encode(values, 4), "complexity_ <= 3");
  const std::vector<uint64_t> none;
  EXPECT_DEATH(Encode(none, 0), "complexity_ >= 1");
  uint64_t header[2];
  std::vector<uint64_t> words;
  EXPECT_DEATH(ShrunkArray::Build(values.data(), -1, 1, header, &words), "positions\\(\\) >= 0");
}

}  // namespace
