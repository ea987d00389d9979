#include "base/process_state.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <string>

#include "absl/strings/str_format.h"
#include "base/allocator_properties.h"
#include "base/logging.h"

bool LogProcessStateChange(const char* state, const char* detail) {
  if (state == nullptr) return false;
  VLOG(1) << "Process state change notification: " << state << " "
          << (detail == nullptr ? "" : detail);
  return true;
}

bool ParseKernelVersion(const std::string& text, KernelVersionInfo* numbers) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return false;
  const size_t space = text.rfind(' ', dot);
  if (space == std::string::npos) return false;
  int major = -1, minor = -1, revision = -1;
  const int converted = sscanf(text.c_str() + space + 1, "%d.%d.%d", &major, &minor, &revision);
  if (converted < 2 || major < 0 || minor < 0) return false;
  if (converted == 2) {
    revision = 0;
  } else if (revision < 0) {
    return false;
  }
  numbers->major = major;
  numbers->minor = minor;
  numbers->revision = revision;
  return true;
}

KernelVersionInfo ReadKernelVersion(const char* path) {
  KernelVersionInfo info;
  const char* source = path;
  if (FILE* fp = fopen(path, "r")) {
    constexpr int kBufferSize = 1024;
    char buffer[kBufferSize];
    const bool read = fgets(buffer, kBufferSize, fp) != nullptr;
    const int read_errno = errno;
    fclose(fp);
    CHECK(read) << "Failed to read kernel version string from " << path << ": "
                << strerror(read_errno);
    info.text = buffer;
  } else {
    struct utsname u;
    CHECK(uname(&u) != -1) << "Failed to read kernel version from uname: " << strerror(errno);
    info.text = absl::StrFormat("%s version %s %s", u.sysname, u.release, u.version);
    source = "uname()";
  }
  if (!ParseKernelVersion(info.text, &info)) {
    info.major = info.minor = info.revision = -1;
    LOG(ERROR) << "Failed to parse version string read from " << source << ": " << info.text;
  }
  return info;
}

const KernelVersionInfo* GetKernelVersionInfo() {
  static const KernelVersionInfo* info = new KernelVersionInfo(ReadKernelVersion("/proc/version"));
  return info;
}

const char* GetKernelVersionString() { return GetKernelVersionInfo()->text.c_str(); }

void InstallSignalHandlers() {}

void InvokeDebugger(const char* reason) { (void)reason; }

size_t StackSizeMultiplier() {
  static const size_t multiplier = [] {
    const std::map<std::string, size_t> properties = AllocatorProperties();
    const auto it = properties.find("dynamic_tool.stack_size_multiplier");
    return it == properties.end() || it->second == 0 ? size_t{1} : it->second;
  }();
  return multiplier;
}

bool AlternateSignalStackEnabled() { return true; }

size_t AlternateSignalStackSize() {
  static const size_t size = [] {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t rounded = (size_t{64} * 1024 + page - 1) / page * page;
    return rounded * StackSizeMultiplier();
  }();
  return size;
}
