/*
 * Checks DemangleSymbol on mangled symbols, bare type encodings, plain and malformed names, the
 * empty string, the compiler's own typeid names and null.
 */
#include "util/symbolize/demangle.h"

#include <typeinfo>

#include "gtest/gtest.h"

namespace {

TEST(DemangleSymbolTest, Cases) {
  struct Case {
    const char* mangled;
    const char* expected;
  };
  const Case kCases[] = {
      {"_ZN3foo3barEi", "foo::bar(int)"},
      {"_ZNSt6vectorIiSaIiEE9push_backERKi", "std::vector<int, std::allocator<int> >::push_back(int const&)"},
      {"l", "long"},  // a type encoding, reported in a larger buffer
      {"i", "int"},
      {"main", "main"},
      {"_Z", "_Z"},  // malformed: comes back as it is
      {"", ""},
  };
  for (const Case& c : kCases) {
    const std::string got = DemangleSymbol(c.mangled);
    EXPECT_EQ(got, c.expected) << c.mangled;
    // The result must end at the demangled text's NUL, not run on to the end of the runtime's
    // larger buffer.
    EXPECT_EQ(got.find('\0'), std::string::npos) << c.mangled;
  }
}

TEST(DemangleSymbolTest, TypeNamesOfTheCompiler) {
  EXPECT_EQ(DemangleSymbol(typeid(long).name()), "long");
  // The expected text includes libstdc++'s __cxx11 inline namespace, which its newer string ABI
  // puts into the name.
  EXPECT_EQ(DemangleSymbol(typeid(std::string).name()), "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >");
}

TEST(DemangleSymbolTest, NullGivesEmpty) { EXPECT_EQ(DemangleSymbol(nullptr), ""); }

}  // namespace
