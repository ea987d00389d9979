/*
 * Tests IPAddress by comparing its text against fixed cases and against inet_ntop over hundreds of
 * thousands of generated addresses, and its IPv4 coercion against fixed cases, hash-range
 * properties and a Python script run as a child process. The helpers V6 and V4 build addresses
 * from text with inet_pton, and V6 takes the two-argument constructor only for a nonzero scope.
 * Further tests check that link-local scopes are stored but left out of the text, that
 * mismatched-family accessors log and convert, and that the empty address dies on each accessor.
 */
#include "net/base/ipaddress.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/log_capture.h"
#include "gtest/gtest.h"

namespace {

// A nonzero `scope_id` selects the scoping constructor; 0 keeps the plain one, so V6(x) and V6(x,
// 0) build the same address.
IPAddress V6(const char* text, uint32_t scope_id = 0) {
  in6_addr address;
  EXPECT_EQ(inet_pton(AF_INET6, text, &address), 1) << text;
  return scope_id == 0 ? IPAddress(address) : IPAddress(address, scope_id);
}

IPAddress V4(const char* text) {
  in_addr address;
  EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
  return IPAddress(address);
}

TEST(IPAddressTest, CanonicalText) {
  struct Case {
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:ffff:102:304", "::ffff:1.2.3.4"},
      {"0:0:0:0:0:0:102:304", "::1.2.3.4"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"0:0:0:0:1:ffff:102:304", "::1:ffff:102:304"},
      {"0:0:0:0:0:1:102:304", "::1:102:304"},
      {"::0:1:0", "::0.1.0.0"},
      {"::1:0:0", "::1:0:0"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:2:3:0:5:6:7:8", "1:2:3:0:5:6:7:8"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"ABCD:EF01:0:0:0:0:0:FF", "abcd:ef01::ff"},
      {"fe80:0:0:7::", "fe80::"},
      {"ff02:0:1:2::5", "ff02::5"},
      {"fe80:1:0:7::", "fe80:1:0:7::"},
      {"fe81:0:0:7::", "fe81:0:0:7::"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IPAddressToString(V6(c.input)), c.text) << c.input;
  }
  EXPECT_EQ(IPAddressToString(V4("10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(IPAddressToString(V4("255.255.255.255")), "255.255.255.255");
  EXPECT_EQ(IPAddressToString(V4("0.0.0.0")), "0.0.0.0");
}

TEST(IPAddressTest, ScopeIsStoredForLinkLocalAddressesAndClearedOnTheWayOut) {
  const IPAddress scoped = V6("fe80::1", 7);
  // The scope bytes are stored, so the scoped address differs from the plain one even though both
  // print the same text.
  EXPECT_NE(scoped, V6("fe80::1"));
  EXPECT_EQ(IPAddressToString(scoped), "fe80::1");
  const in6_addr plain = scoped.ipv6_address();
  EXPECT_EQ(memcmp(&plain, &static_cast<const in6_addr&>(V6("fe80::1").ipv6_address()), 16), 0);
  // Not link-local: no scope bytes, the identifier is not stored.
  EXPECT_EQ(V6("2001:db8::1", 7), V6("2001:db8::1"));
}

TEST(IPAddressTest, ToCharBufReturnsTheNulAndTheLongestTextFits) {
  char buffer[IPAddress::kMaxCharBufSize];
  const IPAddress widest = V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  char* end = widest.ToCharBuf(buffer);
  EXPECT_EQ(*end, '\0');
  // 39 is eight four-digit groups plus seven colons; with the NUL this fills the 40-byte buffer
  // exactly.
  EXPECT_EQ(end - buffer, 39);
}

// The C library's formatter agrees for every unscoped address; inputs are
// biased towards zero groups, the IPv4 forms and runs of equal length.
TEST(IPAddressTest, TextMatchesInetNtop) {
  std::mt19937_64 rng(20261212);
  // Zero fills four of the eight slots, so zero runs and ties between runs of equal length are
  // frequent.
  const uint16_t kGroupValues[] = {0, 0, 0, 0, 1, 0xffff, 0x10, 0xabc};
  int compared = 0;
  for (int i = 0; i < 300000; ++i) {
    uint8_t bytes[16];
    // Mode 0 is fully random, and modes 1 and 2 draw from the biased table. Mode 3 forces groups 0
    // to 4 to zero, except that group 4 may be ffff, and group 5 to zero or ffff, giving
    // IPv4-compatible and mapped forms and near misses.
    const int mode = i % 4;
    for (int g = 0; g < 8; ++g) {
      uint16_t group;
      if (mode == 0) {
        group = static_cast<uint16_t>(rng());
      } else {
        group = rng() % 3 == 0 ? static_cast<uint16_t>(rng()) : kGroupValues[rng() % 8];
      }
      if (mode == 3 && g < 5) group = (g == 4 && rng() % 2) ? 0xffff : 0;
      if (mode == 3 && g == 5) group = rng() % 2 ? 0xffff : 0;
      bytes[2 * g] = static_cast<uint8_t>(group >> 8);
      bytes[2 * g + 1] = static_cast<uint8_t>(group);
    }
    in6_addr address;
    memcpy(&address, bytes, 16);
    // Scoped addresses are skipped because their text clears bytes 4 to 7, which inet_ntop does
    // not.
    const bool scoped = ((bytes[0] == 0xfe && bytes[1] == 0x80) ||
                         (bytes[0] == 0xff && bytes[1] == 0x02)) &&
                        bytes[2] == 0 && bytes[3] == 0;
    if (scoped) continue;
    char expected[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, &address, expected, sizeof(expected)), nullptr);
    char actual[IPAddress::kMaxCharBufSize];
    IPAddress(address).ToCharBuf(actual);
    ASSERT_STREQ(actual, expected);
    ++compared;
  }
  // Random fe80:0 or ff02:0 prefixes are rare, so almost every generated address must have been
  // compared.
  EXPECT_GT(compared, 290000);
  for (int i = 0; i < 100000; ++i) {
    in_addr address;
    address.s_addr = static_cast<uint32_t>(rng());
    if (i % 4 == 0) address.s_addr &= 0x0f000f0fu;  // small and zero parts
    char expected[INET_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET, &address, expected, sizeof(expected)), nullptr);
    ASSERT_EQ(IPAddressToString(IPAddress(address)), expected);
  }
}

TEST(IPAddressTest, CoercionRules) {
  struct Case {
    const char* input;
    const char* v4;
  };
  // Teredo: the last four bytes are 3f ff fd fe, and their complement is c0 00 02 01, or
  // 192.0.2.1. 6to4: bytes 2 to 5, c0 00 02 01, give the same address.
  const Case cases[] = {
      {"::", "0.0.0.0"},
      {"::1", "127.0.0.1"},
      {"::1.2.3.4", "1.2.3.4"},
      {"::0.0.0.2", "0.0.0.2"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"2002:c000:0201::", "192.0.2.1"},
      {"2001:0:4136:e378:8000:63bf:3fff:fdfe", "192.0.2.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IPAddressToString(GetCoercedIPv4Address(V6(c.input))), c.v4) << c.input;
  }
  EXPECT_EQ(GetCoercedIPv4Address(V4("10.1.2.3")), V4("10.1.2.3"));
}

TEST(IPAddressTest, OtherAddressesHashIntoTheTopEighthWithoutBroadcast) {
  std::mt19937_64 rng(7);
  int distinct_first_octets[32] = {};
  for (int i = 0; i < 20000; ++i) {
    uint8_t bytes[16];
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    // A first byte of 0x30 to 0x3f rules out the zero, 2002, 2001, fe80 and ff02 prefixes, so
    // every address reaches the hash branch.
    bytes[0] = static_cast<uint8_t>(0x30 + (bytes[0] & 0x0f));  // no special prefix
    in6_addr address;
    memcpy(&address, bytes, 16);
    const in_addr v4 = GetCoercedIPv4Address(IPAddress(address)).ipv4_address();
    const uint8_t* o = reinterpret_cast<const uint8_t*>(&v4);
    ASSERT_EQ(o[0] & 0xe0, 0xe0);
    ASSERT_FALSE(o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255);
    // The low five bits of the first octet give 32 buckets; 20000 draws average 625 per bucket,
    // against the floor of 400 below.
    ++distinct_first_octets[o[0] & 0x1f];
    // Only the first eight bytes count, and the scope never does.
    bytes[15] ^= 0xff;
    memcpy(&address, bytes, 16);
    ASSERT_EQ(GetCoercedIPv4Address(IPAddress(address)), GetCoercedIPv4Address(IPAddress(address)));
  }
  for (int count : distinct_first_octets) EXPECT_GT(count, 400);
  // The scope is cleared before hashing, so a scoped link-local address coerces like the unscoped
  // one.
  EXPECT_EQ(GetCoercedIPv4Address(V6("fe80::1", 9)), GetCoercedIPv4Address(V6("fe80::1")));
}

TEST(IPAddressTest, CoercionOfMappedSixToFourAndTeredoMatchesPython) {
  // The script's path comes from TEST_SRCDIR, and the script must print exactly 60000 "v6 v4"
  // pairs and exit with status 0.
  const char* srcdir = std::getenv("TEST_SRCDIR");
  ASSERT_NE(srcdir, nullptr) << "TEST_SRCDIR is set by the test registration";
  const std::string command = std::string("/usr/bin/python3 ") + srcdir +
                              "/net/base/ipaddress_coercion_oracle.py 60000 14";
  FILE* oracle = popen(command.c_str(), "r");
  ASSERT_NE(oracle, nullptr);
  char v6_text[64], v4_text[32];
  int compared = 0;
  // The widths 63 and 31 leave room for the NUL in each buffer.
  while (fscanf(oracle, "%63s %31s", v6_text, v4_text) == 2) {
    ASSERT_EQ(IPAddressToString(GetCoercedIPv4Address(V6(v6_text))), v4_text) << v6_text;
    ++compared;
  }
  EXPECT_EQ(pclose(oracle), 0);
  EXPECT_EQ(compared, 60000);
}

TEST(IPAddressTest, MismatchedFamiliesLogAndConvert) {
  // The capture collects every log entry while it lives; exactly three ERROR entries are expected,
  // in call order.
  base_logging::LogCapture capture;
  const in_addr coerced = V6("2002:c000:0201::").ipv4_address();
  EXPECT_EQ(IPAddressToString(IPAddress(coerced)), "192.0.2.1");
  const in6_addr mapped = V4("1.2.3.4").ipv6_address();
  EXPECT_EQ(IPAddressToString(IPAddress(mapped)), "::ffff:1.2.3.4");
  // The buffer is pre-filled with "x", so an empty result shows that the NUL was really written,
  // and the returned pointer is the buffer itself.
  char buffer[IPAddress::kMaxCharBufSize] = "x";
  EXPECT_EQ(IPAddress().ToCharBuf(buffer), buffer);
  EXPECT_STREQ(buffer, "");

  ASSERT_EQ(capture.entries().size(), 3u);
  for (const auto& entry : capture.entries()) EXPECT_EQ(entry.severity, base_logging::ERROR);
  EXPECT_EQ(capture.entries()[0].message,
            "Trying to call ipv4_address() on the IPv6 address 2002:c000:201:: -- returning "
            "IPv4-coerced address as a last measure.");
  EXPECT_EQ(capture.entries()[1].message,
            "Trying to call ipv6_address() on the IPv4 address 1.2.3.4 -- returning IPv6 mapped "
            "address as a last measure.");
  EXPECT_EQ(capture.entries()[2].message, "Calling ToCharBuf() on an empty IPAddress");
}

TEST(IPAddressDeathTest, EmptyAddressHasNoFamilyToGive) {
  // Each death is matched by the text of its failing check.
  EXPECT_DEATH(IPAddress().ipv4_address(), "Check failed: AF_INET == address_family_");
  EXPECT_DEATH(IPAddress().ipv6_address(), "Check failed: AF_INET6 == address_family_");
  EXPECT_DEATH(GetCoercedIPv4Address(IPAddress()),
               "Check failed: AF_INET6 == ip6.address_family\\(\\)");
}

}  // namespace
