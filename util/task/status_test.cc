/*
 * Tests error spaces and the statuses built on them: each space's code text and canonical mapping,
 * the name registry, the hand-encoded space payload and its parser, StatusToString rendering,
 * rebuilds that keep payloads and source locations, stack-trace capture under a flag, errno
 * conversion and priority names. Test spaces are constant tables of three function pointers,
 * registered by REGISTER_ERROR_SPACE before the first look-up. Payload encodes a code and space
 * name the way statuses carry them, and WithPayload attaches raw bytes. Together they let parsing
 * and rendering be fed both well-formed and damaged input. The last test pipes the same bytes
 * through protoc to show that an outside reader agrees.
 */
#include "util/task/status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/error_space_payload.pb.h"
#include "util/task/errno_mapping.h"
#include "util/task/status_library.h"

// Declaration only, so StackTracesFollowTheFlag can set the flag through
// FLAGS_util_status_save_stack_trace.
ABSL_DECLARE_FLAG(bool, util_status_save_stack_trace);

namespace util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A space of this test: code 1 is NOT_FOUND, code 2 maps to OK (a faulty
// mapping that must still give a failure), every other code INTERNAL.
absl::string_view TestName(const ErrorSpace*) { return "test_space"; }
// The text is "T" followed by the code in decimal. For example, code 1 gives "T1", which
// StatusToString prints after "test_space::".
std::string TestText(const ErrorSpace*, int code) { return absl::StrCat("T", code); }
absl::StatusCode TestCanonical(const ErrorSpace*, int code) {
  if (code == 1) return absl::StatusCode::kNotFound;
  if (code == 2) return absl::StatusCode::kOk;
  return absl::StatusCode::kInternal;
}
// FindErrorSpace hands back this very address, so the Registry test compares pointers, not
// contents.
constexpr ErrorSpace kTestSpace = {&TestName, &TestText, &TestCanonical};
const ErrorSpace* TestSpace() { return &kTestSpace; }
// Registers the factory, so FindErrorSpace("test_space") finds kTestSpace without any call in the
// tests.
REGISTER_ERROR_SPACE(TestSpace);

// Two spaces of one name registered before the first look-up: the later wins.
absl::string_view DupName(const ErrorSpace*) { return "dup"; }
// The two tables have identical contents but are distinct objects, so only the address tells which
// registration won.
constexpr ErrorSpace kDupFirst = {&DupName, &TestText, &TestCanonical};
constexpr ErrorSpace kDupSecond = {&DupName, &TestText, &TestCanonical};
const ErrorSpace* DupFirst() { return &kDupFirst; }
const ErrorSpace* DupSecond() { return &kDupSecond; }
REGISTER_ERROR_SPACE(DupFirst);
REGISTER_ERROR_SPACE(DupSecond);

// A space that calls itself "generic": registering it has no effect.
absl::string_view FakeGenericName(const ErrorSpace*) { return "generic"; }
constexpr ErrorSpace kFakeGeneric = {&FakeGenericName, &TestText, &TestCanonical};
const ErrorSpace* FakeGeneric() { return &kFakeGeneric; }
REGISTER_ERROR_SPACE(FakeGeneric);

// These are not registered by macro. The Registry test registers them itself, after its first
// look-up.
absl::string_view LateName(const ErrorSpace*) { return "late"; }
constexpr ErrorSpace kLateFirst = {&LateName, &TestText, &TestCanonical};
constexpr ErrorSpace kLateSecond = {&LateName, &TestText, &TestCanonical};
const ErrorSpace* LateFirst() { return &kLateFirst; }
const ErrorSpace* LateSecond() { return &kLateSecond; }

// The buffer is sized to the space name plus kMaxErrorSpacePayloadOverhead.
// EncodeErrorSpacePayload returns the count of bytes written, and the buffer is trimmed to it.
std::string Payload(int code, absl::string_view space) {
  std::string buffer(status_internal::kMaxErrorSpacePayloadOverhead + space.size(), '\0');
  buffer.resize(status_internal::EncodeErrorSpacePayload(code, space, buffer.data()));
  return buffer;
}

// Replaces the space payload with raw bytes, valid or not, and keeps the code and message. The
// status is taken by value, so the caller's copy is untouched.
absl::Status WithPayload(absl::Status status, absl::string_view bytes) {
  status.SetPayload(status_internal::kErrorSpacePayloadUrl, absl::Cord(bytes));
  return status;
}

// Edge rows: 17 and -3 print as bare numbers and 20 prints as UNKNOWN, yet all three map to
// kUnknown. The unknown space keeps 0 as OK and prints every other listed code with its number.
TEST(ErrorSpaceTest, GenericAndUnknownSpaceTables) {
  struct Case {
    const ErrorSpace* space;
    int code;
    std::string text;
    absl::StatusCode canonical;
  } cases[] = {
      {GenericErrorSpace(), 0, "OK", absl::StatusCode::kOk},
      {GenericErrorSpace(), 1, "CANCELLED", absl::StatusCode::kCancelled},
      {GenericErrorSpace(), 5, "NOT_FOUND", absl::StatusCode::kNotFound},
      {GenericErrorSpace(), 8, "RESOURCE_EXHAUSTED", absl::StatusCode::kResourceExhausted},
      {GenericErrorSpace(), 16, "UNAUTHENTICATED", absl::StatusCode::kUnauthenticated},
      {GenericErrorSpace(), 17, "17", absl::StatusCode::kUnknown},
      {GenericErrorSpace(), 20, "UNKNOWN", absl::StatusCode::kUnknown},
      {GenericErrorSpace(), -3, "-3", absl::StatusCode::kUnknown},
      {UnknownErrorSpace(), 0, "OK", absl::StatusCode::kOk},
      {UnknownErrorSpace(), 7, "UNKNOWN (code=7)", absl::StatusCode::kUnknown},
      {UnknownErrorSpace(), -1, "UNKNOWN (code=-1)", absl::StatusCode::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.space->CodeToString(c.code), c.text) << c.code;
    EXPECT_EQ(c.space->CanonicalCode(c.code), c.canonical) << c.code;
  }
  EXPECT_EQ(GenericErrorSpace()->SpaceName(), "generic");
  EXPECT_EQ(UnknownErrorSpace()->SpaceName(), "UnknownErrorSpace");
}

TEST(ErrorSpaceTest, Registry) {
  EXPECT_EQ(FindErrorSpace("test_space"), &kTestSpace);
  EXPECT_EQ(FindErrorSpace("generic"), GenericErrorSpace());
  EXPECT_EQ(FindErrorSpace("UnknownErrorSpace"), UnknownErrorSpace());
  // Both dup spaces were registered before the first look-up, and the second replaced the first.
  EXPECT_EQ(FindErrorSpace("dup"), &kDupSecond);
  EXPECT_EQ(FindErrorSpace("nowhere"), nullptr);
  // A name with a trailing NUL byte is a different key, so look-up compares the whole view rather
  // than stopping at the terminator.
  EXPECT_EQ(FindErrorSpace(absl::string_view("generic\0", 8)), nullptr);
  // An unregistered name resolves to the unknown space, while a space pointer passes through
  // unchanged.
  EXPECT_EQ(ResolveErrorSpace(std::string("nowhere")), UnknownErrorSpace());
  EXPECT_EQ(ResolveErrorSpace(&kTestSpace), &kTestSpace);
  // After the first look-up: the late map, where a later space also wins.
  EXPECT_EQ(FindErrorSpace("late"), nullptr);
  EXPECT_TRUE(RegisterErrorSpace(&LateFirst));
  EXPECT_EQ(FindErrorSpace("late"), &kLateFirst);
  EXPECT_TRUE(RegisterErrorSpace(&LateSecond));
  EXPECT_EQ(FindErrorSpace("late"), &kLateSecond);
  // Registration reports true even for a space calling itself generic, yet look-up still returns
  // the built-in generic space.
  EXPECT_TRUE(RegisterErrorSpace(&FakeGeneric));
  EXPECT_EQ(FindErrorSpace("generic"), GenericErrorSpace());
}

TEST(ErrorSpaceTest, StatusToStringTable) {
  absl::Status other = absl::InternalError("m");
  // The expected text shows that every byte inside the quotes is hex-escaped, even the plain
  // letter, and the quote is backslash-escaped.
  other.SetPayload("type.test/x", absl::Cord(std::string("\x01" "a'", 3)));
  proto2::bridge::MessageSet empty_set;
  // A moved-from absl::Status reports INTERNAL with a fixed message, and StatusToString renders it
  // like any other status.
  absl::Status moved = absl::InternalError("gone");
  absl::Status taken = std::move(moved);
  struct Case {
    const char* name;
    absl::Status status;
    std::string text;
  } cases[] = {
      {"ok", absl::OkStatus(), "OK"},
      {"bare code", absl::Status(absl::StatusCode::kInvalidArgument, ""),
       "generic::INVALID_ARGUMENT: "},
      {"generic 17", absl::Status(static_cast<absl::StatusCode>(17), "m"), "generic::17: m"},
      {"generic 20", absl::Status(static_cast<absl::StatusCode>(20), "m"), "generic::UNKNOWN: m"},
      {"space", ErrorSpace::MakeStatus(&kTestSpace, 1, "no file"), "test_space::T1: no file"},
      {"unregistered", WithPayload(absl::InternalError("m"), Payload(7, "nowhere")),
       "UnknownErrorSpace::UNKNOWN (code=7): m"},
      {"damaged payload", WithPayload(absl::InternalError("m"), "\x08\x07"),
       "generic::INTERNAL: m"},
      {"other payload", other, "generic::INTERNAL: m [type.test/x='\\x01\\x61\\'']"},
      {"empty message set",
       ErrorSpace::MakeStatusWithPayload(&kTestSpace, 3, "m", &empty_set), "test_space::T3: m "},
      // NOLINTNEXTLINE(bugprone-use-after-move)
      {"moved-from", moved, "generic::INTERNAL: Status accessed after move."},
  };
  // Rendering rules shown by the rows: without a space payload, or with one that does not parse, a
  // status prints under generic with its canonical code. A parsed but unregistered space prints
  // under UnknownErrorSpace. Other payloads follow in brackets, and an empty message set still
  // leaves a trailing space.
  for (const Case& c : cases) EXPECT_EQ(StatusToString(c.status), c.text) << c.name;
}

TEST(ErrorSpaceTest, MessageSetPayloadPrintsAsSingleLineText) {
  // A set with one item of an unregistered type: type id 4, bytes "ab".
  proto2::bridge::MessageSet set;
  ASSERT_TRUE(set.ParseFromString(std::string("\x0b\x10\x04\x1a\x02" "ab\x0c", 8)));
  absl::Status s = ErrorSpace::MakeStatusWithPayload(&kTestSpace, 3, "m", &set);
  EXPECT_TRUE(HasMessageSetPayload(s));
  EXPECT_EQ(GetStatusMessageSet(s).SerializeAsString(), set.SerializeAsString());
  // The set is printed as one line of text after the message, and the unregistered item is shown
  // by its type id.
  EXPECT_EQ(StatusToString(s), "test_space::T3: m 4: \"ab\"");
  EXPECT_FALSE(HasMessageSetPayload(ErrorSpace::MakeStatus(&kTestSpace, 3, "m")));
  // Code 0 gives an OK status, and absl ignores payloads on OK statuses, so no set is attached.
  EXPECT_FALSE(HasMessageSetPayload(ErrorSpace::MakeStatusWithPayload(&kTestSpace, 0, "m", &set)));
}

TEST(ErrorSpaceTest, PayloadParsingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    int code;
    std::string space;
  } cases[] = {
      {"valid", Payload(7, "file"), true, 7, "file"},
      {"space first", std::string("\x12\x01" "f\x08\x05", 5), true, 5, "f"},
      {"repeats, last wins", std::string("\x08\x01\x12\x01" "a\x08\x02\x12\x02" "bc", 11), true,
       2, "bc"},
      {"empty name", std::string("\x08\x01\x12\x00", 4), true, 1, ""},
      {"five-byte varint", std::string("\x08\xff\xff\xff\xff\x0f\x12\x00", 8), true, -1, ""},
      {"empty", "", false, 0, ""},
      {"code only", std::string("\x08\x07", 2), false, 0, ""},
      {"space only", std::string("\x12\x01" "f", 3), false, 0, ""},
      {"foreign tag", std::string("\x08\x07\x12\x01" "f\x18\x01", 7), false, 0, ""},
      {"truncated varint", std::string("\x12\x01" "f\x08\x80", 5), false, 0, ""},
      {"fifth byte above 15", std::string("\x08\xff\xff\xff\xff\x10\x12\x00", 8), false, 0, ""},
      {"six-byte varint", std::string("\x08\x80\x80\x80\x80\x80\x00\x12\x00", 9), false, 0, ""},
      {"length past end", std::string("\x08\x01\x12\x05" "ab", 6), false, 0, ""},
  };
  for (const Case& c : cases) {
    // The rows show that parsing fails unless both fields are present with no foreign field,
    // truncated varint or overlong length. A repeated field keeps its last value. The code is read
    // from at most five varint bytes, and the five-byte row comes back as -1.
    auto parsed = status_internal::ParseErrorSpacePayload(c.bytes);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(parsed->code, c.code) << c.name;
      EXPECT_EQ(parsed->space, c.space) << c.name;
    }
    // A damaged payload reads as the generic space and the canonical code.
    auto [ref, code] = GetErrorSpaceAndCode(WithPayload(absl::NotFoundError("m"), c.bytes));
    EXPECT_EQ(std::holds_alternative<std::string>(ref), c.valid) << c.name;
    // 5 is NOT_FOUND in the generic table, the canonical code of the NotFoundError built above.
    EXPECT_EQ(code, c.valid ? c.code : 5) << c.name;
  }
}

TEST(ErrorSpaceTest, HandMadePayloadEqualsGeneratedClass) {
  const std::string long_name(200, 'n');  // past the 128-byte stack buffer
  // Covers 0, both sides of the one-byte varint limit at 127/128, larger multi-byte values and the
  // largest int.
  for (int code : {0, 1, 127, 128, 300, 16384, 2147483647}) {
    for (absl::string_view name : {absl::string_view("file"), absl::string_view(long_name)}) {
      ErrorSpacePayload message;
      message.set_code(code);
      message.set_space(std::string(name));
      // The test requires byte equality with the generated class, not just a round trip, so any
      // protobuf reader sees the same bytes.
      EXPECT_EQ(Payload(code, name), message.SerializeAsString()) << code;
      ErrorSpacePayload back;
      ASSERT_TRUE(back.ParseFromString(Payload(code, name)));
      EXPECT_EQ(back.code(), code);
      EXPECT_EQ(back.space(), name);
    }
  }
  // A space name past the stack buffer is attached from the heap.
  absl::string_view name(long_name);
  auto [ref, code] = GetErrorSpaceAndCode(
      WithPayload(absl::InternalError("m"), Payload(9, name)));
  // The 200-byte name comes back whole, as a std::string.
  EXPECT_EQ(std::get<std::string>(ref), long_name);
  EXPECT_EQ(code, 9);
}

TEST(ErrorSpaceTest, MakeStatus) {
  for (const ErrorSpace* space : {GenericErrorSpace(), UnknownErrorSpace(), TestSpace()}) {
    // Code 0 yields OK in every space, the unknown one included.
    EXPECT_TRUE(ErrorSpace::MakeStatus(space, 0, "m").ok()) << space->SpaceName();
  }
  // MakeStatus records its caller's file and line, so the test takes the line of the next
  // statement.
  const int line = __LINE__ + 1;
  absl::Status s = ErrorSpace::MakeStatus(&kTestSpace, 1, "m");
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(s.message(), "m");
  auto [ref, code] = GetErrorSpaceAndCode(s);
  EXPECT_EQ(std::get<std::string>(ref), "test_space");
  EXPECT_EQ(code, 1);
  // Exactly one location is recorded: the MakeStatus call site.
  EXPECT_THAT(status_library::SourceLocations(s),
              ElementsAre(Pair(__FILE__, line)));
  // Generic space: the canonical status itself, no payload.
  absl::Status g = ErrorSpace::MakeStatus(GenericErrorSpace(), 5, "m");
  EXPECT_EQ(g.code(), absl::StatusCode::kNotFound);
  EXPECT_FALSE(g.GetPayload(status_internal::kErrorSpacePayloadUrl).has_value());
}

TEST(ErrorSpaceTest, SpaceCodeMappedToOkStillFails) {
  absl::Status s = ErrorSpace::MakeStatus(&kTestSpace, 2, "m");
  EXPECT_FALSE(s.ok());
  // A failing status cannot carry OK, so the code becomes UNKNOWN. The payload still keeps code 2
  // for printing.
  EXPECT_EQ(s.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(StatusToString(s), "test_space::T2: m");
  // SetCanonicalCode with 0 resolves to the space's mapping, OK here: UNKNOWN.
  absl::Status t = ErrorSpace::MakeStatus(&kTestSpace, 2, "m");
  // An explicit nonzero code overrides the space's mapping.
  SetCanonicalCode(absl::StatusCode::kAborted, &t);
  EXPECT_EQ(t.code(), absl::StatusCode::kAborted);
  SetCanonicalCode(absl::StatusCode::kOk, &t);
  EXPECT_EQ(t.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(StatusToString(t), "test_space::T2: m");
}

TEST(ErrorSpaceTest, RebuildsKeepSpacePayloadsAndLocations) {
  absl::Status s = ErrorSpace::MakeStatus(&kTestSpace, 1, "a", {"one.cc", 1});
  s.SetPayload("type.test/x", absl::Cord("p"));
  status_library::AppendSourceLocation(&s, {"two.cc", 2});

  // Messages are joined with "; ". The code, space payload, other payloads and both source
  // locations are kept, in order.
  absl::Status annotated = AnnotateStatus(s, "b");
  EXPECT_EQ(annotated.message(), "a; b");
  EXPECT_EQ(annotated.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(StatusToString(annotated), "test_space::T1: a; b [type.test/x='p']");
  EXPECT_THAT(status_library::SourceLocations(annotated),
              ElementsAre(Pair("one.cc", 1), Pair("two.cc", 2)));

  // An empty annotation returns a status equal to the input, and an OK status stays OK. An empty
  // message is replaced outright, with no leading separator.
  EXPECT_EQ(AnnotateStatus(s, ""), s);
  EXPECT_TRUE(AnnotateStatus(absl::OkStatus(), "b").ok());
  EXPECT_EQ(AnnotateStatus(absl::InternalError(""), "b").message(), "b");
  // The moved-from status's fixed message is annotated like any other.
  absl::Status moved = absl::InternalError("x");
  absl::Status taken = std::move(moved);
  // NOLINTNEXTLINE(bugprone-use-after-move)
  EXPECT_EQ(AnnotateStatus(moved, "b").message(), "Status accessed after move.; b");

  // Swaps in generic code 9, FAILED_PRECONDITION, but keeps the message, the foreign payload and
  // both locations.
  absl::Status renamed = StatusWithErrorSpace(s, GenericErrorSpace(), 9);
  EXPECT_EQ(StatusToString(renamed), "generic::FAILED_PRECONDITION: a [type.test/x='p']");
  EXPECT_EQ(status_library::SourceLocations(renamed).size(), 2u);

  absl::Status recoded = s;
  // With a space payload present, only the canonical code changes, and T1 still prints.
  SetCanonicalCode(absl::StatusCode::kDataLoss, &recoded);
  EXPECT_EQ(recoded.code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(StatusToString(recoded), "test_space::T1: a [type.test/x='p']");
  EXPECT_EQ(status_library::SourceLocations(recoded).size(), 2u);
  absl::Status generic = absl::InternalError("g");
  // A status without a space payload keeps its code: SetCanonicalCode leaves it at kInternal.
  SetCanonicalCode(absl::StatusCode::kDataLoss, &generic);
  EXPECT_EQ(generic.code(), absl::StatusCode::kInternal);
}

TEST(ErrorSpaceTest, StackTracesFollowTheFlag) {
  // StackTraceCaptureEnabled follows the flag from one call to the next, so setting the flag
  // switches capture at once.
  absl::SetFlag(&FLAGS_util_status_save_stack_trace, true);
  EXPECT_TRUE(status_library::StackTraceCaptureEnabled());
  absl::Status first = ErrorSpace::MakeStatus(&kTestSpace, 1, "a");
  // This status is constructed directly while capture is on, yet it is later found to carry no
  // trace.
  absl::Status bare(absl::StatusCode::kInternal, "");
  absl::SetFlag(&FLAGS_util_status_save_stack_trace, false);
  EXPECT_FALSE(status_library::StackTraceCaptureEnabled());
  // The trace taken while the flag was on stays with first after the flag is turned off, and
  // StatusToString prints it after the message.
  EXPECT_THAT(StatusToString(first), HasSubstr("test_space::T1: a\nStack trace:\n    @ "));
  EXPECT_FALSE(status_library::StackTrace(bare).has_value());
  // Copying joins the old trace before the new status's own.
  absl::Status copy = absl::InternalError("b");
  status_library::SetStackTrace(&copy, absl::Cord("own\n"));
  CopyStatusPayloads(first, &copy);
  EXPECT_EQ(std::string(*status_library::StackTrace(copy)),
            std::string(*status_library::StackTrace(first)) + "own\n");
  // The space payload is not copied, only the joined trace.
  EXPECT_FALSE(copy.GetPayload(status_internal::kErrorSpacePayloadUrl).has_value());
}

TEST(ErrorSpaceTest, PayloadPrinterRendersThroughTheStatusLibrary) {
  absl::Status s = ErrorSpace::MakeStatus(&kTestSpace, 4, "m");
  // Status::ToString shows the space payload as space::text.
  EXPECT_THAT(s.ToString(),
              HasSubstr("[type.googleapis.com/util.ErrorSpacePayload='test_space::T4']"));
  // The printer returns nullopt for any other URL and for space-payload bytes that do not parse.
  EXPECT_EQ(PrintStatusPayload("type.test/x", absl::Cord("p")), absl::nullopt);
  EXPECT_EQ(PrintStatusPayload(status_internal::kErrorSpacePayloadUrl, absl::Cord("\x08")),
            absl::nullopt);
  // An unregistered space still prints, with the unknown space's text.
  EXPECT_EQ(PrintStatusPayload(status_internal::kErrorSpacePayloadUrl,
                               absl::Cord(Payload(3, "nowhere"))),
            "UnknownErrorSpace::UNKNOWN (code=3)");
}

TEST(ErrorSpaceTest, ErrnoToStatus) {
  absl::Status s = ErrnoToStatus(ENOENT, "open x");
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
  // The message is the given context, a colon, and the system's text for the errno value.
  EXPECT_EQ(s.message(), "open x: No such file or directory");
  // The one recorded location is in the errno mapping source, not this test's call site, so edits
  // there move this expectation.
  EXPECT_THAT(status_library::SourceLocations(s),
              ElementsAre(Pair("util/task/errno_mapping.cc", 14)));
}

TEST(PriorityTest, String2Priority) {
  struct Case {
    const char* text;
    bool found;
    Priority value;
  } cases[] = {{"assured", true, 100},    {"expedited", true, 50}, {"besteffort", true, 10},
               {"Assured", false, -7},    {"assured ", false, -7}, {"", false, -7},
               {"best effort", false, -7}};
  for (const Case& c : cases) {
    // p starts at -7, which no name maps to, so a failed look-up is seen to leave p unchanged.
    // Matching is exact in case and spacing.
    Priority p = -7;
    EXPECT_EQ(String2Priority(c.text, &p), c.found) << c.text;
    EXPECT_EQ(p, c.value) << c.text;
  }
}

// Runs protoc on bytes, as a reader outside this process would.
std::string RunProtoc(const std::string& args, const std::string& input) {
  // TEST_TMPDIR is used when it is set; otherwise TEST_BINDIR_FALLBACK.
  const char* tmp = std::getenv("TEST_TMPDIR");
  const std::string path =
      absl::StrCat(tmp != nullptr ? tmp : TEST_BINDIR_FALLBACK, "/protoc_input.bin");
  // The temporary ofstream is flushed and closed at the end of this statement, before protoc opens
  // the file.
  std::ofstream(path, std::ios::binary) << input;
  // popen runs the command through the shell, whose redirection feeds the file to protoc's
  // standard input.
  const std::string command = absl::StrCat(QUORIX_PROTOC, " ", args, " < ", path);
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // pclose returns protoc's exit status. A nonzero status fails the test, but the output read so
  // far is still returned.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

TEST(ErrorSpaceTest, ProtocReadsThePayloads) {
  // --decode with the payload's .proto file names the fields, so matching output shows the hand
  // encoder uses the message's field numbers.
  EXPECT_EQ(RunProtoc(absl::StrCat("-I", QUORIX_SOURCE_DIR,
                                   " --decode=util.ErrorSpacePayload util/task/error_space_payload.proto"),
                      Payload(300, "file")),
            "code: 300\nspace: \"file\"\n");
  proto2::bridge::MessageSet set;
  ASSERT_TRUE(set.ParseFromString(std::string("\x0b\x10\x04\x1a\x02" "ab\x0c", 8)));
  absl::Status s = ErrorSpace::MakeStatusWithPayload(&kTestSpace, 3, "m", &set);
  // --decode_raw needs no schema and prints the message-set payload as nested numbered fields, the
  // bytes exactly as any reader receives them.
  EXPECT_EQ(RunProtoc("--decode_raw", std::string(*s.GetPayload(status_internal::kMessageSetPayloadUrl))),
            "1 {\n  2: 4\n  3: \"ab\"\n}\n");
}

}  // namespace
}  // namespace util
