// fail_syscall NAME ERRNO PROGRAM [ARG...]: runs PROGRAM with every call of
// the system call NAME failing with ERRNO, so that a test can show what a
// program says when the system refuses it something that never fails here
// on its own (a host-name lookup, the lock's socket).
#if !defined(__x86_64__)
#error "fail_syscall's filter names the x86-64 system call table"
#endif

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long syscall_number(const std::string& name) {
  if (name == "socket") return __NR_socket;
  if (name == "bind") return __NR_bind;
  if (name == "uname") return __NR_uname;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: fail_syscall NAME ERRNO PROGRAM [ARG...]\n");
    return 2;
  }
  const long number = syscall_number(argv[1]);
  const int error = std::atoi(argv[2]);
  if (number < 0 || error <= 0 || error > 4095) {
    std::fprintf(stderr, "fail_syscall: unknown call %s or bad errno %s\n", argv[1], argv[2]);
    return 2;
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fprintf(stderr, "fail_syscall: seccomp: %s\n", std::strerror(errno));
    return 2;
  }
  execvp(argv[3], argv + 3);
  std::fprintf(stderr, "fail_syscall: %s: %s\n", argv[3], std::strerror(errno));
  return 127;
}
