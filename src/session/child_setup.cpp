// The steps a command's process takes between fork and exec.
#include "session/child_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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

// The value of name in env, or null.
const char *env_value(char *const *env, const char *name) {
  size_t len = strlen(name);
  for (; *env != nullptr; env++)
    if (strncmp(*env, name, len) == 0 && (*env)[len] == '=') return *env + len + 1;
  return nullptr;
}

// Runs argv[0] the way execvp does, but with the PATH of env, the
// environment the command gets: the child may share the server's memory, so
// it cannot make env its own environment first. Returns the errno when
// nothing ran: EACCES when a candidate existed but could not run, else the
// last candidate's error; one that is no mere miss ends the search.
int exec_searching(char *const *argv, char *const *env) {
  const char *file = argv[0];
  if (file[0] == '\0') return ENOENT;
  // With a slash execvpe searches nothing; it still runs a file without a
  // format through /bin/sh, as a shell would.
  if (strchr(file, '/') != nullptr) {
    execvpe(file, argv, env);
    return errno;
  }
  size_t file_len = strlen(file);
  if (file_len >= NAME_MAX) return ENAMETOOLONG;
  const char *path = env_value(env, "PATH");
  if (path == nullptr) path = "/bin:/usr/bin";
  bool denied = false;
  int last = ENOENT;
  char candidate[PATH_MAX];
  for (const char *dir = path;;) {
    const char *end = strchrnul(dir, ':');
    size_t dir_len = static_cast<size_t>(end - dir);
    // An empty entry is the current directory; one too long is passed over.
    if (dir_len + file_len + 3 <= sizeof(candidate)) {
      size_t n = dir_len;
      memcpy(candidate, dir, dir_len);
      if (n == 0) candidate[n++] = '.';
      candidate[n++] = '/';
      memcpy(candidate + n, file, file_len + 1);
      execvpe(candidate, argv, env);
      last = errno;
      switch (last) {
        case EACCES:
          denied = true;
          break;
        case ENOENT:
        case ESTALE:
        case ENOTDIR:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          return last;
      }
    }
    if (*end == '\0') break;
    dir = end + 1;
  }
  return denied ? EACCES : last;
}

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
  // strerror may translate, which takes a lock; the description is the
  // same text in the C locale, and the server never sets another.
  const char *words = strerrordesc_np(err);
  child_write_all(STDERR_FILENO, what);
  child_write_all(STDERR_FILENO, words != nullptr ? words : "Unknown error");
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
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = exec_searching(argv, env);
  if (report >= 0) {
    ssize_t n;
    do n = write(report, &err, sizeof(err));
    while (n < 0 && errno == EINTR);
  }
  child_failed("execvp failed\n: ", err);
}
