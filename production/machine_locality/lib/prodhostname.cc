#include "production/machine_locality/lib/prodhostname.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/hostname.h"

namespace {

// The automaton's states. 0 is dead (no way out, never accepting), 1 the
// start. The names say what has been read so far.
enum State : uint8_t {
  kDead = 0,
  kStart = 1,
  kOneLetter = 2,
  kTwoLetters = 3,
  kThreeLetters = 4,  // 4 to 6: three to five letters
  kSixLetters = 7,    // 7 to 11: six to ten letters, a dash may follow
  kTenLetters = 11,
  kManyLetters = 12,  // eleven or more
  kDash = 13,
  kLettersAfterDash = 14,
  kNumber2 = 15,      // form 2, led by 1-9
  kZero2 = 16,        // form 2, "0"
  kNumber1 = 17,      // form 1, led by 1-9
  kZero1 = 18,        // form 1, "0"
  kSuffix = 19,
  kDomain = 20,
  kColon = 21,
  kPort = 22,         // led by 1-9
  kPortZero = 23,
  kNumStates = 24,
};

constexpr bool IsLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool IsDigit(int c) { return c >= '0' && c <= '9'; }
constexpr bool IsNonZeroDigit(int c) { return c >= '1' && c <= '9'; }

constexpr bool Accepting(int state) {
  return (state >= kNumber2 && state <= kDomain) || state == kPort || state == kPortZero;
}

using Table = std::array<std::array<uint8_t, 256>, kNumStates>;

// The transition table, made at compile time from the grammar: one row per
// state, every byte not named below leads to the dead state.
constexpr Table MakeTable() {
  Table t{};
  for (int c = 0; c < 256; ++c) {
    const bool letter = IsLetter(c), digit = IsDigit(c), nonzero = IsNonZeroDigit(c);
    auto to = [&](int from, int next) { t[from][c] = static_cast<uint8_t>(next); };
    // Letters: one, two, three to ten, then eleven or more.
    if (letter) {
      for (int s = kStart; s < kManyLetters; ++s) to(s, s + 1);
      to(kManyLetters, kManyLetters);
    }
    // The number of form 1, after three or more letters.
    for (int s = kThreeLetters; s <= kManyLetters; ++s) {
      if (nonzero) to(s, kNumber1);
      if (c == '0') to(s, kZero1);
    }
    // Form 2: six to ten letters, a dash, letters, then the number.
    if (c == '-') {
      for (int s = kSixLetters; s <= kTenLetters; ++s) to(s, kDash);
    }
    if (letter) to(kDash, kLettersAfterDash), to(kLettersAfterDash, kLettersAfterDash);
    if (nonzero) to(kLettersAfterDash, kNumber2);
    if (c == '0') to(kLettersAfterDash, kZero2);
    // Digits continue a number led by 1-9; "0" takes none.
    if (digit) to(kNumber2, kNumber2), to(kNumber1, kNumber1);
    // After the number or the suffix: the suffix, the domain, the port.
    for (int s : {kNumber2, kZero2, kNumber1, kZero1, kSuffix}) {
      if (letter || c == '-') to(s, kSuffix);
      if (c == '.') to(s, kDomain);
      if (c == ':') to(s, kColon);
    }
    if (digit) to(kSuffix, kSuffix);
    if (letter || digit || c == '-' || c == '.') to(kDomain, kDomain);
    if (c == ':') to(kDomain, kColon);
    if (nonzero) to(kColon, kPort);
    if (c == '0') to(kColon, kPortZero);
    if (digit) to(kPort, kPort);
  }
  return t;
}

constexpr Table kTable = MakeTable();

// What a scan has seen so far; 16-bit offsets, 0 while unseen.
struct ScanRecord {
  uint16_t form1_prefix_end = 0;
  uint16_t form2_prefix_end = 0;  // the last leaving of states 7-11: the dash
  uint16_t number_start = 0;
  uint16_t machine_end = 0;
  uint16_t suffix_end = 0;  // not 0 exactly when a suffix was read
  uint16_t dot = 0;
  uint16_t colon = 0;
  uint8_t form = 0;  // 1 or 2 once the number is read
};

// The boundaries that leaving `state` for `next` marks at offset `i`; at the
// end of the name `next` is kDead (it matters only for the dot and colon).
inline void Leave(int state, int next, uint16_t i, ScanRecord& r) {
  switch (state) {
    case kTwoLetters:
      r.form1_prefix_end = i;
      break;
    case kThreeLetters:
    case kThreeLetters + 1:
    case kThreeLetters + 2:
    case kManyLetters:
    case kLettersAfterDash:
      r.number_start = i;
      break;
    case kSixLetters:
    case kSixLetters + 1:
    case kSixLetters + 2:
    case kSixLetters + 3:
    case kTenLetters:
      r.number_start = i;
      r.form2_prefix_end = i;
      break;
    case kNumber2:
    case kZero2:
    case kNumber1:
    case kZero1:
      r.machine_end = i;
      r.form = state <= kZero2 ? 2 : 1;
      if (next == kDomain) r.dot = i;
      if (next == kColon) r.colon = i;
      break;
    case kSuffix:
      r.suffix_end = i;
      if (next == kDomain) r.dot = i;
      if (next == kColon) r.colon = i;
      break;
    case kDomain:
      if (next == kColon) r.colon = i;
      break;
    default:
      break;
  }
}

}  // namespace

bool ProdHostname::Scan(const char* data, size_t length, Boundaries* boundaries) {
  if (length == 0 || length > kMaxLength) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  ScanRecord r;
  int state = kStart;
  for (size_t i = 0; i < length; ++i) {
    const int next = kTable[state][bytes[i]];
    if (next == state) continue;
    if (next == kDead) return false;
    Leave(state, next, static_cast<uint16_t>(i), r);
    state = next;
  }
  if (!Accepting(state)) return false;
  Leave(state, kDead, static_cast<uint16_t>(length), r);

  Boundaries b;
  b.letter_prefix_end = r.form == 1 ? r.form1_prefix_end : r.form2_prefix_end;
  b.number_start = r.number_start;
  b.machine_end = r.machine_end;
  if (r.suffix_end != 0) {
    b.suffix_start = r.machine_end;
    b.name_end = r.suffix_end;
  } else {
    b.name_end = r.machine_end;
  }
  // The dot and the colon are recorded only on entering the domain and the
  // port, and a scan that entered them succeeds only by reading them whole.
  b.dot = r.dot;
  b.colon = r.colon;
  *boundaries = b;
  return true;
}

ProdHostname::ProdHostname(absl::string_view host) : host_(host) {
  Boundaries b;
  if (!Scan(host_.data(), host_.size(), &b)) return;
  letter_prefix_end_ = b.letter_prefix_end;
  number_start_ = b.number_start;
  machine_end_ = b.machine_end;
  suffix_start_ = b.suffix_start;
  name_end_ = b.name_end;
  dot_ = b.dot;
  colon_ = b.colon;
}

std::string ProdHostname::Lower(int32_t begin, int32_t end) const {
  return absl::AsciiStrToLower(absl::string_view(host_).substr(begin, end - begin));
}

absl::Status ProdHostname::InvalidHostnameError() const {
  return absl::InvalidArgumentError(absl::StrCat(host_, " is not a valid prod hostname"));
}

absl::StatusOr<std::string> ProdHostname::LetterPrefix() const {
  if (letter_prefix_end_ == 0) return InvalidHostnameError();
  return Lower(0, letter_prefix_end_);
}

absl::StatusOr<std::string> ProdHostname::MachineName() const {
  if (machine_end_ == 0) return InvalidHostnameError();
  return Lower(0, machine_end_);
}

absl::StatusOr<std::string> ProdHostname::NameWithSuffix() const {
  if (name_end_ == 0) return InvalidHostnameError();
  return Lower(0, name_end_);
}

std::optional<std::string> ProdHostname::MaybeSuffix() const {
  if (suffix_start_ == 0) return std::nullopt;
  const int32_t end = dot_ > 0 ? dot_ : colon_ > 0 ? colon_ : static_cast<int32_t>(host_.size());
  return Lower(suffix_start_, end);
}

absl::StatusOr<std::string> ProdHostname::Suffix() const {
  std::optional<std::string> suffix = MaybeSuffix();
  if (!suffix.has_value()) return absl::NotFoundError("no suffix");
  return *std::move(suffix);
}

std::optional<std::string> ProdHostname::MaybeDomainName() const {
  if (name_end_ == 0) return std::nullopt;
  if (dot_ == 0) return std::string(kDefaultProductionDomain);
  const int32_t end = colon_ > 0 ? colon_ : static_cast<int32_t>(host_.size());
  if (end == dot_ + 1) return std::nullopt;
  return Lower(dot_ + 1, end);
}

absl::StatusOr<std::string> ProdHostname::DomainName() const {
  std::optional<std::string> domain = MaybeDomainName();
  if (!domain.has_value()) return absl::NotFoundError("no domain name");
  return *std::move(domain);
}
