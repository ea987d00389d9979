#include "file/base/fileops.h"

#include <string>
#include <thread>
#include <vector>

#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

namespace {

using ::google::protobuf::util::MessageDifferencer;

TEST(FileOpsTest, DefaultsIsOneUnmodifiedObjectOnEveryThread) {
  constexpr int kThreads = 8;
  std::vector<const file::Options*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &file::Defaults(); });
  }
  for (std::thread& t : threads) t.join();
  for (const file::Options* options : seen) EXPECT_EQ(options, &file::Defaults());

  const file::Options& defaults = file::Defaults();
  EXPECT_EQ(defaults.ByteSizeLong(), 0u);
  EXPECT_FALSE(defaults.has_read());
  EXPECT_FALSE(defaults.read().allow_partial_reads());
  EXPECT_EQ(defaults.flush().flush_type(), tech::file::FlushOptions::FROM_PROCESS);
  EXPECT_EQ(defaults.stat().statmask(), UINT64_MAX);
}

// Each preset is Defaults() with one sub-message present and one field set.
TEST(FileOpsTest, PresetsSetOneFieldEach) {
  const file::internal::Presets& presets = file::internal::GetPresets();
  EXPECT_EQ(&file::AllowPartialReadsOptions(), &presets.allow_partial_reads);
  EXPECT_EQ(&file::FlushFromMachineOptions(), &presets.flush_from_machine);

  auto expected = [](const char* text) {
    file::Options options;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &options)) << text;
    return options;
  };
  struct Case {
    const file::Options* preset;
    const char* text;
  };
  for (const Case& c : {
           Case{&presets.overwrite, "rename_options { overwrite: true } copy { overwrite: true }"},
           Case{&presets.allow_partial_reads, "read { allow_partial_reads: true }"},
           Case{&presets.allow_partial_writes, "write { allow_partial_writes: true }"},
           Case{&presets.flush_from_machine, "flush { flush_type: FROM_MACHINE }"},
           Case{&presets.close_immutable, "close { mutability: IMMUTABLE }"},
           Case{&presets.strict_match, "match { match_strict: true }"},
       }) {
    EXPECT_TRUE(MessageDifferencer::Equals(*c.preset, expected(c.text))) << c.text;
  }
  EXPECT_EQ(presets.flush_from_machine.flush().flush_type(), 2);
  EXPECT_EQ(presets.close_immutable.close().mutability(), 2);
  EXPECT_EQ(presets.immutable_stat.ShortDebugString(), "immutable: true");
  // Built once: the same objects on every call.
  EXPECT_EQ(&file::internal::GetPresets(), &presets);
  // Defaults() is untouched by them.
  EXPECT_EQ(file::Defaults().ByteSizeLong(), 0u);
}

// Each thread sees only its own context; the strings of ended threads are
// freed (the leak checker of the sanitized build would report them).
TEST(FileOpsTest, BulkItemContextIsPerThread) {
  std::string other_before = "unset";
  std::thread([&other_before] { other_before = file::GetBulkItemContext(); }).join();
  EXPECT_EQ(other_before, "");

  file::SetBulkItemContext("main");
  constexpr int kThreads = 4;
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] {
      const std::string before = file::GetBulkItemContext();
      // Longer than any inline string storage, so that a leak would show.
      file::SetBulkItemContext(std::string(100, static_cast<char>('a' + i)));
      file::SetBulkItemContext(std::string(200, static_cast<char>('a' + i)));
      seen[i] = before + "|" + file::GetBulkItemContext();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], "|" + std::string(200, static_cast<char>('a' + i))) << i;
  }
  EXPECT_EQ(file::GetBulkItemContext(), "main");
  file::SetBulkItemContext("");
  EXPECT_EQ(file::GetBulkItemContext(), "");
}

}  // namespace
