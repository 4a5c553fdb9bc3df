// The sessions' cgroups: setting up kobu's subtree at start-up, a cgroup per
// session with its limits, the child's move into it, and the removal once
// the session's processes are gone.
#include "session/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "service/events.h"
#include "service/settings.h"

struct cgroup_session {
  int dir_fd;    // the cgroup's directory
  int procs_fd;  // its cgroup.procs, open for writing, for the child's move
  char name[24];
};

namespace {

// Retried this often while a removed session's cgroup still has members.
constexpr uint64_t leftover_retry_ms = 250;
// At the start and the end, how long killed members get to go.
constexpr int kill_wait_ms = 1000;

struct tree_state {
  bool enabled = false;
  cgroup_limits limits;
  std::string own;       // kobu's cgroup, as a path
  std::string sessions;  // own + "/sessions"
  int sessions_fd = -1;
  // Sessions' cgroups that could not be removed yet: something still lives
  // there. The timer retries them; it holds no loop alive.
  std::vector<std::string> leftovers;
  uv_timer_t timer;
  bool timer_made = false;
};

tree_state tree;

// One line, and the verdict for start-up.
bool setup_failed(const std::string &path, const char *reason) {
  fprintf(stderr, "kobu: cannot set up the sessions' cgroups: %s: %s\n", path.c_str(), reason);
  return false;
}

// Reads a small file whole; 0 or an errno.
int read_text(int dir_fd, const char *name, std::string *text) {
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

// Writes a cgroup file in one write, which is how the kernel takes each
// value; 0 or the errno the kernel refused it with.
int write_text(int dir_fd, const char *name, const char *text) {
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

int write_path(const std::string &path, const char *text) { return write_text(AT_FDCWD, path.c_str(), text); }

// mountinfo writes blanks and backslashes in paths as \ooo.
std::string unescape(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); i++) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string> split(const std::string &line, char by) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(by, start);
    parts.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// kobu's cgroup as a path under the cgroup2 file system; on failure the
// path looked at and the reason.
bool find_own(std::string *own, std::string *where, std::string *why) {
  std::string text;
  *where = "/proc/self/cgroup";
  if (int err = read_text(AT_FDCWD, where->c_str(), &text); err != 0) {
    *why = strerror(err);
    return false;
  }
  std::string path;
  bool found = false;
  for (const std::string &line : split(text, '\n'))
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      found = true;
    }
  if (!found || path.empty() || path[0] != '/') {
    *why = "kobu is in no cgroup of version 2";
    return false;
  }
  *where = "/proc/self/mountinfo";
  if (int err = read_text(AT_FDCWD, where->c_str(), &text); err != 0) {
    *why = strerror(err);
    return false;
  }
  for (const std::string &line : split(text, '\n')) {
    std::vector<std::string> f = split(line, ' ');
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") dash++;
    if (dash < 5 || dash + 1 >= f.size() || f[dash + 1] != "cgroup2") continue;
    // A mount of a part of the tree shows only what lies under its root.
    std::string root = unescape(f[3]);
    if (root != "/" && path != root && path.rfind(root + "/", 0) != 0) continue;
    std::string rest = root == "/" ? path : path.substr(root.size());
    *own = unescape(f[4]) + (rest == "/" ? "" : rest);
    return true;
  }
  *why = "no cgroup2 file system is mounted where kobu's cgroup is";
  return false;
}

// The controllers the limits need, as subtree_control takes them.
std::vector<const char *> needed_controllers(const cgroup_limits &limits) {
  std::vector<const char *> names;
  if (limits.tasks_max > 0) names.push_back("pids");
  if (limits.memory_max > 0) names.push_back("memory");
  return names;
}

bool has_word(const std::string &text, const char *word) {
  for (const std::string &line : split(text, '\n'))
    for (const std::string &w : split(line, ' '))
      if (w == word) return true;
  return false;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Kills what lives in a session's cgroup (cgroup.kill, or each member on
// kernels without it) and removes the cgroup, waiting up to kill_wait_ms
// for the members to go. 0 or an errno.
int kill_and_remove(int parent_fd, const char *name) {
  if (unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) return 0;
  if (errno != EBUSY) return errno;
  int dir_fd = openat(parent_fd, name, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (dir_fd < 0) return errno;
  if (write_text(dir_fd, "cgroup.kill", "1") != 0) {
    std::string procs;
    if (read_text(dir_fd, "cgroup.procs", &procs) == 0)
      for (const std::string &pid : split(procs, '\n'))
        if (!pid.empty()) kill(static_cast<pid_t>(atol(pid.c_str())), SIGKILL);
  }
  close(dir_fd);
  for (int waited = 0;; waited += 10) {
    if (unlinkat(parent_fd, name, AT_REMOVEDIR) == 0) return 0;
    if (errno != EBUSY || waited >= kill_wait_ms) return errno;
    sleep_ms(10);
  }
}

// Sessions' cgroups a previous run left (it ended without its orderly end):
// their processes are what is left of its sessions, and their names would
// collide with this run's.
bool clear_previous(int sessions_fd) {
  int fd = dup(sessions_fd);
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return setup_failed(tree.sessions, strerror(errno));
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(dir))
    if (e->d_type == DT_DIR && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  closedir(dir);
  for (const std::string &name : names) {
    int err = kill_and_remove(sessions_fd, name.c_str());
    if (err != 0) return setup_failed(tree.sessions + "/" + name, strerror(err));
    fprintf(stderr, "kobu: removed the cgroup %s/%s that an earlier run left\n", tree.sessions.c_str(),
            name.c_str());
  }
  return true;
}

// Hands the tree to the user kobu drops to, as a delegation does: the
// sessions' directory (to make a cgroup per session) and the cgroup.procs
// files a move from kobu's cgroup into a session's must be writable on (the
// kernel asks for the common ancestor's).
bool delegate(uid_t owner, gid_t group) {
  const std::string paths[] = {tree.own + "/cgroup.procs", tree.sessions, tree.sessions + "/cgroup.procs",
                               tree.sessions + "/cgroup.subtree_control", tree.sessions + "/cgroup.threads"};
  for (const std::string &path : paths)
    if (chown(path.c_str(), owner, group) != 0) return setup_failed(path, strerror(errno));
  return true;
}

void retry_leftovers() {
  auto &names = tree.leftovers;
  for (size_t i = 0; i < names.size();) {
    if (unlinkat(tree.sessions_fd, names[i].c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      names.erase(names.begin() + static_cast<long>(i));
      continue;
    }
    i++;
  }
  if (names.empty() && tree.timer_made) uv_timer_stop(&tree.timer);
}

void leftover_timer_cb(uv_timer_t *) noexcept { retry_leftovers(); }

// Keeps name to be removed once its last member has gone. The timer does
// not keep the loop alive: a process that never ends must not hold up the
// orderly end, which kills it.
void keep_leftover(uv_loop_t *loop, const char *name) {
  tree.leftovers.emplace_back(name);
  if (loop == nullptr) return;
  if (!tree.timer_made) {
    uv_timer_init(loop, &tree.timer);
    uv_unref(reinterpret_cast<uv_handle_t *>(&tree.timer));
    tree.timer_made = true;
  }
  if (!uv_is_active(reinterpret_cast<uv_handle_t *>(&tree.timer)))
    uv_timer_start(&tree.timer, leftover_timer_cb, leftover_retry_ms, leftover_retry_ms);
}

void free_session(cgroup_session *cg) {
  if (cg->procs_fd >= 0) close(cg->procs_fd);
  if (cg->dir_fd >= 0) close(cg->dir_fd);
  delete cg;
}

}  // namespace

bool cgroup_setup(const cgroup_limits &limits, uid_t owner, gid_t group) {
  std::string own, where, why;
  if (!find_own(&own, &where, &why)) return setup_failed(where, why.c_str());
  tree.own = own;
  tree.sessions = own + "/sessions";
  // Everything is checked before anything changes.
  std::string available;
  if (int err = read_text(AT_FDCWD, (own + "/cgroup.controllers").c_str(), &available); err != 0)
    return setup_failed(own + "/cgroup.controllers", strerror(err));
  std::string enable;
  for (const char *name : needed_controllers(limits)) {
    if (!has_word(available, name)) {
      std::string reason = std::string("the ") + name +
                           " controller is not available here (the cgroup above must hand it down; "
                           "for a service: Delegate=yes)";
      return setup_failed(own, reason.c_str());
    }
    enable += std::string(enable.empty() ? "+" : " +") + name;
  }
  if (access((own + "/cgroup.subtree_control").c_str(), W_OK) != 0)
    return setup_failed(own + "/cgroup.subtree_control", strerror(errno));

  // kobu leaves its cgroup for a leaf of its own, since a cgroup that hands
  // controllers down may have no members.
  std::string server_cg = own + "/server";
  if (mkdir(server_cg.c_str(), 0755) != 0 && errno != EEXIST) return setup_failed(server_cg, strerror(errno));
  if (int err = write_path(server_cg + "/cgroup.procs", std::to_string(getpid()).c_str()); err != 0)
    return setup_failed(server_cg + "/cgroup.procs", strerror(err));
  if (int err = write_path(own + "/cgroup.subtree_control", enable.c_str()); err != 0) {
    if (err == EBUSY)
      return setup_failed(own, "other processes share kobu's cgroup; start kobu in a cgroup of its own "
                               "(a service, or systemd-run --scope -p Delegate=yes)");
    return setup_failed(own + "/cgroup.subtree_control", strerror(err));
  }
  if (mkdir(tree.sessions.c_str(), 0755) != 0 && errno != EEXIST)
    return setup_failed(tree.sessions, strerror(errno));
  if (int err = write_path(tree.sessions + "/cgroup.subtree_control", enable.c_str()); err != 0)
    return setup_failed(tree.sessions + "/cgroup.subtree_control", strerror(err));
  int fd = open(tree.sessions.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return setup_failed(tree.sessions, strerror(errno));
  if (tree.sessions_fd >= 0) close(tree.sessions_fd);
  tree.sessions_fd = fd;
  if (!clear_previous(fd)) return false;
  if (owner != static_cast<uid_t>(-1) && !delegate(owner, group)) return false;
  tree.limits = limits;
  tree.enabled = true;
  return true;
}

bool cgroup_check_access() {
  if (!tree.enabled) return true;
  const std::string procs = tree.own + "/cgroup.procs";
  if (access(procs.c_str(), W_OK) != 0) return setup_failed(procs, strerror(errno));
  if (access(tree.sessions.c_str(), W_OK | X_OK) != 0) return setup_failed(tree.sessions, strerror(errno));
  return true;
}

bool cgroup_enabled() { return tree.enabled; }

bool cgroup_reopen() {
  int fd = open(tree.sessions.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The old number belongs to something else by now, or to nothing.
  tree.sessions_fd = fd;
  return true;
}

void cgroup_memory_words(char *text, size_t size) {
  static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  uint64_t n = tree.limits.memory_max;
  int unit = 0;
  while (unit < 4 && n >= 1024 && n % 1024 == 0) {
    n /= 1024;
    unit++;
  }
  snprintf(text, size, "%llu %s", static_cast<unsigned long long>(n), units[unit]);
}

cgroup_session *cgroup_session_open(uint64_t id) {
  retry_leftovers();
  auto *cg = new cgroup_session{-1, -1, ""};
  snprintf(cg->name, sizeof(cg->name), "s%llu", static_cast<unsigned long long>(id));
  if (mkdirat(tree.sessions_fd, cg->name, 0755) != 0) {
    int err = errno;
    lwsl_err(SESSION_LOG "cannot make the cgroup %s/%s: %s\n", session_log_id(id), tree.sessions.c_str(),
             cg->name, strerror(err));
    delete cg;
    errno = err;
    return nullptr;
  }
  const char *step = cg->name;
  int err = 0;
  cg->dir_fd = openat(tree.sessions_fd, cg->name, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (cg->dir_fd < 0) err = errno;
  char value[32];
  if (err == 0 && tree.limits.tasks_max > 0) {
    snprintf(value, sizeof(value), "%llu", static_cast<unsigned long long>(tree.limits.tasks_max));
    step = "pids.max";
    err = write_text(cg->dir_fd, step, value);
  }
  if (err == 0 && tree.limits.memory_max > 0) {
    snprintf(value, sizeof(value), "%llu", static_cast<unsigned long long>(tree.limits.memory_max));
    step = "memory.max";
    err = write_text(cg->dir_fd, step, value);
    // Without swap the limit is the RAM the session may hold; with it, a
    // hog would only be pushed to swap and slow the whole machine down.
    // A kernel without swap accounting has no such file.
    if (err == 0) {
      step = "memory.swap.max";
      err = write_text(cg->dir_fd, step, "0");
      if (err == ENOENT) err = 0;
    }
  }
  if (err == 0) {
    step = "cgroup.procs";
    cg->procs_fd = openat(cg->dir_fd, step, O_WRONLY | O_CLOEXEC);
    if (cg->procs_fd < 0) err = errno;
  }
  if (err != 0) {
    lwsl_err(SESSION_LOG "cannot set up the cgroup %s/%s (%s): %s\n", session_log_id(id),
             tree.sessions.c_str(), cg->name, step, strerror(err));
    unlinkat(tree.sessions_fd, cg->name, AT_REMOVEDIR);
    free_session(cg);
    errno = err;
    return nullptr;
  }
  return cg;
}

int cgroup_session_join(const cgroup_session *cg) {
  ssize_t n;
  do n = write(cg->procs_fd, "0", 1);
  while (n < 0 && errno == EINTR);
  return n == 1 ? 0 : n < 0 ? errno : EIO;
}

uint64_t cgroup_oom_kills(uint64_t id) {
  if (!tree.enabled) return 0;
  char name[48];
  snprintf(name, sizeof(name), "s%llu/memory.events", static_cast<unsigned long long>(id));
  std::string events;
  if (read_text(tree.sessions_fd, name, &events) != 0) return 0;
  for (const std::string &line : split(events, '\n'))
    if (line.rfind("oom_kill ", 0) == 0) return strtoull(line.c_str() + 9, nullptr, 10);
  return 0;
}

void cgroup_session_close(uv_loop_t *loop, cgroup_session *cg) {
  if (cg == nullptr) return;
  retry_leftovers();
  if (unlinkat(tree.sessions_fd, cg->name, AT_REMOVEDIR) != 0) {
    if (errno == EBUSY)
      keep_leftover(loop, cg->name);
    else if (errno != ENOENT)
      lwsl_err("cannot remove the cgroup %s/%s: %s\n", tree.sessions.c_str(), cg->name, strerror(errno));
  }
  free_session(cg);
}

void cgroup_end() {
  if (!tree.enabled) return;
  for (const std::string &name : tree.leftovers) {
    int err = kill_and_remove(tree.sessions_fd, name.c_str());
    if (err != 0)
      lwsl_err("cannot remove the cgroup %s/%s: %s\n", tree.sessions.c_str(), name.c_str(), strerror(err));
  }
  tree.leftovers.clear();
  if (tree.timer_made) {
    uv_close(reinterpret_cast<uv_handle_t *>(&tree.timer), nullptr);
    tree.timer_made = false;
  }
}
