// The task information and the migration counter, each against its
// baseline in the same run:
//  - zalt::MigrationCount::Get (a load from the mapped page) against a
//    pread(2) of the same 4 bytes;
//  - ZaltletInfo::IsZaltTask and ZaltletInfo::GetCell (ZALT_CELL set) on the
//    process-wide record from 1 and 8 threads, against a shared absl::Mutex
//    taken around a copy of the cell text, the work each query cannot avoid;
//  - a task-information request for a port with the count unchanged (no
//    session read) against copying a filled ZaltletInfo::TaskInfo.
//
// The process-wide record reads this process's environment: main() sets a
// task handle and ZALT_CELL before the first query. The counter file lives
// in a temporary directory made by main().
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "absl/synchronization/mutex.h"
#include "benchmark/benchmark.h"
#include "zalt/zaltletlib/migration_info.h"
#include "zalt/zaltletlib/zaltletinfo.h"

namespace {

std::string* migration_dir = nullptr;

std::string CountPath() { return *migration_dir + "/count"; }

void BM_PreadCount(benchmark::State& state) {
  const int fd = ::open(CountPath().c_str(), O_RDONLY | O_CLOEXEC);
  uint32_t count = 0;
  for (auto _ : state) {
    if (::pread(fd, &count, sizeof(count), 0) != sizeof(count)) state.SkipWithError("pread");
    benchmark::DoNotOptimize(count);
  }
  ::close(fd);
}
BENCHMARK(BM_PreadCount);

void BM_MigrationCountGet(benchmark::State& state) {
  absl::StatusOr<std::unique_ptr<zalt::MigrationCount>> count =
      zalt::MigrationCount::Create(*migration_dir);
  if (!count.ok()) {
    state.SkipWithError("no counter");
    return;
  }
  const zalt::MigrationCount* counter = count->get();
  benchmark::DoNotOptimize(counter);
  for (auto _ : state) benchmark::DoNotOptimize(counter->Get());
}
BENCHMARK(BM_MigrationCountGet);

void BM_MutexCopy(benchmark::State& state) {
  static absl::Mutex mu(absl::kConstInit);
  static const std::string* const cell = new std::string("xx");
  for (auto _ : state) {
    absl::MutexLock lock(&mu);
    std::string copy = *cell;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_MutexCopy)->Threads(1)->Threads(8)->UseRealTime();

void BM_IsZaltTask(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ZaltletInfo::IsZaltTask());
}
BENCHMARK(BM_IsZaltTask)->Threads(1)->Threads(8)->UseRealTime();

void BM_GetCell(benchmark::State& state) {
  for (auto _ : state) {
    std::string cell = ZaltletInfo::GetCell();
    benchmark::DoNotOptimize(cell);
  }
}
BENCHMARK(BM_GetCell)->Threads(1)->Threads(8)->UseRealTime();

std::optional<std::string> TaskEnv(absl::string_view name) {
  if (name == "ZALT_TASK_HANDLE") return "3.myjob.someuser.17";
  if (name == "ZALT_TASK_HOSTPORTS") {
    return "api.3.myjob.someuser.xx.zalt.aa.bb:8080,3.myjob.someuser.xx.zalt.aa.bb:9090";
  }
  if (name == "ZALT_TASK_STATE_COUNT_MAP") return "RUNNING:3 DEAD:1";
  return std::nullopt;
}

ZaltletInfo& TaskRecord() {
  static ZaltletInfo* const record = new ZaltletInfo(TaskEnv, *migration_dir);
  return *record;
}

void BM_CopyTaskInfo(benchmark::State& state) {
  ZaltletInfo::TaskInfo filled;
  if (!TaskRecord().TaskInfoForPort(8080, &filled)) state.SkipWithError("no task info");
  ZaltletInfo::TaskInfo info;
  for (auto _ : state) {
    info = filled;
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_CopyTaskInfo);

void BM_GetTaskInfo(benchmark::State& state) {
  ZaltletInfo& record = TaskRecord();
  ZaltletInfo::TaskInfo info;
  for (auto _ : state) {
    absl::MutexLock lock(&ZaltletInfo::info_lock);
    benchmark::DoNotOptimize(record.TaskInfoLocked(8080, &info));
  }
  if (info.qrns_path != "/qrns/xx/zalt/xx/qrns/someuser/myjob/3:api") state.SkipWithError("path");
}
BENCHMARK(BM_GetTaskInfo);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/zaltletinfo_bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  migration_dir = new std::string(dir);
  {
    const uint32_t count = 5;
    std::ofstream(CountPath(), std::ios::binary).write(reinterpret_cast<const char*>(&count), 4);
  }
  ::setenv("ZALT_TASK_HANDLE", "3.myjob.someuser.17", 1);
  ::setenv("ZALT_CELL", "xx", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(CountPath().c_str());
  ::rmdir(dir);
  return 0;
}
