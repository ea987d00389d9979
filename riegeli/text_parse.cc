/*
 * Parses a text-format protobuf message directly from a Reader, within a byte limit.
 * ParseTextMessage wraps the source in a LimitingReader and feeds it to the protobuf parser
 * through ReaderInputStream, one 64 KiB buffer at a time. CollectingErrors gathers the tokenizer's
 * errors. Once the parse ends, a failure of the source is reported first, then a passed limit,
 * then other reader failures, then parse errors.
 */
#include "riegeli/text_parse.h"

#include <algorithm>
#include <string>

#include "absl/strings/str_cat.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/io/zero_copy_stream.h"
#include "google/protobuf/text_format.h"

namespace riegeli {
namespace {

// Collects every error as "line:column: message" (1-based).
class CollectingErrors final : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    // The tokenizer counts lines and columns from 0, so 1 is added to each. The leading "\n" puts
    // each error on its own line after the heading of the final message.
    absl::StrAppend(&text_, "\n", line + 1, ":", column + 1, ": ", message);
  }
  void AddWarning(int, int, const std::string&) override {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The parser's input: the bytes of a reader, one buffer at a time.
class ReaderInputStream final : public google::protobuf::io::ZeroCopyInputStream {
 public:
  explicit ReaderInputStream(Reader& src) : src_(src), buffer_(kBufferSize, '\0') {}

  bool Next(const void** data, int* size) override {
    // A nonzero backed_up_ means the parser handed back the tail of the current buffer, so that
    // tail is handed out again before anything new is read. For example, with 100 bytes filled and
    // 30 backed up, the next call yields bytes 70 to 99.
    if (backed_up_ == 0) {
      filled_ = src_.Read(buffer_.data(), buffer_.size());
      if (filled_ == 0) return false;
      count_ += filled_;
      backed_up_ = filled_;
    }
    *data = buffer_.data() + (filled_ - backed_up_);
    *size = static_cast<int>(backed_up_);
    backed_up_ = 0;
    return true;
  }

  // Under the ZeroCopyInputStream contract, count is at most the size of the last Next, so it
  // names the tail of the current buffer.
  void BackUp(int count) override { backed_up_ = static_cast<size_t>(count); }

  bool Skip(int count) override {
    const void* data;
    int size;
    while (count > 0) {
      if (!Next(&data, &size)) return false;
      const int used = std::min(size, count);
      BackUp(size - used);
      count -= used;
    }
    return true;
  }

  int64_t ByteCount() const override { return static_cast<int64_t>(count_ - backed_up_); }

 private:
  static constexpr size_t kBufferSize = 1 << 16;

  Reader& src_;
  std::string buffer_;
  size_t filled_ = 0;     // bytes of the last read in buffer_
  size_t backed_up_ = 0;  // of those, the ones handed back by BackUp
  uint64_t count_ = 0;    // bytes read from src_
};

}  // namespace

absl::Status ParseTextMessage(Reader& src, google::protobuf::Message* dest,
                              const TextParseOptions& options) {
  const std::string& type = dest->GetDescriptor()->full_name();
  LimitingReader limited(src, options.max_size);
  const absl::optional<uint64_t> known_size = src.KnownSize();
  // A size known in advance that is over the limit is refused before any byte is read.
  if (known_size.has_value() && *known_size > options.max_size) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "Text-format message of type ", type, " too large: ", *known_size, " bytes"));
  }
  CollectingErrors errors;
  bool parsed = false;
  {
    // The stream hands back what the parser did not use when it ends.
    ReaderInputStream input(limited);
    google::protobuf::TextFormat::Parser parser;
    parser.RecordErrorsTo(&errors);
    parser.AllowUnknownField(options.allow_unknown_fields);
    parser.AllowUnknownExtension(options.allow_unknown_fields);
    parsed = parser.Merge(&input, dest);
  }
  // Cutting the text at the limit usually makes the parse fail as well, so a passed limit is
  // reported instead of the parse error.
  if (!src.ok()) return src.status();
  if (limited.exceeded()) {
    return absl::ResourceExhaustedError(absl::StrCat("Text-format message of type ", type,
                                                     " too large: more than ",
                                                     options.max_size, " bytes"));
  }
  if (!limited.ok()) return limited.status();
  if (!parsed) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Failed to parse text-format message of type ", type, ":", errors.text()));
  }
  return absl::OkStatus();
}

}  // namespace riegeli
