#include "util/zlib/gzipheader.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// A gzip member header with the given FLG bits and fields, as gzip(1) and
// RFC 1952 lay it out.
std::string MakeHeader(uint8_t flags, const std::string& extra, const std::string& name,
                       const std::string& comment) {
  std::string h = {'\x1f', '\x8b', '\x08', static_cast<char>(flags),
                   '\x01', '\x02', '\x03', '\x04', '\x00', '\x03'};
  if (flags & 0x04) {
    h.push_back(static_cast<char>(extra.size() & 0xff));
    h.push_back(static_cast<char>(extra.size() >> 8));
    h += extra;
  }
  if (flags & 0x08) h += name + '\0';
  if (flags & 0x10) h += comment + '\0';
  if (flags & 0x02) h += "\xab\xcd";
  return h;
}

// Feeds `bytes` to a fresh parser in chunks ending at each of `cuts` (and at
// the end) until it completes. Returns the last status, the offset of the
// header end within `bytes` (when complete) and the end of the chunk that
// completed it.
struct FeedResult {
  GZipHeader::Status status;
  size_t header_end;
  size_t chunk_end;
};
FeedResult Feed(const std::string& bytes, const std::vector<size_t>& cuts) {
  GZipHeader header;
  size_t begin = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(bytes.size());
  GZipHeader::Status status = GZipHeader::INCOMPLETE_HEADER;
  for (size_t chunk_end : ends) {
    const char* end = nullptr;
    status = header.ReadMore(bytes.data() + begin, chunk_end - begin, &end);
    if (status == GZipHeader::COMPLETE_HEADER) {
      return {status, static_cast<size_t>(end - bytes.data()), chunk_end};
    }
    if (status == GZipHeader::INVALID_HEADER) break;
    begin = chunk_end;
  }
  return {status, 0, 0};
}

struct HeaderCase {
  const char* label;
  uint8_t flags;
  std::string extra, name, comment;
};

const HeaderCase kHeaders[] = {
    {"plain", 0x00, "", "", ""},
    {"ftext and reserved bits", 0xe1, "", "", ""},
    {"fname", 0x08, "", "payload.txt", ""},
    {"fcomment", 0x10, "", "", "a comment"},
    {"fhcrc", 0x02, "", "", ""},
    {"fextra", 0x04, "AB\x04\x00wxyz", "", ""},
    {"empty fextra", 0x04, "", "", ""},
    {"all fields", 0x1e, std::string("XY\x02\x00\x00\x01", 6), "name", "comment"},
    {"all fields, empty texts", 0x1e, "Q", "", ""},
};

// Every cut into two and into three chunks (and single bytes) gives the same
// result: complete at the last byte of the header, wherever it is cut.
TEST(GZipHeaderTest, EveryChunkingCompletesAtTheHeaderEnd) {
  for (const HeaderCase& c : kHeaders) {
    const std::string header = MakeHeader(c.flags, c.extra, c.name, c.comment);
    // Deflate bytes after the header stay unconsumed.
    const std::string input = header + "\x03\x00tail";
    SCOPED_TRACE(c.label);
    // The chunk that completes the header is the first one reaching its
    // last byte.
    auto completing_chunk = [&](const std::vector<size_t>& cuts) {
      for (size_t cut : cuts) {
        if (cut >= header.size()) return cut;
      }
      return input.size();
    };
    for (size_t a = 0; a <= input.size(); ++a) {
      for (size_t b = a; b <= input.size(); ++b) {
        const FeedResult r = Feed(input, {a, b});
        ASSERT_EQ(r.status, GZipHeader::COMPLETE_HEADER) << "cuts " << a << "," << b;
        ASSERT_EQ(r.header_end, header.size()) << "cuts " << a << "," << b;
        ASSERT_EQ(r.chunk_end, completing_chunk({a, b})) << "cuts " << a << "," << b;
      }
    }
    std::vector<size_t> single;
    for (size_t i = 1; i < input.size(); ++i) single.push_back(i);
    const FeedResult r = Feed(input, single);
    EXPECT_EQ(r.status, GZipHeader::COMPLETE_HEADER);
    EXPECT_EQ(r.header_end, header.size());
    EXPECT_EQ(r.chunk_end, header.size());
    // One byte short is never complete.
    if (header.size() > 10 || c.flags != 0) {
      GZipHeader parser;
      const char* end = nullptr;
      EXPECT_EQ(parser.ReadMore(header.data(), header.size() - 1, &end),
                GZipHeader::INCOMPLETE_HEADER);
    }
  }
}

TEST(GZipHeaderTest, NameEndingInALaterChunk) {
  const std::string header = MakeHeader(0x08, "", "a-long-file-name", "");
  GZipHeader parser;
  const char* end = nullptr;
  EXPECT_EQ(parser.ReadMore(header.data(), 15, &end), GZipHeader::INCOMPLETE_HEADER);
  EXPECT_EQ(parser.ReadMore(header.data() + 15, 5, &end), GZipHeader::INCOMPLETE_HEADER);
  const std::string rest = header.substr(20) + "data";
  EXPECT_EQ(parser.ReadMore(rest.data(), rest.size(), &end), GZipHeader::COMPLETE_HEADER);
  EXPECT_EQ(end, rest.data() + rest.size() - 4);
}

TEST(GZipHeaderTest, InvalidBytes) {
  const struct {
    const char* label;
    std::string bytes;
  } kCases[] = {
      {"first byte", std::string("\x1e\x8b\x08\x00", 4)},
      {"second byte", std::string("\x1f\x8c\x08\x00", 4)},
      {"method", std::string("\x1f\x8b\x07\x00", 4)},
  };
  for (const auto& c : kCases) {
    GZipHeader parser;
    const char* end = nullptr;
    EXPECT_EQ(parser.ReadMore(c.bytes.data(), c.bytes.size(), &end), GZipHeader::INVALID_HEADER)
        << c.label;
  }
}

TEST(GZipHeaderTest, FixedPartAloneIsComplete) {
  const std::string header = MakeHeader(0, "", "", "");
  ASSERT_EQ(header.size(), 10u);
  GZipHeader parser;
  const char* end = nullptr;
  EXPECT_EQ(parser.ReadMore(header.data(), 9, &end), GZipHeader::INCOMPLETE_HEADER);
  EXPECT_EQ(parser.ReadMore(header.data() + 9, 1, &end), GZipHeader::COMPLETE_HEADER);
  EXPECT_EQ(end, header.data() + 10);
  // An empty chunk after the fixed part completes too, at the chunk's end.
  GZipHeader again;
  EXPECT_EQ(again.ReadMore(header.data(), 10, &end), GZipHeader::COMPLETE_HEADER);
  EXPECT_EQ(again.ReadMore(header.data() + 10, 0, &end), GZipHeader::COMPLETE_HEADER);
  EXPECT_EQ(end, header.data() + 10);
}

TEST(GZipHeaderTest, ResetStartsOver) {
  const std::string header = MakeHeader(0x08, "", "name", "");
  GZipHeader parser;
  const char* end = nullptr;
  EXPECT_EQ(parser.ReadMore(header.data(), 12, &end), GZipHeader::INCOMPLETE_HEADER);
  parser.Reset();
  EXPECT_EQ(parser.ReadMore(header.data(), header.size(), &end), GZipHeader::COMPLETE_HEADER);
  EXPECT_EQ(end, header.data() + header.size());
}

}  // namespace
