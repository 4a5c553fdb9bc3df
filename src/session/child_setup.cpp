// The steps a command's process takes between fork and exec.
#include "session/child_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utils.h"

extern char **environ;

namespace {

// What the service manager tells kobu alone: a command that saw these could
// send readiness or status messages in kobu's name, or take descriptors it
// was never given for its own.
bool service_manager_entry(const char *entry) {
  static const char *const names[] = {"NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES"};
  size_t name_len = strcspn(entry, "=");
  for (const char *name : names)
    if (strlen(name) == name_len && strncmp(entry, name, name_len) == 0) return true;
  return false;
}

// A command is this much more likely than kobu to be chosen by the kernel
// when memory runs out: one runaway command then costs its own session, not
// the server and with it every session. Raising the score needs no
// privilege, so the child does it itself before exec.
constexpr int oom_score_raise = 500;
constexpr int oom_score_max = 1000;

}  // namespace

char **child_env(char *const *base, char *const *envp) {
  if (base == nullptr) base = environ;
  size_t inherited = 0, added = 0;
  while (base != nullptr && base[inherited] != nullptr) inherited++;
  while (envp != nullptr && envp[added] != nullptr) added++;
  auto **env = static_cast<char **>(xmalloc((inherited + added + 1) * sizeof(char *)));
  size_t count = 0;
  for (size_t i = 0; i < inherited; i++)
    if (!service_manager_entry(base[i])) env[count++] = base[i];
  for (size_t i = 0; i < added; i++) {
    char *entry = envp[i];
    size_t name_len = strcspn(entry, "=");
    size_t j = 0;
    while (j < count && !(strncmp(env[j], entry, name_len) == 0 && env[j][name_len] == '='))
      j++;
    if (j < count)
      env[j] = entry;
    else
      env[count++] = entry;
  }
  env[count] = nullptr;
  return env;
}

void child_write_all(int fd, const char *text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void child_close_inherited(int keep) {
  if (keep <= STDERR_FILENO) {
    if (close_range(3, ~0U, 0) == 0) return;
  } else if (close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0 &&
             close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0) {
    return;
  }
  rlimit limit{};
  int top = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  for (int fd = 3; fd < top; fd++)
    if (fd != keep) close(fd);
}

void child_oom_score(char *text, size_t size) {
  text[0] = '\0';
  FILE *f = fopen("/proc/self/oom_score_adj", "re");
  if (f == nullptr) return;
  int own = 0;
  bool read = fscanf(f, "%d", &own) == 1;
  fclose(f);
  if (read) snprintf(text, size, "%d\n", std::min(own + oom_score_raise, oom_score_max));
}

void child_set_oom_score(const char *text) {
  if (text[0] == '\0') return;
  int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  child_write_all(fd, text);
  close(fd);
}

void child_failed(const char *what, int err) {
  child_write_all(STDERR_FILENO, what);
  child_write_all(STDERR_FILENO, strerror(err));
  child_write_all(STDERR_FILENO, "\n");
  _exit(256 - err);
}

void child_reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &dfl, nullptr);
}

void child_exec(char *const *argv, char **env, int report) {
  environ = env;
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp(argv[0], argv);
  int err = errno;
  if (report >= 0) {
    ssize_t n;
    do n = write(report, &err, sizeof(err));
    while (n < 0 && errno == EINTR);
  }
  child_failed("execvp failed\n: ", err);
}
