// Differential fuzzer: ZLib::Uncompress against zlib's own inflate on
// compressed streams that the input describes and then damages.
//
// The input chooses the format (zlib, raw deflate, gzip), the compression
// level, up to four flipped bytes, bytes appended after the stream, bytes
// cut from its end, the output space and a chunk size; the rest is the
// payload, which is compressed first. The wrapper's verdict and output must
// equal what inflate gives under the wrapper's own rules (0 or 8 bytes
// after zlib or raw data; exactly the 8-byte footer after gzip data), and
// decompressing in chunks must agree with decompressing at once.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/zlib/zlibwrapper.h"

namespace {

enum Format { kZlib = 0, kRaw = 1, kGzip = 2 };

int WindowBits(Format format) {
  return format == kZlib ? MAX_WBITS : format == kRaw ? -MAX_WBITS : MAX_WBITS + 16;
}

std::string Compress(const std::string& payload, Format format, int level) {
  z_stream s = {};
  if (deflateInit2(&s, level, Z_DEFLATED, WindowBits(format), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    abort();
  }
  std::string out(deflateBound(&s, payload.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  s.avail_in = payload.size();
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = out.size();
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) abort();
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// What the wrapper must answer: success and the output, from zlib's inflate.
struct Outcome {
  bool ok = false;
  std::string output;
};

Outcome Reference(const std::string& in, Format format, size_t space) {
  z_stream s = {};
  if (inflateInit2(&s, WindowBits(format)) != Z_OK) abort();
  std::string out(space, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = in.size();
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = space;
  const int err = inflate(&s, Z_FINISH);
  Outcome outcome;
  // After zlib or raw data the wrapper takes none or 8 bytes (a footer it
  // does not check); after a gzip member, whose footer inflate checks,
  // nothing may follow.
  outcome.ok = err == Z_STREAM_END &&
               (format == kGzip ? s.avail_in == 0 : s.avail_in == 0 || s.avail_in == 8);
  if (outcome.ok) outcome.output = out.substr(0, s.total_out);
  inflateEnd(&s);
  return outcome;
}

void SetFormat(ZLib* z, Format format) {
  if (format == kGzip) {
    z->SetGzipHeaderMode();
  } else {
    z->SetNoHeaderMode(format == kRaw);
  }
}

Outcome Wrapper(const std::string& in, Format format, size_t space) {
  ZLib z;
  SetFormat(&z, format);
  std::string out(space, '\0');
  uLongf out_len = space;
  Outcome outcome;
  outcome.ok = z.Uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len,
                            reinterpret_cast<const Bytef*>(in.data()), in.size()) == Z_OK;
  if (outcome.ok) outcome.output = out.substr(0, out_len);
  return outcome;
}

Outcome Chunked(const std::string& in, Format format, size_t space, size_t chunk) {
  ZLib z;
  SetFormat(&z, format);
  std::string out(space, '\0');
  size_t produced_total = 0;
  size_t pos = 0;
  Outcome outcome;
  while (pos < in.size()) {
    uLong left = std::min(chunk, in.size() - pos);
    const uLong given = left;
    uLongf produced = space - produced_total;
    const int err = z.UncompressChunkOrAll(reinterpret_cast<Bytef*>(out.data()) + produced_total,
                                           &produced,
                                           reinterpret_cast<const Bytef*>(in.data()) + pos, &left,
                                           Z_SYNC_FLUSH);
    produced_total += produced;
    if (err != Z_OK) return outcome;
    // Input left over means the output space ran out.
    if (left != 0) return outcome;
    pos += given;
  }
  outcome.ok = z.UncompressChunkDone();
  if (outcome.ok) outcome.output = out.substr(0, produced_total);
  return outcome;
}

[[noreturn]] void Fail(const char* what, const Outcome& expected, const Outcome& got) {
  fprintf(stderr, "%s: expected ok=%d (%zu bytes), got ok=%d (%zu bytes)\n", what, expected.ok,
          expected.output.size(), got.ok, got.output.size());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const Format format = static_cast<Format>(provider.ConsumeIntegralInRange<int>(0, 2));
  const int level = provider.ConsumeIntegralInRange<int>(0, 9);
  struct Flip {
    uint32_t position;
    uint8_t mask;
  };
  std::vector<Flip> flips(provider.ConsumeIntegralInRange<int>(0, 4));
  for (Flip& f : flips) {
    f.position = provider.ConsumeIntegral<uint32_t>();
    f.mask = provider.ConsumeIntegral<uint8_t>();
  }
  const std::string trailer = provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange<int>(0, 12));
  const size_t cut = provider.ConsumeIntegralInRange<size_t>(0, 3);
  const int space_delta = provider.ConsumeIntegralInRange<int>(-2, 16);
  const size_t chunk = provider.ConsumeIntegralInRange<size_t>(1, 64);
  const std::string payload = provider.ConsumeRemainingBytesAsString();

  std::string stream = Compress(payload, format, level);
  for (const Flip& f : flips) stream[f.position % stream.size()] ^= f.mask;
  stream += trailer;
  stream.resize(stream.size() - std::min(cut, stream.size()));
  const size_t space = static_cast<size_t>(std::max<long>(0, static_cast<long>(payload.size()) + space_delta));

  // zlib checks a gzip header's CRC and refuses its reserved flag bits; the
  // wrapper, by design, skips both. Such headers are not compared.
  const bool comparable =
      format != kGzip || stream.size() < 4 || (static_cast<uint8_t>(stream[3]) & 0xe2) == 0;
  const Outcome wrapper = Wrapper(stream, format, space);
  if (comparable) {
    const Outcome reference = Reference(stream, format, space);
    if (reference.ok != wrapper.ok || reference.output != wrapper.output) {
      Fail("Uncompress against inflate", reference, wrapper);
    }
  }
  // In chunks, with room for everything Uncompress produced.
  if (wrapper.ok) {
    const Outcome chunked = Chunked(stream, format, space, chunk);
    if (!chunked.ok || chunked.output != wrapper.output) Fail("chunks against Uncompress", wrapper, chunked);
  }
  return 0;
}
