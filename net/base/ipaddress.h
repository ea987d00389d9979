// IPAddress: one IPv4 or IPv6 address, a plain value copied freely, with its
// canonical text and the accessors that give an address of the other family
// when asked.
//
//   IPAddress v6(in6);                      // from an in6_addr
//   char text[IPAddress::kMaxCharBufSize];
//   v6.ToCharBuf(text);                     // "2001:db8::1", "::ffff:1.2.3.4"
//   IPAddress v4 = GetCoercedIPv4Address(v6);
//
// Text: IPv4 as four decimal numbers; IPv6 in the form of RFC 5952 (lower-
// case hexadecimal, the longest run of two or more zero groups, the first
// on a tie, written "::"), with "::ffff:a.b.c.d" for IPv4-mapped and
// "::a.b.c.d" for IPv4-compatible addresses.
//
// Scoped addresses: for fe80:0::/32 (link-local unicast) and ff02:0::/32
// (link-local multicast), bytes 4 to 7 carry a 32-bit scope identifier. The
// text and ipv6_address() give such an address with those bytes cleared.
//
// Thread-safety: a const IPAddress may be read from any thread.
#ifndef NET_BASE_IPADDRESS_H_
#define NET_BASE_IPADDRESS_H_

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

class IPAddress {
 public:
  // Longest text with its NUL: eight groups of four digits and seven ":".
  static constexpr size_t kMaxCharBufSize = 40;

  // The empty address (family 0).
  IPAddress() = default;
  explicit IPAddress(const in_addr& address);
  explicit IPAddress(const in6_addr& address);
  // `scope_id` is stored (in network order) in bytes 4 to 7 of a
  // link-local fe80:0::/32 or ff02:0::/32 address, replacing what they
  // held; 0 clears them. Other addresses carry no scope and keep their
  // bytes (the identifier is ignored).
  IPAddress(const in6_addr& address, uint32_t scope_id);

  // 0 for the empty address, AF_INET or AF_INET6.
  int address_family() const { return address_family_; }

  // AF_INET: the address. AF_INET6: logs at ERROR and returns the coerced
  // IPv4 address (GetCoercedIPv4Address). Empty: a fatal check.
  in_addr ipv4_address() const;
  // AF_INET6: the address without its scope. AF_INET: logs at ERROR and
  // returns the IPv4-mapped address. Empty: a fatal check.
  in6_addr ipv6_address() const;

  // Writes the text and its NUL into `buffer` (at least kMaxCharBufSize
  // bytes) and returns a pointer to the NUL. The empty address logs at
  // ERROR and writes the empty text.
  char* ToCharBuf(char* buffer) const;

  friend bool operator==(const IPAddress& a, const IPAddress& b);
  friend bool operator!=(const IPAddress& a, const IPAddress& b) { return !(a == b); }

 private:
  // Network order; an IPv4 address uses the first 4 bytes, the rest zero.
  uint8_t address_[16] = {};
  uint16_t address_family_ = 0;
};

// The text of `address` (IPAddress::ToCharBuf) as a string.
std::string IPAddressToString(const IPAddress& address);

// An IPv4 address for any address: an IPv4 one is returned as it is; for
// IPv6 (taken without its scope), in this order: "::" gives 0.0.0.0 and
// "::1" 127.0.0.1; IPv4-compatible and IPv4-mapped addresses give their last
// four bytes; 6to4 (2002::/16) gives bytes 2 to 5; Teredo (2001:0::/32) the
// complement of the last four bytes; any other address a hash of its first
// eight bytes inside 224.0.0.0/3 (never 255.255.255.255). The empty address
// is a fatal check.
IPAddress GetCoercedIPv4Address(const IPAddress& address);

#endif  // NET_BASE_IPADDRESS_H_
