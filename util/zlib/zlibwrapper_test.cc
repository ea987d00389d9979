/*
 * Checks ZLib against data made by outside tools: python3's zlib module and the gzip command
 * compress a seeded 200000-byte payload once, in child processes. Two helpers decode it, either in
 * one Uncompress call or chunk by chunk through UncompressChunkOrAll and UncompressChunkDone. The
 * tests cover the three input modes and the reuse of one object across modes and failed streams.
 * They also cover bytes after the deflate data, the flexible footer flag, corrupted gzip footers
 * and headers, preset dictionaries, Z_STREAM_END reporting, the 32-bit length limit and the
 * escaping of logged bytes.
 */
#include "util/zlib/zlibwrapper.h"

#include <sys/wait.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "base/child_process_test_util.h"
#include "base/log_capture.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Text with repetition (so that it compresses) and some noise.
std::string MakePayload(size_t size) {
  // A fixed seed gives the same payload in every run, so every compressed file decodes to
  // e.payload.
  std::mt19937 rng(42);
  std::string payload;
  const char* const words[] = {"placement ", "cost ", "net ", "macro ", "\n", "\x01\xff"};
  while (payload.size() < size) {
    // About one step in eight appends a single random byte and the others a word, so the text
    // compresses but not trivially.
    if (rng() % 8 == 0) {
      payload.push_back(static_cast<char>(rng()));
    } else {
      payload += words[rng() % 6];
    }
  }
  // The last word may overshoot; trimming leaves exactly size bytes.
  payload.resize(size);
  return payload;
}

void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream writes and closes when the statement ends, before the child processes
  // read the file.
  std::ofstream(path, std::ios::binary) << data;
}

// Compressed forms of one payload, made by python3's zlib and by gzip(1).
struct Encodings {
  std::string payload;
  std::string zlib;     // window 15
  std::string raw;      // window -15
  std::string gzip;     // window 31
  std::string gzip_c;   // gzip -c (with the file name)
  std::string gzip_n;   // gzip -n (neither name nor time)
  std::string zlib_dict, dictionary;
};

const Encodings& GetEncodings() {
  // Built on first use and never freed, so all tests share one set of child-process runs.
  static const Encodings* encodings = [] {
    auto* e = new Encodings;
    e->payload = MakePayload(200000);
    e->dictionary = "placement cost net macro ";
    const std::string dir = base_testing::MakeTempDir("zlib");
    const std::string in = dir + "/payload.txt";
    WriteFile(in, e->payload);
    // argv[1] is the payload file, argv[2] the output directory and argv[3] the dictionary; wbits
    // 31 makes zlib write a gzip wrapper.
    const std::string script = R"(
import sys, zlib
data = open(sys.argv[1], 'rb').read()
for wbits, name in ((15, 'zlib'), (-15, 'raw'), (31, 'gzip')):
    c = zlib.compressobj(6, zlib.DEFLATED, wbits)
    open(sys.argv[2] + '/' + name, 'wb').write(c.compress(data) + c.flush())
c = zlib.compressobj(6, zlib.DEFLATED, 15, zdict=sys.argv[3].encode())
open(sys.argv[2] + '/zlib_dict', 'wb').write(c.compress(data) + c.flush())
)";
    const base_testing::ChildResult py =
        base_testing::RunChild({"python3", "-c", script, in, dir, e->dictionary});
    // EXPECT instead of ASSERT, because gtest's ASSERT macros need a function returning void and
    // this lambda returns a pointer; DecompressesWhatPythonAndGzipMade asserts each encoding is
    // non-empty.
    EXPECT_EQ(py.wait_status, 0) << py.stderr_text;
    e->zlib = base_testing::ReadFileOrEmpty(dir + "/zlib");
    e->raw = base_testing::ReadFileOrEmpty(dir + "/raw");
    e->gzip = base_testing::ReadFileOrEmpty(dir + "/gzip");
    e->zlib_dict = base_testing::ReadFileOrEmpty(dir + "/zlib_dict");
    const base_testing::ChildResult gz_c = base_testing::RunChild({"gzip", "-c", in});
    EXPECT_EQ(gz_c.wait_status, 0) << gz_c.stderr_text;
    e->gzip_c = gz_c.stdout_text;
    const base_testing::ChildResult gz_n = base_testing::RunChild({"gzip", "-n", "-c", in});
    EXPECT_EQ(gz_n.wait_status, 0) << gz_n.stderr_text;
    e->gzip_n = gz_n.stdout_text;
    return e;
  }();
  return *encodings;
}

enum class Mode { kZlib, kRaw, kGzip };

void SetMode(ZLib* z, Mode mode) {
  switch (mode) {
    case Mode::kZlib:
      z->SetNoHeaderMode(false);
      break;
    case Mode::kRaw:
      z->SetNoHeaderMode(true);
      break;
    case Mode::kGzip:
      // No second call is needed, since SetGzipHeaderMode also switches to raw deflate.
      z->SetGzipHeaderMode();
      break;
  }
}

// Uncompress into exactly `space` bytes; returns the code and the output.
std::pair<int, std::string> UncompressAll(ZLib* z, const std::string& in, size_t space) {
  // The buffer is exactly space bytes, so a test can leave the output one byte short.
  std::string out(space, '\0');
  uLongf out_len = space;
  const int err = z->Uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len,
                                reinterpret_cast<const Bytef*>(in.data()), in.size());
  // Output is kept only on Z_OK, trimmed to the bytes produced.
  out.resize(err == Z_OK ? out_len : 0);
  return {err, out};
}

// Feeds `in` in chunks of `chunk` bytes with output space of `out_chunk`
// bytes per call. Returns whether every step and UncompressChunkDone
// succeeded, and the output.
std::pair<bool, std::string> UncompressChunked(ZLib* z, const std::string& in, size_t chunk,
                                               size_t out_chunk) {
  std::string out;
  std::string buffer(out_chunk, '\0');
  size_t pos = 0;
  while (pos < in.size()) {
    // left holds what remains of this chunk and, after each call, what that call did not consume.
    uLong left = std::min(chunk, in.size() - pos);
    const uLong given = left;
    // The output of one chunk may need several calls.
    for (;;) {
      uLongf produced = out_chunk;
      const int err = z->UncompressChunkOrAll(
          reinterpret_cast<Bytef*>(buffer.data()), &produced,
          reinterpret_cast<const Bytef*>(in.data() + pos + (given - left)), &left, Z_SYNC_FLUSH);
      out.append(buffer.data(), produced);
      // Z_BUF_ERROR with a full buffer means inflate stopped for output space rather than failing,
      // so the same remaining input is fed again.
      if (err == Z_BUF_ERROR && produced == out_chunk) continue;  // more output waits
      if (err != Z_OK) return {false, out};
      if (left == 0) break;
    }
    pos += given;
  }
  // Success also needs the end-of-stream and footer checks.
  return {z->UncompressChunkDone(), out};
}

TEST(ZLibTest, FlexibleFooterFlagIsRegistered) {
  const absl::CommandLineFlag* flag = absl::FindCommandLineFlag("flexible_with_gzip_footer");
  ASSERT_NE(flag, nullptr);
  // The registry reports the file name, default and help passed to RegisterCommandLineV1Flag.
  EXPECT_EQ(flag->Filename(), "third_party/zlib/zlibwrapper.cc");
  EXPECT_EQ(flag->DefaultValue(), "false");
  EXPECT_EQ(flag->Help(), "Allow some illegal cases with gzip footer");
  // Set through the registry, the wrapper sees it.
  absl::FlagSaver saver;
  std::string error;
  // Parsing through the registry writes the global that the wrapper reads; FlagSaver restores it
  // after the test.
  ASSERT_TRUE(absl::FindCommandLineFlag("flexible_with_gzip_footer")->ParseFrom("true", &error));
  EXPECT_TRUE(FLAGS_flexible_with_gzip_footer);
}

TEST(ZLibTest, DecompressesWhatPythonAndGzipMade) {
  const Encodings& e = GetEncodings();
  const struct {
    const char* label;
    const std::string* data;
    Mode mode;
  } kCases[] = {
      {"python zlib, window 15", &e.zlib, Mode::kZlib},
      {"python raw deflate, window -15", &e.raw, Mode::kRaw},
      {"python gzip, window 31", &e.gzip, Mode::kGzip},
      {"gzip -c", &e.gzip_c, Mode::kGzip},
      {"gzip -n", &e.gzip_n, Mode::kGzip},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.data->empty());
    ZLib z;
    SetMode(&z, c.mode);
    // The space equals the payload size, so Uncompress must fill it with nothing to spare.
    auto [err, out] = UncompressAll(&z, *c.data, e.payload.size());
    EXPECT_EQ(err, Z_OK);
    EXPECT_TRUE(out == e.payload);
    // The same object again: the stream is reset and reused.
    std::tie(err, out) = UncompressAll(&z, *c.data, e.payload.size() + 100);
    EXPECT_EQ(err, Z_OK);
    EXPECT_TRUE(out == e.payload);
    // In chunks of every size class, the footer bytes split across chunks.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, c.data->size()}) {
      for (size_t out_chunk : {size_t{1000}, size_t{65536}}) {
        if (chunk == 1 && c.mode != Mode::kGzip) continue;  // the gzip case covers it
        auto [ok, chunked] = UncompressChunked(&z, *c.data, chunk, out_chunk);
        EXPECT_TRUE(ok) << "chunk " << chunk << " out " << out_chunk;
        EXPECT_TRUE(chunked == e.payload) << "chunk " << chunk << " out " << out_chunk;
      }
    }
  }
}

TEST(ZLibTest, OneObjectAcrossModesAndErrors) {
  const Encodings& e = GetEncodings();
  ZLib z;
  const std::pair<const std::string*, Mode> kSequence[] = {
      {&e.zlib, Mode::kZlib}, {&e.raw, Mode::kRaw},   {&e.gzip_n, Mode::kGzip},
      {&e.zlib, Mode::kZlib}, {&e.gzip, Mode::kGzip}, {&e.raw, Mode::kRaw},
  };
  for (const auto& [data, mode] : kSequence) {
    // Reinit first, so each mode starts from default settings; a switch between raw and zlib
    // windows then rebuilds the inflate stream.
    z.Reinit();
    SetMode(&z, mode);
    // A failed stream first (the data cut short), then the whole data.
    EXPECT_NE(UncompressAll(&z, data->substr(0, data->size() / 2), e.payload.size()).first, Z_OK);
    // This succeeds only if the failed stream left no state behind.
    const auto [err, out] = UncompressAll(&z, *data, e.payload.size());
    EXPECT_EQ(err, Z_OK);
    EXPECT_TRUE(out == e.payload);
  }
}

// Edge cases of the bytes after the deflate data and of the output space.
TEST(ZLibTest, TrailingBytesAndOutputSpace) {
  const Encodings& e = GetEncodings();
  // The trailers follow zlib-wrapped data. Three bytes become a 3-byte footer, rejected for being
  // neither 0 nor 8 bytes. Nine bytes exceed the 8 allowed after the deflate end. With the flag,
  // 100 bytes keep 8 as footer and leave 92 unread, and any footer passes.
  const struct {
    const char* label;
    std::string trailer;
    bool flexible;
    size_t space;
    int expected;
  } kCases[] = {
      {"nothing", "", false, e.payload.size(), Z_OK},
      {"3 bytes", "abc", false, e.payload.size(), Z_DATA_ERROR},
      {"8 bytes", "abcdefgh", false, e.payload.size(), Z_OK},
      {"9 bytes", "abcdefghi", false, e.payload.size(), Z_DATA_ERROR},
      {"100 bytes, flexible", std::string(100, 'x'), true, e.payload.size(), Z_OK},
      {"3 bytes, flexible", "abc", true, e.payload.size(), Z_OK},
      {"one byte short", "", false, e.payload.size() - 1, Z_BUF_ERROR},
  };
  for (const auto& c : kCases) {
    // Each case restores the flag when its FlagSaver is destroyed.
    absl::FlagSaver saver;
    FLAGS_flexible_with_gzip_footer = c.flexible;
    ZLib z;
    z.SetNoHeaderMode(false);
    const auto [err, out] = UncompressAll(&z, e.zlib + c.trailer, c.space);
    EXPECT_EQ(err, c.expected) << c.label;
    if (c.expected == Z_OK) {
      EXPECT_TRUE(out == e.payload) << c.label;
    }
  }
}

TEST(ZLibTest, GzipFooterIsChecked) {
  const Encodings& e = GetEncodings();
  std::string bad_crc = e.gzip_n;
  // Flips a bit in the first footer byte, part of the stored CRC-32.
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_length = e.gzip_n;
  // Flips a bit in the last byte, the high byte of the little-endian stored length.
  bad_length[bad_length.size() - 1] ^= 1;
  // Keeps only 4 of the 8 footer bytes.
  const std::string short_footer = e.gzip_n.substr(0, e.gzip_n.size() - 4);
  // Ends right after the deflate data; in gzip mode an empty footer fails the check.
  const std::string no_footer = e.gzip_n.substr(0, e.gzip_n.size() - 8);
  std::string bad_magic = e.gzip_n;
  // Changes the second header byte, so decoding fails at the header, even with the flag, as
  // checked below.
  bad_magic[1] = 0x8c;
  for (const std::string* data :
       std::vector<const std::string*>{&bad_crc, &bad_length, &short_footer, &no_footer,
                                       &bad_magic}) {
    ZLib z;
    z.SetGzipHeaderMode();
    EXPECT_EQ(UncompressAll(&z, *data, e.payload.size()).first, Z_DATA_ERROR);
    // The same object again, now in 333-byte chunks, must fail as well.
    EXPECT_FALSE(UncompressChunked(&z, *data, 333, 4096).first);
  }
  // The flexible flag skips the footer check (not the header's).
  absl::FlagSaver saver;
  FLAGS_flexible_with_gzip_footer = true;
  for (const std::string* data :
       std::vector<const std::string*>{&bad_crc, &bad_length, &short_footer}) {
    ZLib z;
    z.SetGzipHeaderMode();
    // With the flag, UncompressChunkDone returns true before comparing the footer.
    EXPECT_EQ(UncompressAll(&z, *data, e.payload.size()).first, Z_OK);
  }
  ZLib z;
  z.SetGzipHeaderMode();
  EXPECT_EQ(UncompressAll(&z, bad_magic, e.payload.size()).first, Z_DATA_ERROR);
}

TEST(ZLibTest, PresetDictionary) {
  const Encodings& e = GetEncodings();
  ZLib z;
  z.SetNoHeaderMode(false);
  // Without a dictionary, the Z_NEED_DICT from inflate is returned unchanged.
  EXPECT_EQ(UncompressAll(&z, e.zlib_dict, e.payload.size()).first, Z_NEED_DICT);
  // On Z_NEED_DICT the wrapper hands this dictionary to inflateSetDictionary and inflates again.
  z.SetDictionary(reinterpret_cast<const Bytef*>(e.dictionary.data()), e.dictionary.size());
  auto [err, out] = UncompressAll(&z, e.zlib_dict, e.payload.size());
  EXPECT_EQ(err, Z_OK);
  EXPECT_TRUE(out == e.payload);
  // A wrong dictionary fails; dropping the dictionary rebuilds the stream.
  const std::string wrong = "something else entirely";
  z.SetDictionary(reinterpret_cast<const Bytef*>(wrong.data()), wrong.size());
  // inflateSetDictionary rejects a dictionary whose Adler-32 differs from the one in the stream
  // header, and the wrapper passes on its Z_DATA_ERROR.
  EXPECT_EQ(UncompressAll(&z, e.zlib_dict, e.payload.size()).first, Z_DATA_ERROR);
  z.SetDictionary(nullptr, 0);
  std::tie(err, out) = UncompressAll(&z, e.zlib, e.payload.size());
  EXPECT_EQ(err, Z_OK);
  EXPECT_TRUE(out == e.payload);
}

TEST(ZLibTest, ReportStreamEnd) {
  const Encodings& e = GetEncodings();
  ZLib z;
  z.SetNoHeaderMode(false);
  z.SetReportStreamEnd(true);
  std::string out(e.payload.size(), '\0');
  uLongf out_len = out.size();
  uLong in_len = e.zlib.size();
  // The whole input arrives in one call with report_stream_end set, so the deflate end comes back
  // as Z_STREAM_END instead of Z_OK.
  EXPECT_EQ(z.UncompressChunkOrAll(reinterpret_cast<Bytef*>(out.data()), &out_len,
                                   reinterpret_cast<const Bytef*>(e.zlib.data()), &in_len,
                                   Z_SYNC_FLUSH),
            Z_STREAM_END);
  EXPECT_EQ(out_len, e.payload.size());
  // No bytes follow the deflate data, so none are held as footer.
  EXPECT_EQ(in_len, 0u);
  // The empty follow-up call takes the footer branch, and 0 footer bytes pass in zlib mode.
  EXPECT_TRUE(z.UncompressChunkDone());
}

TEST(ZLibTest, LengthsBeyond32BitsAreRefused) {
  base_logging::LogCapture capture;
  ZLib z;
  z.SetNoHeaderMode(false);
  const std::string in = GetEncodings().zlib;
  char out[16];
  // One more than UINT_MAX, which UncompressInit refuses because zlib counts avail_out in 32 bits.
  uLongf out_len = uLongf{UINT_MAX} + 1;  // never written: refused before use
  EXPECT_EQ(z.Uncompress(reinterpret_cast<Bytef*>(out), &out_len,
                         reinterpret_cast<const Bytef*>(in.data()), in.size()),
            Z_BUF_ERROR);
  bool logged = false;
  for (const auto& entry : capture.entries()) {
    // -5 is zlib's Z_BUF_ERROR, and the message is matched exactly as the wrapper joins its parts.
    logged |= entry.message ==
              "ZLib: UncompressInit: Error: -5SourceLen: " + std::to_string(in.size());
  }
  EXPECT_TRUE(logged);
}

// The verbose lines about unexpected bytes show them escaped: input cannot
// put line breaks or control bytes into the log.
TEST(ZLibTest, ExtraBytesAreLoggedEscaped) {
  absl::FlagSaver saver;
  // Enables VLOG(1) in zlibwrapper, where the lines are written.
  absl::SetFlag(&FLAGS_vmodule, "zlibwrapper=1");
  base_logging::LogCapture capture;
  // Eight bytes, four of them outside printable ASCII, followed by 20 'z' bytes: 28 trailing bytes
  // in all.
  const std::string trailer = std::string("ab\ncd\x01\x7f\xff", 8) + std::string(20, 'z');
  ZLib z;
  z.SetNoHeaderMode(false);
  // One call sees all 28 bytes after the deflate end, more than 8, so the first line reports 28.
  EXPECT_EQ(UncompressAll(&z, GetEncodings().zlib + trailer, GetEncodings().payload.size()).first,
            Z_DATA_ERROR);
  // After the end of the deflate data, in chunks.
  EXPECT_FALSE(UncompressChunked(&z, GetEncodings().zlib + trailer, GetEncodings().zlib.size(),
                                 1 << 20)
                   .first);
  std::vector<std::string> lines;
  for (const auto& entry : capture.entries()) {
    if (absl::StrContains(entry.message, "UncompressChunkOrAll: Received")) {
      lines.push_back(entry.message);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  // ShowBytes keeps 20 bytes: the 8 escaped ones and 12 'z' bytes.
  EXPECT_EQ(lines[0],
            "UncompressChunkOrAll: Received some extra data, bytes total: 28 bytes: "
            "ab\\x0acd\\x01\\x7f\\xffzzzzzzzzzzzz");
  EXPECT_EQ(lines[1],
            "UncompressChunkOrAll: Received 20 extra bytes after gzip footer: "
            "ab\\x0acd\\x01\\x7f\\xffzzzzzzzzzzzz");
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("\n")));
  }
}

}  // namespace
