// A deterministic 64-bit hash of a byte string under a 64-bit seed, and the
// 64-bit mix it is built on (Bob Jenkins' mix64 of his lookup8 hash).
//
// The values are fixed for a given build of the table in the .cc file but
// are not promised to stay the same across releases: keep them inside the
// process (hash tables, identifiers made at run time), never in files.
//
// Thread-safety: pure functions.
#ifndef UTIL_SEEDED_STRING_HASH_H_
#define UTIL_SEEDED_STRING_HASH_H_

#include <cstddef>
#include <cstdint>

// Mixes a, b and c in place; the result of the mix is c.
inline void JenkinsMix64(uint64_t& a, uint64_t& b, uint64_t& c) {
  a -= b; a -= c; a ^= c >> 43;
  b -= c; b -= a; b ^= a << 9;
  c -= a; c -= b; c ^= b >> 8;
  a -= b; a -= c; a ^= c >> 38;
  b -= c; b -= a; b ^= a << 23;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 35;
  b -= c; b -= a; b ^= a << 49;
  c -= a; c -= b; c ^= b >> 11;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 18;
  c -= a; c -= b; c ^= b >> 22;
}

// Reads the bytes in 24-byte blocks of six 4-byte little-endian words, each
// word multiplied by its entry of a 16-entry table of 64-bit constants and
// added into the mix state, with one JenkinsMix64 per block; the trailing
// words (and a last partial word) get one mix each. The length is part of
// the state, so inputs that differ only by trailing NUL bytes differ.
uint64_t SeededStringHash64(const char* bytes, size_t length, uint64_t seed);

#endif  // UTIL_SEEDED_STRING_HASH_H_
