#include "util/seeded_string_hash.h"

#include <cstring>

namespace {

// Odd 64-bit constants drawn once from a seeded generator; any odd values
// with well-spread bits serve. Entries 0-5 weigh the words of a block, 6-10
// the trailing whole words, 11 the last partial word, 12-15 start the state.
constexpr uint64_t kMultipliers[16] = {
    0xf9efa36f45261837ULL, 0x48dd59b74ddfcaf1ULL, 0xe6279ef0196fe949ULL,
    0x284a6869e2db9437ULL, 0xa5806089b04c5d4bULL, 0x7cb48d35f21d6adbULL,
    0x8a9bc33ea37e3255ULL, 0xa5f9816c9dec91d5ULL, 0x0362a313c96f3dbbULL,
    0x217f76ff154fc543ULL, 0xbe5266b75dd32c5fULL, 0x3b5e672e76df49abULL,
    0xda52b02fbdbaa6cbULL, 0xeac0b34e7e1585bbULL, 0x605dccf6d1975effULL,
    0x955482734b75497bULL,
};

inline uint64_t Word32LE(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint64_t>(u[0]) | static_cast<uint64_t>(u[1]) << 8 |
         static_cast<uint64_t>(u[2]) << 16 | static_cast<uint64_t>(u[3]) << 24;
}

}  // namespace

uint64_t SeededStringHash64(const char* bytes, size_t length, uint64_t seed) {
  uint64_t a = seed + kMultipliers[14];
  uint64_t b = kMultipliers[12];
  uint64_t c = kMultipliers[13] + length * kMultipliers[15];
  const char* p = bytes;
  size_t left = length;
  for (; left >= 24; p += 24, left -= 24) {
    a += Word32LE(p) * kMultipliers[0] + Word32LE(p + 4) * kMultipliers[1];
    b += Word32LE(p + 8) * kMultipliers[2] + Word32LE(p + 12) * kMultipliers[3];
    c += Word32LE(p + 16) * kMultipliers[4] + Word32LE(p + 20) * kMultipliers[5];
    JenkinsMix64(a, b, c);
  }
  for (int i = 0; left >= 4; p += 4, left -= 4, ++i) {
    a += Word32LE(p) * kMultipliers[6 + i];
    JenkinsMix64(a, b, c);
  }
  if (left > 0) {
    char tail[4] = {0, 0, 0, 0};
    memcpy(tail, p, left);
    b += Word32LE(tail) * kMultipliers[11];
    JenkinsMix64(a, b, c);
  }
  return c;
}
