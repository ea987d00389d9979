// ZLib: decompression of zlib-wrapped, raw deflate or gzip data over zlib's
// inflate stream, in one call or chunk by chunk.
//
//   ZLib zlib;
//   zlib.SetNoHeaderMode(false);                    // zlib-wrapped input
//   uLongf out_len = sizeof(out);
//   if (zlib.Uncompress(out, &out_len, in, in_len) != Z_OK) ...;
//
//   ZLib gz;                                        // gzip, in chunks
//   gz.SetGzipHeaderMode();
//   for (each chunk) {
//     uLongf n = space; uLong left = chunk_len;
//     if (gz.UncompressChunkOrAll(out, &n, chunk, &left, Z_SYNC_FLUSH) != Z_OK) ...;
//   }
//   if (!gz.UncompressChunkDone()) ...;             // the footer did not match
//
// Results are zlib's codes. The wrapper adds Z_DATA_ERROR of its own for an
// invalid gzip header, for more than 8 bytes after the end of the deflate
// data and for a footer that is neither absent nor 8 bytes (in gzip mode: a
// footer whose CRC-32 or length does not match). The flag
// --flexible_with_gzip_footer tolerates any trailing data and skips the
// footer check.
//
// A stream runs from its first chunk to UncompressChunkDone (or to the end
// of Uncompress); every error ends it, so the next call starts a new one.
// The inflate stream itself is kept and reset between streams with the same
// settings; a change of header mode or dictionary rebuilds it.
//
// Decompression goes straight into the caller's buffer; the object
// allocates only its gzip header parser and zlib's stream state.
//
// Thread-safety: none; an object belongs to one thread at a time. Separate
// objects are independent.
#ifndef UTIL_ZLIB_ZLIBWRAPPER_H_
#define UTIL_ZLIB_ZLIBWRAPPER_H_

#include <zlib.h>

#include <cstdint>
#include <memory>

#include "base/commandlineflags.h"
#include "util/zlib/gzipheader.h"

DECLARE_V1_FLAG(bool, flexible_with_gzip_footer);

class ZLib {
 public:
  ZLib();
  ~ZLib();
  ZLib(const ZLib&) = delete;
  ZLib& operator=(const ZLib&) = delete;

  // Settings back to their defaults (zlib-wrapped input, no dictionary, the
  // end of a stream reported as Z_OK) and a new stream next.
  void Reinit();

  // Raw deflate input (true) or zlib-wrapped input (false). The inflate
  // stream is kept when its window already fits. A dictionary together with
  // raw or gzip input ends the process.
  void SetNoHeaderMode(bool no_header_mode);
  // Gzip input: a member header, raw deflate data and the 8-byte footer.
  void SetGzipHeaderMode();
  // A preset dictionary for zlib-wrapped input; `dictionary` must outlive
  // the streams that use it. Null (length 0) for none.
  void SetDictionary(const Bytef* dictionary, uInt dict_len);
  // Whether the end of the deflate data is returned as Z_STREAM_END (true)
  // rather than Z_OK.
  void SetReportStreamEnd(bool report_stream_end);

  // Binds the buffers to the inflate stream and, at the start of a stream,
  // builds or resets it. Z_BUF_ERROR when a length does not fit in 32 bits;
  // zlib's code when the stream cannot be built. Called by
  // UncompressChunkOrAll; public for callers that drive the stream by hand.
  int UncompressInit(Bytef* dest, uLongf* dest_len, const Bytef* source, uLong* source_len);

  // Decompresses one chunk of `*source_len` bytes into `*dest_len` bytes of
  // space. On return *dest_len holds the bytes produced by this call and
  // *source_len the bytes of `source` not consumed. Z_OK (or Z_STREAM_END
  // with SetReportStreamEnd) while the stream is healthy; Z_BUF_ERROR when
  // the output space is used up; another zlib code (or Z_DATA_ERROR of the
  // wrapper) when the stream failed, which ends it.
  int UncompressChunkOrAll(Bytef* dest, uLongf* dest_len, const Bytef* source,
                           uLong* source_len, int flush_mode);

  // Ends a chunked stream. True when the deflate data ended properly and the
  // bytes after it are a valid footer (none or 8 bytes; in gzip mode 8 bytes
  // whose CRC-32 and length match the output).
  bool UncompressChunkDone();

  // Decompresses all of `source` into `*dest_len` bytes of space. On Z_OK
  // *dest_len holds the number of bytes produced. Z_BUF_ERROR when the
  // space is too small; Z_DATA_ERROR for bad data or a bad footer.
  int Uncompress(Bytef* dest, uLongf* dest_len, const Bytef* source, uLong source_len);

 private:
  struct Settings {
    const Bytef* dictionary = nullptr;
    uInt dict_len = 0;
    bool no_header_mode = false;
    bool gzip_header_mode = false;
    bool report_stream_end = false;
  };

  // The window bits of the current settings: 15, or -15 for raw deflate.
  int WindowBits() const;
  // Ends the inflate stream when it exists.
  void EndStream();
  // Marks the next call as the start of a new stream.
  void RestartStream();

  Settings settings_;
  Settings init_settings_;  // what the inflate stream was built or reset with
  z_stream stream_;
  bool stream_initialized_ = false;
  uint64_t crc_ = 0;                // CRC-32 of the gzip stream's output so far
  uint64_t uncompressed_size_ = 0;  // output bytes of the current stream
  std::unique_ptr<GZipHeader> gzip_header_;
  uint8_t gzip_footer_[8];
  int gzip_footer_bytes_ = -1;  // -1 while the deflate data has not ended
  bool first_chunk_ = true;
};

#endif  // UTIL_ZLIB_ZLIBWRAPPER_H_
