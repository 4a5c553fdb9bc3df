// Starts children on new pseudo-terminals the way vfork does: the child runs
// in the server's memory on a stack of its own until it execs, so nothing of
// the server is copied. A fork copies the page tables of every mapping (each
// waiter thread's stack is one) and then takes copy-on-write faults on the
// server's side, which made opening a thousand sessions several times slower
// than forking from a small process.
#include "pty_fork.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

// From libc. Its header is <pty.h>, which this project's own pty.h shadows
// on the include path, so the declaration is repeated here.
extern "C" int openpty(int *master, int *slave, char *name, const termios *attrs, const winsize *size);

namespace {

// The child's stack: what the child code and exec's path search put on it
// (the search copies PATH and the command's name onto the stack).
constexpr size_t child_stack_size = 256 * 1024;

// ThreadSanitizer keeps its own record of signal handlers in the process's
// memory; a child that shares that memory and resets its dispositions would
// reset the server's record too. Under it the child gets a copy instead.
#if defined(__SANITIZE_THREAD__)
constexpr int clone_flags = SIGCHLD;
#else
constexpr int clone_flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
#endif

struct start {
  int slave;
  pty_child_fn child;
  void *arg;
};

// The first code of the child, on its own stack: what forkpty's child does
// (new session, the terminal as controlling terminal and as 0 to 2), then
// the caller's part.
int child_entry(void *data) noexcept {
  auto *s = static_cast<start *>(data);
  if (setsid() < 0 || ioctl(s->slave, TIOCSCTTY, 0) < 0) _exit(1);
  for (int fd = 0; fd <= 2; fd++) {
    // dup2 onto itself would keep the close-on-exec flag.
    int rc = s->slave == fd ? fcntl(fd, F_SETFD, 0) : dup2(s->slave, fd);
    if (rc < 0) _exit(1);
  }
  s->child(s->arg);
  _exit(127);
}

bool set_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace

pid_t pty_fork_exec(int *master, const winsize *size, pty_child_fn child, void *arg) {
  int m = -1;
  int slave = -1;
  if (openpty(&m, &slave, nullptr, nullptr, size) != 0) return -1;
  int err = 0;
  pid_t pid = -1;
  // Neither end may reach a child started later: each child gets its own
  // terminal as 0 to 2 and nothing else.
  void *stack = MAP_FAILED;
  if (!set_cloexec(m) || !set_cloexec(slave)) {
    err = errno;
  } else {
    stack = mmap(nullptr, child_stack_size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) err = errno;
  }
  if (stack != MAP_FAILED) {
    start s{slave, child, arg};
    // The stack grows down from its end. With CLONE_VFORK this returns once
    // the child has exec'd or exited, so s and the stack are free again.
    pid = clone(child_entry, static_cast<char *>(stack) + child_stack_size, clone_flags, &s);
    if (pid < 0) err = errno;
    munmap(stack, child_stack_size);
  }
  close(slave);
  if (pid < 0) {
    close(m);
    errno = err;
    return -1;
  }
  *master = m;
  return pid;
}
