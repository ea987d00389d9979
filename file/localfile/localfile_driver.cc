// Runs one local-file operation in a process of its own, so that tests can
// watch it from outside (strace) or run it with other flags or as another
// user. Prints what happened on standard output.
//
//   localfile_driver [flags] open <path> <mode> [excl] [direct] [noatime] [perm=0600]
//                    [open_wait=300ms]
//       opens and closes; prints "open: <status>" and "close: <status>";
//       open_wait shortens the open's wait for another process (a named
//       pipe's reader, a lease)
//   localfile_driver [flags] flush <path> <mode> process|machine
//       opens, writes one byte when the mode writes, flushes with that flush
//       type, closes; prints "flush: <status>"
//   localfile_driver [flags] tell <path> <mode>
//       opens; prints "tell: <position> size: <size> synchronous: 0|1"
//   localfile_driver [flags] pwrite-uncached <path> <position> <bytes>
//       opens "r+" with the UNCACHED cache policy and writes that many bytes
//       at the position
//   localfile_driver [flags] read <path> <bytes>
//       opens "r" and reads that many bytes with Read; prints "read: <n>"
//   localfile_driver [flags] input <path> [transfer_wait=300ms]
//       opens the input with OpenLocalInput; prints "input: <status>" and
//       "refused: none" or what it refused (file::localfile::RefusedInputKind:
//       "a character device", "a file of the kernel's proc file system");
//       once open, reads up to 1 MiB with Read (printing "read status:
//       <status>" and "read: <n>") and closes;
//       transfer_wait shortens a pipe's bound for its whole transfer
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/init_quorix.h"
#include "file/base/file.h"
#include "file/base/fileops.h"
#include "file/base/path.h"
#include "file/localfile/localfile.h"
#include "file/localfile/localfile_internal.h"
#include "util/task/status.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: localfile_driver open|flush|tell|pwrite-uncached|read|input ...\n");
  return 2;
}

// Each line is flushed at once, so that it is seen even where the process
// then ends without flushing (a sanitizer's end in a process without /proc).
void Print(const std::string& what, const absl::Status& status) {
  std::printf("%s: %s\n", what.c_str(), status.ok() ? "OK" : util::StatusToString(status).c_str());
  std::fflush(stdout);
}

int Open(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  file::Options options = file::Defaults();
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "excl") {
      options.mutable_open_file()->set_fail_if_exists(true);
    } else if (option == "direct") {
      options.mutable_open_file()->set_direct_io(true);
    } else if (option == "noatime") {
      options.mutable_open_file()->set_noatime(true);
    } else if (option.rfind("perm=", 0) == 0) {
      options.mutable_open_file()->mutable_stat()->set_mode(
          static_cast<uint32_t>(std::strtoul(option.c_str() + 5, nullptr, 8)));
    } else if (absl::Duration wait; option.rfind("open_wait=", 0) == 0 &&
                                    absl::ParseDuration(option.substr(10), &wait)) {
      file::localfile::internal::SetStreamOpenWaitForTesting(wait);
    } else {
      return Usage();
    }
  }
  File* f = nullptr;
  const absl::Status opened = file::Open(args[0], args[1], &f, options);
  Print("open", opened);
  if (opened.ok()) Print("close", f->Close(file::Defaults()));
  return opened.ok() ? 0 : 1;
}

int Flush(const std::vector<std::string>& args) {
  if (args.size() != 3) return Usage();
  File* f = nullptr;
  absl::Status status = file::Open(args[0], args[1], &f, file::Defaults());
  Print("open", status);
  if (!status.ok()) return 1;
  if (file::ParseOpenMode(args[1]).write) {
    Print("write", f->Write(absl::Cord("x"), nullptr, file::Defaults()));
  }
  const file::Options& flush_options =
      args[2] == "machine" ? file::FlushFromMachineOptions() : file::Defaults();
  Print("flush", f->Flush(flush_options));
  Print("close", f->Close(file::Defaults()));
  return 0;
}

int Tell(const std::vector<std::string>& args) {
  if (args.size() != 2) return Usage();
  File* f = nullptr;
  absl::Status status = file::Open(args[0], args[1], &f, file::Defaults());
  Print("open", status);
  if (!status.ok()) return 1;
  int64_t position = -1;
  Print("tell status", f->Tell(&position, file::Defaults()));
  const auto* local = dynamic_cast<file::localfile::LocalFile*>(f);
  std::printf("tell: %lld size: %lld synchronous: %d\n", static_cast<long long>(position),
              static_cast<long long>(f->Size()), local != nullptr && local->synchronous());
  Print("close", f->Close(file::Defaults()));
  return 0;
}

int PWriteUncached(const std::vector<std::string>& args) {
  int64_t position;
  int64_t bytes;
  if (args.size() != 3 || !absl::SimpleAtoi(args[1], &position) ||
      !absl::SimpleAtoi(args[2], &bytes)) {
    return Usage();
  }
  file::Options options = file::Defaults();
  options.mutable_open_file()->set_cache_policy(tech::file::UNCACHED);
  File* f = nullptr;
  absl::Status status = file::Open(args[0], "r+", &f, options);
  Print("open", status);
  if (!status.ok()) return 1;
  Print("pwrite", f->PWrite(position, absl::Cord(std::string(bytes, 'u')), nullptr, options));
  Print("close", f->Close(file::Defaults()));
  return 0;
}

int Input(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return Usage();
  if (args.size() == 2) {
    absl::Duration wait;
    if (args[1].rfind("transfer_wait=", 0) != 0 ||
        !absl::ParseDuration(args[1].substr(14), &wait)) {
      return Usage();
    }
    file::localfile::internal::SetStreamTransferWaitForTesting(wait);
    file::localfile::internal::SetStreamProgressWaitForTesting(wait);
  }
  File* f = nullptr;
  file::localfile::InputDevice refused = file::localfile::InputDevice::kNone;
  const absl::Status opened = file::localfile::OpenLocalInput(args[0], &f, &refused);
  Print("input", opened);
  std::printf("refused: %s\n", refused == file::localfile::InputDevice::kNone
                                   ? "none"
                                   : file::localfile::RefusedInputKind(refused).c_str());
  std::fflush(stdout);
  if (!opened.ok()) return 1;
  absl::Cord data;
  Print("read status", f->Read(&data, 1 << 20, file::AllowPartialReadsOptions()));
  std::printf("read: %zu\n", data.size());
  std::fflush(stdout);
  Print("close", f->Close(file::Defaults()));
  return 0;
}

int Read(const std::vector<std::string>& args) {
  int64_t bytes;
  if (args.size() != 2 || !absl::SimpleAtoi(args[1], &bytes)) return Usage();
  File* f = nullptr;
  absl::Status status = file::Open(args[0], "r", &f, file::Defaults());
  Print("open", status);
  if (!status.ok()) return 1;
  absl::Cord data;
  Print("read status", f->Read(&data, bytes, file::Defaults()));
  std::printf("read: %zu\n", data.size());
  Print("close", f->Close(file::Defaults()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  InitQuorix(argv[0], &argc, &argv, /*remove_flags=*/true);
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "open") return Open(args);
  if (command == "flush") return Flush(args);
  if (command == "tell") return Tell(args);
  if (command == "pwrite-uncached") return PWriteUncached(args);
  if (command == "read") return Read(args);
  if (command == "input") return Input(args);
  return Usage();
}
