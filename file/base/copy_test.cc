#include "file/base/copy.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "file/bandwidthlimit/copy_flags.h"
#include "file/bandwidthlimit/ratelimit.h"
#include "file/base/file_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace file {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int64_t kMiB = 1048576;

std::string Bytes(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
  return s;
}

// A File whose reads come from `data` and whose writes go to `written`, with
// every call logged and failures and partial writes on demand. Reads end
// like the local back end's: OUT_OF_RANGE at the end, with the bytes of a
// short read appended. Lives on the stack; Close is not used.
class ScriptedFile : public File {
 public:
  explicit ScriptedFile(std::string data = "") : File("/scripted"), data(std::move(data)) {}
  ~ScriptedFile() override = default;

  absl::Status Close(const Options&) override { return absl::UnimplementedError("Close"); }
  absl::Status Read(absl::Cord* out, int64_t n, const Options& options) override {
    reads.push_back(n);
    read_had_lorwick.push_back(options.has_lorwick());
    if (!read_error.ok()) return read_error;
    const int64_t left = static_cast<int64_t>(data.size()) - position;
    const int64_t take = std::max<int64_t>(0, std::min(n, left));
    out->Append(data.substr(static_cast<size_t>(position), static_cast<size_t>(take)));
    position += take;
    if (take < n) return absl::OutOfRangeError(absl::StrCat("short read of ", take));
    return absl::OkStatus();
  }
  absl::Status Write(const absl::Cord& cord, int64_t* n, const Options& options) override {
    writes.push_back(static_cast<int64_t>(cord.size()));
    write_lorwicks.push_back(options.has_lorwick() ? options.lorwick().one_hop_message() : "-");
    if (!write_error.ok()) {
      *n = -1;
      return write_error;
    }
    int64_t take = static_cast<int64_t>(cord.size());
    if (write_limit > 0) take = std::min(take, write_limit);
    written.append(std::string(cord.Subcord(0, static_cast<size_t>(take))));
    *n = take;
    return absl::OkStatus();
  }
  absl::Status Flush(const Options& options) override {
    flushes.push_back(static_cast<int64_t>(written.size()));
    flush_types.push_back(options.flush().flush_type());
    return flush_error;
  }
  absl::Status Seek(int64_t offset, const Options&) override {
    position = offset;
    return absl::OkStatus();
  }
  absl::Status Tell(int64_t* at, const Options&) override {
    *at = position;
    return tell_error;
  }
  bool eof() override { return position >= static_cast<int64_t>(data.size()); }
  absl::Status PRead(int64_t, absl::Cord*, int64_t, const Options&) override {
    return absl::UnimplementedError("PRead");
  }
  absl::Status PWrite(int64_t, const absl::Cord&, int64_t*, const Options&) override {
    return absl::UnimplementedError("PWrite");
  }
  absl::Status Truncate(int64_t, const Options&) override {
    return absl::UnimplementedError("Truncate");
  }

  std::string data;
  int64_t position = 0;
  int64_t write_limit = 0;  // 0: a write takes everything
  std::string written;
  absl::Status read_error, write_error, flush_error, tell_error;
  std::vector<int64_t> reads, writes, flushes;
  std::vector<bool> read_had_lorwick;
  std::vector<std::string> write_lorwicks;
  std::vector<int> flush_types;
};

// Keeps every event and the arguments of every Throttle; never sleeps.
class RecordingLimit : public BandwidthLimit {
 public:
  RecordingLimit() : BandwidthLimit(/*keep_history=*/true) {}
  double Throttle(int64_t bytes) override {
    throttles.push_back(bytes);
    return 0;
  }
  int64_t CurrentBandwidth() override { return std::numeric_limits<int64_t>::max(); }

  // The events as (kind, value) pairs; all must be of the copy's type.
  std::vector<std::pair<int32_t, int64_t>> Events() {
    std::vector<std::pair<int32_t, int64_t>> out;
    while (auto event = PopEvent()) {
      EXPECT_EQ(event->type, kCopyEventType);
      out.emplace_back(event->kind, event->value);
    }
    return out;
  }

  std::vector<int64_t> throttles;
};

std::pair<int32_t, int64_t> Ev(int32_t kind, int64_t value) { return {kind, value}; }

Options ChunkOf(int64_t bytes) {
  Options options;
  options.mutable_copy()->set_buffer_size_bytes(bytes);
  return options;
}

TEST(CopyBytesTest, ChunksReadsAndWrites) {
  struct Case {
    const char* name;
    int64_t source_size;
    int64_t chunk;
    int64_t write_limit;  // 0: whole buffer
    int64_t max_bytes;
    std::vector<int64_t> want_reads;   // bytes asked for
    std::vector<int64_t> want_writes;  // bytes offered
    absl::StatusCode want_code;
    int64_t want_written;
  };
  const Case cases[] = {
      {"empty source", 0, 4, 0, -1, {4}, {}, absl::StatusCode::kOk, 0},
      {"max_bytes 0", 10, 4, 0, 0, {}, {}, absl::StatusCode::kOk, 0},
      {"short last chunk", 10, 4, 0, -1, {4, 4, 4}, {4, 4, 2}, absl::StatusCode::kOk, 10},
      {"exact chunks", 8, 4, 0, -1, {4, 4, 4}, {4, 4}, absl::StatusCode::kOk, 8},
      // The destination takes half a chunk at a time: each later read asks
      // only for the room left, and the rest is written with the new bytes.
      {"half-chunk writes", 16, 8, 4, -1, {8, 4, 4, 4}, {8, 8, 8, 4}, absl::StatusCode::kOk, 16},
      {"max_bytes within the source", 16, 4, 0, 10, {4, 4, 2}, {4, 4, 2},
       absl::StatusCode::kOk, 10},
      {"max_bytes with half-chunk writes", 16, 8, 3, 10, {8, 2}, {8, 7, 4, 1},
       absl::StatusCode::kOk, 10},
      {"source shorter than max_bytes", 10, 4, 0, 12, {4, 4, 4}, {4, 4},
       absl::StatusCode::kOutOfRange, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFile from(Bytes(c.source_size));
    ScriptedFile to;
    to.write_limit = c.write_limit;
    RecordingLimit limit;
    absl::Status s = CopyBytes(&from, &to, c.max_bytes, &limit, ChunkOf(c.chunk));
    EXPECT_EQ(s.code(), c.want_code) << s;
    EXPECT_THAT(from.reads, ElementsAreArray(c.want_reads));
    EXPECT_THAT(to.writes, ElementsAreArray(c.want_writes));
    EXPECT_EQ(to.written, Bytes(c.want_written));
    // The buffer never holds more than a chunk.
    for (int64_t offered : to.writes) EXPECT_LE(offered, c.chunk);
  }
}

TEST(CopyBytesTest, RecordsEventsAndThrottlesEveryWrite) {
  ScriptedFile from(Bytes(10));
  from.position = 3;  // the start event carries the source's position
  ScriptedFile to;
  to.write_limit = 3;
  RecordingLimit limit;
  ASSERT_TRUE(CopyBytes(&from, &to, -1, &limit, ChunkOf(4)).ok());
  EXPECT_EQ(to.written, Bytes(10).substr(3));
  // Source bytes 3..9 (7 bytes), chunk 4, at most 3 taken per write.
  EXPECT_THAT(limit.Events(),
              ElementsAre(Ev(kCopyStarted, 3), Ev(kCopyRead, 4),
                          Ev(kCopyWritten, 3), Ev(kCopyRead, 3),
                          Ev(kCopyWritten, 3), Ev(kCopyWritten, 1)));
  EXPECT_THAT(limit.throttles, ElementsAre(0, 3, 3, 1));
}

// Paced by a rate limit on the real clock, timing its sleeps with the CPU
// cycle counter: 1 MiB at 2 MiB/s in 256 KiB chunks takes about half a
// second in sleeps of about 125 ms, and the limit's running estimate of how
// much longer its sleeps take than asked stays well below that (a counter
// read at another scale than its frequency would put it off by half a sleep
// or more).
TEST(CopyBytesTest, RateLimitPacesOnTheCycleCounter) {
  ScriptedFile from(Bytes(kMiB));
  ScriptedFile to;
  bandwidthlimit::RateLimit limit(2 * kMiB, bandwidthlimit::RateLimit::kCumulative, false);
  const absl::Time start = absl::Now();
  ASSERT_TRUE(CopyBytes(&from, &to, -1, &limit, ChunkOf(256 * 1024)).ok());
  const absl::Duration took = absl::Now() - start;
  EXPECT_EQ(static_cast<int64_t>(to.written.size()), kMiB);
  EXPECT_GE(took, absl::Milliseconds(370));
  EXPECT_LT(took, absl::Seconds(5));
  EXPECT_LT(std::abs(limit.accumulated_sleep_error_ms()), 40.0);
}

TEST(CopyBytesTest, FailuresEndTheCopyWithTheirStatusAndEvent) {
  const absl::Status broken = absl::DataLossError("broken");
  struct Case {
    const char* name;
    absl::Status ScriptedFile::*failure;
    bool on_source;
    int64_t max_bytes;
    std::pair<int32_t, int64_t> want_last_event;
    int64_t want_written;
  };
  const Case cases[] = {
      {"read", &ScriptedFile::read_error, true, -1, {kCopyReadFailed, 4}, 0},
      {"write", &ScriptedFile::write_error, false, -1, {kCopyWriteFailed, 4}, 0},
      // A failed sync records max_bytes minus the bytes written.
      {"sync", &ScriptedFile::flush_error, false, 8, {kCopyWriteFailed, 8 - 4}, 4},
      {"sync, to the end", &ScriptedFile::flush_error, false, -1, {kCopyWriteFailed, -1 - 4}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFile from(Bytes(12));
    ScriptedFile to;
    (c.on_source ? from : to).*c.failure = broken;
    RecordingLimit limit;
    Options options = ChunkOf(4);
    options.mutable_copy()->set_sync_interval_bytes(3);
    EXPECT_EQ(CopyBytes(&from, &to, c.max_bytes, &limit, options), broken);
    std::vector<std::pair<int32_t, int64_t>> events = limit.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), c.want_last_event);
    EXPECT_EQ(to.written, Bytes(c.want_written));  // what was written stays
  }
}

TEST(CopyBytesTest, SyncsWhenStrictlyMoreThanTheIntervalWasWritten) {
  struct Case {
    int64_t source_size;
    int32_t flush_mbs;             // --mbs_to_flush_at_a_time
    int64_t sync_interval_bytes;   // the option, 0 for none
    std::vector<int64_t> want_syncs;  // bytes written at each sync
  };
  const Case cases[] = {
      {3 * kMiB, 1, 0, {2 * kMiB}},
      {4 * kMiB, 1, 0, {2 * kMiB, 4 * kMiB}},
      {4 * kMiB + 1, 1, 0, {2 * kMiB, 4 * kMiB}},
      {4 * kMiB, 2, 0, {3 * kMiB}},
      {4 * kMiB, -1, 0, {}},
      {4 * kMiB, 0, 0, {}},
      {4 * kMiB, -1, kMiB - 1, {kMiB, 2 * kMiB, 3 * kMiB, 4 * kMiB}},
      {4 * kMiB, 1, 3 * kMiB, {4 * kMiB}},  // the option wins over the flag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.source_size, " bytes, flag ", c.flush_mbs, ", option ",
                              c.sync_interval_bytes));
    absl::FlagSaver saver;
    absl::SetFlag(&FLAGS_mbs_to_flush_at_a_time, c.flush_mbs);
    ScriptedFile from(Bytes(c.source_size));
    ScriptedFile to;
    RecordingLimit limit;
    Options options;  // chunk from --mbs_to_copy_at_a_time: 1 MiB
    if (c.sync_interval_bytes > 0) options.mutable_copy()->set_sync_interval_bytes(c.sync_interval_bytes);
    ASSERT_TRUE(CopyBytes(&from, &to, -1, &limit, options).ok());
    EXPECT_THAT(to.flushes, ElementsAreArray(c.want_syncs));
    for (int type : to.flush_types) EXPECT_EQ(type, tech::file::FlushOptions::FROM_MACHINE);
  }
}

TEST(CopyBytesTest, ChunkFromTheFlagInMebibytes) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_mbs_to_copy_at_a_time, 2);
  ScriptedFile from(Bytes(5 * kMiB));
  ScriptedFile to;
  RecordingLimit limit;
  ASSERT_TRUE(CopyBytes(&from, &to, -1, &limit, Defaults()).ok());
  EXPECT_THAT(from.reads, ElementsAre(2 * kMiB, 2 * kMiB, 2 * kMiB));
  EXPECT_EQ(to.written.size(), static_cast<size_t>(5 * kMiB));
}

TEST(CopyBytesTest, WritesCarryTheDestinationCredentialsReadsTheCallers) {
  Options options = ChunkOf(4);
  options.mutable_lorwick()->set_one_hop_message("caller");
  {
    ScriptedFile from(Bytes(6));
    ScriptedFile to;
    RecordingLimit limit;
    ASSERT_TRUE(CopyBytes(&from, &to, -1, &limit, options).ok());
    EXPECT_THAT(to.write_lorwicks, ElementsAre("-", "-"));  // cleared
    EXPECT_THAT(from.read_had_lorwick, ElementsAre(true, true));
  }
  options.mutable_copy()->mutable_destination_lorwick()->set_one_hop_message("destination");
  {
    ScriptedFile from(Bytes(6));
    ScriptedFile to;
    RecordingLimit limit;
    ASSERT_TRUE(CopyBytes(&from, &to, -1, &limit, options).ok());
    EXPECT_THAT(to.write_lorwicks, ElementsAre("destination", "destination"));
  }
}

TEST(CopyBytesTest, AFailedTellStartsTheEventsAtZero) {
  ScriptedFile from(Bytes(4));
  from.position = 2;
  from.tell_error = absl::InternalError("no position");
  ScriptedFile to;
  RecordingLimit limit;
  ASSERT_TRUE(CopyBytes(&from, &to, -1, &limit, ChunkOf(4)).ok());
  EXPECT_EQ(limit.Events().front(), Ev(kCopyStarted, 0));
}

TEST(CopyBytesTest, AnEmptySuccessfulReadEndsTheSource) {
  // The in-memory back end answers the end of a file with an OK read of
  // nothing rather than OUT_OF_RANGE.
  auto data = std::make_shared<std::string>(Bytes(10));
  auto out = std::make_shared<std::string>();
  file_testing::MemoryFile* from = new file_testing::MemoryFile("/m/from", data, false);
  file_testing::MemoryFile* to = new file_testing::MemoryFile("/m/to", out, false);
  RecordingLimit limit;
  EXPECT_TRUE(CopyBytes(from, to, -1, &limit, ChunkOf(4)).ok());
  EXPECT_EQ(*out, *data);
  ASSERT_TRUE(from->Seek(0, Defaults()).ok());
  EXPECT_EQ(CopyBytes(from, to, 11, &limit, ChunkOf(4)).code(), absl::StatusCode::kOutOfRange);
  ASSERT_TRUE(from->Close(Defaults()).ok());
  ASSERT_TRUE(to->Close(Defaults()).ok());
}

TEST(CopyBytesWithDefaultLimitTest, NullFilesAndTheLimitUsed) {
  ScriptedFile file(Bytes(5));
  EXPECT_EQ(CopyBytesWithDefaultLimit(nullptr, nullptr, nullptr, Defaults()),
            absl::InvalidArgumentError("from"));
  EXPECT_EQ(CopyBytesWithDefaultLimit(&file, nullptr, nullptr, Defaults()),
            absl::InvalidArgumentError("to"));
  EXPECT_EQ(CopyBytesWithDefaultLimit(nullptr, &file, nullptr, Defaults()),
            absl::InvalidArgumentError("from"));

  ScriptedFile to;
  RecordingLimit limit;
  ASSERT_TRUE(CopyBytesWithDefaultLimit(&file, &to, &limit, ChunkOf(2)).ok());
  EXPECT_EQ(to.written, Bytes(5));  // to the end: max_bytes -1
  EXPECT_THAT(limit.throttles, ElementsAre(0, 2, 2, 1));

  // Without a limit: only --copy_bwlimit would pace it (0 here: no pacing).
  ScriptedFile again(Bytes(5));
  ScriptedFile to_again;
  ASSERT_TRUE(CopyBytesWithDefaultLimit(&again, &to_again, nullptr, ChunkOf(2)).ok());
  EXPECT_EQ(to_again.written, Bytes(5));
}

TEST(CopyBytesTest, ALimitWithoutHistoryKeepsNoEvents) {
  ScriptedFile from(Bytes(9));
  ScriptedFile to;
  bandwidthlimit::RateLimit limit(0, bandwidthlimit::RateLimit::kSinceLast, false);
  ASSERT_TRUE(CopyBytes(&from, &to, -1, &limit, ChunkOf(4)).ok());
  EXPECT_EQ(limit.PopEvent(), nullptr);
}

TEST(CopyBytesDeathTest, NonPositiveChunkFlagIsFatalWhenUsed) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_mbs_to_copy_at_a_time, 0);
  ScriptedFile from(Bytes(3));
  ScriptedFile to;
  RecordingLimit limit;
  // A chunk size in the options does not read the flag.
  EXPECT_TRUE(CopyBytes(&from, &to, -1, &limit, ChunkOf(2)).ok());
  EXPECT_DEATH(CopyBytes(&from, &to, -1, &limit, Defaults()),
               "absl::GetFlag\\(FLAGS_mbs_to_copy_at_a_time\\) > 0");
}

}  // namespace
}  // namespace file
