/*
 * Checks that formatted output, put and write land in the target string at once, with no flush.
 */
#include "strings/ostringstream.h"

#include <iomanip>
#include <string>

#include "gtest/gtest.h"

namespace {

TEST(OStringStreamTest, WritesStraightIntoTheTarget) {
  std::string target = "x=";
  strings::OStringStream stream(&target);
  stream << 42;
  EXPECT_EQ(target, "x=42");  // no flush needed: nothing is buffered
  stream << ' ' << std::setw(4) << std::setfill('0') << 7 << std::string(3, 'a');
  stream.put('!');
  // The explicit length keeps the embedded NUL.
  stream.write("\0z", 2);
  EXPECT_EQ(target, std::string("x=42 0007aaa!\0z", 15));
  EXPECT_EQ(stream.str(), &target);
  EXPECT_TRUE(stream.good());
}

}  // namespace
