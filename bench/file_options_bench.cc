// The file layer's option records and stat conversions.
//
// BM_CopyOptionsThreeSubMessages against BM_CopyOptionsEmpty: the copy that
// file::Copy, Exists, IsDirectory and matching make of the caller's options,
// with the three sub-messages such callers set, against copying an empty
// record. BM_FileStatRoundTrip: a FileStat to a StatProto and back, against
// BM_FileStatCopy, one copy assignment of the same record. BM_ToFileStatus:
// a canonical status to the "file" space, against BM_CanonicalStatus, making
// the canonical status with the same message.
// Compare the ratios within one run.
#include "absl/status/status.h"
#include "benchmark/benchmark.h"
#include "file/base/file_error_space.h"
#include "file/base/filestat.h"
#include "file/base/fileops.h"
#include "file/base/options.pb.h"

namespace {

void BM_CopyOptionsEmpty(benchmark::State& state) {
  const file::Options& source = file::Defaults();
  for (auto _ : state) {
    file::Options copy(source);
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_CopyOptionsEmpty);

void BM_CopyOptionsThreeSubMessages(benchmark::State& state) {
  file::Options source;
  source.mutable_stat()->set_statmask(tech::file::STAT_FILE_TYPE | tech::file::STAT_LENGTH);
  source.mutable_security()->add_allowed_prefixes("/tmp");
  source.mutable_open_file()->set_fail_if_exists(true);
  for (auto _ : state) {
    file::Options copy(source);
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_CopyOptionsThreeSubMessages);

FileStat SampleStat() {
  FileStat stat;
  stat.length = 1 << 20;
  stat.mtime = 1700000000;
  stat.mode = 0x81a4;
  stat.owner = "root";
  stat.group = "root";
  stat.version = 1234567;
  return stat;
}

void BM_FileStatCopy(benchmark::State& state) {
  const FileStat stat = SampleStat();
  FileStat copy;
  for (auto _ : state) {
    copy = stat;
    benchmark::DoNotOptimize(&copy);
  }
}
BENCHMARK(BM_FileStatCopy);

void BM_FileStatRoundTrip(benchmark::State& state) {
  const FileStat stat = SampleStat();
  tech::file::StatProto proto;
  FileStat back;
  for (auto _ : state) {
    FileStatToStatProto(stat, &proto);
    StatProtoToFileStat(proto, &back);
    benchmark::DoNotOptimize(&back);
  }
}
BENCHMARK(BM_FileStatRoundTrip);

constexpr char kMessage[] = "/tmp/some/file: No such file or directory";

void BM_CanonicalStatus(benchmark::State& state) {
  for (auto _ : state) {
    absl::Status status = absl::NotFoundError(kMessage);
    benchmark::DoNotOptimize(&status);
  }
}
BENCHMARK(BM_CanonicalStatus);

void BM_ToFileStatus(benchmark::State& state) {
  const absl::Status canonical = absl::NotFoundError(kMessage);
  for (auto _ : state) {
    absl::Status status = file::ToFileStatus(canonical);
    benchmark::DoNotOptimize(&status);
  }
}
BENCHMARK(BM_ToFileStatus);

}  // namespace

BENCHMARK_MAIN();
