#include "util/coding/shrunk-array.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/logging.h"

// Header words (H0, H1):
//   H0 bits 0-6    main width of profile 3
//   H0 bits 7-12   entry width of sublexicon 3, minus 1
//   H0 bits 13-63  offset_base: the position right after the tables
//   H1 bits 0-6, 14-20, 28-34   main widths of profiles 0, 1, 2
//   H1 bits 7-13, 21-27, 35-41  table entry widths of profiles 0, 1, 2 (0: direct)
//   H1 bits 42-48  entry width of sublexicon 0 (0: profile 3 has no lexicon)
//   H1 bits 49-54, 55-60        entry widths of sublexicons 1, 2, minus 1
//   H1 bit 63      1: profiled mode, 0: direct mode
// Unused widths (-1 inside the builder) are stored as 0.

namespace {

constexpr int kProfileBits = 2;
constexpr int kProfiles = 4;
constexpr int64_t kBlockElements = 128;
constexpr int64_t kOffsetMax = (int64_t{1} << 51) - 1;
constexpr int64_t kint64one = 1;
constexpr int kWidths = 65;  // bit widths 0..64

// Counts by bit width.
using Histogram = std::array<int64_t, kWidths>;

int Width(uint64_t v) { return std::bit_width(v); }

// The width of an index into u entries.
int IndexWidth(int64_t u) { return u < 2 ? 0 : Width(static_cast<uint64_t>(u - 1)); }

// The elements the profile index covers: n rounded up within its last block
// to 64 elements (1..64 there) or 96 (65..96), exact above.
int64_t PaddedCount(int64_t n) {
  const int64_t full = (n - 1) / kBlockElements * kBlockElements;
  const int64_t last = n - full;
  return full + (last <= 64 ? 64 : last <= 96 ? 96 : last);
}

// Bits of the profile index: an anchor word per block and two bits per
// (padded) element.
int64_t IndexBits(int64_t n) {
  const int64_t blocks = (n - 1) / kBlockElements + 1;
  return 64 * blocks + 2 * PaddedCount(n);
}

// A stored width: unused (-1) is 0.
uint64_t Stored(int width) { return width < 0 ? 0 : static_cast<uint64_t>(width); }

}  // namespace

// One build: measures the values, searches the forms, writes the winner.
class ShrunkArray::Builder {
 public:
  Builder(const uint64_t* values, int64_t n, int complexity, uint64_t* header,
          std::vector<uint64_t>* out, Counting counting)
      : values_(values),
        n_(n),
        complexity_(complexity),
        header_(header),
        out_(out),
        counting_(counting) {}

  void Build();

 private:
  // Sizes of a lexicon of u values split into four sublexicons.
  struct Lexicon {
    int64_t bits = 0;
    int widths[4] = {};
  };

  // A form found by the table and lexicon search: tables first, then direct
  // profiles (ascending widths), then the lexicon as profile 3.
  struct Form {
    int64_t main_bits = 0;
    int64_t lex_bits = 0;
    int tables = 0;
    int table_exponent[3] = {};  // a table of 2^c values has main width c
    int table_width[3] = {};
    int directs = 0;
    int direct_width[3] = {};
    int lexicon_index_width = 0;
    int lexicon_widths[4] = {};
    int64_t lexicon_values = 0;
  };

  int64_t positions() const { return n_; }

  void Count();
  template <typename Visit>
  void ForEachCount(Visit visit) const;
  void BuildPrefixRecords();
  const Histogram& Snapshot(int64_t k) const;
  void SearchProfiles(const Histogram& h);
  void Split(int k, int w);
  void TraceBack(int profiles, int top, int* widths) const;
  Lexicon LexiconCost(int64_t u, const Histogram& h) const;
  bool SearchTablesAndLexicon(int a, int64_t b, int e, int64_t budget, Form* form) const;
  void TakeForm(const Form& form, bool profiled);
  void Write();
  void WriteIndex(const std::vector<uint8_t>& profiles);
  void PutBits(uint64_t v, int w);

  // Inputs.
  const uint64_t* const values_;
  const int64_t n_;
  const int complexity_;
  uint64_t* const header_;
  std::vector<uint64_t>* const out_;
  const Counting counting_;

  // Measures.
  uint64_t largest_ = 0;
  uint64_t smallest_ = 0;
  int width_min_ = 0;
  int width_max_ = 0;
  int64_t distinct_ = 0;
  int64_t values_repeated_ = 0;
  int64_t singles_ = 0;
  Histogram element_histogram_ = {};  // every element
  Histogram single_histogram_ = {};   // the values seen once
  // Counts, in one of the two: an array indexed by value, or a hash map.
  bool counted_in_array_ = false;
  std::vector<uint32_t> count_array_;
  absl::flat_hash_map<uint64_t, int64_t> count_map_;
  // The repeated values and their counts, by count descending, then value.
  std::vector<std::pair<uint64_t, int64_t>> repeated_;
  // Prefix records, k = 0..values_repeated_: the total count of the first k
  // repeated values and the width of the largest of them; snapshots of the
  // distinct histogram of the repeated values from position k on, for the
  // k with at most three one bits (the sums of up to three table sizes).
  std::vector<int64_t> prefix_count_;
  std::vector<uint8_t> prefix_width_;
  absl::flat_hash_map<int64_t, Histogram> prefix_snapshot_;

  // Profile search tables: cost_[k][w] is the cheapest coding of the values
  // of widths width_min_..w with k profiles, the top one of width w;
  // chosen_[k][w] the width of the profile below it (w: none added).
  // searched_sum_[w] is h[width_min_] + ... + h[w] of the histogram h of
  // the last search.
  int64_t cost_[kProfiles + 1][kWidths] = {};
  int chosen_[kProfiles + 1][kWidths] = {};
  int64_t searched_sum_[kWidths] = {};

  // The chosen form.
  int best_width_main_[kProfiles] = {};
  int best_width_lex_[7] = {};  // table widths of profiles 0..2, then sublexicons 0..3
  int64_t best_bits_main_ = 0;
  int64_t best_bits_lex_ = 0;
  int64_t best_bits_index_ = 0;  // 0: direct mode
  int64_t values_lex_last_ = 0;  // entries of the lexicon
  // Profiles 0..tables_-1 have tables. Kept apart from the widths: a table
  // of the one value 0 has entry width 0, which the header stores like a
  // direct profile (and a reader decodes alike: its fields are all 0), but
  // its value is still taken from the repeated list before the next table.
  int tables_ = 0;

  // The writer.
  int64_t offset_base_ = 0;
  int bits_buffered_ = 0;
  uint64_t bit_buffer_ = 0;
  absl::flat_hash_map<uint64_t, uint64_t> code_map_;  // value -> profile + 4 × index
};

void ShrunkArray::Builder::Build() {
  CHECK(complexity_ >= 1);
  CHECK(complexity_ <= 3);
  CHECK(positions() >= 0);
  if (n_ == 0) {
    header_[0] = 0;
    header_[1] = 0;
    return;
  }
  largest_ = *std::max_element(values_, values_ + n_);
  width_max_ = Width(largest_);
  if (complexity_ >= 2) {
    Count();
    BuildPrefixRecords();
  }
  CHECK(width_max_ == 0 || positions() <= std::numeric_limits<int64_t>::max() / width_max_)
      << ": ShrunkArray raw input too big";

  // Direct: every element in width_max_ bits.
  std::fill(std::begin(best_width_main_), std::end(best_width_main_), -1);
  std::fill(std::begin(best_width_lex_), std::end(best_width_lex_), -1);
  best_width_main_[3] = width_max_;
  best_bits_main_ = n_ * width_max_;

  if (complexity_ >= 2) {
    // The lexicon of every distinct value, in direct mode.
    Form form;
    if (SearchTablesAndLexicon(1, 0, 0, best_bits_main_, &form)) TakeForm(form, false);

    // Four widths. A profiled form pays for its index and for the padding
    // that aligns it (up to 63 bits), so it must win by more than both.
    const int64_t index_bits = IndexBits(n_);
    int64_t budget = best_bits_main_ + best_bits_lex_ - index_bits - 63;
    SearchProfiles(element_histogram_);
    Split(4, width_max_);
    const int64_t four_width = cost_[4][width_max_];
    if (four_width < budget) {
      std::fill(std::begin(best_width_lex_), std::end(best_width_lex_), -1);
      TraceBack(4, width_max_, best_width_main_);
      for (int p = 0; p < 3; ++p) best_width_lex_[p] = 0;  // direct
      best_bits_main_ = four_width;
      best_bits_lex_ = 0;
      best_bits_index_ = index_bits;
      values_lex_last_ = 0;
      budget = four_width;
    }

    if (complexity_ == 3) {
      SearchProfiles(single_histogram_);
      if (SearchTablesAndLexicon(kProfiles, 0, 0, budget, &form)) {
        TakeForm(form, true);
        best_bits_index_ = index_bits;
      }
    }
  }
  Write();
}

template <typename Visit>
void ShrunkArray::Builder::ForEachCount(Visit visit) const {
  if (counted_in_array_) {
    for (uint64_t v = 0; v < count_array_.size(); ++v) {
      if (count_array_[v] != 0) visit(v, static_cast<int64_t>(count_array_[v]));
    }
  } else {
    for (const auto& [v, count] : count_map_) visit(v, count);
  }
}

void ShrunkArray::Builder::Count() {
  // Small values are counted in an array indexed by value (10 × n entries
  // at most); others in a hash map. The array's counts are 32 bits wide,
  // so it is taken only while n fits.
  counted_in_array_ =
      counting_ == Counting::kArray ||
      (counting_ == Counting::kBySize && largest_ / 10 < static_cast<uint64_t>(n_) &&
       n_ <= std::numeric_limits<uint32_t>::max());
  smallest_ = values_[0];
  auto seen = [this](int64_t count) {
    if (count == 1) ++distinct_;
    if (count == 2) ++values_repeated_;
  };
  if (counted_in_array_) {
    count_array_.assign(largest_ + 1, 0);
    for (int64_t i = 0; i < n_; ++i) {
      smallest_ = std::min(smallest_, values_[i]);
      seen(++count_array_[values_[i]]);
    }
  } else {
    for (int64_t i = 0; i < n_; ++i) {
      smallest_ = std::min(smallest_, values_[i]);
      seen(++count_map_[values_[i]]);
    }
  }
  width_min_ = Width(smallest_);

  repeated_.reserve(values_repeated_);
  ForEachCount([this](uint64_t v, int64_t count) {
    if (count == 1) {
      ++single_histogram_[Width(v)];
      ++singles_;
    } else {
      repeated_.emplace_back(v, count);
    }
  });
  const int64_t i = repeated_.size();
  CHECK(i == values_repeated_);
  std::sort(repeated_.begin(), repeated_.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
}

void ShrunkArray::Builder::BuildPrefixRecords() {
  const int64_t records = complexity_ == 3 ? values_repeated_ + 1 : 1;
  auto has_snapshot = [this](int64_t k) {
    return complexity_ == 3 ? std::popcount(static_cast<uint64_t>(k)) < 4 : k == 0;
  };
  prefix_count_.resize(records);
  prefix_width_.resize(records);
  int64_t total = 0;
  uint64_t largest = 0;
  for (int64_t k = 1; k < records; ++k) {
    total += repeated_[k - 1].second;
    largest = std::max(largest, repeated_[k - 1].first);
    prefix_count_[k] = total;
    prefix_width_[k] = static_cast<uint8_t>(Width(largest));
  }

  // The distinct histogram of the repeated values from position k on.
  Histogram distinct = {};
  for (int64_t k = values_repeated_; k >= 1; --k) {
    if (has_snapshot(k)) prefix_snapshot_[k] = distinct;
    const auto& [v, count] = repeated_[k - 1];
    ++distinct[Width(v)];
    element_histogram_[Width(v)] += count;
  }
  prefix_snapshot_[0] = distinct;
  for (int w = width_min_; w <= width_max_; ++w) element_histogram_[w] += single_histogram_[w];
}

const Histogram& ShrunkArray::Builder::Snapshot(int64_t k) const {
  const auto it = prefix_snapshot_.find(k);
  CHECK(it != prefix_snapshot_.end());
  return it->second;
}

// One entry of the profile search: cost_[k][w] from cost_[k - 1], over the
// histogram of the last search.
void ShrunkArray::Builder::Split(int k, int w) {
  // Adding a profile of the same width adds nothing; a split must be
  // strictly cheaper, so among equal costs the unsplit candidate, then the
  // larger split, stays.
  int64_t best = cost_[k - 1][w];
  int chosen = w;
  for (int split = w - 1; split >= width_min_; --split) {
    const int64_t cost = cost_[k - 1][split] + w * (searched_sum_[w] - searched_sum_[split]);
    if (cost < best) {
      best = cost;
      chosen = split;
    }
  }
  cost_[k][w] = best;
  chosen_[k][w] = chosen;
}

void ShrunkArray::Builder::SearchProfiles(const Histogram& h) {
  int64_t running = 0;
  for (int w = width_min_; w <= width_max_; ++w) {
    running += h[w];
    searched_sum_[w] = running;
    cost_[1][w] = w * running;
    chosen_[1][w] = w;
  }
  for (int k = 2; k <= 3; ++k) {
    for (int w = width_min_; w <= width_max_; ++w) Split(k, w);
  }
}

// The widths of `profiles` profiles, ascending, the top one `top`, from the
// choices of the last profile search.
void ShrunkArray::Builder::TraceBack(int profiles, int top, int* widths) const {
  widths[profiles - 1] = top;
  for (int j = profiles - 1; j >= 1; --j) widths[j - 1] = chosen_[j + 1][widths[j]];
}

ShrunkArray::Builder::Lexicon ShrunkArray::Builder::LexiconCost(int64_t u,
                                                                const Histogram& h) const {
  // Sublexicon j holds (u + 3 - j) / 4 values, the smallest in sublexicon 0.
  // The width of its largest value is the width at which the running count
  // of the histogram reaches the sublexicon's last rank.
  Lexicon lexicon;
  int64_t end = 0;
  int w = 0;
  int64_t below = h[0];  // values of width <= w
  for (int j = 0; j < 4; ++j) {
    const int64_t size = (u + 3 - j) / 4;
    if (size == 0) {
      lexicon.widths[j] = j == 0 ? 1 : lexicon.widths[j - 1];
      continue;
    }
    end += size;
    while (below < end && w < kWidths - 1) below += h[++w];
    lexicon.widths[j] = std::max(w, 1);
    lexicon.bits += size * lexicon.widths[j];
  }
  return lexicon;
}

// The table and lexicon search: with `a` profiles left, the first `b`
// repeated values taken by tables above, tables of at least 2^e values and
// `budget` bits. True when it found a form cheaper than the budget, stored
// in *form. Every comparison is strict: among equal costs the first
// candidate found stays.
bool ShrunkArray::Builder::SearchTablesAndLexicon(int a, int64_t b, int e, int64_t budget,
                                                  Form* form) const {
  int64_t best = budget;
  bool found = false;
  const Histogram& taken_later = Snapshot(b);  // the repeated values from b on
  if (a == 1) {
    // The lexicon holds everything not taken.
    Histogram h = taken_later;
    for (int w = 0; w < kWidths; ++w) h[w] += single_histogram_[w];
    const int64_t u = values_repeated_ - b + singles_;
    const Lexicon lexicon = LexiconCost(u, h);
    const int d = IndexWidth(u);
    const int64_t main_bits = d * (n_ - prefix_count_[b]);
    if (lexicon.bits + main_bits >= best) return false;
    *form = Form{};
    form->main_bits = main_bits;
    form->lex_bits = lexicon.bits;
    form->lexicon_index_width = d;
    std::copy(lexicon.widths, lexicon.widths + 4, form->lexicon_widths);
    form->lexicon_values = u;
    return true;
  }

  // The lexicon as the last profile: the repeated values from b on, and the
  // values seen once that are wider than the top direct profile k.
  Histogram h = taken_later;
  int64_t f = values_repeated_ - b;
  int64_t g = prefix_count_[values_repeated_] - prefix_count_[b];
  for (int k = width_max_; k >= width_min_; --k) {
    if (f >= (kint64one << e)) {
      const int d = IndexWidth(f);
      // g and d only grow as k goes down.
      if (g * d >= best) break;
      const int64_t main_bits = g * d + cost_[a - 1][k];
      const Lexicon lexicon = LexiconCost(f, h);
      if (main_bits + lexicon.bits < best) {
        best = main_bits + lexicon.bits;
        found = true;
        *form = Form{};
        form->main_bits = main_bits;
        form->lex_bits = lexicon.bits;
        form->directs = a - 1;
        TraceBack(a - 1, k, form->direct_width);
        form->lexicon_index_width = d;
        std::copy(lexicon.widths, lexicon.widths + 4, form->lexicon_widths);
        form->lexicon_values = f;
      }
    }
    f += single_histogram_[k];
    g += single_histogram_[k];
    h[k] += single_histogram_[k];
  }

  // A table of the next 2^c repeated values as the next profile.
  for (int c = e; c < 62; ++c) {
    const int64_t size = kint64one << c;
    if (size > values_repeated_ - b || size + size / 2 >= distinct_ - b) break;
    const int64_t elements_cost = c * (prefix_count_[b + size] - prefix_count_[b]);
    if (elements_cost >= best) continue;
    // The prefix record gives the width of the largest of the first b +
    // 2^c repeated values: this table's largest, or wider when a table
    // above holds a wider value.
    const int entry_width = prefix_width_[b + size];
    const int64_t remaining = best - elements_cost - size * entry_width;
    if (remaining <= 0) continue;
    Form rest;
    if (!SearchTablesAndLexicon(a - 1, b + size, c, remaining, &rest)) continue;
    best = elements_cost + size * entry_width + rest.main_bits + rest.lex_bits;
    found = true;
    *form = rest;
    std::copy_backward(rest.table_exponent, rest.table_exponent + rest.tables,
                       form->table_exponent + rest.tables + 1);
    std::copy_backward(rest.table_width, rest.table_width + rest.tables,
                       form->table_width + rest.tables + 1);
    form->table_exponent[0] = c;
    form->table_width[0] = entry_width;
    form->tables = rest.tables + 1;
    form->main_bits += elements_cost;
    form->lex_bits += size * entry_width;
  }
  return found;
}

// Makes `form` the best: in direct mode only the lexicon-only form (profile
// 3 the lexicon, no other profile); in profiled mode tables, direct
// profiles and the lexicon.
void ShrunkArray::Builder::TakeForm(const Form& form, bool profiled) {
  std::fill(std::begin(best_width_main_), std::end(best_width_main_), -1);
  std::fill(std::begin(best_width_lex_), std::end(best_width_lex_), -1);
  if (profiled) {
    CHECK(form.tables + form.directs == 3);
    for (int t = 0; t < form.tables; ++t) {
      best_width_main_[t] = form.table_exponent[t];
      best_width_lex_[t] = form.table_width[t];
    }
    for (int d = 0; d < form.directs; ++d) {
      best_width_main_[form.tables + d] = form.direct_width[d];
      best_width_lex_[form.tables + d] = 0;
    }
  }
  best_width_main_[3] = form.lexicon_index_width;
  for (int j = 0; j < 4; ++j) best_width_lex_[3 + j] = form.lexicon_widths[j];
  best_bits_main_ = form.main_bits;
  best_bits_lex_ = form.lex_bits;
  values_lex_last_ = form.lexicon_values;
  tables_ = form.tables;
}

void ShrunkArray::Builder::PutBits(uint64_t v, int w) {
  if (w == 0) return;
  bit_buffer_ |= v << bits_buffered_;
  const int total = bits_buffered_ + w;
  if (total < 64) {
    bits_buffered_ = total;
    return;
  }
  out_->push_back(bit_buffer_);
  bit_buffer_ = bits_buffered_ == 0 ? 0 : v >> (64 - bits_buffered_);
  bits_buffered_ = total - 64;
}

void ShrunkArray::Builder::Write() {
  const bool profiled = best_bits_index_ != 0;
  PutBits(0, profiled ? static_cast<int>(-best_bits_lex_ & 63) : 0);
  CHECK(best_bits_lex_ <= kOffsetMax - bits_buffered_) << ": ShrunkArray capacity exceeded";
  CHECK(out_->size() <= (kOffsetMax - bits_buffered_ - best_bits_lex_) >> 6)
      << ": ShrunkArray capacity exceeded";
  offset_base_ = 64 * static_cast<int64_t>(out_->size()) + bits_buffered_ + best_bits_lex_;

  // Which profile is what.
  const bool has_lexicon = best_width_lex_[3] > 0;
  bool is_table[kProfiles] = {};
  bool is_direct[kProfiles] = {};
  for (int p = 0; p < 3; ++p) {
    is_table[p] = p < tables_;
    is_direct[p] = profiled && !is_table[p] && best_width_main_[p] >= 0;
  }
  is_direct[3] = !has_lexicon;
  int top_direct = -1;
  for (int p = 0; p < kProfiles; ++p) {
    if (is_direct[p]) top_direct = p;
    if (is_table[p] || (p == 3 && has_lexicon)) {
      CHECK(best_width_main_[p] <= 64 - kProfileBits);
    }
  }
  // With no direct profile every value seen once goes to the lexicon.
  const int width_direct_max = top_direct >= 0 ? best_width_main_[top_direct] : width_min_ - 1;
  CHECK(width_direct_max + 1 >= width_min_);
  int64_t values_lex_nonlast = 0;
  for (int p = 0; p < 3; ++p) {
    if (is_table[p]) values_lex_nonlast += kint64one << best_width_main_[p];
  }
  CHECK(values_lex_nonlast <= values_repeated_);

  if (has_lexicon) {
    const int profile = 3;
    CHECK(values_lex_last_ <= kint64one << best_width_main_[profile]);
    std::vector<uint64_t> lexicon;
    lexicon.reserve(values_lex_last_);
    for (int64_t k = values_lex_nonlast; k < values_repeated_; ++k) {
      lexicon.push_back(repeated_[k].first);
    }
    ForEachCount([&](uint64_t v, int64_t count) {
      if (count == 1 && Width(v) > width_direct_max) lexicon.push_back(v);
    });
    const int64_t i = lexicon.size();
    CHECK(i == values_lex_last_);
    std::sort(lexicon.begin(), lexicon.end());
    // Sublexicon j holds the next (u + 3 - j) / 4 values in ascending order;
    // the r-th of sublexicon j has the index 4r + j.
    int64_t start[4];
    int64_t next = 0;
    for (int j = 0; j < 4; ++j) {
      start[j] = next;
      next += (i + 3 - j) / 4;
    }
    // The code map reserves no value as a marker: 2^64 - 1 is coded like
    // any other value.
    code_map_.reserve(values_lex_last_ + values_lex_nonlast);
    for (int64_t index = i - 1; index >= 0; --index) {
      const int j = static_cast<int>(index & 3);
      const uint64_t v = lexicon[start[j] + (index >> 2)];
      PutBits(v, best_width_lex_[3 + j]);
      code_map_[v] = 3 + 4 * static_cast<uint64_t>(index);
    }
  }

  // The tables of profiles 2, 1, 0; the table of the lowest profile holds
  // the most frequent values.
  int64_t table_start[3] = {};
  for (int p = 1; p < 3; ++p) {
    table_start[p] = table_start[p - 1] + (is_table[p - 1] ? kint64one << best_width_main_[p - 1] : 0);
  }
  int64_t i = values_lex_nonlast;
  for (int p = 2; p >= 0; --p) {
    if (!is_table[p]) continue;
    for (int64_t index = (kint64one << best_width_main_[p]) - 1; index >= 0; --index, --i) {
      const uint64_t v = repeated_[table_start[p] + index].first;
      PutBits(v, best_width_lex_[p]);
      code_map_[v] = p + 4 * static_cast<uint64_t>(index);
    }
  }
  CHECK(i == 0);

  // Main field widths by profile; unused profiles never occur.
  int width[kProfiles];
  for (int p = 0; p < kProfiles; ++p) width[p] = static_cast<int>(Stored(best_width_main_[p]));
  // A value outside the code map takes the first direct profile whose
  // limit (2^w - 1) holds it, otherwise the top direct profile.
  int direct_for_width[kWidths];
  for (int w = 0; w < kWidths; ++w) {
    direct_for_width[w] = top_direct;
    for (int p = 0; p < kProfiles; ++p) {
      if (is_direct[p] && best_width_main_[p] >= w) {
        direct_for_width[w] = p;
        break;
      }
    }
  }
  auto code = [&](uint64_t v, int* profile) -> uint64_t {
    if (!code_map_.empty()) {
      const auto it = code_map_.find(v);
      if (it != code_map_.end()) {
        *profile = static_cast<int>(it->second & 3);
        return it->second >> 2;
      }
    }
    *profile = direct_for_width[Width(v)];
    DCHECK(*profile >= 0);  // every value is in the code map when no profile is direct
    return v;
  };

  if (profiled) {
    CHECK(bits_buffered_ == 0);
    CHECK(bit_buffer_ == 0);
    CHECK(positions() >= 1);
    // The index comes first, so the codes are kept for the fields (the
    // fields themselves only when some differ from the values).
    std::vector<uint8_t> profiles(n_);
    std::vector<uint64_t> fields(code_map_.empty() ? 0 : n_);
    for (int64_t k = 0; k < n_; ++k) {
      int p;
      const uint64_t field = code(values_[k], &p);
      profiles[k] = static_cast<uint8_t>(p);
      if (!fields.empty()) fields[k] = field;
    }
    WriteIndex(profiles);
    for (int64_t k = 0; k < n_; ++k) {
      PutBits(fields.empty() ? values_[k] : fields[k], width[profiles[k]]);
    }
  } else {
    for (int64_t k = 0; k < n_; ++k) {
      int p;
      const uint64_t field = code(values_[k], &p);
      PutBits(field, width[3]);
    }
  }
  if (bits_buffered_ != 0) {
    out_->push_back(bit_buffer_);
    bit_buffer_ = 0;
    bits_buffered_ = 0;
  }

  const uint64_t offset_base = static_cast<uint64_t>(offset_base_);
  CHECK(offset_base << 13 >> 13 == offset_base);
  for (int p = 0; p < kProfiles; ++p) {
    CHECK(best_width_main_[p] >= -1);
    CHECK(best_width_main_[p] <= 64);
  }
  for (int p = 0; p < 7; ++p) {
    CHECK(best_width_lex_[p] >= -1);
    CHECK(best_width_lex_[p] <= 64);
  }
  if (!has_lexicon) {
    for (int j = 3; j < 7; ++j) CHECK(best_width_lex_[j] == -1);
  } else {
    CHECK(best_width_lex_[3] != 0);
    for (int j = 4; j < 7; ++j) {
      CHECK(best_width_lex_[j] != 0);
      CHECK(best_width_lex_[j] >= 1);
      CHECK(best_width_lex_[j] <= 64);
    }
  }
  // Sublexicons 1..3 are stored minus 1.
  header_[0] = Stored(best_width_main_[3]) | (has_lexicon ? Stored(best_width_lex_[6]) - 1 : 0) << 7 |
               offset_base << 13;
  header_[1] = Stored(best_width_main_[0]) | Stored(best_width_lex_[0]) << 7 |
               Stored(best_width_main_[1]) << 14 | Stored(best_width_lex_[1]) << 21 |
               Stored(best_width_main_[2]) << 28 | Stored(best_width_lex_[2]) << 35 |
               (has_lexicon ? Stored(best_width_lex_[3]) : 0) << 42 |
               (has_lexicon ? Stored(best_width_lex_[4]) - 1 : 0) << 49 |
               (has_lexicon ? Stored(best_width_lex_[5]) - 1 : 0) << 55 |
               uint64_t{profiled} << 63;
}

// The profile index, block by block. The running position starts after
// the index; an element's main field advances it by its profile's width.
// Padding elements of the last block carry the first element's profile and
// advance the running position, but have no main field.
void ShrunkArray::Builder::WriteIndex(const std::vector<uint8_t>& profiles) {
  int width[kProfiles];
  for (int p = 0; p < kProfiles; ++p) width[p] = static_cast<int>(Stored(best_width_main_[p]));
  const int64_t padded_total = PaddedCount(n_);
  int64_t offset = offset_base_ + best_bits_index_;
  for (int64_t first = 0; first < padded_total; first += kBlockElements) {
    const int64_t padded = std::min(kBlockElements, padded_total - first);
    uint64_t groups[4] = {};
    int64_t anchor1 = 0;
    int64_t anchor2 = 0;
    for (int64_t j = 0; j < padded; ++j) {
      const int p = first + j < n_ ? profiles[first + j] : profiles[0];
      if (j == 32) anchor1 = offset;
      if (j == 96) anchor2 = offset;
      groups[j >> 5] |= static_cast<uint64_t>(p) << (2 * (j & 31));
      offset += width[p];
    }
    if (padded == 64) anchor2 = anchor1;
    if (padded == 96) anchor2 = offset;
    for (int64_t anchor : {anchor1, anchor2}) {
      CHECK(anchor <= kOffsetMax) << ": ShrunkArray capacity exceeded";
    }
    PutBits(groups[0], 64);
    PutBits(groups[1], 64);
    PutBits(static_cast<uint64_t>(anchor1) << 13 | static_cast<uint64_t>(anchor2 - anchor1), 64);
    if (padded > 64) PutBits(groups[2], 64);
    if (padded > 96) PutBits(groups[3], static_cast<int>(2 * (padded - 96)));
  }
}

void ShrunkArray::Build(const uint64_t* values, int64_t n, int complexity, uint64_t* header,
                        std::vector<uint64_t>* out, Counting counting) {
  Builder(values, n, complexity, header, out, counting).Build();
}

void ShrunkArray::Build(const uint32_t* values, int64_t n, int complexity, uint64_t* header,
                        std::vector<uint64_t>* out, Counting counting) {
  const std::vector<uint64_t> wide(values, values + std::max<int64_t>(n, 0));
  Builder(wide.data(), n, complexity, header, out, counting).Build();
}

// ---------------------------------------------------------------------------
// The reader.

namespace {

// The reader object handed out by NewReader; it adds nothing to its base.
template <typename Base>
class ReaderImpl : public Base {
 public:
  ~ReaderImpl() override = default;
};

}  // namespace

ShrunkArray::Reader::~Reader() = default;

void ShrunkArray::Reader::Init(const uint64_t* words, const uint64_t* header) {
  const uint64_t h0 = header[0];
  const uint64_t h1 = header[1];
  auto bits = [](uint64_t word, int at, int count) {
    return static_cast<int>((word >> at) & ((uint64_t{1} << count) - 1));
  };
  words_ = words;
  profiled_ = (h1 >> 63) != 0;
  width_main_[0] = bits(h1, 0, 7);
  width_main_[1] = bits(h1, 14, 7);
  width_main_[2] = bits(h1, 28, 7);
  width_main_[3] = bits(h0, 0, 7);
  const int width_table[3] = {bits(h1, 7, 7), bits(h1, 21, 7), bits(h1, 35, 7)};
  width_sub_[0] = bits(h1, 42, 7);
  width_sub_[1] = bits(h1, 49, 6) + 1;
  width_sub_[2] = bits(h1, 55, 6) + 1;
  width_sub_[3] = bits(h0, 7, 6) + 1;
  lexicon_sum_[0] = width_sub_[0];
  for (int j = 1; j < 4; ++j) lexicon_sum_[j] = lexicon_sum_[j - 1] + width_sub_[j];
  const uint64_t offset_base = h0 >> 13;
  index_word_ = offset_base >> 6;

  // O0, O1, O2: a table of 2^w entries of m bits ends where the next one
  // (towards lower positions) begins; B3 lies below the last. A direct
  // profile (m = 0) may have a main width of 64: no shift then.
  uint64_t table_end[3];
  uint64_t end = offset_base;
  for (int p = 0; p < 3; ++p) {
    table_end[p] = end;
    if (width_table[p] != 0) end -= static_cast<uint64_t>(width_table[p]) << width_main_[p];
  }
  lexicon_end_ = end;

  resolves_ = false;
  for (int p = 0; p < 4; ++p) {
    // Direct: an empty entry at the index's first bit, and the field kept.
    entry_base_[p] = 64 * index_word_;
    entry_stride_[p] = 0;
    entry_shift_[p] = 0;
    keep_field_[p] = ~uint64_t{0};
    for (int c = 0; c < 4; ++c) entry_offset_[p][c] = entry_width_[p][c] = 0;
    if (p < 3 && width_table[p] != 0) {
      // Entry v of the table lies at [O_p - (v + 1) × m, O_p - v × m).
      entry_base_[p] = table_end[p];
      entry_stride_[p] = width_table[p];
      keep_field_[p] = 0;
      resolves_ = true;
      for (int c = 0; c < 4; ++c) entry_offset_[p][c] = entry_width_[p][c] = width_table[p];
    } else if (p == 3 && width_sub_[0] != 0) {
      // Entry v of the lexicon lies at B3 - (R × (v / 4) + L_(v mod 4)).
      entry_base_[p] = lexicon_end_;
      entry_stride_[p] = lexicon_sum_[3];
      entry_shift_[p] = 2;
      keep_field_[p] = 0;
      resolves_ = true;
      for (int c = 0; c < 4; ++c) {
        entry_offset_[p][c] = lexicon_sum_[c];
        entry_width_[p][c] = width_sub_[c];
      }
    }
  }
}

std::unique_ptr<ShrunkArray::Reader> ShrunkArray::NewReader(const uint64_t* words,
                                                            const uint64_t* header) {
  auto reader = std::make_unique<ReaderImpl<Reader>>();
  reader->Init(words, header);
  return reader;
}
