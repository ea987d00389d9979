#include "base/raw_buffer_writer.h"

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace quorix {
namespace {

TEST(RawBufferWriterTest, AppendsUntilTheLastByteThenSkips) {
  struct Case {
    size_t size;
    std::string expected;
    bool at_limit;
  };
  // Appends "abc", "12345" and "xy" into buffers of several sizes.
  const Case cases[] = {
      {1, "", true},           // only the NUL: every append is skipped
      {2, "a", true},          // the first append is cut
      {4, "abc", true},        // "abc" fills it exactly: the rest are skipped
      {6, "abc12", true},      // the second is cut, the third skipped
      {10, "abc12345x", true}, // the third is cut
      {11, "abc12345xy", true},
      {64, "abc12345xy", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Guard bytes on both sides catch a write outside the buffer.
    std::string storage(c.size + 2, '#');
    char* buffer = storage.data() + 1;
    RawBufferWriter writer;
    writer.Reset(buffer, c.size);
    EXPECT_STREQ(writer.text(), "");
    writer.Append("%s", "abc");
    writer.Append("%d", 12345);
    writer.Append("%c%c", 'x', 'y');
    EXPECT_EQ(writer.text(), c.expected);
    EXPECT_EQ(writer.pos == writer.limit, c.at_limit);
    EXPECT_EQ(storage.front(), '#');
    EXPECT_EQ(storage.back(), '#');
    EXPECT_EQ(buffer[c.size - 1], '\0');
  }
}

TEST(RawBufferWriterTest, ResetStartsOver) {
  char buffer[16];
  memset(buffer, 'z', sizeof(buffer));
  RawBufferWriter writer;
  writer.Reset(buffer, sizeof(buffer));
  writer.Append("leaked %zu byte object %p", size_t{8}, reinterpret_cast<void*>(0x1234));
  EXPECT_STREQ(writer.text(), "leaked 8 byte o");
  writer.Reset(buffer, sizeof(buffer));
  EXPECT_STREQ(writer.text(), "");
  writer.Append("%s", "again");
  EXPECT_STREQ(writer.text(), "again");
}

TEST(RawBufferWriterDeathTest, ZeroBytesIsFatal) {
  char buffer[1];
  RawBufferWriter writer;
  EXPECT_DEATH(writer.Reset(buffer, 0), "needs room for the terminating NUL");
}

}  // namespace
}  // namespace quorix
