// Test helpers of the schema library: the protobuf compiler run over the
// schemas, so that tests can check the generated code against an independent
// encoder, decoder and descriptor writer, and the golden-bytes check built on
// it.
//
// Usage:
//   absl::StatusOr<std::string> bytes = identity_schemas::ProtocEncode(
//       "security.credentials.UserProto",
//       "security/credentials/proto/principal.proto", "scope: HESTREL_USER");
//
// Every call starts one protoc process with the schema import roots (the
// protobuf stand-ins, then the source root; the protobuf library's own
// schemas are found by protoc itself). A non-zero exit is an error status
// holding protoc's standard error. Not thread-safe: tests call it from one
// thread. REQUIRES: TEST_SRCDIR names the source root (CTest sets it).
#ifndef SCHEMAS_SCHEMA_TEST_UTIL_H_
#define SCHEMAS_SCHEMA_TEST_UTIL_H_

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/message.h"

namespace identity_schemas {

// What a successful protoc run wrote.
struct ProtocOutput {
  std::string out;  // standard output
  std::string err;  // standard error (warnings)
};

// Runs protoc with the import roots, `extra_import_roots` after them, and
// `args`, feeding `input` on standard input.
absl::StatusOr<ProtocOutput> RunProtoc(const std::vector<std::string>& args,
                                       absl::string_view input,
                                       const std::vector<std::string>& extra_import_roots = {});

// protoc --encode=<type> <proto_file>: the binary form of the text `text`.
absl::StatusOr<std::string> ProtocEncode(absl::string_view type, absl::string_view proto_file,
                                         absl::string_view text);

// protoc --decode=<type> <proto_file>: the text form of `bytes`.
absl::StatusOr<std::string> ProtocDecode(absl::string_view type, absl::string_view proto_file,
                                         absl::string_view bytes);

// protoc --decode_raw: the field-number text form of `bytes`.
absl::StatusOr<std::string> ProtocDecodeRaw(absl::string_view bytes);

// A new empty directory under the test's temporary directory.
std::string NewTempDir();

// The source root (TEST_SRCDIR).
std::string SourceRoot();

// The .proto files of the schema library, as they are imported.
std::vector<std::string> SchemaFiles();

// Bytes from hexadecimal pairs, spaces ignored: Hex("08 05") is "\x08\x05".
std::string Hex(absl::string_view pairs);

// The golden form of one message: `text` as protoc prints it, the serialized
// `bytes`, and `raw`, what protoc --decode_raw prints for them. protoc reads
// the message's own schema file unless `proto_file` names another one (one
// that declares the extensions the text uses, say).
struct Golden {
  std::string text;
  std::string bytes;
  std::string raw;
  std::string proto_file;
};

// Checks that `message` serializes (partially) to `golden.bytes`, that protoc
// encodes `golden.text` to the same bytes and decodes them back to the text,
// that --decode_raw prints `golden.raw`, and that the bytes parse back into an
// equal message that writes them unchanged. Failures are test failures.
void ExpectGolden(const ::google::protobuf::Message& message, const Golden& golden);

// Checks that `bytes` miss a required field of `message`'s type: the checking
// parse fails, the partial parse accepts them into `message`, the
// initialization error names `missing`, and the partial serializer writes the
// bytes back unchanged.
void ExpectMissingRequired(::google::protobuf::Message& message, absl::string_view bytes,
                           absl::string_view missing);

// Checks that `bytes` parse into `message` and are written back as
// `rewritten` (the known fields by number, then the unknown ones).
void ExpectRewritten(::google::protobuf::Message& message, absl::string_view bytes,
                     absl::string_view rewritten);

}  // namespace identity_schemas

#endif  // SCHEMAS_SCHEMA_TEST_UTIL_H_
