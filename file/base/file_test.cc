/*
 * Tests the file layer's factory lookup, path checks, opening and the default behaviour of the
 * File base class, using in-memory back ends from file_test_util. Memory() and Local() each
 * register their factories the first time they are called, and the fixture's SetUp calls both, so
 * every TEST_F sees the same registered factories. These factories and the files put into them
 * live for the whole process, so state carries over between tests; tests compare against counts
 * read at their start rather than fixed totals. The one plain TEST that needs no local factory
 * skips itself if another test has already registered one.
 */
#include "file/base/file.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/log_capture.h"
#include "file/base/file_functions.h"
#include "file/base/file_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/status.h"

namespace {

using file_testing::MemoryFile;
using file_testing::MemoryFileFactory;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A back end that reports success without a file.
class NullOpenFactory : public file::FileFactoryBase {
 public:
  using file::FileFactoryBase::Open;
  // Reports OK but sets the file pointer to null, the pairing that file::Open must turn into an
  // INTERNAL error, as OpenOfABackEndThatGivesNoFileIsInternal checks.
  absl::Status Open(absl::string_view, absl::string_view, File** f,
                    const file::Options&) override {
    *f = nullptr;
    return absl::OkStatus();
  }
};

// The back ends of this binary, registered on first use: an in-memory file
// system under the prefix word "memtest" that only this test adds to the
// table, one that opens nothing under "nullopen", a word whose factory is
// never registered ("absent"), and an in-memory "local-file".
MemoryFileFactory* Memory() {
  // The static initialiser runs the lambda once per process; registering a name a second time is
  // fatal (see SecondRegistrationOfANameIsFatal), so these registrations must not repeat.
  static MemoryFileFactory* const memory = [] {
    // Never deleted: the registry and this static both keep the pointer, and lookups must return
    // this exact pointer for the EXPECT_EQ(factory, Memory()) checks.
    auto* factory = new MemoryFileFactory;
    FileFactory::RegisterFactory(factory, "memory-file");
    FileFactory::RegisterFactory(new NullOpenFactory, "null-file");
    // The third argument is the library label that the FAILED_PRECONDITION message quotes when the
    // word's factory is missing, as in UnregisteredFileSystemIsAPreconditionFailure.
    file::internal::AddPrefixWordForTesting("memtest", "memory-file", "//memtest:lib");
    file::internal::AddPrefixWordForTesting("nullopen", "null-file", "//nullopen:lib");
    // "absent-file" is never registered, so any path under /absent/ resolves to a name with no
    // factory behind it.
    file::internal::AddPrefixWordForTesting("absent", "absent-file", "//absent/fs:lib");
    return factory;
  }();
  return memory;
}

MemoryFileFactory* Local() {
  static MemoryFileFactory* const local = [] {
    auto* factory = new MemoryFileFactory;
    // The plain-path checks below expect this name to read "local-file", the value
    // FactoryNameForPath returns for paths without a prefix word.
    FileFactory::RegisterFactory(factory, file::kLocalFileFactoryName);
    return factory;
  }();
  return local;
}

class FileLayerTest : public ::testing::Test {
 protected:
  // Calling both here means no fixture test depends on another test having registered the back
  // ends first.
  void SetUp() override {
    Memory();
    Local();
  }
};

// Runs before the fixture's tests register a local factory.
TEST(LocalFactoryAbsentTest, LookupsFailUntilOneIsRegistered) {
  // Only meaningful when no fixture test has run yet in this process, because the fixture's SetUp
  // registers the local factory.
  if (file::FindLocalFactory() != nullptr) {
    GTEST_SKIP() << "a local factory is registered already (test order changed)";
  }
  const std::string expected =
      "FileFactory 'local_file' not found. The application has not been linked against the "
      "'//file/localfile' library or InitQuorix() has not been called yet.";
  // Seeded with a dummy non-null value that is never dereferenced, so the test can see that the
  // failed lookup writes nullptr.
  FileFactory* factory = reinterpret_cast<FileFactory*>(8);
  absl::Status status = file::FindFactoryOrLocal("x", &factory, file::Defaults());
  EXPECT_EQ(status, absl::FailedPreconditionError(expected));
  EXPECT_EQ(factory, nullptr);
  // An absolute path fails with the same precondition error as the relative "x", since neither
  // finds a factory by prefix word.
  EXPECT_EQ(file::FindFactoryOrLocal("/tmp/x", &factory, file::Defaults()),
            absl::FailedPreconditionError(expected));
}

TEST_F(FileLayerTest, EmptyPathClearsBothOutputs) {
  FileFactory* factory = Memory();
  // Both outputs start with non-zero values so that clearing them on the error path is visible.
  int prefix_length = 7;
  EXPECT_EQ(FileFactory::FindFactory("", &factory, &prefix_length, file::Defaults()),
            absl::InvalidArgumentError("Illegal empty path in call to FileFactory::FindFactory()"));
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(prefix_length, 0);
  // Both outputs are optional.
  EXPECT_TRUE(absl::IsInvalidArgument(
      FileFactory::FindFactory("", nullptr, nullptr, file::Defaults())));
}

TEST_F(FileLayerTest, PlainPathsFallBackToTheLocalFactory) {
  // "" is an illegal path; "/memtestx/a" shows the prefix word must match a whole path component;
  // "/local/a" shows "local" is not a prefix word in the table, even though the allowlist cases
  // treat "/local" as the local factory's prefix.
  for (const char* path : {"/tmp/x", "data/x", "", "/", "/memtestx/a", "/local/a"}) {
    FileFactory* factory = Memory();
    int prefix_length = 7;
    absl::Status found = FileFactory::FindFactory(path, &factory, &prefix_length,
                                                  file::Defaults());
    // Only the empty path is INVALID_ARGUMENT; every other path here is NOT_FOUND.
    if (*path == '\0') {
      EXPECT_TRUE(absl::IsInvalidArgument(found));
    } else {
      EXPECT_EQ(found, absl::NotFoundError(absl::StrCat("No file factory found for path '",
                                                        path, "'")));
    }
    EXPECT_EQ(factory, nullptr) << path;
    EXPECT_EQ(prefix_length, 0) << path;
    // FindFactoryOrLocal falls back to the local factory on every path of the list, the empty one
    // included, even though FindFactory rejects it as an invalid argument.
    EXPECT_TRUE(file::FindFactoryOrLocal(path, &factory, file::Defaults()).ok()) << path;
    EXPECT_EQ(factory, Local()) << path;
  }
  EXPECT_TRUE(Local()->used());
}

TEST_F(FileLayerTest, PrefixWordSelectsItsFactory) {
  FileFactory* factory = nullptr;
  int prefix_length = 0;
  ASSERT_TRUE(
      FileFactory::FindFactory("/memtest/a/b", &factory, &prefix_length, file::Defaults()).ok());
  EXPECT_EQ(factory, Memory());
  // 8 is the length of "/memtest": the leading slash plus the seven letters of the word.
  EXPECT_EQ(prefix_length, 8);
  EXPECT_TRUE(Memory()->used());
  // The bare prefix with nothing after it still selects the memory factory in this call.
  ASSERT_TRUE(file::FindFactoryOrLocal("/memtest", &factory, file::Defaults()).ok());
  EXPECT_EQ(factory, Memory());
  // Relative paths never consult the table.
  ASSERT_TRUE(file::FindFactoryOrLocal("memtest/a", &factory, file::Defaults()).ok());
  EXPECT_EQ(factory, Local());

  struct Case {
    const char* path;
    bool accept_bare_root;
    const char* name;
    int prefix_length;
  };
  // With accept_bare_root false, a bare "/memtest" is not taken as the word's root and falls to
  // local-file with length 0; with true it maps to memory-file with length 8.
  for (const Case& c : {Case{"/memtest/a", false, "memory-file", 8},
                        Case{"/memtest", false, "local-file", 0},
                        Case{"/memtest", true, "memory-file", 8},
                        Case{"/tmp/a", true, "local-file", 0},
                        Case{"memtest/a", true, "local-file", 0}}) {
    // Seeded with -1 so that each case must write the length, including the 0 of the local cases.
    int length = -1;
    EXPECT_EQ(file::FactoryNameForPath(c.path, c.accept_bare_root, &length), c.name) << c.path;
    EXPECT_EQ(length, c.prefix_length) << c.path;
  }
}

// The expected message joins the unregistered factory name, the path being resolved and the
// library label given when the word was added.
TEST_F(FileLayerTest, UnregisteredFileSystemIsAPreconditionFailure) {
  FileFactory* factory = Memory();
  const absl::Status expected = absl::FailedPreconditionError(
      "FileFactory 'absent-file' not found while resolving path '/absent/x'. The application "
      "has not been linked against the '//absent/fs:lib' library or InitQuorix() has not been "
      "called yet.");
  EXPECT_EQ(FileFactory::FindFactory("/absent/x", &factory, nullptr, file::Defaults()), expected);
  EXPECT_EQ(factory, nullptr);
  // Not NOT_FOUND, so there is no fall-back to the local factory.
  EXPECT_EQ(file::FindFactoryOrLocal("/absent/x", &factory, file::Defaults()), expected);
}

TEST_F(FileLayerTest, Allowlist) {
  struct Case {
    std::vector<std::string> allowed;
    const char* path;
    absl::Status expected;
    FileFactory* factory;
  };
  // Whenever the local fall-back is taken, the allowlist is checked against "/local" rather than
  // against the path's own first component, so allowing "/tmp" still refuses "/tmp/x".
  const absl::Status no_local = absl::PermissionDeniedError("Prefix '/local' is not in the allowlist");
  // Cases run in order; each builds its own Options, so no allowlist entry carries over from one
  // case to the next.
  for (const Case& c : std::vector<Case>{
           {{"/local"}, "/tmp/x", absl::OkStatus(), Local()},
           {{"/local"}, "x", absl::OkStatus(), Local()},
           {{"/tmp"}, "/tmp/x", no_local, nullptr},
           {{"/tmp"}, "x", no_local, nullptr},
           // The local fall-back does not validate the entries...
           {{"tmp"}, "x", no_local, nullptr},
           {{"tmp", "/local"}, "x", absl::OkStatus(), Local()},
           // ...a factory found by its prefix validates every one, also
           // after a match.
           {{"tmp"}, "/memtest/a",
            absl::InvalidArgumentError("Prefix 'tmp' does not start with a slash"), nullptr},
           {{"/memtest", "tmp"}, "/memtest/a",
            absl::InvalidArgumentError("Prefix 'tmp' does not start with a slash"), nullptr},
           {{"/memtest", ""}, "/memtest/a", absl::InvalidArgumentError("Prefix is empty"),
            nullptr},
           {{"/a/b"}, "/memtest/a",
            absl::InvalidArgumentError("Prefix '/a/b' contains a non-starting slash"), nullptr},
           {{"/memtest"}, "/memtest/a", absl::OkStatus(), Memory()},
           {{"/other"}, "/memtest/a",
            absl::PermissionDeniedError("Prefix '/memtest' is not in the allowlist"), nullptr},
       }) {
    file::Options options;
    // Entries are added in the listed order; the "/memtest, tmp" case shows a bad entry is
    // reported even after an earlier entry matched.
    for (const std::string& prefix : c.allowed) options.mutable_security()->add_allowed_prefixes(prefix);
    FileFactory* factory = nullptr;
    EXPECT_EQ(file::FindFactoryOrLocal(c.path, &factory, options), c.expected)
        << c.path << " with " << options.ShortDebugString();
    // On failure the factory output is not checked, so only the status is fixed for those cases.
    if (c.expected.ok()) {
      EXPECT_EQ(factory, c.factory) << c.path;
    }
  }
}

// SetUp has already registered both names, so each second registration must die with the
// duplicate-name message.
TEST_F(FileLayerTest, SecondRegistrationOfANameIsFatal) {
  EXPECT_DEATH(FileFactory::RegisterFactory(new MemoryFileFactory, "memory-file"),
               "There already exists a FileFactory registered with the name: memory-file");
  EXPECT_DEATH(FileFactory::RegisterFactory(new MemoryFileFactory, "local-file"),
               "There already exists a FileFactory registered with the name: local-file");
}

// file::Open does not normalise: double slashes, "." components and "../" all reach the factory
// and the File's filename() exactly as passed.
TEST_F(FileLayerTest, OpenHandsTheCallersPathToTheFactory) {
  File* f = nullptr;
  ASSERT_TRUE(file::Open("/memtest//a/./b", "w", &f, file::Defaults()).ok());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename(), "/memtest//a/./b");
  EXPECT_TRUE(f->Close(file::Defaults()).ok());
  // opened_paths() records what each Open received; back() is the latest entry, which is why
  // earlier tests' opens do not matter here.
  EXPECT_EQ(Memory()->opened_paths().back(), "/memtest//a/./b");
  // The part before "/../" stays with the same factory: the open goes on,
  // with the caller's path.
  ASSERT_TRUE(file::Open("/tmp/x/../y", "w", &f, file::Defaults()).ok());
  EXPECT_TRUE(f->Close(file::Defaults()).ok());
  EXPECT_EQ(Local()->opened_paths().back(), "/tmp/x/../y");
  // Without the security option, "../x" reaches the factory unchanged.
  ASSERT_TRUE(file::Open("../x", "w", &f, file::Defaults()).ok());
  EXPECT_TRUE(f->Close(file::Defaults()).ok());
  EXPECT_EQ(Local()->opened_paths().back(), "../x");
}

// A "/../" that moves a path from one factory's tree to another's is refused before either factory
// is asked to open it.
TEST_F(FileLayerTest, OpenRefusesAPathThatEscapesItsFactory) {
  // Dummy non-null seed, never dereferenced, so the refusal is seen to clear the output.
  File* f = reinterpret_cast<File*>(8);
  // Summed over both factories before and after, so a refused path that reached either back end's
  // Open would change the total.
  const size_t opens = Local()->opened_paths().size() + Memory()->opened_paths().size();
  EXPECT_EQ(file::Open("/memtest/../tmp/x", "w", &f, file::Defaults()),
            absl::InvalidArgumentError("Path \"/memtest/../tmp/x\" is indefinite: the /../ in "
                                       "the path escapes a file factory."));
  EXPECT_EQ(f, nullptr);
  // Escaping in the other direction, from the local tree into /memtest, is refused the same way.
  EXPECT_TRUE(
      absl::IsInvalidArgument(file::Open("/tmp/../memtest/x", "w", &f, file::Defaults())));
  EXPECT_EQ(Local()->opened_paths().size() + Memory()->opened_paths().size(), opens);
  // Only the part before the first "/../" is compared: a path that climbs
  // out and back into the same factory opens, with the caller's path.
  ASSERT_TRUE(file::Open("/memtest/a/../../memtest/b", "w", &f, file::Defaults()).ok());
  EXPECT_TRUE(f->Close(file::Defaults()).ok());
  EXPECT_EQ(Memory()->opened_paths().back(), "/memtest/a/../../memtest/b");
}

// With prevent_parent_traversal set, any ".." path component is refused, also a trailing one
// ("x/..") or one in an absolute path; names where dots are only part of a component ("...",
// "a..", "..a/b") and a lone "." are allowed.
TEST_F(FileLayerTest, ParentTraversal) {
  file::Options secure;
  secure.mutable_security()->set_prevent_parent_traversal(true);
  struct Case {
    const char* path;
    bool refused;
  };
  for (const Case& c : {Case{"a/../../b", true}, Case{"..", true}, Case{"../x", true},
                        Case{"x/..", true}, Case{"/tmp/a/../b", true}, Case{"a/b", false},
                        Case{"...", false}, Case{"a..", false}, Case{"..a/b", false},
                        Case{".", false}}) {
    File* f = nullptr;
    absl::Status status = file::Open(c.path, "w", &f, secure);
    if (c.refused) {
      EXPECT_EQ(status, absl::InvalidArgumentError(
                            absl::StrCat("Path \"", c.path, " contains parent traversal.")));
      EXPECT_EQ(f, nullptr);
    } else {
      EXPECT_TRUE(status.ok()) << c.path << ": " << status;
      if (f != nullptr) {
        EXPECT_TRUE(f->Close(file::Defaults()).ok());
      }
    }
  }
}

// The memory back end is told to fail the open while still handing out a file; file::Open must
// wrap the failure as INTERNAL, log it, close that file and return a null pointer.
TEST_F(FileLayerTest, OpenClosesTheFileOfABackEndThatFailed) {
  // Live MemoryFile count before the open, so the check after it shows the leaked-looking file was
  // destroyed.
  const int live = MemoryFile::live_count();
  const absl::Status failure = absl::UnavailableError("disk gone");
  Memory()->FailOpenLeavingFile(failure);
  base_logging::LogCapture capture;
  File* f = nullptr;
  const std::string message = absl::StrCat("Open not OK but f is not null: /memtest/leak; ",
                                           util::StatusToString(failure));
  EXPECT_EQ(file::Open("/memtest/leak", "w", &f, file::Defaults()),
            absl::InternalError(message));
  // Reset straight away, because the factory is shared and later opens in this process must behave
  // normally.
  Memory()->FailOpenLeavingFile(absl::OkStatus());
  EXPECT_EQ(f, nullptr);
  // Closed, not leaked (the leak checker of the sanitizer build agrees).
  EXPECT_EQ(MemoryFile::live_count(), live);
  EXPECT_THAT(capture.messages(), Contains(message));
}

TEST_F(FileLayerTest, OpenOfABackEndThatGivesNoFileIsInternal) {
  base_logging::LogCapture capture;
  File* f = nullptr;
  EXPECT_EQ(file::Open("/nullopen/x", "r", &f, file::Defaults()),
            absl::InternalError("Open OK but f is null: /nullopen/x"));
  EXPECT_THAT(capture.messages(), Contains("Open OK but f is null: /nullopen/x"));
  // A plain failure passes through.
  EXPECT_TRUE(absl::IsNotFound(file::Open("/memtest/missing", "r", &f, file::Defaults())));
  EXPECT_EQ(f, nullptr);
}

TEST_F(FileLayerTest, ContentsRoundTrip) {
  ASSERT_TRUE(file::SetContents("/memtest/round", "one\ntwo", file::Defaults()).ok());
  std::string contents;
  ASSERT_TRUE(file::GetContents("/memtest/round", &contents, file::Defaults()).ok());
  EXPECT_EQ(contents, "one\ntwo");
  EXPECT_TRUE(file::Delete("/memtest/round", file::Defaults()).ok());
  // A second delete of the same path reports NOT_FOUND, so the first one really removed it.
  EXPECT_TRUE(absl::IsNotFound(file::Delete("/memtest/round", file::Defaults())));
}

// CheckPReadArguments checks the byte count first, then lets any zero-byte read through whatever
// the position, then checks the position. For position 8, n 5, size 10, only 10 - 8 = 2 bytes
// exist: count becomes 2, and the status is OUT_OF_RANGE unless partial reads are allowed. Partial
// reads do not excuse a position past the end.
TEST(CheckPReadArgumentsTest, Table) {
  struct Case {
    int64_t position, n, size;
    bool partial;
    absl::Status expected;
    int64_t count;
  };
  for (const Case& c : std::vector<Case>{
           {0, -1, 10, false,
            absl::InvalidArgumentError("Number of bytes to be read must be nonnegative but was -1"),
            0},
           {-5, 0, 10, false, absl::OkStatus(), 0},
           {20, 0, 10, false, absl::OkStatus(), 0},
           {-1, 1, 10, false,
            absl::InvalidArgumentError("Position from which to read must be nonnegative but was -1"),
            0},
           {10, 1, 10, false,
            absl::OutOfRangeError("Position from which to read 10 is greater than size 10"), 0},
           {11, 1, 10, true,
            absl::OutOfRangeError("Position from which to read 11 is greater than size 10"), 0},
           {2, 5, 10, false, absl::OkStatus(), 5},
           {5, 5, 10, false, absl::OkStatus(), 5},
           {8, 5, 10, false,
            absl::OutOfRangeError("5 bytes requested at position 8 but file size is only 10 "
                                  "bytes; 2 bytes have been read."),
            2},
           {8, 5, 10, true, absl::OkStatus(), 2},
       }) {
    file::Options options;
    if (c.partial) options.mutable_read()->set_allow_partial_reads(true);
    // Seeded with 99 so every case, the failing ones included, must write its count.
    int64_t count = 99;
    EXPECT_EQ(file::CheckPReadArguments(c.position, c.n, c.size, &count, options), c.expected)
        << c.position << " " << c.n;
    EXPECT_EQ(count, c.count) << c.position << " " << c.n;
  }
}

// Builds a MemoryFile directly rather than through file::Open, sharing the given contents; the
// caller must Close it.
File* NewMemoryFile(absl::string_view name, std::string contents) {
  return new MemoryFile(name, std::make_shared<std::string>(std::move(contents)), false);
}

// Reading 5 bytes at position 8 of a 10-byte file returns the 2 that exist; a negative position
// returns -1, and with an Operation it is also recorded as UNKNOWN and FINISHED.
TEST_F(FileLayerTest, BufferPReadDeliversAShortRead) {
  File* f = NewMemoryFile("/memtest/ten", "0123456789");
  char buffer[8] = {};
  EXPECT_EQ(f->PRead(8, buffer, 5), 2);
  EXPECT_EQ(absl::string_view(buffer, 2), "89");
  EXPECT_EQ(f->PRead(2, buffer, 3), 3);
  EXPECT_EQ(absl::string_view(buffer, 3), "234");
  EXPECT_EQ(f->PRead(-1, buffer, 3), -1);
  file::Operation op;
  EXPECT_EQ(f->PRead(-1, buffer, 3, &op), -1);
  EXPECT_TRUE(absl::IsUnknown(op.status()));
  EXPECT_EQ(op.state(), file::Operation::FINISHED);
  EXPECT_EQ(f->PRead(0, buffer, 3, &op), 3);
  EXPECT_TRUE(op.status().ok());
  EXPECT_TRUE(f->Close(file::Defaults()).ok());
}

// The 40 MiB block is built from a mapping attempt that yields nothing and then three preads of at
// most 16 MiB: 16 + 16 + 8 = 40 MiB.
TEST_F(FileLayerTest, GetMemBlockReadsInSixteenMiBPieces) {
  constexpr int64_t kMiB = 1 << 20;
  std::string contents(40 * kMiB, '\0');
  // The byte pattern depends on both the index and the 4 KiB page number, so a piece read from the
  // wrong offset would not compare equal.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7 + i / 4096);
  auto* f = static_cast<MemoryFile*>(NewMemoryFile("/memtest/big", contents));
  std::unique_ptr<strings::MemBlock> block = f->GetMemBlock(0, 40 * kMiB, 0);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(f->trymmap_calls(), 1);
  EXPECT_THAT(f->preads(), ElementsAre(std::make_pair(int64_t{0}, 16 * kMiB),
                                       std::make_pair(16 * kMiB, 16 * kMiB),
                                       std::make_pair(32 * kMiB, 8 * kMiB)));
  EXPECT_EQ(absl::string_view(block->data(), block->length()), contents);
  EXPECT_TRUE(f->Close(file::Defaults()).ok());
}

// A mapping is tried only when the block is at least 32768 bytes (32 KiB), whatever the position;
// 32767 bytes skips it, and a zero-length block still yields an empty block.
TEST_F(FileLayerTest, GetMemBlockTriesAMappingFromThirtyTwoKiB) {
  const std::string contents(70000, 'x');
  struct Case {
    int64_t position, size;
    int trymmap_calls;
  };
  for (const Case& c : {Case{0, 32767, 0}, Case{0, 32768, 1}, Case{5, 32767, 0},
                        Case{100, 40000, 1}, Case{0, 0, 0}}) {
    auto* f = static_cast<MemoryFile*>(NewMemoryFile("/memtest/x", contents));
    std::unique_ptr<strings::MemBlock> block = f->GetMemBlock(c.position, c.size, 0);
    ASSERT_NE(block, nullptr) << c.size;
    EXPECT_EQ(block->length(), static_cast<uint64_t>(c.size));
    EXPECT_EQ(f->trymmap_calls(), c.trymmap_calls) << c.size;
    EXPECT_TRUE(f->Close(file::Defaults()).ok());
  }
}

// Negative lengths return null before any read or mapping attempt; a block running past the end
// (50 + 100 > 100 bytes) returns null and logs how much was read.
TEST_F(FileLayerTest, GetMemBlockRefusesNegativeAndShortBlocks) {
  auto* f = static_cast<MemoryFile*>(NewMemoryFile("/memtest/hundred", std::string(100, 'y')));
  EXPECT_EQ(f->GetMemBlock(0, -1, 0), nullptr);
  EXPECT_EQ(f->GetMemBlock(0, INT64_MIN, 0), nullptr);
  EXPECT_THAT(f->preads(), IsEmpty());
  EXPECT_EQ(f->trymmap_calls(), 0);
  base_logging::LogCapture capture;
  EXPECT_EQ(f->GetMemBlock(50, 100, 0), nullptr);
  EXPECT_THAT(capture.messages(), Contains("Tried to read 100 bytes at offset 50. Read only 50."));
  // A block that cannot be locked as asked is kept.
  std::unique_ptr<strings::MemBlock> block = f->GetMemBlock(0, 100, 4096);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(absl::string_view(block->data(), block->length()), std::string(100, 'y'));
  EXPECT_TRUE(f->Close(file::Defaults()).ok());
}

// The base class answers calls the memory file does not override: error code 10 and a fixed
// message, each logged every time it is asked; the deprecated Open fails; TryMMap gives no
// mapping.
TEST_F(FileLayerTest, BaseDefaults) {
  File* f = NewMemoryFile("/memtest/defaults", "abc");
  base_logging::LogCapture capture;
  EXPECT_EQ(f->GetCurrentErrorCode(), 10);
  EXPECT_EQ(f->GetCurrentErrorCode(), 10);
  EXPECT_EQ(f->GetCurrentErrorMessage(), "error messages not implemented");
  EXPECT_FALSE(f->Open());
  EXPECT_FALSE(f->Open(nullptr));
  EXPECT_EQ(f->TryMMap(0, 1), nullptr);
  EXPECT_THAT(capture.messages(),
              ElementsAre("GetCurrentErrorCode is not implemented for /memtest/defaults",
                          "GetCurrentErrorCode is not implemented for /memtest/defaults",
                          "GetCurrentErrorMessage is not implemented for /memtest/defaults",
                          "File::Open is deprecated (and unimplemented)",
                          "File::Open is deprecated (and unimplemented)"));
  // With an Operation, the deprecated Open also leaves an UNKNOWN status with an empty message and
  // a FINISHED state.
  file::Operation op;
  EXPECT_FALSE(f->Open(&op));
  EXPECT_EQ(op.status(), absl::UnknownError(""));
  EXPECT_EQ(op.state(), file::Operation::FINISHED);
  EXPECT_TRUE(f->Close(file::Defaults()).ok());
}

// These base defaults end the process with a message naming the file. EXPECT_DEATH runs each call
// in a child process, so the parent's file is still open and is closed afterwards.
TEST_F(FileLayerTest, FatalDefaults) {
  struct Case {
    const char* name;
    void (*call)(File*);
    const char* message;
  };
  for (const Case& c : {
           Case{"PWriteAsync", [](File* f) { f->PWriteAsync(0, absl::Cord("x")); },
                "PWriteAsync not supported on /memtest/fatal"},
           Case{"PReadAsync",
                [](File* f) {
                  absl::Cord out;
                  f->PReadAsync(0, &out, 1);
                },
                "PReadAsync not supported on /memtest/fatal"},
           Case{"ClearError", [](File* f) { f->ClearError(); },
                "ClearError is not implemented for /memtest/fatal"},
           Case{"Resize", [](File* f) { f->Resize(1); }, "Resize not supported on /memtest/fatal"},
       }) {
    // A fresh file per case, because the call runs only in the death test's child and the parent
    // closes its own copy.
    File* f = NewMemoryFile("/memtest/fatal", "");
    EXPECT_DEATH(c.call(f), c.message) << c.name;
    EXPECT_TRUE(f->Close(file::Defaults()).ok());
  }
}

// The file object is empty, yet sizes come from the factory's entry under the same name, so these
// calls stat by name through the factory rather than reading the object's contents.
TEST_F(FileLayerTest, StatsByName) {
  Memory()->Put("/memtest/sized", "12345");
  Memory()->AddDirectory("/memtest/dir");
  File* f = NewMemoryFile("/memtest/sized", "");
  EXPECT_EQ(f->Size(), 5);
  // Size asks the factory only for the length field.
  EXPECT_EQ(Memory()->last_statmask(), tech::file::STAT_LENGTH);
  EXPECT_EQ(f->GetSize(), 5);
  int64_t size = 0;
  EXPECT_TRUE(file::StatSize(f, &size, file::Defaults()).ok());
  EXPECT_EQ(size, 5);
  FileStat stat;
  // A stale owner is set first, to show Stat overwrites the whole FileStat and not only the
  // length.
  stat.owner = "stale";
  EXPECT_TRUE(f->Stat(&stat, static_cast<file::Operation*>(nullptr)));
  EXPECT_EQ(stat.length, 5);
  EXPECT_EQ(stat.owner, "");
  tech::file::StatProto proto;
  EXPECT_TRUE(f->Stat(&proto, file::Defaults()).ok());
  EXPECT_EQ(proto.length(), 5);
  EXPECT_TRUE(f->Close(file::Defaults()).ok());

  File* missing = NewMemoryFile("/memtest/gone", "");
  // A name with no entry gives -1 from Size, NOT_FOUND from StatSize with the size set to -1, and
  // false from Stat with NOT_FOUND on the operation.
  EXPECT_EQ(missing->Size(), -1);
  EXPECT_TRUE(absl::IsNotFound(file::StatSize(missing, &size, file::Defaults())));
  EXPECT_EQ(size, -1);
  file::Operation op;
  EXPECT_FALSE(missing->Stat(&stat, &op));
  EXPECT_TRUE(absl::IsNotFound(op.status()));
  EXPECT_TRUE(missing->Close(file::Defaults()).ok());
}

TEST_F(FileLayerTest, ExistsAndIsDirectory) {
  Memory()->Put("/memtest/file", "x");
  Memory()->AddDirectory("/memtest/d");
  EXPECT_TRUE(file::Exists("/memtest/file", file::Defaults()).ok());
  // Exists asks for no stat fields; IsDirectory asks only for the file type.
  EXPECT_EQ(Memory()->last_statmask(), tech::file::STAT_NONE);
  EXPECT_TRUE(absl::IsNotFound(file::Exists("/memtest/nothing", file::Defaults())));
  EXPECT_TRUE(file::IsDirectory("/memtest/d", file::Defaults()).ok());
  EXPECT_EQ(Memory()->last_statmask(), tech::file::STAT_FILE_TYPE);
  EXPECT_EQ(file::IsDirectory("/memtest/file", file::Defaults()),
            absl::FailedPreconditionError("/memtest/file exists, but is not a directory"));
  const int stats = Local()->stat_calls();
  // The root "/" counts as a directory without a stat call reaching the local factory.
  EXPECT_TRUE(file::IsDirectory("/", file::Defaults()).ok());
  EXPECT_EQ(Local()->stat_calls(), stats);
  // A failed look-up names the cleaned path.
  file::Options only_tmp;
  only_tmp.mutable_security()->add_allowed_prefixes("/tmp");
  FileStat stat;
  // "./x//y/" is cleaned to "x/y" for the message, and a lookup refused by the allowlist comes
  // back here as INVALID_ARGUMENT, not PERMISSION_DENIED.
  EXPECT_EQ(file::Stat("./x//y/", &stat, only_tmp),
            absl::InvalidArgumentError("FileFactory not found for file: x/y"));
}

TEST(IsFileFactoryRootTest, Table) {
  struct Case {
    const char* path;
    bool root;
  };
  // Among these cases only paths made wholly of slashes count as a factory root; "./" and the
  // empty path do not.
  for (const Case& c : {Case{"/", true}, Case{"//", true}, Case{"/a", false}, Case{"/a/", false},
                        Case{"", false}, Case{"a", false}, Case{"./", false}}) {
    EXPECT_EQ(IsFileFactoryRoot(c.path), c.root) << c.path;
  }
}

TEST(FilterMatchResultsTest, Table) {
  struct Case {
    const char* pattern;
    int32_t flags;
    std::vector<std::string> names;
    std::vector<std::string> kept;
  };
  // Flag bit 1 keeps names whose base starts with a dot, bit 2 keeps names ending in "~"; "." and
  // ".." bases are dropped under every flag.
  const std::vector<std::string> names = {"dir/.hidden", "dir/a~", "dir/a", "dir/.", "dir/.."};
  // The cases show the filters follow the pattern's base: "a*b" starts and ends with a literal, so
  // ".ab" and "axb~" stay, while "*b" starts with a wildcard and drops ".ab" but keeps "xb~".
  for (const Case& c : std::vector<Case>{
           {"dir/*", 0, names, {"dir/a"}},
           {"dir/*", 1, names, {"dir/.hidden", "dir/a"}},
           {"dir/*", 2, names, {"dir/a~", "dir/a"}},
           {"dir/*", 3, names, {"dir/.hidden", "dir/a~", "dir/a"}},
           {"dir/a*b", 0, {"dir/.ab", "dir/axb~", "dir/.."}, {"dir/.ab", "dir/axb~"}},
           {"dir/*b", 0, {"dir/.ab", "dir/xb~"}, {"dir/xb~"}},
           {"dir/?", 0, {"dir/.", "dir/b"}, {"dir/b"}},
           // Names without a directory, and dots that are not the whole base.
           {"*", 1, {".", "..", ".a", "a.", "a..", "...", "/.", "/.."}, {".a", "a.", "a..", "..."}},
           {"*", 0, {".", "..", ".a", "a.", "b/c.", "b/..c"}, {"a.", "b/c."}},
       }) {
    std::vector<std::string> results = c.names;
    FilterMatchResults(c.pattern, &results, c.flags, 0);
    EXPECT_EQ(results, c.kept) << c.pattern << " " << c.flags;
  }
  // Names before the first index are not looked at.
  std::vector<std::string> results = {"x/.", "y/.hidden", "y/b"};
  // The last argument is a start index: entries before it are kept untouched, even "x/." which
  // would otherwise be dropped.
  FilterMatchResults("y/*", &results, 0, 1);
  EXPECT_THAT(results, ElementsAre("x/.", "y/b"));
}

TEST_F(FileLayerTest, BulkOperations) {
  Memory()->Put("/memtest/b0", "0");
  Memory()->Put("/memtest/b2", "22");
  std::vector<absl::Status> statuses = {absl::InternalError("old"), absl::InternalError("old")};
  std::vector<FileStat> stats(5);
  // An empty path list succeeds and empties both output vectors, whatever they held.
  EXPECT_TRUE(Memory()->BulkStat({}, &statuses, &stats, file::Defaults()).ok());
  EXPECT_THAT(statuses, IsEmpty());
  EXPECT_THAT(stats, IsEmpty());

  const std::vector<std::string_view> paths = {"/memtest/b0", "/memtest/b1", "/memtest/b2",
                                               "/memtest/b3"};
  // The statuses are resized to one per path and the stats are indexed by path; the returned
  // status is the first failure, b1, not the last.
  absl::Status first = Memory()->BulkStat(paths, &statuses, &stats, file::Defaults());
  EXPECT_EQ(first, absl::NotFoundError("/memtest/b1 not found"));
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_TRUE(statuses[0].ok());
  EXPECT_TRUE(absl::IsNotFound(statuses[3]));
  EXPECT_EQ(stats[2].length, 2);

  // On a count mismatch the statuses take the source count, 2, and each holds the same error.
  statuses.assign(3, absl::InternalError("old"));
  EXPECT_EQ(Memory()->BulkRename({"/a", "/b"}, {"/c", "/d", "/e"}, &statuses, file::Defaults()),
            absl::InvalidArgumentError(
                "Rename: Number of sources and destinations not equal (srcs: 2; dests: 3)"));
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], statuses[1]);

  // BulkOpen replaces what the vector held without closing it.
  std::vector<File*> files = {NewMemoryFile("held", "")};
  File* held = files[0];
  const int live = MemoryFile::live_count();
  EXPECT_TRUE(
      Memory()->BulkOpen({"/memtest/b0", "/memtest/b2"}, "r", &statuses, &files, file::Defaults())
          .ok());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(MemoryFile::live_count(), live + 2);
  for (File* f : files) EXPECT_TRUE(f->Close(file::Defaults()).ok());
  EXPECT_TRUE(held->Close(file::Defaults()).ok());

  // The legacy form keeps the first failure on the caller's operation.
  std::vector<bool> results;
  file::Operation op;
  // The legacy form gives one bool per path and copies the first failure into the operation; an
  // empty list returns true and empties the stats.
  EXPECT_FALSE(Memory()->BulkStat(paths, &stats, &results, &op));
  EXPECT_THAT(results, ElementsAre(true, false, true, false));
  EXPECT_EQ(op.status(), absl::NotFoundError("/memtest/b1 not found"));
  EXPECT_TRUE(Memory()->BulkStat({}, &stats, &results, &op));
  EXPECT_THAT(stats, IsEmpty());
}

// MatchStat appends matches after whatever names already hold; stats are appended only when the
// boolean argument is true, so the first call adds two names and no stats, and the second adds two
// of each.
TEST_F(FileLayerTest, MatchStatAndExtendedMatch) {
  Memory()->Put("/memtest/m/x1", "1");
  Memory()->Put("/memtest/m/x22", "22");
  Memory()->Put("/memtest/m/y", "y");
  std::vector<std::string> names = {"earlier"};
  std::vector<FileStat> stats(1);
  file::Operation op;
  EXPECT_TRUE(Memory()->MatchStat("/memtest/m/x*", &names, &stats, 0, false, &op));
  EXPECT_THAT(names, ElementsAre("earlier", "/memtest/m/x1", "/memtest/m/x22"));
  EXPECT_EQ(stats.size(), 1u);
  EXPECT_TRUE(Memory()->MatchStat("/memtest/m/x*", &names, &stats, 0, true, &op));
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[1].length, 1);
  EXPECT_EQ(stats[2].length, 2);
  EXPECT_EQ(names.size(), 5u);
  // A null names vector fails a CHECK and ends the process.
  EXPECT_DEATH(Memory()->MatchStat("/memtest/m/*", nullptr, &stats, 0, true, &op),
               "append_matches != nullptr");

  std::vector<std::string> matched;
  // The pattern is cleaned of the double slash and "." before matching, so the match comes back as
  // "/memtest/m/y".
  EXPECT_TRUE(File::ExtendedMatch("/memtest//m/./y", &matched, 0, &op));
  EXPECT_THAT(matched, ElementsAre("/memtest/m/y"));
  base_logging::LogCapture capture;
  EXPECT_FALSE(File::ExtendedMatch(nullptr, &matched, 0, nullptr));
  EXPECT_THAT(capture.messages(),
              Contains("Null pattern passed to ExtendedMatch, ExtendedMatchAsync, or MatchStat"));
  // A pattern no factory serves: UNKNOWN on the operation.
  EXPECT_FALSE(File::ExtendedMatch("/absent/*", &matched, 0, &op));
  EXPECT_EQ(op.status(), absl::UnknownError("/absent/* does not map to a valid FileFactory"));
}

// The memory back end has no attributes, so the base class answers these calls with UNIMPLEMENTED.
TEST_F(FileLayerTest, LegacyByNameCallsRecordOrLog) {
  // The in-memory back end has no attributes: the base answers.
  file::Operation op;
  EXPECT_FALSE(File::SetAttributes("/memtest/a", 0x20, &op));
  EXPECT_EQ(op.status(),
            absl::UnimplementedError("SetAttributes is not supported by this file system"));
  std::vector<bool> results = {true, true, true};
  file::Operation bulk;
  // The results are resized to one false per path, two here, replacing the three stale values.
  EXPECT_FALSE(Memory()->BulkSetAttributes({"/memtest/a", "/memtest/b"}, 0x20, &results, &bulk));
  EXPECT_THAT(results, ElementsAre(false, false));
  EXPECT_TRUE(absl::IsUnimplemented(bulk.status()));
  // An empty list succeeds and empties the results.
  EXPECT_TRUE(Memory()->BulkSetStat({}, file::SetStatOptions(), &results, &bulk));
  EXPECT_THAT(results, IsEmpty());
  // Without an operation the failure is logged at ERROR.
  base_logging::LogCapture capture;
  // With no operation to record on, the failure is logged once at ERROR severity.
  EXPECT_FALSE(File::SetStat("/memtest/a", file::SetStatOptions(), nullptr));
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].severity, base_logging::ERROR);
  EXPECT_THAT(capture.entries()[0].message, HasSubstr("SetStat is not supported"));
}

}  // namespace
