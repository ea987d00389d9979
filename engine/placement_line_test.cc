#include "engine/placement_line.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace veldrana {
namespace {

struct GoodLine {
  const char* line;
  bool node;
  int32_t index;
  double x;
  double y;
  const char* orientation;
  bool fixed;
};

TEST(PlacementLineReaderTest, ReadsWholePieces) {
  const GoodLine cases[] = {
      {"", false, 0, 0, 0, "", false},
      {"   ", false, 0, 0, 0, "", false},
      {"# header line", false, 0, 0, 0, "", false},
      {"   #indented comment 1 2 3", false, 0, 0, 0, "", false},
      {"#", false, 0, 0, 0, "", false},
      // As SavePlacement writes them.
      {"0 12.5 40 N 1", true, 0, 12.5, 40, "N", true},
      {"7 1234.57 0.001 - 0", true, 7, 1234.57, 0.001, "-", false},
      {"3 1e+06 1.5e-05 FW 0", true, 3, 1e6, 1.5e-5, "FW", false},
      {"12 -4.25 -0 - 1", true, 12, -4.25, 0, "-", true},
      // Four pieces: no orientation.
      {"5 1 2 0", true, 5, 1, 2, "", false},
      // Blanks around and between pieces, a CRLF line's "\r", signs and
      // forms the number reader takes.
      {"  5   1   2   1  ", true, 5, 1, 2, "", true},
      {"5 1 2 - 1\r", true, 5, 1, 2, "-", true},
      {"+5 +1.5 2. 0", true, 5, 1.5, 2, "", false},
      {"5 .5 1E2 0", true, 5, 0.5, 100, "", false},
      {"-1 0 0 0", true, -1, 0, 0, "", false},
      {"2147483647 0 0 1", true, 2147483647, 0, 0, "", true},
  };
  PlacementLineReader reader;
  for (const GoodLine& c : cases) {
    SCOPED_TRACE(c.line);
    PlacementLine fields;
    ASSERT_TRUE(reader.Read(c.line, &fields).ok()) << reader.Read(c.line, &fields);
    EXPECT_EQ(fields.node, c.node);
    if (!c.node) continue;
    EXPECT_EQ(fields.index, c.index);
    EXPECT_DOUBLE_EQ(fields.x, c.x);
    EXPECT_DOUBLE_EQ(fields.y, c.y);
    EXPECT_EQ(fields.orientation, c.orientation);
    EXPECT_EQ(fields.fixed, c.fixed);
  }
}

TEST(PlacementLineReaderTest, RefusesPartsOfPiecesAndBadCounts) {
  struct BadLine {
    const char* line;
    const char* message_prefix;
  };
  constexpr char kCount[] = "Unexpected number of tokens at line: ";
  constexpr char kField[] = "Error reading line: ";
  const BadLine cases[] = {
      {"1 2 3", kCount},
      {"1 2 3 - 0 9", kCount},
      {"1", kCount},
      // A field that is only the start of its piece: the rest used to become
      // the next field.
      {"10.9 4 0 0", kField},
      {"10 4 4 - 1.9", kField},
      {"10 4 4 1.0", kField},
      {"10x 4 4 0", kField},
      {"10 4abc 4 0", kField},
      {"10 4 4e 0", kField},
      {"10 4 4 0x1", kField},
      {"1\t2 3 - 0", kField},
      {"1 2 3 N\tx 0", kField},
      // Not a number of its kind at all, or out of range.
      {"a 1 2 0", kField},
      {"1 nan 2 0", kField},
      {"1 inf 2 0", kField},
      {"1 2 - 0", kField},
      {"1 2 3 - -", kField},
      {"2147483648 0 0 0", kField},
      {"1 1e999 0 0", kField},
      // The fixed flag is 0 or 1.
      {"1 2 3 2", kField},
      {"1 2 3 - -1", kField},
  };
  PlacementLineReader reader;
  for (const BadLine& c : cases) {
    SCOPED_TRACE(c.line);
    PlacementLine fields;
    const absl::Status read = reader.Read(c.line, &fields);
    EXPECT_EQ(read.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(read.message(), std::string(c.message_prefix) + c.line);
  }
  // A refused line leaves the reader usable.
  PlacementLine fields;
  ASSERT_TRUE(reader.Read("4 1 2 - 1", &fields).ok());
  EXPECT_EQ(fields.index, 4);
}

TEST(PlacementLineReaderTest, CommentIsToldFromTheStartOfALine) {
  EXPECT_TRUE(IsPlacementComment("#"));
  EXPECT_TRUE(IsPlacementComment("   # a long header"));
  EXPECT_FALSE(IsPlacementComment("1 2 3 # 0"));
  EXPECT_FALSE(IsPlacementComment("\t# tab is not a separator"));
  EXPECT_FALSE(IsPlacementComment(""));
}

}  // namespace
}  // namespace veldrana
