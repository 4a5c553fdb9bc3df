// A command's process started without a copy of the server's memory.
#include "session/child_start.h"

#include <alloca.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "service/descriptor_limit.h"
#include "session/cgroup.h"
#include "session/child_setup.h"
#include "session/pty_options.h"

// ThreadSanitizer keeps each thread's state (its call stack, its own record
// of the signal handlers) in memory that a child sharing the server's would
// change under it, so its builds fork instead.
#if defined(__SANITIZE_THREAD__)
#define KOBU_CHILD_FORKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOBU_CHILD_FORKS 1
#endif
#endif

namespace {

// Room for the child's frames and for what exec needs on the stack: a
// candidate path while searching PATH, and a new argument vector when a
// file without a format turns out to be a script for /bin/sh.
constexpr size_t child_stack_base = 64 * 1024;

// The child, from the start to the exec. Every signal is blocked (the
// handlers are still the server's) until the dispositions are the default
// ones; a signal sent meanwhile acts once child_exec unblocks it.
[[noreturn]] void child_run(const child_plan &plan) {
  child_reset_signals();
  // What a terminal login does: a session of its own, whose controlling
  // terminal is the terminal, which is also 0 to 2.
  if (setsid() < 0 || ioctl(plan.terminal, TIOCSCTTY, 0) != 0) _exit(1);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    // A terminal opened as one of 0 to 2 (the server had it closed) only
    // has to lose its close-on-exec.
    int rc = fd == plan.terminal ? fcntl(fd, F_SETFD, 0) : dup2(plan.terminal, fd);
    if (rc < 0) _exit(1);
  }
  const pty_options *o = plan.options;
  // First after the terminal, so that nothing the command does escapes its
  // limits and a failure shows on the terminal.
  if (o->cgroup != nullptr) {
    int err = cgroup_session_join(o->cgroup);
    if (err != 0) child_failed("cannot join the session's cgroup: ", err);
  }
  // The pipe's end may sit anywhere; above 2 it is kept (and closed by the exec).
  int report = plan.report > STDERR_FILENO ? plan.report : -1;
  child_close_inherited(report);
  descriptor_limit_restore();
  child_set_oom_score(plan.oom_score);
  if (o->cwd != nullptr && chdir(o->cwd) != 0) child_failed("chdir failed: ", errno);
  child_exec(o->argv, plan.env, report);
}

// What the clone starts: the caller's function and its argument.
struct child_call {
  void (*run)(void *arg);
  void *arg;
};

#ifndef KOBU_CHILD_FORKS
int child_entry(void *call) noexcept {
  auto *c = static_cast<child_call *>(call);
  c->run(c->arg);
  _exit(127);  // run never returns; should it, the child must not go on as the caller
}
#endif

void run_plan(void *plan) { child_run(*static_cast<const child_plan *>(plan)); }

}  // namespace

pid_t child_start_run(void (*run)(void *arg), void *arg, size_t argc, pid_t *started) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
#ifdef KOBU_CHILD_FORKS
  (void)argc;
  pid_t pid = fork();
  if (pid == 0) {
    run(arg);
    _exit(127);
  }
  if (pid > 0 && started != nullptr) __atomic_store_n(started, pid, __ATOMIC_RELEASE);
#else
  // The stack is this thread's own, below the current frame: the thread
  // does not run until the child has exec'd or ended (CLONE_VFORK), and the
  // address sanitizer, which checks the stack against the thread's bounds,
  // finds it where it expects a stack.
  size_t size = child_stack_base + (argc + 2) * sizeof(char *);
  size = (size + 15) & ~static_cast<size_t>(15);
  auto *stack = static_cast<char *>(alloca(size));
  child_call call{run, arg};
  // The kernel stores the pid in *started before the child runs.
  int flags = CLONE_VM | CLONE_VFORK | SIGCHLD | (started != nullptr ? CLONE_PARENT_SETTID : 0);
  pid_t pid = clone(child_entry, stack + size, flags, &call, started);
#endif
  // The child shares this thread's errno until its exec.
  int err = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

pid_t child_fork_run(void (*run)(void *arg), void *arg) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
#ifdef KOBU_CHILD_FORKS
  pid_t pid = fork();
#else
  // The system call alone: fork() would run the handlers, which close and
  // reopen descriptors their libraries believe are theirs.
  auto pid = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr));
#endif
  if (pid == 0) {
    run(arg);
    _exit(127);
  }
  int err = pid < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

pid_t child_start(const child_plan &plan, pid_t *started) {
  size_t argc = 0;
  while (plan.options->argv[argc] != nullptr) argc++;
  return child_start_run(run_plan, const_cast<child_plan *>(&plan), argc, started);
}
