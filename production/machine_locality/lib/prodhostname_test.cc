#include "production/machine_locality/lib/prodhostname.h"

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "base/hostname.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

// What an accessor answers: its value, or the code of its failure.
std::string Show(const absl::StatusOr<std::string>& result) {
  if (result.ok()) return *result;
  return "<" + std::string(absl::StatusCodeToString(result.status().code())) + ">";
}

constexpr char kInvalid[] = "<INVALID_ARGUMENT>";
constexpr char kNotFound[] = "<NOT_FOUND>";

TEST(ProdHostnameTest, Shapes) {
  const std::string kDefault = "prd.quorix.test";
  struct Case {
    std::string host;
    std::string letter_prefix, machine_name, name_with_suffix, suffix, domain;
  };
  const Case cases[] = {
      // Form 1: the prefix is the first two letters; the machine is letters
      // and number.
      {"abc1", "ab", "abc1", "abc1", kNotFound, kDefault},
      {"ABCDe12", "ab", "abcde12", "abcde12", kNotFound, kDefault},
      {"abcdefghijklm7", "ab", "abcdefghijklm7", "abcdefghijklm7", kNotFound, kDefault},
      // Form 2: six and ten letters before the dash; the prefix is them all.
      {"abcdef-gh12", "abcdef", "abcdef-gh12", "abcdef-gh12", kNotFound, kDefault},
      {"ABCDEFGHIJ-K3", "abcdefghij", "abcdefghij-k3", "abcdefghij-k3", kNotFound, kDefault},
      {"abcde-fg1", kInvalid, kInvalid, kInvalid, kNotFound, kNotFound},
      {"abcdefghijk-l1", kInvalid, kInvalid, kInvalid, kNotFound, kNotFound},
      // Numbers: "0" alone; no leading zero; digits continue the number.
      {"abc0", "ab", "abc0", "abc0", kNotFound, kDefault},
      {"abc01", kInvalid, kInvalid, kInvalid, kNotFound, kNotFound},
      {"abc0x1", "ab", "abc0", "abc0x1", "x1", kDefault},
      {"abc123v6", "ab", "abc123", "abc123v6", "v6", kDefault},
      // Suffixes run to the '.', the ':' or the end; '-' may lead.
      {"abc12-v4", "ab", "abc12", "abc12-v4", "-v4", kDefault},
      {"abc12-V6.Rack3.Example", "ab", "abc12", "abc12-v6", "-v6", "rack3.example"},
      {"abc12switch:8080", "ab", "abc12", "abc12switch", "switch", kDefault},
      {"abc12-", "ab", "abc12", "abc12-", "-", kDefault},
      // Domains: more dots, also two in a row; an empty one is not found.
      {"abc1.a..b", "ab", "abc1", "abc1", kNotFound, "a..b"},
      {"abc1.", "ab", "abc1", "abc1", kNotFound, kNotFound},
      {"abc1.:80", "ab", "abc1", "abc1", kNotFound, kNotFound},
      {"abc1.x.:80", "ab", "abc1", "abc1", kNotFound, "x."},
      // Ports: "0" or led by 1-9, at least one digit; no domain gives the
      // default one.
      {"abc1:0", "ab", "abc1", "abc1", kNotFound, kDefault},
      {"abc1:01", kInvalid, kInvalid, kInvalid, kNotFound, kNotFound},
      {"abc1:", kInvalid, kInvalid, kInvalid, kNotFound, kNotFound},
      {"abc1.x:", kInvalid, kInvalid, kInvalid, kNotFound, kNotFound},
      // Other bytes, too few letters, no number, the empty name.
      {"abc1_x", kInvalid, kInvalid, kInvalid, kNotFound, kNotFound},
      {"abc1.\xe9", kInvalid, kInvalid, kInvalid, kNotFound, kNotFound},
      {"ab1", kInvalid, kInvalid, kInvalid, kNotFound, kNotFound},
      {"abcdef-gh", kInvalid, kInvalid, kInvalid, kNotFound, kNotFound},
      {"", kInvalid, kInvalid, kInvalid, kNotFound, kNotFound},
  };
  for (const Case& c : cases) {
    const ProdHostname name(c.host);
    EXPECT_EQ(Show(name.LetterPrefix()), c.letter_prefix) << c.host;
    EXPECT_EQ(Show(name.MachineName()), c.machine_name) << c.host;
    EXPECT_EQ(Show(name.NameWithSuffix()), c.name_with_suffix) << c.host;
    EXPECT_EQ(Show(name.Suffix()), c.suffix) << c.host;
    EXPECT_EQ(Show(name.DomainName()), c.domain) << c.host;
    EXPECT_EQ(name.host(), c.host);
  }
}

TEST(ProdHostnameTest, DefaultDomainIsTheProductionSuffixWithoutItsDot) {
  const std::optional<std::string> domain = ProdHostname("abc1").MaybeDomainName();
  ASSERT_TRUE(domain.has_value());
  EXPECT_EQ(*domain, std::string(kProductionDomainSuffix).substr(1));
  EXPECT_EQ(domain->size(), 15u);
}

TEST(ProdHostnameTest, PositionsOfEveryPart) {
  //                      0         1         2
  //                      0123456789012345678901234
  const ProdHostname name("abcdef-gh12-v6.a.b:8080");
  EXPECT_EQ(name.letter_prefix_end(), 6);
  EXPECT_EQ(name.number_start(), 9);
  EXPECT_EQ(name.machine_end(), 11);
  EXPECT_EQ(name.suffix_start(), 11);
  EXPECT_EQ(name.name_end(), 14);
  EXPECT_EQ(name.dot(), 14);
  EXPECT_EQ(name.colon(), 18);

  const ProdHostname bare("abc7");
  EXPECT_EQ(bare.letter_prefix_end(), 2);
  EXPECT_EQ(bare.number_start(), 3);
  EXPECT_EQ(bare.machine_end(), 4);
  EXPECT_EQ(bare.suffix_start(), 0);
  EXPECT_EQ(bare.name_end(), 4);
  EXPECT_EQ(bare.dot(), 0);
  EXPECT_EQ(bare.colon(), 0);
}

TEST(ProdHostnameTest, ErrorsKeepTheNamesCase) {
  const ProdHostname name("Node.Example");
  EXPECT_EQ(name.MachineName().status(),
            absl::InvalidArgumentError("Node.Example is not a valid prod hostname"));
  EXPECT_EQ(name.LetterPrefix().status(), name.InvalidHostnameError());
  EXPECT_EQ(name.NameWithSuffix().status(), name.InvalidHostnameError());
  EXPECT_EQ(name.Suffix().status(), absl::NotFoundError("no suffix"));
  EXPECT_EQ(name.DomainName().status(), absl::NotFoundError("no domain name"));
  EXPECT_EQ(name.MaybeSuffix(), std::nullopt);
  EXPECT_EQ(name.MaybeDomainName(), std::nullopt);
  for (int32_t position : {name.letter_prefix_end(), name.number_start(), name.machine_end(),
                           name.suffix_start(), name.name_end(), name.dot(), name.colon()}) {
    EXPECT_EQ(position, 0);
  }
}

TEST(ProdHostnameTest, LengthLimitIsSixteenBitPositions) {
  // "abc1." and a domain up to the last byte the 16-bit positions allow.
  std::string name = "abc1." + std::string(ProdHostname::kMaxLength - 5, 'x');
  ASSERT_EQ(name.size(), 32767u);
  ProdHostname longest(name);
  EXPECT_EQ(Show(longest.MachineName()), "abc1");
  EXPECT_EQ(longest.DomainName()->size(), 32762u);

  // A number that long: the end of the machine is the length itself.
  std::string digits = "abc" + std::string(ProdHostname::kMaxLength - 3, '1');
  EXPECT_EQ(ProdHostname(digits).machine_end(), 32767);

  name.push_back('x');
  EXPECT_EQ(ProdHostname(name).MachineName().status().code(), absl::StatusCode::kInvalidArgument);
  ProdHostname::Boundaries untouched;
  untouched.dot = 99;
  EXPECT_FALSE(ProdHostname::Scan(name.data(), name.size(), &untouched));
  EXPECT_EQ(untouched.dot, 99);
}

TEST(ProdHostnameTest, ScanReadsOnlyTheGivenBytes) {
  // The bytes after `length` are not part of the name.
  const char text[] = "abc1:80xyz";
  ProdHostname::Boundaries b;
  ASSERT_TRUE(ProdHostname::Scan(text, 7, &b));
  EXPECT_EQ(b.colon, 4);
  EXPECT_FALSE(ProdHostname::Scan(text, 10, &b));
  // An embedded NUL byte is a byte like any other outside the grammar.
  EXPECT_FALSE(ProdHostname::Scan("abc1\0", 5, &b));
  EXPECT_FALSE(ProdHostname::Scan(text, 0, &b));
}

}  // namespace
