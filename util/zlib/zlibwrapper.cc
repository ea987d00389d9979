/*
 * Runs one zlib inflate stream over the caller's buffers and wraps it with gzip header parsing,
 * footer capture and footer checks. At the first chunk of a stream, UncompressChunkOrAll strips
 * any gzip header. UncompressInit then compares init_settings_ with settings_ to decide whether to
 * reset the kept inflate stream or build a new one. Once inflate reports the end of the deflate
 * data, up to 8 following bytes go into gzip_footer_, and later chunks only add footer bytes.
 * UncompressChunkDone, which Uncompress also calls, checks those bytes against crc_ and
 * uncompressed_size_. Data failures call RestartStream, often together with EndStream, so the next
 * call starts over.
 */
#include "util/zlib/zlibwrapper.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "absl/strings/str_format.h"
#include "base/logging.h"

// The flag has always been defined by the wrapper's original source file;
// it keeps that name in the flag registry (and so in --help).
bool FLAGS_flexible_with_gzip_footer = false;
namespace {
bool FLAGS_default_flexible_with_gzip_footer = false;
// The comma operator discards the registration's result and yields true, so the registration runs
// during the static initialization of this otherwise unused constant.
[[maybe_unused]] const bool kFlexibleFooterRegistered =
    (RegisterCommandLineV1Flag("flexible_with_gzip_footer", "bool",
                               "Allow some illegal cases with gzip footer",
                               "third_party/zlib/zlibwrapper.cc",
                               &FLAGS_flexible_with_gzip_footer,
                               &FLAGS_default_flexible_with_gzip_footer),
     true);

// A gzip footer holds the CRC-32 of the output at offset 0 and the output length at offset 4, each
// read little-endian by LittleEndian32.
constexpr int kFooterSize = 8;
// How many bytes of unexpected input a verbose line shows.
constexpr size_t kShownBytes = 20;

// Up to kShownBytes bytes of `data` for a log line: printable ASCII as it
// is, every other byte as \xNN, so that input never puts control bytes or
// line breaks into the log.
std::string ShowBytes(const Bytef* data, uLong length) {
  std::string shown;
  const size_t n = std::min<size_t>(length, kShownBytes);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = data[i];
    if (c >= 0x20 && c < 0x7f) {
      shown.push_back(static_cast<char>(c));
    } else {
      absl::StrAppendFormat(&shown, "\\x%02x", c);
    }
  }
  return shown;
}

uint32_t LittleEndian32(const uint8_t* p) {
  // Byte 0 becomes the lowest byte: bytes 01 02 03 04 give 0x04030201, whatever the host's byte
  // order.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

ZLib::ZLib() : gzip_header_(std::make_unique<GZipHeader>()) {
  memset(&stream_, 0, sizeof(stream_));
  // stream_initialized_ is still false here, so Reinit only sets defaults; UncompressInit builds
  // the inflate stream later.
  Reinit();
  init_settings_ = settings_;
}

ZLib::~ZLib() { EndStream(); }

int ZLib::WindowBits() const { return settings_.no_header_mode ? -MAX_WBITS : MAX_WBITS; }

void ZLib::EndStream() {
  if (stream_initialized_) {
    inflateEnd(&stream_);
    stream_initialized_ = false;
  }
}

void ZLib::RestartStream() {
  first_chunk_ = true;
  gzip_header_->Reset();
}

void ZLib::Reinit() {
  settings_ = Settings();
  if (stream_initialized_) {
    // Resets the kept stream to the default window of 15. If zlib refuses, the stream is freed and
    // built again at the next first chunk.
    if (inflateReset2(&stream_, WindowBits()) == Z_OK) {
      init_settings_.no_header_mode = settings_.no_header_mode;
    } else {
      EndStream();
    }
  }
  crc_ = 0;
  uncompressed_size_ = 0;
  gzip_header_->Reset();
  gzip_footer_bytes_ = -1;
  first_chunk_ = true;
}

void ZLib::SetNoHeaderMode(bool no_header_mode) {
  settings_.no_header_mode = no_header_mode;
  if (init_settings_.no_header_mode == no_header_mode) {
    RestartStream();  // the stream's window fits: it is reset, not rebuilt
  } else {
    // A different window needs a new inflate stream; UncompressInit runs inflateInit2 when
    // stream_initialized_ is false.
    EndStream();
  }
  if (settings_.dictionary != nullptr &&
      (settings_.no_header_mode || settings_.gzip_header_mode)) {
    LOG(FATAL) << "Incompatible params: require zlib headers with preset dictionary";
  }
}

void ZLib::SetGzipHeaderMode() {
  // This is set before SetNoHeaderMode so that its dictionary check already sees gzip mode.
  settings_.gzip_header_mode = true;
  SetNoHeaderMode(true);  // the deflate data inside a gzip member is raw
}

void ZLib::SetDictionary(const Bytef* dictionary, uInt dict_len) {
  settings_.dictionary = dictionary;
  settings_.dict_len = dict_len;
}

void ZLib::SetReportStreamEnd(bool report_stream_end) {
  settings_.report_stream_end = report_stream_end;
}

int ZLib::UncompressInit(Bytef* dest, uLongf* dest_len, const Bytef* source,
                         uLong* source_len) {
  // zlib counts the bytes of one call in 32 bits.
  if (*source_len > UINT_MAX || *dest_len > UINT_MAX) return Z_BUF_ERROR;
  stream_.next_in = const_cast<Bytef*>(source);
  stream_.avail_in = static_cast<uInt>(*source_len);
  stream_.next_out = dest;
  stream_.avail_out = static_cast<uInt>(*dest_len);
  if (!first_chunk_) return Z_OK;  // the stream goes on

  // A changed dictionary pointer or length forces a fresh inflateInit2 instead of a reset.
  if (stream_initialized_ && (init_settings_.dictionary != settings_.dictionary ||
                              init_settings_.dict_len != settings_.dict_len)) {
    EndStream();
  }
  if (stream_initialized_) {
    // inflateReset2 keeps zlib's allocated state and can switch between raw and zlib-wrapped
    // windows; the window now in effect is recorded.
    if (inflateReset2(&stream_, WindowBits()) == Z_OK) {
      init_settings_.no_header_mode = settings_.no_header_mode;
      return Z_OK;
    }
    EndStream();
    RestartStream();
  }
  stream_.zalloc = Z_NULL;
  stream_.zfree = Z_NULL;
  stream_.opaque = Z_NULL;
  // The macro passes the version and stream size of the installed header.
  const int err = inflateInit2(&stream_, WindowBits());
  if (err != Z_OK) return err;
  init_settings_.no_header_mode = settings_.no_header_mode;
  stream_initialized_ = true;
  return Z_OK;
}

int ZLib::UncompressChunkOrAll(Bytef* dest, uLongf* dest_len, const Bytef* source,
                               uLong* source_len, int flush_mode) {
  // Clears the footer count left by the previous stream, which UncompressChunkDone still read
  // after RestartStream.
  if (first_chunk_) {
    gzip_footer_bytes_ = -1;
    if (settings_.gzip_header_mode) {
      const char* header_end = nullptr;
      const GZipHeader::Status status = gzip_header_->ReadMore(
          reinterpret_cast<const char*>(source), static_cast<int64_t>(*source_len), &header_end);
      switch (status) {
        case GZipHeader::INVALID_HEADER:
          RestartStream();
          return Z_DATA_ERROR;
        case GZipHeader::INCOMPLETE_HEADER:
          // Every byte was header; the next call goes on with it.
          *dest_len = 0;
          *source_len = 0;
          // first_chunk_ stays true, so the next call hands its bytes to the same header parser
          // before inflate sees any of them.
          return Z_OK;
        case GZipHeader::COMPLETE_HEADER: {
          // Example: a 10-byte header in a 100-byte chunk leaves 90 bytes, starting at source +
          // 10, for inflate.
          const uLong header_length =
              static_cast<uLong>(reinterpret_cast<const Bytef*>(header_end) - source);
          *source_len -= header_length;
          source += header_length;
          crc_ = crc32(0, Z_NULL, 0);
          break;
        }
        default:
          LOG(FATAL) << "Unexpected gzip header parsing result: " << static_cast<int>(status);
      }
    }
  } else if (gzip_footer_bytes_ >= 0) {
    // The deflate data has ended: only footer bytes may follow.
    if (*source_len + gzip_footer_bytes_ <= kFooterSize || FLAGS_flexible_with_gzip_footer) {
      // Example: with 5 footer bytes held and 3 arriving, 3 + 5 <= 8, so all 3 are copied and the
      // footer is complete. With the flag, only the missing bytes are taken and the rest stays in
      // *source_len.
      const uLong n = std::min<uLong>(kFooterSize - gzip_footer_bytes_, *source_len);
      memcpy(gzip_footer_ + gzip_footer_bytes_, source, n);
      gzip_footer_bytes_ += static_cast<int>(n);
      *source_len -= n;
      *dest_len = 0;
      return Z_OK;
    }
    // Example: a 28-byte chunk arriving when 0 footer bytes are held logs 28 + 0 - 8 = 20.
    VLOG(1) << "UncompressChunkOrAll: Received " << (*source_len + gzip_footer_bytes_ - kFooterSize)
            << " extra bytes after gzip footer: " << ShowBytes(source, *source_len);
    RestartStream();
    return Z_DATA_ERROR;
  }

  int err = UncompressInit(dest, dest_len, source, source_len);
  if (err != Z_OK) {
    LOG(WARNING) << "ZLib: UncompressInit: Error: " << err << "SourceLen: " << *source_len;
    return err;
  }

  // total_in and total_out grow across the calls of one stream; their differences give this call's
  // consumption and output.
  const uLong total_in_before = stream_.total_in;
  const uLong total_out_before = stream_.total_out;

  if (first_chunk_) {
    if (settings_.dictionary != nullptr &&
        (settings_.gzip_header_mode || settings_.no_header_mode)) {
      // Raw deflate data has no dictionary request: the dictionary is set
      // before the first byte.
      err = inflateSetDictionary(&stream_, settings_.dictionary, settings_.dict_len);
      if (err != Z_OK) {
        LOG(WARNING) << "inflateSetDictionary: Error: " << err
                     << " dict_len: " << settings_.dict_len;
        EndStream();
        RestartStream();
        return err;
      }
      init_settings_.dictionary = settings_.dictionary;
      init_settings_.dict_len = settings_.dict_len;
    }
    first_chunk_ = false;
    // No input is left, for instance because a gzip header filled the whole chunk, so inflate is
    // not called.
    if (*source_len == 0) {
      *dest_len = 0;
      return Z_OK;
    }
  }

  err = inflate(&stream_, flush_mode);
  // A zlib header that asks for a preset dictionary stops inflate with Z_NEED_DICT; the dictionary
  // is supplied and inflate is retried. Without a dictionary, Z_NEED_DICT reaches the error branch
  // and is returned.
  if (err == Z_NEED_DICT && settings_.dictionary != nullptr) {
    err = inflateSetDictionary(&stream_, settings_.dictionary, settings_.dict_len);
    if (err != Z_OK) {
      LOG(WARNING) << "UncompressChunkOrAll: failed in inflateSetDictionary : " << err;
      EndStream();
      RestartStream();
      return err;
    }
    init_settings_.dictionary = settings_.dictionary;
    init_settings_.dict_len = settings_.dict_len;
    err = inflate(&stream_, flush_mode);
  }

  const uLong bytes_read = stream_.total_in - total_in_before;
  CHECK(source + bytes_read <= source + *source_len);
  *source_len = stream_.avail_in;

  if (err == Z_STREAM_END && gzip_footer_bytes_ < kFooterSize &&
      (stream_.avail_in <= kFooterSize || FLAGS_flexible_with_gzip_footer)) {
    // The deflate data ended; keep what follows it as footer.
    const uLong n = std::min<uLong>(stream_.avail_in, kFooterSize);
    memcpy(gzip_footer_, source + bytes_read, n);
    gzip_footer_bytes_ = static_cast<int>(n);
    *source_len -= n;
    if (!settings_.report_stream_end) err = Z_OK;
  } else if ((err == Z_OK || err == Z_STREAM_END) && stream_.avail_in == 0) {
    if (err == Z_STREAM_END && !settings_.report_stream_end) err = Z_OK;
  } else if (err == Z_STREAM_END) {
    VLOG(1) << "UncompressChunkOrAll: Received some extra data, bytes total: "
            << stream_.avail_in << " bytes: " << ShowBytes(source + bytes_read, stream_.avail_in);
    EndStream();
    RestartStream();
    return Z_DATA_ERROR;
  } else if (err == Z_OK || err == Z_BUF_ERROR) {
    // Z_BUF_ERROR with full output tells the caller to drain dest and call again with the
    // remaining input.
    if (stream_.avail_out == 0) err = Z_BUF_ERROR;
  } else {
    VLOG(1) << "UncompressChunkOrAll: Error: " << err << " avail_out: " << stream_.avail_out;
    EndStream();
    RestartStream();
    return err;
  }

  // Counts the whole stream since the last init or reset; UncompressChunkDone compares its low 32
  // bits with the footer's length.
  uncompressed_size_ = stream_.total_out;
  *dest_len = stream_.total_out - total_out_before;
  if (settings_.gzip_header_mode) {
    crc_ = crc32(static_cast<uLong>(crc_), dest, static_cast<uInt>(*dest_len));
  }
  return err;
}

bool ZLib::UncompressChunkDone() {
  if (first_chunk_ || !stream_initialized_) return false;
  uLongf dest_len = 0;
  uLong source_len = 0;
  Bytef unused = 0;
  // An empty Z_FINISH call. After the deflate end it takes the footer branch and returns Z_OK.
  // Before it, inflate has no input and returns Z_BUF_ERROR, so truncated data fails.
  const int err = UncompressChunkOrAll(&unused, &dest_len, &unused, &source_len, Z_FINISH);
  if (err == Z_BUF_ERROR) {
    EndStream();
    RestartStream();
    return false;
  }
  if (err != Z_OK) return false;
  // RestartStream leaves gzip_footer_bytes_, crc_ and uncompressed_size_ untouched, so the checks
  // below still see this stream's values.
  RestartStream();

  if (FLAGS_flexible_with_gzip_footer) return true;
  // Outside gzip mode the trailing bytes must be absent or exactly 8; a 3-byte trailer fails here.
  if (gzip_footer_bytes_ != -1 && gzip_footer_bytes_ != 0 && gzip_footer_bytes_ != kFooterSize) {
    return false;
  }
  if (!settings_.gzip_header_mode) return true;
  return gzip_footer_bytes_ == kFooterSize &&
         LittleEndian32(gzip_footer_ + 4) == static_cast<uint32_t>(uncompressed_size_) &&
         LittleEndian32(gzip_footer_) == crc_;
}

int ZLib::Uncompress(Bytef* dest, uLongf* dest_len, const Bytef* source, uLong source_len) {
  const int err = UncompressChunkOrAll(dest, dest_len, source, &source_len, Z_FINISH);
  // The output space was too small; the stream is ended, so the next call builds a new one.
  if (err == Z_BUF_ERROR) {
    EndStream();
    RestartStream();
    return Z_BUF_ERROR;
  }
  if (err != Z_OK) {
    RestartStream();
    return err;
  }
  return UncompressChunkDone() ? Z_OK : Z_DATA_ERROR;
}
