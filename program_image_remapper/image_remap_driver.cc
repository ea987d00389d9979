// A small program that runs one operation of the program-image services on
// itself and prints what a test needs to check from outside:
//
//   image_remap_driver sections       the classified list and the load bias
//   image_remap_driver mlock-hot      MLockExecutableHot, then VmLck
//   image_remap_driver mlock-all      MLockExecutableAll, then VmLck
//   image_remap_driver mlock-limited  mlock-all without CAP_IPC_LOCK and with
//                                     a 64 KiB RLIMIT_MEMLOCK
//   image_remap_driver mlock-buildid  MLockBuildId, then VmLck
//   image_remap_driver mlock-style    start-up's locking step, the style after
//                                     it, then VmLck
//   image_remap_driver hints          HugepageTextHint and HugepageDataHint
//   image_remap_driver text           SetUpHugepageText; text bytes before and
//                                     after, the text mappings, a call into
//                                     the padded text
//   image_remap_driver data           the data reload as start-up runs it
//   image_remap_driver data-thread    the same with a second thread running
//   image_remap_driver startup        the whole start-up, then VmLck and the
//                                     address-space and core limits (prlimit)
//
// Flags come after the operation. It is linked with 2 MiB pages in mind
// (maximum and common page size), carries more than 4 MiB of text and of
// data, and is built without the sanitizers since it moves its own
// segments.
#include <elf.h>
#include <link.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "absl/flags/flag.h"
#include "absl/flags/usage.h"
#include "base/commandlineflags.h"
#include "base/init_quorix.h"
#include "base/logging.h"
#include "base/mlock.h"
#include "base/mlock_flags.h"
#include "program_image_remapper/classified_sections.h"
#include "program_image_remapper/hugepage_data.h"
#include "program_image_remapper/hugepage_data_flags.h"
#include "program_image_remapper/hugepage_text.h"
#include "program_image_remapper/hugepage_text_flags.h"

// 5 MiB of text: enough for two whole huge pages wherever the segment starts.
__asm__(".section .text.quorix_pad,\"ax\",@progbits\n"
        ".globl quorix_pad_add\n"
        ".type quorix_pad_add,@function\n"
        ".fill 5242880,1,0x90\n"
        "quorix_pad_add:\n"
        "  lea (%rdi,%rsi,1), %eax\n"
        "  ret\n"
        ".size quorix_pad_add, .-quorix_pad_add\n"
        ".previous\n");
extern "C" int quorix_pad_add(int a, int b);

// 5 MiB of initialised data, every byte 0x5a in the file.
constexpr size_t kDataSize = 5 << 20;
__asm__(".section .data.quorix_pad,\"aw\",@progbits\n"
        ".globl quorix_pad_data\n"
        ".type quorix_pad_data,@object\n"
        "quorix_pad_data:\n"
        ".fill 5242880,1,0x5a\n"
        ".size quorix_pad_data, 5242880\n"
        ".previous\n");
extern "C" unsigned char quorix_pad_data[kDataSize];

namespace {

struct Segment {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t bias = 0;
};

int FindText(dl_phdr_info* info, size_t, void* data) {
  auto* text = static_cast<Segment*>(data);
  text->bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type == PT_LOAD && phdr.p_flags == (PF_R | PF_X)) {
      text->start = info->dlpi_addr + phdr.p_vaddr;
      text->end = text->start + phdr.p_memsz;
      break;
    }
  }
  return 1;
}

uint64_t Fnv(const unsigned char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

std::string ProcStatusLine(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return "";
}

// Prints the lines of /proc/self/maps that overlap [start, end).
void PrintMaps(uint64_t start, uint64_t end) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long s = 0, e = 0;
    if (sscanf(line.c_str(), "%llx-%llx", &s, &e) != 2) continue;
    if (e > start && s < end) printf("maps %s\n", line.c_str());
  }
}

// The first half is rewritten at run time (dirty pages), the second half
// keeps the bytes of the file (clean pages).
unsigned char Expected(size_t i) {
  return i < kDataSize / 2 ? static_cast<unsigned char>(i * 7 + 1) : 0x5a;
}
void DirtyFirstHalf() {
  for (size_t i = 0; i < kDataSize / 2; ++i) quorix_pad_data[i] = Expected(i);
}
bool DataIntact() {
  for (size_t i = 0; i < kDataSize; ++i) {
    if (quorix_pad_data[i] != Expected(i)) return false;
  }
  return true;
}

// Start-up's data step: the hint sets the flag, then the reload.
void DataStep() {
  if (HugepageDataHint()) absl::SetFlag(&FLAGS_hugepage_data, true);
  RemapDataInHugePages();
}

int DropIpcLock() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return -1;
  data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  data[CAP_IPC_LOCK / 32].permitted &= ~(1u << (CAP_IPC_LOCK % 32));
  data[CAP_IPC_LOCK / 32].inheritable &= ~(1u << (CAP_IPC_LOCK % 32));
  return static_cast<int>(syscall(SYS_capset, &header, data));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s operation [flags]\n", argv[0]);
    return 2;
  }
  const std::string op = argv[1];
  argv[1] = argv[0];
  int rest_argc = argc - 1;
  char** rest_argv = argv + 1;
  if (op == "startup") {
    // The whole start-up, then what it left behind, seen by the system's
    // tools: the locked memory and the limits.
    InitQuorix("image_remap_driver operation [flags]", &rest_argc, &rest_argv, true);
    printf("%s\n", ProcStatusLine("VmLck:").c_str());
    fflush(stdout);
    const std::string prlimit = "prlimit --pid " + std::to_string(getpid()) +
                                " --as --core --raw --noheadings --output=RESOURCE,SOFT,HARD";
    return system(prlimit.c_str()) == 0 ? 0 : 3;
  }
  // Every other operation runs one step of start-up on a program image that
  // start-up has left as the linker made it: only the flags and logging are
  // set up, as start-up does it.
  absl::SetProgramUsageMessage("image_remap_driver operation [flags]");
  ParseCommandLineFlagsV1(&rest_argc, &rest_argv, true);
  logging_internal::SetLoggingFlagsParsed();
  base_logging::InstallRawLogHooks();
  if (std::function<void()> done = base_logging::Initialize()) done();

  if (op == "sections") {
    Segment text;
    dl_iterate_phdr(FindText, &text);
    printf("load_bias %lx\n", static_cast<unsigned long>(text.bias));
    printf("build_id %s\n", ProgramBuildId().c_str());
    for (SectionClass c : {kColdSection, kOtherSection, kHotSection, kBuildIdSection}) {
      for (const ClassifiedRange& r : GetClassifiedSections(c)) {
        printf("range %d %lx %lx %lu\n", static_cast<int>(c), static_cast<unsigned long>(r.start),
               static_cast<unsigned long>(r.end), static_cast<unsigned long>(r.alignment));
      }
    }
    return 0;
  }
  if (op == "mlock-hot" || op == "mlock-all" || op == "mlock-limited" || op == "mlock-buildid" ||
      op == "mlock-style") {
    bool ok = true;
    if (op == "mlock-hot") ok = MLockExecutableHot(nullptr);
    if (op == "mlock-all") ok = MLockExecutableAll(nullptr);
    if (op == "mlock-limited") {
      rlimit small = {64 << 10, 64 << 10};
      if (DropIpcLock() != 0 || setrlimit(RLIMIT_MEMLOCK, &small) != 0) {
        perror("dropping CAP_IPC_LOCK");
        return 3;
      }
      ok = MLockExecutableAll(nullptr);
    }
    if (op == "mlock-buildid") ok = MLockBuildId();
    if (op == "mlock-style") {
      ApplyMlockStyle();
      printf("mlock_style '%s'\n", absl::GetFlag(FLAGS_mlock_style).c_str());
    }
    printf("result %d\n%s\n", ok ? 1 : 0, ProcStatusLine("VmLck:").c_str());
    return 0;
  }
  if (op == "hints") {
    printf("text_hint %d\ndata_hint %d\n", HugepageTextHint() ? 1 : 0, HugepageDataHint() ? 1 : 0);
    return 0;
  }
  if (op == "text") {
    Segment text;
    dl_iterate_phdr(FindText, &text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.start);
    printf("text %lx %lx\n", static_cast<unsigned long>(text.start),
           static_cast<unsigned long>(text.end));
    printf("before %016lx\n", static_cast<unsigned long>(Fnv(bytes, text.end - text.start)));
    if (HugepageTextHint()) absl::SetFlag(&FLAGS_hugepage_text, true);
    SetUpHugepageText();
    printf("after %016lx\n", static_cast<unsigned long>(Fnv(bytes, text.end - text.start)));
    printf("call %d\n", quorix_pad_add(40, 2));
    PrintMaps(text.start, text.end);
    return 0;
  }
  if (op == "data" || op == "data-thread") {
    std::atomic<bool> stop{false};
    std::thread other;
    if (op == "data-thread") {
      other = std::thread([&] {
        while (!stop.load()) usleep(1000);
      });
    }
    const uint64_t start = reinterpret_cast<uint64_t>(quorix_pad_data);
    DirtyFirstHalf();
    DataStep();
    stop = true;
    if (other.joinable()) other.join();
    printf("intact %d\n", DataIntact() ? 1 : 0);
    quorix_pad_data[kDataSize - 1] ^= 0xff;  // still writable
    printf("written %d\n", quorix_pad_data[kDataSize - 1] == (0x5a ^ 0xff) ? 1 : 0);
    PrintMaps(start, start + kDataSize);
    return 0;
  }
  fprintf(stderr, "unknown operation %s\n", op.c_str());
  return 2;
}
