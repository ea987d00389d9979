/*
 * Names the value type of long-valued metrics and formats int64 values in decimal: FormatValue
 * pins the classic locale so a grouping global locale cannot change the text, and
 * FormatValueGrouped inserts commas itself.
 */
#include "monitoring/vantrix/value_type.h"

#include <locale>
#include <sstream>
#include <typeinfo>

#include "absl/strings/str_cat.h"
#include "util/symbolize/demangle.h"

namespace monitoring::vantrix {

std::string ValueTypeImpl<long>::TypeName() const { return DemangleSymbol(typeid(long).name()); }

std::string FormatValue(int64_t value) {
  std::ostringstream out;
  // A global locale with digit grouping must not change the text.
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

std::string FormatValueGrouped(int64_t value) {
  const std::string digits = absl::StrCat(value);
  const size_t first_digit = digits.find_first_of("0123456789");
  std::string out = digits.substr(0, first_digit);
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = first_digit; i < digits.size(); ++i) {
    const size_t remaining = digits.size() - i;
    // For -1234567, digits has 8 chars and first_digit is 1; commas go before i=2 and i=5
    // (remaining 6 and 3), giving "-1,234,567", and no comma can precede the first digit.
    if (i != first_digit && remaining % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace monitoring::vantrix
