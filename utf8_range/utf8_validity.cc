#include "utf8_range/utf8_validity.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace utf8_range {
namespace {

// A table-driven automaton: one load for the byte's class and one for the
// next state per byte, no data-dependent branch, so mixed text costs no
// mispredictions. ASCII runs are skipped eight bytes at a time between
// sequences.
//
// Byte classes: which bytes may lead or continue a sequence. The second
// byte's narrower ranges after E0, ED, F0 and F4 refuse overlong forms,
// surrogates and code points above U+10FFFF.
enum Class : uint8_t {
  kAscii,       // 00..7F
  kCont80,      // 80..8F
  kCont90,      // 90..9F
  kContA0,      // A0..BF
  kBad,         // C0, C1, F5..FF
  kLead2,       // C2..DF
  kLeadE0,      // E0
  kLead3,       // E1..EC, EE, EF
  kLeadED,      // ED
  kLeadF0,      // F0
  kLead4,       // F1..F3
  kLeadF4,      // F4
  kClasses
};

// States: how much of a sequence is still to come.
enum State : uint8_t {
  kAccept,     // between sequences
  kReject,     // stays rejected
  kNeed1,      // one continuation byte
  kNeed2,      // two continuation bytes
  kAfterE0,    // A0..BF, then one
  kAfterED,    // 80..9F, then one
  kNeed3,      // three continuation bytes
  kAfterF0,    // 90..BF, then two
  kAfterF4,    // 80..8F, then two
  kStates
};

constexpr std::array<uint8_t, 256> MakeClasses() {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 256; ++b) {
    uint8_t k = kBad;
    if (b <= 0x7F) k = kAscii;
    else if (b <= 0x8F) k = kCont80;
    else if (b <= 0x9F) k = kCont90;
    else if (b <= 0xBF) k = kContA0;
    else if (b <= 0xC1) k = kBad;
    else if (b <= 0xDF) k = kLead2;
    else if (b == 0xE0) k = kLeadE0;
    else if (b == 0xED) k = kLeadED;
    else if (b <= 0xEF) k = kLead3;
    else if (b == 0xF0) k = kLeadF0;
    else if (b <= 0xF3) k = kLead4;
    else if (b == 0xF4) k = kLeadF4;
    c[b] = k;
  }
  return c;
}

using Transitions = std::array<std::array<uint8_t, kClasses>, kStates>;

constexpr Transitions MakeTransitions() {
  Transitions t{};
  for (auto& row : t) row.fill(kReject);
  t[kAccept][kAscii] = kAccept;
  t[kAccept][kLead2] = kNeed1;
  t[kAccept][kLeadE0] = kAfterE0;
  t[kAccept][kLead3] = kNeed2;
  t[kAccept][kLeadED] = kAfterED;
  t[kAccept][kLeadF0] = kAfterF0;
  t[kAccept][kLead4] = kNeed3;
  t[kAccept][kLeadF4] = kAfterF4;
  for (uint8_t k : {kCont80, kCont90, kContA0}) {
    t[kNeed1][k] = kAccept;
    t[kNeed2][k] = kNeed1;
    t[kNeed3][k] = kNeed2;
  }
  t[kAfterE0][kContA0] = kNeed1;
  t[kAfterED][kCont80] = kNeed1;
  t[kAfterED][kCont90] = kNeed1;
  t[kAfterF0][kCont90] = kNeed2;
  t[kAfterF0][kContA0] = kNeed2;
  t[kAfterF4][kCont80] = kNeed2;
  return t;
}

constexpr std::array<uint8_t, 256> kClassOf = MakeClasses();
constexpr Transitions kNext = MakeTransitions();

}  // namespace

bool IsStructurallyValid(absl::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = p + bytes.size();
  uint8_t state = kAccept;
  while (p < end) {
    if (state == kAccept) {
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if ((word & 0x8080808080808080ull) != 0) break;
        p += 8;
      }
    }
    // A stretch of up to 64 bytes through the automaton, then a look at the
    // state (a rejected text stops early, an accepted one may skip ASCII).
    const uint8_t* const stop = end - p > 64 ? p + 64 : end;
    for (; p < stop; ++p) state = kNext[state][kClassOf[*p]];
    if (state == kReject) return false;
  }
  return state == kAccept;
}

}  // namespace utf8_range
