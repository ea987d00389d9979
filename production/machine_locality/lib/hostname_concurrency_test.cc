// Readers of a refreshing value while migrations come: every read is a whole
// name, old or new. Built twice: into the host-name test, and alone with the
// few sources it needs under the thread sanitizer
// (machine_locality_hostname_tsan_test), which must report nothing on the
// read, refresh and publish path.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/strip.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "production/machine_locality/lib/hostname.h"
#include "zalt/zaltletlib/fake_task_test_util.h"
#include "zalt/zaltletlib/migration_info.h"

namespace machine_locality {
namespace {

constexpr size_t kNameLength = 64;  // beyond the short-string buffer: copies allocate

// "machine-<count>-xxxx...", kNameLength bytes.
std::string NameFor(uint32_t count) {
  std::string name = absl::StrCat("machine-", count, "-");
  name.resize(kNameLength, 'x');
  return name;
}

// The count a whole name was made for; false for anything else.
bool ParseName(const std::string& name, uint32_t* count) {
  if (name.size() != kNameLength) return false;
  absl::string_view rest(name);
  if (!absl::ConsumePrefix(&rest, "machine-")) return false;
  const size_t dash = rest.find('-');
  if (dash == absl::string_view::npos || !absl::SimpleAtoi(rest.substr(0, dash), count)) {
    return false;
  }
  return rest.substr(dash + 1).find_first_not_of('x') == absl::string_view::npos &&
         *count != 0 && NameFor(*count) == name;
}

TEST(HostnameConcurrencyTest, ReadersSeeWholeNamesWhileTheCountGrows) {
  zalt_testing::FakeMigrationDir migration(/*count=*/1);
  absl::StatusOr<std::unique_ptr<zalt::MigrationInfo>> info =
      zalt::MigrationInfo::Create(migration.path());
  ASSERT_TRUE(info.ok()) << info.status();
  zalt::MigrationInfo* counter = info->get();
  std::atomic<int> computations{0};
  RefreshingValue value(
      [&] {
        computations.fetch_add(1, std::memory_order_relaxed);
        return NameFor(counter->GetMigrationCount());
      },
      std::make_unique<RefreshPolicy>(RefreshPolicy::kOnMigrationUnlessTesting,
                                      *std::move(info)));

  constexpr int kReaders = 8;
  constexpr uint32_t kMigrations = 200;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::atomic<int> bad{0};
  // std::mutex: the thread sanitizer sees its ordering (absl's is not
  // instrumented here).
  std::mutex seen_mu;
  std::set<uint32_t> seen;
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      std::set<uint32_t> mine;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string name = value.Get();
        uint32_t count;
        if (!ParseName(name, &count)) {
          bad.fetch_add(1);
          continue;
        }
        mine.insert(count);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
      std::lock_guard<std::mutex> lock(seen_mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  // The writer: one migration every 200 microseconds, for at most ten
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint32_t count = 1;
  while (count < kMigrations && std::chrono::steady_clock::now() < deadline) {
    migration.SetCount(++count);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Once the count stands still, a read sees the last name.
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (value.Get() != NameFor(count) && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(value.Get(), NameFor(count));
  // More than one value was read, and recomputations followed migrations,
  // not reads: at most a few per migration (readers racing on one), far
  // fewer than the reads.
  EXPECT_GT(seen.size(), 1u);
  EXPECT_LE(computations.load(), static_cast<int>(count) * kReaders + 1);
  EXPECT_LT(computations.load(), reads.load());
}

}  // namespace
}  // namespace machine_locality
