/*
 * Holds an IPv4 or IPv6 address as raw bytes with its family, and renders it into a caller's
 * buffer, returning a pointer to the terminating nul. For link-local and link-scope multicast IPv6
 * prefixes a scope id is packed into bytes 4 to 7; equality sees it, while the text form and
 * ipv6_address() clear it. IPv6 text drops leading zeros, compresses the longest zero run and
 * shows mapped or compatible IPv4 tails in dotted form. Asking for the other family logs an error
 * and converts, and GetCoercedIPv4Address maps IPv6 to IPv4 through known embeddings or, failing
 * those, a hash.
 */
#include "net/base/ipaddress.h"

#include <sys/socket.h>

#include <cstring>

#include "base/logging.h"
#include "util/seeded_string_hash.h"

namespace {

// A failed check whose text names the family constants (CHECK would show
// their expanded values).
#define IPADDRESS_CHECK_FAMILY(condition)                            \
  if (!(condition))                                                  \
  ::base_logging::LogMessageFatal(__FILE__, __LINE__) << "Check failed: " #condition " "

// Bytes 4 to 7 of fe80:0::/32 and ff02:0::/32 hold the scope identifier.
bool IsLinkLocalWithScopeBytes(const uint8_t* b) {
  // True for fe80:0::/32 and ff02:0::/32 alone: the first two bytes pick the prefix and bytes 2
  // and 3 must be zero.
  return ((b[0] == 0xfe && b[1] == 0x80) || (b[0] == 0xff && b[1] == 0x02)) && b[2] == 0 &&
         b[3] == 0;
}

// Writes 0 to 255 with no leading zeros and returns the position after the last digit: 7 gives
// "7", 42 "42", 200 "200".
char* WriteDecimalByte(uint8_t value, char* out) {
  if (value >= 100) {
    *out++ = static_cast<char>('0' + value / 100);
    value %= 100;
    *out++ = static_cast<char>('0' + value / 10);
    *out++ = static_cast<char>('0' + value % 10);
  } else if (value >= 10) {
    *out++ = static_cast<char>('0' + value / 10);
    *out++ = static_cast<char>('0' + value % 10);
  } else {
    *out++ = static_cast<char>('0' + value);
  }
  return out;
}

// The returned pointer is at the nul, so end minus buffer is the text length without it.
char* WriteIPv4(const uint8_t* b, char* out) {
  out = WriteDecimalByte(b[0], out);
  for (int i = 1; i < 4; ++i) {
    *out++ = '.';
    out = WriteDecimalByte(b[i], out);
  }
  *out = '\0';
  return out;
}

// Lowercase hex without leading zeros; the loop stops at shift 0, so 0 still prints "0". For
// 0x0db8 the top nibble is zero, shift drops to 8, giving "db8".
char* WriteHexGroup(uint16_t group, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  int shift = 12;
  while (shift > 0 && (group >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *out++ = kHex[(group >> shift) & 0xf];
  return out;
}

// Groups first..7 joined by ":".
char* WriteGroups(const uint16_t* groups, int first, int end, char* out) {
  for (int i = first; i < end; ++i) {
    if (i > first) *out++ = ':';
    out = WriteHexGroup(groups[i], out);
  }
  return out;
}

// Works on a copy so the scope bytes can be cleared without changing the stored address; the text
// never shows the scope id.
char* WriteIPv6(const uint8_t* raw, char* out) {
  uint8_t b[16];
  memcpy(b, raw, 16);
  if (IsLinkLocalWithScopeBytes(b)) memset(b + 4, 0, 4);
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

  if ((groups[0] | groups[1] | groups[2] | groups[3]) == 0) {
    // The two IPv4 forms are decided by the first 64 bits.
    if (groups[4] == 0 && groups[5] == 0xffff) {
      memcpy(out, "::ffff:", 7);
      return WriteIPv4(b + 12, out + 7);
    }
    if (groups[4] == 0 && groups[5] == 0 && groups[6] != 0) {
      memcpy(out, "::", 2);
      return WriteIPv4(b + 12, out + 2);
    }
    int first = 4;
    while (first < 8 && groups[first] == 0) ++first;
    *out++ = ':';
    *out++ = ':';
    out = WriteGroups(groups, first, 8, out);
    *out = '\0';
    return out;
  }

  // The longest run of two or more zero groups; the first on a tie.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // Without a run of two, lone zero groups print as "0".
  if (best_start < 0) {
    out = WriteGroups(groups, 0, 8, out);
  } else {
    out = WriteGroups(groups, 0, best_start, out);
    *out++ = ':';
    *out++ = ':';
    // A run that reaches the end leaves this call empty, giving text such as "1::".
    out = WriteGroups(groups, best_start + best_length, 8, out);
  }
  *out = '\0';
  return out;
}

}  // namespace

// The four bytes are copied as stored in in_addr, so address_ keeps network byte order.
IPAddress::IPAddress(const in_addr& address) : address_family_(AF_INET) {
  memcpy(address_, &address, 4);
}

IPAddress::IPAddress(const in6_addr& address) : address_family_(AF_INET6) {
  memcpy(address_, &address, 16);
}

// The scope id goes into bytes 4 to 7 most significant byte first, and only for the two scoped
// prefixes; scope 3 gives bytes 0, 0, 0, 3, and any other address ignores it.
IPAddress::IPAddress(const in6_addr& address, uint32_t scope_id) : IPAddress(address) {
  if (IsLinkLocalWithScopeBytes(address_)) {
    address_[4] = static_cast<uint8_t>(scope_id >> 24);
    address_[5] = static_cast<uint8_t>(scope_id >> 16);
    address_[6] = static_cast<uint8_t>(scope_id >> 8);
    address_[7] = static_cast<uint8_t>(scope_id);
  }
}

// buffer must hold IPAddress::kMaxCharBufSize chars; an empty address (family 0) logs and yields
// "".
char* IPAddress::ToCharBuf(char* buffer) const {
  switch (address_family_) {
    case AF_INET:
      return WriteIPv4(address_, buffer);
    case AF_INET6:
      return WriteIPv6(address_, buffer);
    case 0:
      LOG(ERROR) << "Calling ToCharBuf() on an empty IPAddress";
      *buffer = '\0';
      return buffer;
    default:
      LOG(FATAL) << "Unknown address family " << address_family_;
  }
  return buffer;  // not reached: LOG(FATAL) ends the process
}

in_addr IPAddress::ipv4_address() const {
  // An IPv6 address is coerced rather than refused; any family other than IPv4 or IPv6 then fails
  // the check with the constants' names in its text.
  if (address_family_ == AF_INET6) {
    LOG(ERROR) << "Trying to call ipv4_address() on the IPv6 address " << IPAddressToString(*this)
               << " -- returning IPv4-coerced address as a last measure.";
    return GetCoercedIPv4Address(*this).ipv4_address();
  }
  IPADDRESS_CHECK_FAMILY(AF_INET == address_family_);
  in_addr result;
  memcpy(&result, address_, 4);
  return result;
}

in6_addr IPAddress::ipv6_address() const {
  in6_addr result;
  // An IPv4 address is returned in mapped form, ::ffff: followed by its four bytes.
  if (address_family_ == AF_INET) {
    LOG(ERROR) << "Trying to call ipv6_address() on the IPv4 address " << IPAddressToString(*this)
               << " -- returning IPv6 mapped address as a last measure.";
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    memcpy(mapped + 12, address_, 4);
    memcpy(&result, mapped, 16);
    return result;
  }
  IPADDRESS_CHECK_FAMILY(AF_INET6 == address_family_);
  memcpy(&result, address_, 16);
  // The scope bytes are cleared so callers receive a plain in6_addr.
  if (IsLinkLocalWithScopeBytes(address_)) memset(reinterpret_cast<uint8_t*>(&result) + 4, 0, 4);
  return result;
}

bool operator==(const IPAddress& a, const IPAddress& b) {
  // All 16 bytes are compared, so two link-local addresses differing only in scope id are unequal.
  return a.address_family_ == b.address_family_ && memcmp(a.address_, b.address_, 16) == 0;
}

std::string IPAddressToString(const IPAddress& address) {
  char buffer[IPAddress::kMaxCharBufSize];
  const char* end = address.ToCharBuf(buffer);
  // The length comes from the end pointer ToCharBuf returns.
  return std::string(buffer, static_cast<size_t>(end - buffer));
}

IPAddress GetCoercedIPv4Address(const IPAddress& ip6) {
  if (ip6.address_family() == AF_INET) return ip6;
  IPADDRESS_CHECK_FAMILY(AF_INET6 == ip6.address_family());
  // ipv6_address() has already cleared any scope bytes, so the scope id never changes the result.
  const in6_addr address = ip6.ipv6_address();
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&address);
  uint8_t v4[4];
  static constexpr uint8_t kZero[12] = {};
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(b, kZero, 12) == 0) {
    // "::" gives 0.0.0.0, "::1" 127.0.0.1, the other IPv4-compatible
    // addresses their last four bytes.
    const bool loopback = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 1;
    if (loopback) {
      v4[0] = 127, v4[1] = 0, v4[2] = 0, v4[3] = 1;
    } else {
      memcpy(v4, b + 12, 4);
    }
  } else if (memcmp(b, kMappedPrefix, 12) == 0) {
    memcpy(v4, b + 12, 4);
  } else if (b[0] == 0x20 && b[1] == 0x02) {  // 6to4
    memcpy(v4, b + 2, 4);
  } else if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {  // Teredo
    // A Teredo address holds its client IPv4 address bit-inverted in the last four bytes;
    // complementing restores it.
    for (int i = 0; i < 4; ++i) v4[i] = static_cast<uint8_t>(~b[12 + i]);
  } else {
    // Folded to 32 bits; the input and the seed are fixed, the hash is ours.
    const uint64_t wide = SeededStringHash64(reinterpret_cast<const char*>(b), 8, 314159265);
    uint32_t hash = static_cast<uint32_t>(wide ^ (wide >> 32));
    if (hash >= 0xfffffffeu) hash = 0xfffffffeu;
    for (int i = 0; i < 4; ++i) v4[i] = static_cast<uint8_t>(hash >> (8 * i));
    v4[0] |= 0xe0;  // into 224.0.0.0/3
    if (v4[0] == 0xff && v4[1] == 0xff && v4[2] == 0xff && v4[3] == 0xff) v4[3] = 0xfe;
  }
  in_addr result;
  memcpy(&result, v4, 4);
  return IPAddress(result);
}
