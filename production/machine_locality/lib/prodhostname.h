// ProdHostname: a production machine's host name cut into its parts.
//
// A production host name is a letter code, a machine number, an optional
// suffix, an optional DNS domain and an optional port:
//
//   letters   three or more letters ("abc"), or six to ten letters, a '-'
//             and one or more letters ("abcdef-gh")
//   number    "0", or a digit 1-9 followed by any digits
//   suffix    optional: a letter or '-', then letters, digits and '-'
//   domain    optional: '.' then any letters, digits, '-' and '.' (maybe none)
//   port      optional: ':' then "0" or a digit 1-9 followed by any digits
//
// Letters and digits are ASCII; no other byte may appear. The whole name
// must match, and it holds 1 to 32767 bytes.
//
//   ProdHostname name("ABC12-v6.rack3.example:80");
//   name.LetterPrefix();    // "ab"  (form 1: the first two letters)
//   name.MachineName();     // "abc12"
//   name.NameWithSuffix();  // "abc12-v6"
//   name.Suffix();          // "-v6"
//   name.DomainName();      // "rack3.example"
//   ProdHostname("abcdef-gh0").LetterPrefix();  // "abcdef" (form 2)
//   ProdHostname("node").MachineName();  // INVALID_ARGUMENT
//                                        // "node is not a valid prod hostname"
//
// The name is scanned once, at construction, by a table-driven automaton of
// 24 states: one table look-up per byte, work only where one part ends and
// the next begins. The accessors cut the parts out of the stored name and
// lower-case them (ASCII); the name itself keeps its case, and so does the
// error message. Nothing is logged.
//
// Thread-safety: immutable after construction; any number of threads may
// call the const methods at once.
#ifndef PRODUCTION_MACHINE_LOCALITY_LIB_PRODHOSTNAME_H_
#define PRODUCTION_MACHINE_LOCALITY_LIB_PRODHOSTNAME_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "base/hostname.h"

// The two domains of production host names, 15 characters each, under the
// reserved top-level domain "test" so that no such name resolves: the
// default one, which a name without a domain has (kProductionDomainSuffix
// without its dot), and the cluster manager's.
inline constexpr absl::string_view kDefaultProductionDomain =
    absl::string_view(kProductionDomainSuffix + 1, sizeof(kProductionDomainSuffix) - 2);
inline constexpr absl::string_view kClusterManagerDomain = "zlt.quorix.test";

class ProdHostname {
 public:
  // The longest name the scanner takes: its positions are 16-bit numbers.
  static constexpr size_t kMaxLength = 32767;

  // Where one scan found the parts (byte offsets; 0 for a part that does not
  // exist). Filled only by a successful scan.
  struct Boundaries {
    uint16_t letter_prefix_end = 0;
    uint16_t number_start = 0;
    uint16_t machine_end = 0;
    uint16_t suffix_start = 0;
    uint16_t name_end = 0;
    uint16_t dot = 0;
    uint16_t colon = 0;
  };

  // Copies `host` and scans it. Never fails: a name that does not parse
  // leaves every position 0, and the accessors report it.
  explicit ProdHostname(absl::string_view host);

  // Scans the `length` bytes at `data`. Returns true and fills `*boundaries`
  // when they form a production host name; returns false (leaving
  // `*boundaries` unchanged) for an empty name, one longer than kMaxLength,
  // or one that does not match. O(length); allocates nothing.
  static bool Scan(const char* data, size_t length, Boundaries* boundaries);

  // The letter prefix: the first two letters of form 1, everything before
  // the dash of form 2. InvalidHostnameError() when the name did not parse.
  absl::StatusOr<std::string> LetterPrefix() const;
  // The letters and the number. InvalidHostnameError() when unparsed.
  absl::StatusOr<std::string> MachineName() const;
  // The letters, the number and the suffix. InvalidHostnameError() when
  // unparsed.
  absl::StatusOr<std::string> NameWithSuffix() const;
  // The suffix; NOT_FOUND "no suffix" when there is none or the name did not
  // parse.
  absl::StatusOr<std::string> Suffix() const;
  // The domain after the '.', up to the port; kDefaultProductionDomain when
  // the name has no '.'.
  // NOT_FOUND "no domain name" when the domain is empty ("abc1." or
  // "abc1.:80") or the name did not parse.
  absl::StatusOr<std::string> DomainName() const;

  // The forms Suffix() and DomainName() are built on: none where they fail.
  std::optional<std::string> MaybeSuffix() const;
  std::optional<std::string> MaybeDomainName() const;

  // INVALID_ARGUMENT: the name as given, then " is not a valid prod
  // hostname".
  absl::Status InvalidHostnameError() const;

  // The name as given to the constructor.
  const std::string& host() const { return host_; }

  // The positions (byte offsets into host(); 0 for a part that does not
  // exist, all 0 when the name did not parse).
  int32_t letter_prefix_end() const { return letter_prefix_end_; }
  int32_t number_start() const { return number_start_; }
  int32_t machine_end() const { return machine_end_; }
  int32_t suffix_start() const { return suffix_start_; }
  int32_t name_end() const { return name_end_; }
  int32_t dot() const { return dot_; }
  int32_t colon() const { return colon_; }

 private:
  // The lower-cased bytes [begin, end) of host_.
  std::string Lower(int32_t begin, int32_t end) const;

  std::string host_;
  int32_t letter_prefix_end_ = 0;
  int32_t number_start_ = 0;
  int32_t machine_end_ = 0;
  int32_t suffix_start_ = 0;
  int32_t name_end_ = 0;
  int32_t dot_ = 0;
  int32_t colon_ = 0;
};

#endif  // PRODUCTION_MACHINE_LOCALITY_LIB_PRODHOSTNAME_H_
