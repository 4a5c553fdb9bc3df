// Reading, writing and emptying cgroup files.
#include "session/cgroup_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

int cgroup_read(int dir_fd, const char *name, std::string *text) {
  int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  text->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return err;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

int cgroup_write(int dir_fd, const char *name, const char *text) {
  int fd = openat(dir_fd, name, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t len = strlen(text);
  ssize_t n;
  do n = write(fd, text, len);
  while (n < 0 && errno == EINTR);
  int err = n == static_cast<ssize_t>(len) ? 0 : n < 0 ? errno : EIO;
  close(fd);
  return err;
}

std::vector<std::string> cgroup_split(const std::string &line, char by) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(by, start);
    parts.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

unsigned long long cgroup_keyed_value(const std::string &text, const char *key) {
  size_t len = strlen(key);
  for (const std::string &line : cgroup_split(text, '\n'))
    if (line.size() > len && line.compare(0, len, key) == 0 && line[len] == ' ')
      return strtoull(line.c_str() + len + 1, nullptr, 10);
  return 0;
}

namespace {

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

void cgroup_kill_members(int dir_fd, bool *use_kill_file) {
  if (*use_kill_file) {
    if (cgroup_write(dir_fd, "cgroup.kill", "1") == 0) return;
    *use_kill_file = false;
  }
  std::string procs;
  if (cgroup_read(dir_fd, "cgroup.procs", &procs) != 0) return;
  for (const std::string &pid : cgroup_split(procs, '\n'))
    if (!pid.empty()) kill(static_cast<pid_t>(atol(pid.c_str())), SIGKILL);
}

int cgroup_kill_and_remove(int parent_fd, const char *name, int wait_ms) {
  if (unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) return 0;
  if (errno != EBUSY) return errno;
  int dir_fd = openat(parent_fd, name, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (dir_fd < 0) return errno;
  bool use_kill_file = true;
  int err = 0;
  for (int waited = 0;; waited += 10) {
    cgroup_kill_members(dir_fd, &use_kill_file);
    sleep_ms(10);
    if (unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) break;
    err = errno;
    if (err != EBUSY || waited >= wait_ms) break;
    err = 0;
  }
  close(dir_fd);
  return err;
}
