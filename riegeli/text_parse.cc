#include "riegeli/text_parse.h"

#include <limits>
#include <string>

#include "absl/strings/str_cat.h"
#include "google/protobuf/io/tokenizer.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/text_format.h"

namespace riegeli {
namespace {

// Collects every error as "line:column: message" (1-based).
class CollectingErrors final : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    absl::StrAppend(&text_, "\n", line + 1, ":", column + 1, ": ", message);
  }
  void AddWarning(int, int, const std::string&) override {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace

absl::Status ParseTextMessage(Reader& src, google::protobuf::Message* dest,
                              const TextParseOptions& options) {
  std::string contents;
  if (!src.ReadAll(&contents)) return src.status();
  // The parser's input stream counts bytes in an int.
  if (contents.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "Text-format message of type ", dest->GetDescriptor()->full_name(), " too large: ",
        contents.size(), " bytes"));
  }
  google::protobuf::io::ArrayInputStream input(contents.data(),
                                               static_cast<int>(contents.size()));
  CollectingErrors errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  parser.AllowUnknownField(options.allow_unknown_fields);
  parser.AllowUnknownExtension(options.allow_unknown_fields);
  if (!parser.Merge(&input, dest)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Failed to parse text-format message of type ",
        dest->GetDescriptor()->full_name(), ":", errors.text()));
  }
  return absl::OkStatus();
}

}  // namespace riegeli
