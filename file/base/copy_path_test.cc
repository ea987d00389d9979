// file::Copy between local files (and into an in-memory back end for a
// destination whose close fails).
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/child_process_test_util.h"
#include "file/base/file.h"
#include "file/base/file_functions.h"
#include "file/base/file_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using ::testing::HasSubstr;

constexpr char kSource[] = "the source file's bytes, all 40 of them.";

// Each test gets a fresh directory from MakeTempDir in SetUp, and Path names files inside it, so
// no test sees another's files.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base_testing::MakeTempDir("copy");
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // An ASSERT inside a helper only returns from the helper, so a failed Put is reported but the
  // calling test keeps running.
  static void Put(const std::string& path, const std::string& contents) {
    ASSERT_TRUE(SetContents(path, contents, Defaults()).ok()) << path;
  }
  // A failed read comes back as the status text in angle brackets, so a missing destination fails
  // the comparison showing its error instead of looking like an empty file.
  static std::string Contents(const std::string& path) {
    std::string contents;
    absl::Status s = GetContents(path, &contents, Defaults());
    return s.ok() ? contents : absl::StrCat("<", s.ToString(), ">");
  }

  std::string dir_;
};

TEST_F(CopyTest, ModesOfTheDestination) {
  const std::string source = kSource;
  struct Case {
    const char* name;
    const char* existing;  // null: no destination yet
    bool overwrite;
    bool resume;
    bool fail_if_exists;
    absl::StatusCode want_code;
    std::string want_contents;
  };
  // With kSource at 40 bytes: "XYZ" (3 bytes) resumed gets source bytes 3..39 appended, 40 in all;
  // an existing 40-byte file is left unchanged, and so is a 42-byte one.
  const Case cases[] = {
      {"exclusive, new", nullptr, false, false, false, absl::StatusCode::kOk, source},
      {"exclusive, existing", "old", false, false, false, absl::StatusCode::kAlreadyExists, "old"},
      {"fail_if_exists wins over overwrite", "old", true, false, true,
       absl::StatusCode::kAlreadyExists, "old"},
      {"overwrite a longer file", "0123456789012345678901234567890123456789012345", true, false,
       false, absl::StatusCode::kOk, source},
      {"overwrite, new", nullptr, true, false, false, absl::StatusCode::kOk, source},
      {"resume a prefix", "the source", false, true, false, absl::StatusCode::kOk, source},
      // Resuming trusts the bytes already there and appends from their length.
      {"resume a shorter other file", "XYZ", false, true, false, absl::StatusCode::kOk,
       "XYZ" + source.substr(3)},
      {"resume an equal length", "0123456789012345678901234567890123456789", false, true, false,
       absl::StatusCode::kOk, "0123456789012345678901234567890123456789"},
      {"resume a longer file", "0123456789012345678901234567890123456789++", false, true, false,
       absl::StatusCode::kOk, "0123456789012345678901234567890123456789++"},
      {"resume, new", nullptr, false, true, false, absl::StatusCode::kOk, source},
      {"resume with overwrite rewrites", "XYZ", true, true, false, absl::StatusCode::kOk, source},
  };
  // The resume cases depend on this length: their existing contents are 40 and 42 characters to
  // hit the equal and longer branches.
  ASSERT_EQ(source.size(), 40u);
  int i = 0;
  // Each case copies between its own numbered from/to pair, so an earlier case's destination never
  // becomes a later case's existing file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = Path(absl::StrCat("from", i));
    const std::string to = Path(absl::StrCat("to", i++));
    Put(from, source);
    if (c.existing != nullptr) Put(to, c.existing);
    Options options;
    options.mutable_copy()->set_overwrite(c.overwrite);
    options.mutable_copy()->set_resume(c.resume);
    // fail_if_exists lives in the open_file options, not the copy options; the third case shows it
    // rejects an existing destination even with overwrite set.
    if (c.fail_if_exists) options.mutable_open_file()->set_fail_if_exists(true);
    absl::Status s = Copy(from, to, nullptr, options);
    EXPECT_EQ(s.code(), c.want_code) << s;
    // Only refusals check the message, which must name the destination path exactly.
    if (c.want_code == absl::StatusCode::kAlreadyExists) {
      EXPECT_EQ(s.message(), absl::StrCat("destination file ", to, " already exists"));
    }
    EXPECT_EQ(Contents(to), c.want_contents);
    // Every mode, refusals included, must leave the source untouched.
    EXPECT_EQ(Contents(from), source);
  }
}

TEST_F(CopyTest, MissingSourceIsTheOpenFailure) {
  absl::Status s = Copy(Path("nothing"), Path("to"), nullptr, Defaults());
  // The source's open failure is returned as is, and no destination file is created.
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound) << s;
  EXPECT_EQ(Exists(Path("to"), Defaults()).code(), absl::StatusCode::kNotFound);
}

TEST_F(CopyTest, TheSameFileIsNeverEmptied) {
  const std::string from = Path("same");
  Put(from, kSource);
  ASSERT_EQ(::link(from.c_str(), Path("hard").c_str()), 0);
  ASSERT_EQ(::symlink(from.c_str(), Path("soft").c_str()), 0);
  ASSERT_EQ(::symlink("soft", Path("soft2").c_str()), 0);  // a chain, relative
  // sha256sum prints 64 hex digits before the file name; only the digest is kept, to prove later
  // that the bytes never changed.
  const std::string checksum_before =
      base_testing::RunChild({"sha256sum", from}).stdout_text.substr(0, 64);
  ASSERT_EQ(checksum_before.size(), 64u);

  // Six spellings of one file: the path, a hard link, a symlink, a relative chain of two symlinks,
  // a "./" path and a path that leaves the directory through ".." and comes back by its last
  // component.
  for (const std::string& to : {from, Path("hard"), Path("soft"), Path("soft2"),
                               dir_ + "/./same", dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) + "/same"}) {
    for (bool resume : {false, true}) {
      SCOPED_TRACE(absl::StrCat(to, resume ? " (overwrite and resume)" : " (overwrite)"));
      Options options;
      options.mutable_copy()->set_overwrite(true);
      options.mutable_copy()->set_resume(resume);
      absl::Status s = Copy(from, to, nullptr, options);
      // Overwrite, with or without resume, is refused for the same file whatever the spelling, and
      // the message carries `to` as given.
      EXPECT_EQ(s, absl::InvalidArgumentError(
                       absl::StrCat("source and destination are the same file: ", to)));
    }
  }
  // Resume alone appends from the destination's length, which is the whole
  // source: nothing to copy, nothing lost.
  Options resume;
  resume.mutable_copy()->set_resume(true);
  // Without overwrite, resuming onto the hard link is accepted: its length already equals the
  // source's.
  EXPECT_TRUE(Copy(from, Path("hard"), nullptr, resume).ok());
  EXPECT_EQ(base_testing::RunChild({"sha256sum", from}).stdout_text.substr(0, 64),
            checksum_before);
  EXPECT_EQ(Contents(from), kSource);

  // Another file with the same bytes is not the same file.
  Put(Path("twin"), kSource);
  Options overwrite;
  overwrite.mutable_copy()->set_overwrite(true);
  // Overwrite is allowed here because the twin is a separate file, even though its bytes match.
  EXPECT_TRUE(Copy(from, Path("twin"), nullptr, overwrite).ok());
  EXPECT_EQ(Contents(Path("twin")), kSource);
}

// A destination served by an in-memory back end whose files fail to close.
class CopyCloseTest : public CopyTest {
 protected:
  static file_testing::MemoryFileFactory* Memory() {
    // Initialized once per process, so the factory and its prefix word are registered a single
    // time however many tests use them; the factory is never deleted, keeping the registration
    // valid.
    static file_testing::MemoryFileFactory* const memory = [] {
      auto* factory = new file_testing::MemoryFileFactory;
      FileFactory::RegisterFactory(factory, "copy-memory-file");
      internal::AddPrefixWordForTesting("copymem", "copy-memory-file", "//copymem");
      return factory;
    }();
    return memory;
  }
};

TEST_F(CopyCloseTest, AFailedDestinationCloseIsReported) {
  file_testing::MemoryFileFactory* memory = Memory();
  const absl::Status close_failure = absl::DataLossError("close lost the data");
  // Both destinations' closes are set to fail, one for a copy that succeeds and one for a copy
  // whose read fails.
  memory->FailCloseOf("/copymem/to", close_failure);
  memory->FailCloseOf("/copymem/to2", close_failure);
  Put(Path("from"), kSource);

  // The copy succeeded: the close's status is the result.
  EXPECT_EQ(Copy(Path("from"), "/copymem/to", nullptr, Defaults()), close_failure);
  // Checked before dereferencing, so a missing file fails the test instead of crashing it.
  ASSERT_NE(memory->Get("/copymem/to"), nullptr);
  EXPECT_EQ(*memory->Get("/copymem/to"), kSource);

  // Both failed: the copy's status, annotated with the close's text. The
  // process's own memory opens for reading, but reading its first page (never
  // mapped) fails with EIO.
  absl::Status s = Copy("/proc/self/mem", "/copymem/to2", nullptr, Defaults());
  // The result keeps the copy's own code, not the close's DATA_LOSS, with the close's status
  // appended to the message.
  EXPECT_NE(s.code(), absl::StatusCode::kDataLoss);
  EXPECT_THAT(std::string(s.message()),
              HasSubstr(absl::StrCat("; failed to close destination: ",
                                     util::StatusToString(close_failure))));
  // No in-memory file is left open after either copy, even though both closes failed.
  EXPECT_EQ(file_testing::MemoryFile::live_count(), 0);
}

}  // namespace
}  // namespace file
