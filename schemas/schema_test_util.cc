/*
 * Runs the protoc binary as a child process for schema tests and builds golden-bytes checks on top
 * of it. RunProtoc writes the input to a file in one process-wide temporary directory, spawns
 * protoc with its standard streams redirected to files there, waits, and reads both outputs back.
 * ProtocEncode, ProtocDecode and ProtocDecodeRaw each wrap one protoc mode around it. ExpectGolden
 * checks the generated serializer, protoc's encoder and decoders, and a reparse against one Golden
 * record. ExpectMissingRequired and ExpectRewritten use only the generated code. Every run
 * overwrites the same stdin, stdout and stderr files, so runs must not overlap.
 */
#include "schemas/schema_test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "base/child_process_test_util.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

// Passed to posix_spawn, so protoc inherits this process's environment.
extern char** environ;

namespace identity_schemas {
namespace {

// Opens in binary mode so no bytes are translated, and truncates any earlier content. Returns
// false if the open or the write left the stream failed.
bool WriteWholeFile(const std::string& path, absl::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace

std::string SourceRoot() {
  const char* root = std::getenv("TEST_SRCDIR");
  // When the variable is unset, the import roots become "./protobuf_compat" and ".".
  return root != nullptr ? root : ".";
}

// Splits the build-time list at each comma; surrounding spaces are not trimmed.
std::vector<std::string> SchemaFiles() { return absl::StrSplit(QUORIX_IDENTITY_SCHEMAS, ','); }

std::string NewTempDir() {
  std::string pattern = absl::StrCat(::testing::TempDir(), "/identity_schemas.XXXXXX");
  // mkdtemp replaces the trailing XXXXXX inside the string's own buffer. On failure it records a
  // non-fatal test failure and returns the unchanged pattern, so later writes under it fail.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp(" << pattern << "): " << std::strerror(errno);
  }
  return pattern;
}

absl::StatusOr<ProtocOutput> RunProtoc(const std::vector<std::string>& args,
                                       absl::string_view input,
                                       const std::vector<std::string>& extra_import_roots) {
  // Created on the first call and reused by every later call. The string is never freed, so no
  // destructor runs for it at exit.
  static const std::string* const dir = new std::string(NewTempDir());
  const std::string in_path = *dir + "/stdin";
  const std::string out_path = *dir + "/stdout";
  const std::string err_path = *dir + "/stderr";
  if (!WriteWholeFile(in_path, input)) {
    return absl::InternalError(absl::StrCat("cannot write ", in_path));
  }

  // Import roots come first, in search order, then the caller's extra roots, then the caller's
  // arguments.
  std::vector<std::string> argv_strings = {
      QUORIX_PROTOC_PATH,
      absl::StrCat("-I", SourceRoot(), "/protobuf_compat"),
      absl::StrCat("-I", SourceRoot()),
  };
  for (const std::string& root : extra_import_roots) argv_strings.push_back("-I" + root);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // posix_spawn takes mutable char pointers. They stay valid because argv_strings is not changed
  // after this loop.
  for (std::string& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child opens these as its descriptors 0, 1 and 2 before protoc starts. Output files are
  // truncated, so each run sees only its own output.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  // posix_spawn does not search PATH, so argv[0] must be a usable path. It returns an error number
  // instead of setting errno, which is why spawn_error is passed to strerror.
  const int spawn_error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    return absl::InternalError(
        absl::StrCat("starting ", argv[0], ": ", std::strerror(spawn_error)));
  }
  int wait_status = 0;
  // Retries when a signal interrupts the wait; any other waitpid error ends the run.
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return absl::InternalError("waitpid failed");
  }
  // Both files are read before the status is checked, so a failure message can include protoc's
  // standard error.
  ProtocOutput output{base_testing::ReadFileOrEmpty(out_path), base_testing::ReadFileOrEmpty(err_path)};
  // Death by a signal and a non-zero exit both count as failure.
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0) {
    return absl::InternalError(
        absl::StrCat("protoc ", absl::StrJoin(args, " "), " failed: ", output.err));
  }
  return output;
}

absl::StatusOr<std::string> ProtocEncode(absl::string_view type, absl::string_view proto_file,
                                         absl::string_view text) {
  absl::StatusOr<ProtocOutput> result =
      RunProtoc({absl::StrCat("--encode=", type), std::string(proto_file)}, text);
  if (!result.ok()) return result.status();
  // Only standard output is returned; any warnings on standard error are dropped.
  return std::move(result->out);
}

absl::StatusOr<std::string> ProtocDecode(absl::string_view type, absl::string_view proto_file,
                                         absl::string_view bytes) {
  absl::StatusOr<ProtocOutput> result =
      RunProtoc({absl::StrCat("--decode=", type), std::string(proto_file)}, bytes);
  if (!result.ok()) return result.status();
  return std::move(result->out);
}

absl::StatusOr<std::string> ProtocDecodeRaw(absl::string_view bytes) {
  absl::StatusOr<ProtocOutput> result = RunProtoc({"--decode_raw"}, bytes);
  if (!result.ok()) return result.status();
  return std::move(result->out);
}

std::string Hex(absl::string_view pairs) {
  // Removes spaces only, then converts pairs: "2A 03" becomes "2A03", then the two bytes 0x2A and
  // 0x03.
  return absl::HexStringToBytes(absl::StrReplaceAll(pairs, {{" ", ""}}));
}

void ExpectGolden(const ::google::protobuf::Message& message, const Golden& golden) {
  const std::string& type = message.GetDescriptor()->full_name();
  // With no proto_file, the message's own file name as it was imported is resolved against the
  // import roots.
  const std::string& file =
      golden.proto_file.empty() ? message.GetDescriptor()->file()->name() : golden.proto_file;
  SCOPED_TRACE(type);
  // Bytes are compared as hex so a mismatch prints readably. The partial serializer lets messages
  // missing required fields still have golden forms.
  EXPECT_EQ(absl::BytesToHexString(message.SerializePartialAsString()),
            absl::BytesToHexString(golden.bytes));

  absl::StatusOr<std::string> encoded = ProtocEncode(type, file, golden.text);
  // An ASSERT here stops the check, since the comparisons below need protoc's output.
  ASSERT_TRUE(encoded.ok()) << encoded.status();
  EXPECT_EQ(absl::BytesToHexString(*encoded), absl::BytesToHexString(golden.bytes));
  absl::StatusOr<std::string> decoded = ProtocDecode(type, file, golden.bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.status();
  EXPECT_EQ(*decoded, golden.text);
  absl::StatusOr<std::string> raw = ProtocDecodeRaw(golden.bytes);
  ASSERT_TRUE(raw.ok()) << raw.status();
  EXPECT_EQ(*raw, golden.raw);

  // New() gives an empty message of the same concrete type for the reparse.
  std::unique_ptr<::google::protobuf::Message> parsed(message.New());
  ASSERT_TRUE(parsed->ParsePartialFromString(golden.bytes));
  EXPECT_TRUE(::google::protobuf::util::MessageDifferencer::Equals(*parsed, message));
  EXPECT_EQ(parsed->SerializePartialAsString(), golden.bytes);
}

void ExpectMissingRequired(::google::protobuf::Message& message, absl::string_view bytes,
                           absl::string_view missing) {
  // The checking parse must reject the bytes and the partial parse must accept them. The second
  // parse replaces what the first left behind.
  EXPECT_FALSE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  ASSERT_TRUE(message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_FALSE(message.IsInitialized());
  EXPECT_EQ(message.InitializationErrorString(), missing);
  EXPECT_EQ(absl::BytesToHexString(message.SerializePartialAsString()),
            absl::BytesToHexString(bytes));
}

void ExpectRewritten(::google::protobuf::Message& message, absl::string_view bytes,
                     absl::string_view rewritten) {
  // Uses the checking parse and the full serializer, so the bytes must hold every required field.
  ASSERT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(absl::BytesToHexString(message.SerializeAsString()), absl::BytesToHexString(rewritten));
}

}  // namespace identity_schemas
