// The kernel backend: the one object through which the kernel-interface
// library reaches the calls that only the production kernel offers.
//
// Those calls are the auxiliary-vector entry that announces the extended
// system calls (entry 1024), the extended calls themselves (syscall(base + i,
// ...)), and the production kernel's futex swap operation (60), its
// restartable-sequence registration flags and its prctl (0x2ea3a600). On a
// standard kernel the auxiliary entry is 0 and the others fail; the default
// backend makes the calls as they are. Tests install a fake kernel (see
// kalvorn/api/base/fake_kernel.h) before the first use, to exercise the paths
// that only a production kernel would take.
//
//   long r = kalvorn::GetKernelBackend()->Syscall(number, a0, a1, a2, a3, a4, a5);
//
// Thread-safety: GetKernelBackend() and every backend operation may be called
// from any thread at any time, also from signal handlers (the default backend
// only makes system calls). SetKernelBackendForTesting() must run before the
// first GetKernelBackend() of the process.
#ifndef KALVORN_API_BASE_KERNEL_BACKEND_H_
#define KALVORN_API_BASE_KERNEL_BACKEND_H_

namespace kalvorn {

class KernelBackend {
 public:
  KernelBackend() = default;
  KernelBackend(const KernelBackend&) = delete;
  KernelBackend& operator=(const KernelBackend&) = delete;
  virtual ~KernelBackend() = default;

  // getauxval(type): the entry's value, 0 when the vector has none.
  virtual unsigned long GetAuxval(unsigned long type) = 0;

  // The system call `number` with six arguments, passed unchanged. Returns
  // its result, or the negated error number when it fails (never -1 with
  // errno). errno is left as it was.
  virtual long Syscall(long number, long a0, long a1, long a2, long a3, long a4, long a5) = 0;

  // The backend that makes the real calls. Never destroyed.
  static KernelBackend* Default();
};

// The backend of the process: the one installed for testing, else the
// default. The first call fixes it.
KernelBackend* GetKernelBackend();

// Installs `backend` (not owned; must outlive every use) in place of the
// default. REQUIRES: no GetKernelBackend() yet in this process; otherwise
// the process ends with a raw fatal check. For tests, which run each
// scenario in a fresh process since what the backend answers is probed once.
void SetKernelBackendForTesting(KernelBackend* backend);

}  // namespace kalvorn

#endif  // KALVORN_API_BASE_KERNEL_BACKEND_H_
