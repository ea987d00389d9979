/*
 * Tests the file layer's shared option messages, the per-thread bulk-item context and the
 * Operation record. Defaults() and the presets are checked as objects built once, with contents
 * equal to text-format messages. The context string is checked for isolation between threads and
 * for release at thread exit, by measuring the heap. The Operation tests walk the IDLE, ACTIVE and
 * FINISHED states and the fatal checks that guard them, then status canonicalisation, CopyFrom and
 * RecordOrLog. The priority tests change a global flag through ScopedPriorityFlag, which puts the
 * old value back at scope exit.
 */
#include "file/base/fileops.h"

#include <string>
#include <thread>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "base/log_capture.h"
#include "file/base/file_error_space.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"

#if defined(__SANITIZE_ADDRESS__)
// Either check marks an AddressSanitizer build, where heap use is read from the sanitizer's own
// counter instead of mallinfo2.
#define QUORIX_FILEOPS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIX_FILEOPS_TEST_ASAN 1
#endif
#endif
#if defined(QUORIX_FILEOPS_TEST_ASAN)
// The sanitizer runtime's (gcc ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace {

using ::google::protobuf::util::MessageDifferencer;

// Eight threads each take the address of Defaults(), and each must equal the main thread's. The
// object must also be an empty message, so every read through it gives field defaults, such as
// FROM_PROCESS for the flush type and all 64 stat mask bits.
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
  // Reading through the absent read sub-message still gives that field's default, false.
  EXPECT_FALSE(defaults.read().allow_partial_reads());
  EXPECT_EQ(defaults.flush().flush_type(), tech::file::FlushOptions::FROM_PROCESS);
  EXPECT_EQ(defaults.stat().statmask(), UINT64_MAX);
}

// Each preset is Defaults() with one sub-message present and one field set.
TEST(FileOpsTest, PresetsSetOneFieldEach) {
  const file::internal::Presets& presets = file::internal::GetPresets();
  EXPECT_EQ(&file::AllowPartialReadsOptions(), &presets.allow_partial_reads);
  EXPECT_EQ(&file::FlushFromMachineOptions(), &presets.flush_from_machine);

  // A parse failure fails the test and prints the text that did not parse.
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
    // The whole preset is compared, so any field set beyond the expected text fails the case, and
    // the failure names that text.
    EXPECT_TRUE(MessageDifferencer::Equals(*c.preset, expected(c.text))) << c.text;
  }
  // The numeric enum values are pinned as well: both FROM_MACHINE and IMMUTABLE must stay 2.
  EXPECT_EQ(presets.flush_from_machine.flush().flush_type(), 2);
  EXPECT_EQ(presets.close_immutable.close().mutability(), 2);
  // immutable_stat sits outside the table and is checked through its text form.
  EXPECT_EQ(presets.immutable_stat.ShortDebugString(), "immutable: true");
  // Built once: the same objects on every call.
  EXPECT_EQ(&file::internal::GetPresets(), &presets);
  // Defaults() is untouched by them.
  EXPECT_EQ(file::Defaults().ByteSizeLong(), 0u);
}

// Each thread sees only its own context.
TEST(FileOpsTest, BulkItemContextIsPerThread) {
  // A thread that main has not touched starts with the empty string as its context.
  std::string other_before = "unset";
  std::thread([&other_before] { other_before = file::GetBulkItemContext(); }).join();
  EXPECT_EQ(other_before, "");

  file::SetBulkItemContext("main");
  constexpr int kThreads = 4;
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] {
      // Read before this thread sets anything; main's "main" must not show through, so it is
      // empty.
      const std::string before = file::GetBulkItemContext();
      // Longer than any inline string storage, so that a leak would show.
      file::SetBulkItemContext(std::string(100, static_cast<char>('a' + i)));
      // The second, longer value replaces the first; only the last one is read back.
      file::SetBulkItemContext(std::string(200, static_cast<char>('a' + i)));
      seen[i] = before + "|" + file::GetBulkItemContext();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // Thread i expects "|" and then 200 copies of the letter 'a' + i; for example, thread 2
    // expects "|" and then 200 'c's.
    EXPECT_EQ(seen[i], "|" + std::string(200, static_cast<char>('a' + i))) << i;
  }
  // None of the workers' values reached the main thread.
  EXPECT_EQ(file::GetBulkItemContext(), "main");
  // Reset, so that later tests in this process start from an empty context.
  file::SetBulkItemContext("");
  EXPECT_EQ(file::GetBulkItemContext(), "");
}

// The heap in use, from the sanitizer's allocator in sanitized builds, else
// from the C library's.
size_t HeapBytesInUse() {
#if defined(QUORIX_FILEOPS_TEST_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks is glibc's count of bytes in allocated chunks, reported by mallinfo2 as size_t.
  return mallinfo2().uordblks;
#endif
}

// A thread's context string goes with the thread: 32 threads that each leave
// 1 MiB behind add nothing lasting to the heap.
TEST(FileOpsTest, BulkItemContextIsFreedAtThreadExit) {
  // If the 32 strings of 1 MiB were kept, they would add 32 MiB. The bound allows only 4 MiB of
  // growth, so fewer than four could survive.
  const size_t before = HeapBytesInUse();
  for (int i = 0; i < 32; ++i) {
    std::thread([] { file::SetBulkItemContext(std::string(1 << 20, 'x')); }).join();
  }
  EXPECT_LT(HeapBytesInUse(), before + (4 << 20));
}

// Sets --fileops_default_priority for one test.
class ScopedPriorityFlag {
 public:
  // The current value is saved before it is overwritten, so that the destructor can restore it.
  explicit ScopedPriorityFlag(const std::string& value)
      : saved_(absl::GetFlag(FLAGS_fileops_default_priority)) {
    absl::SetFlag(&FLAGS_fileops_default_priority, value);
  }
  // Puts the saved value back, so that tests after this one see the flag as it was.
  ~ScopedPriorityFlag() { absl::SetFlag(&FLAGS_fileops_default_priority, saved_); }

 private:
  std::string saved_;
};

// The Operation constructor reads the flag. An empty value gives 10, the same as "besteffort";
// "expedited" gives 50 and "assured" gives 100.
TEST(OperationTest, PriorityFromTheFlag) {
  struct Case {
    const char* flag;
    int32_t priority;
  };
  for (const Case& c : {Case{"", 10}, Case{"besteffort", 10}, Case{"expedited", 50},
                        Case{"assured", 100}}) {
    ScopedPriorityFlag flag(c.flag);
    EXPECT_EQ(file::Operation().priority(), c.priority) << c.flag;
  }
}

// Each block runs in a child process, and the pattern is a regex, hence the escaped parentheses.
// An unknown flag value kills the constructor. A second Start while ACTIVE dies, and so does
// Finish on an operation that was never started.
TEST(OperationDeathTest, FatalMisuse) {
  EXPECT_DEATH(
      {
        ScopedPriorityFlag flag("urgent");
        file::Operation op;
      },
      "Check failed: ::util::String2Priority\\(absl::GetFlag\\(FLAGS_fileops_default_priority\\), "
      "&priority_\\) Unknown priority urgent");
  EXPECT_DEATH(
      {
        file::Operation op;
        op.Start("Open", "/x");
        op.Start("Open", "/x");
      },
      "Check failed: state_ != ACTIVE : restarting active operation");
  EXPECT_DEATH(
      {
        file::Operation op;
        op.Finish();
      },
      "Check failed: state_ == ACTIVE : finishing operation that was not started");
  // The first Finish leaves the state FINISHED, which is not ACTIVE, so the second Finish hits the
  // same check as finishing an operation that was never started.
  EXPECT_DEATH(
      {
        file::Operation op;
        op.Start("Open", "/x");
        op.Finish();
        op.Finish();
      },
      "finishing operation that was not started");
  // The destructor checks the state, so a started operation must be finished before it leaves
  // scope.
  EXPECT_DEATH(
      {
        file::Operation op;
        op.Start("Open", "/x");
      },
      "Check failed: state_ != ACTIVE : deleting active operation");
}

// A status set before Start is wiped by Start. The status set while ACTIVE survives Finish. A
// FINISHED operation may Start again, and that Start again clears the status. ClearStatus also
// works after Finish.
TEST(OperationTest, StartFinishStartAndStatus) {
  file::Operation op;
  EXPECT_EQ(op.state(), file::Operation::IDLE);
  op.SetStatus(absl::InternalError("before"));
  op.Start("Open", "/x");
  EXPECT_EQ(op.state(), file::Operation::ACTIVE);
  EXPECT_TRUE(op.status().ok());  // Start resets the status
  op.SetStatus(absl::NotFoundError("gone"));
  op.Finish();
  EXPECT_EQ(op.state(), file::Operation::FINISHED);
  EXPECT_EQ(op.status().code(), absl::StatusCode::kNotFound);
  op.Start("Stat", "/y");
  EXPECT_TRUE(op.status().ok());
  op.Finish();
  op.SetStatus(absl::AbortedError("a"));
  op.ClearStatus();
  EXPECT_TRUE(op.status().ok());
}

// A file-space status is stored as its canonical equivalent: same message,
// other payloads kept, the space payload dropped.
TEST(OperationTest, SetStatusStoresTheCanonicalStatus) {
  // Code 3 of the file error space is stored as kNotFound, with the generic space's code 5, which
  // is kNotFound's numeric value. ToFileErrorCode still gives 3 back from that stored form.
  absl::Status in_space = util::ErrorSpace::MakeStatus(file::FileErrorSpace(), 3, "no x");
  in_space.SetPayload("type.googleapis.com/test.Extra", absl::Cord("e"));
  file::Operation op;
  op.SetStatus(in_space);
  const absl::Status stored = op.status();
  EXPECT_EQ(stored.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(stored.message(), "no x");
  const auto [space, code] = util::GetErrorSpaceAndCode(stored);
  EXPECT_EQ(util::ResolveErrorSpace(space), util::GenericErrorSpace());
  EXPECT_EQ(code, 5);
  // The error-space payload is gone, while the unrelated test payload survives.
  EXPECT_FALSE(stored.GetPayload(util::status_internal::kErrorSpacePayloadUrl).has_value());
  EXPECT_EQ(stored.GetPayload("type.googleapis.com/test.Extra"), absl::Cord("e"));
  EXPECT_EQ(file::ToFileErrorCode(stored), 3);
}

// Everything but the state is copied: status, deadline, priority, name, buffer, value, tokens,
// flags and extra. The copy stays IDLE.
TEST(OperationTest, CopyFromTakesEverythingButTheState) {
  file::Operation from;
  from.Start("Read", "/x");
  from.SetStatus(absl::DataLossError("d"));
  from.set_deadline(absl::UnixEpoch() + absl::Seconds(5));
  from.set_priority(100);
  from.set_name("n");
  ASSERT_TRUE(from.set_buffer("bytes"));
  from.set_value(7);
  from.mutable_token(0)->add_signature_and_message("t0");
  from.set_flags(0xA);
  from.set_extra(-3);

  file::Operation to;
  to.mutable_token(1)->set_one_hop_message("gone");
  ASSERT_TRUE(to.set_buffer("ab"));  // too small: reallocated
  to.CopyFrom(from);
  // The source is finished after the copy. Destroying an ACTIVE operation dies, and the copy's
  // IDLE state shows the state was not copied.
  from.Finish();
  EXPECT_EQ(to.state(), file::Operation::IDLE);
  EXPECT_EQ(to.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(to.deadline(), absl::UnixEpoch() + absl::Seconds(5));
  EXPECT_EQ(to.priority(), 100);
  EXPECT_EQ(to.name(), "n");
  EXPECT_EQ(to.buffer(), "bytes");
  // The reallocated buffer is sized to the five copied bytes.
  EXPECT_EQ(to.buffer_capacity(), 5);
  EXPECT_EQ(to.value(), 7u);
  EXPECT_EQ(to.flags(), 0xA);
  EXPECT_EQ(to.extra(), -3);
  ASSERT_NE(to.token(0), nullptr);
  EXPECT_NE(to.token(0), from.token(0));  // a deep copy
  EXPECT_EQ(to.token(0)->signature_and_message(0), "t0");
  // A token that only the target had is dropped, not kept.
  EXPECT_EQ(to.token(1), nullptr);

  // A source without buffer frees the target's.
  file::Operation empty;
  // A fresh operation has flags 0x1, an infinite-future deadline and capacity -1, with no buffer.
  EXPECT_EQ(empty.flags(), 0x1);
  EXPECT_EQ(empty.deadline(), absl::InfiniteFuture());
  EXPECT_EQ(empty.buffer_capacity(), -1);
  to.CopyFrom(empty);
  EXPECT_EQ(to.buffer_capacity(), -1);
  EXPECT_EQ(to.buffer(), "");
  EXPECT_EQ(to.token(0), nullptr);
  // With no buffer left, set_buffer refuses 40000 bytes and returns false.
  EXPECT_FALSE(to.set_buffer(std::string(40000, 'x')));
}

TEST(OperationTest, RecordOrLog) {
  file::Operation op;
  // RecordOrLog returns true only for an OK status. Given an operation, it stores an error there
  // and returns false. The code seen through ToFileStatus's wrapping is still kNotFound.
  EXPECT_TRUE(file::RecordOrLog(absl::OkStatus(), &op));
  EXPECT_TRUE(op.status().ok());
  EXPECT_FALSE(file::RecordOrLog(file::ToFileStatus(absl::NotFoundError("x")), &op));
  EXPECT_EQ(op.status().code(), absl::StatusCode::kNotFound);

  // With no operation, the error is logged once, at ERROR severity, from fileops.cc, as the
  // StatusToString text of the status.
  base_logging::LogCapture capture;
  EXPECT_FALSE(file::RecordOrLog(absl::PermissionDeniedError("p"), nullptr));
  ASSERT_EQ(capture.entries().size(), 1u);
  EXPECT_EQ(capture.entries()[0].severity, base_logging::ERROR);
  EXPECT_EQ(capture.entries()[0].message, util::StatusToString(absl::PermissionDeniedError("p")));
  EXPECT_EQ(capture.entries()[0].basename, "fileops.cc");
}

}  // namespace
