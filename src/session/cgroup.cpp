// The sessions' cgroups: setting up kobu's subtree at start-up, a cgroup per
// session with its limits, the child's move into it, and the removal once
// the session's processes are gone.
#include "session/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <sys/file.h>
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
#include "session/cgroup_files.h"
#include "session/cgroup_paths.h"

// The most hierarchies a session's cgroup spans: the unified one, or the
// v1 hierarchies of pids and of memory.
constexpr int max_parts = 2;

struct cgroup_session {
  int dir_fd[max_parts];    // the cgroup's directory in each hierarchy
  int procs_fd[max_parts];  // its cgroup.procs there, open for writing, for the child's move
  char name[24];
};

namespace {

// Retried this often while a removed session's cgroup still has members.
constexpr uint64_t leftover_retry_ms = 250;
// At the start and the end, how long killed members get to go.
constexpr int kill_wait_ms = 1000;

// One hierarchy the sessions' cgroups are made in, and the limits written
// there.
struct hierarchy {
  bool pids = false;
  bool memory = false;
  std::string sessions;  // the directory the sessions' cgroups are made in
  int sessions_fd = -1;
};

struct tree_state {
  bool enabled = false;
  bool v1 = false;
  cgroup_limits limits;
  std::string own;  // kobu's cgroup v2, as a path; unused on v1
  hierarchy parts[max_parts];
  int count = 0;
  // Sessions' cgroups that could not be removed yet: something still lives
  // there. The timer retries them; it holds no loop alive.
  std::vector<std::string> leftovers;
  uv_timer_t timer;
  bool timer_made = false;
  bool instance = false;  // the sessions live in kobu-<pid>, this run's own
};

tree_state tree;

// One line, and the verdict for start-up.
bool setup_failed(const std::string &path, const char *reason) {
  fprintf(stderr, "kobu: cannot set up the sessions' cgroups: %s: %s\n", path.c_str(), reason);
  return false;
}

int write_path(const std::string &path, const char *text) { return cgroup_write(AT_FDCWD, path.c_str(), text); }

// The controllers the limits need, as subtree_control takes them.
std::vector<const char *> needed_controllers(const cgroup_limits &limits) {
  std::vector<const char *> names;
  if (limits.tasks_max > 0) names.push_back("pids");
  if (limits.memory_max > 0) names.push_back("memory");
  return names;
}

bool has_word(const std::string &text, const char *word) {
  for (const std::string &line : cgroup_split(text, '\n'))
    for (const std::string &w : cgroup_split(line, ' '))
      if (w == word) return true;
  return false;
}

// Kills and removes every session's cgroup in h. At start-up (earlier) they
// are what a previous run left (it ended without its orderly end): their
// processes are what is left of its sessions, and their names would collide
// with this run's. False after a line on standard error.
bool clear_previous(const hierarchy &h, bool earlier = true) {
  int fd = dup(h.sessions_fd);
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    return setup_failed(h.sessions, strerror(errno));
  }
  // The duplicate shares the position of an earlier reading.
  rewinddir(dir);
  std::vector<std::string> names;
  while (dirent *e = readdir(dir))
    if (e->d_type == DT_DIR && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  closedir(dir);
  for (const std::string &name : names) {
    int err = cgroup_kill_and_remove(h.sessions_fd, name.c_str(), kill_wait_ms);
    if (err != 0 && !earlier) {
      lwsl_err("cannot remove the cgroup %s/%s: %s\n", h.sessions.c_str(), name.c_str(), strerror(err));
      continue;
    }
    if (err != 0) return setup_failed(h.sessions + "/" + name, strerror(err));
    if (earlier)
      fprintf(stderr, "kobu: removed the cgroup %s/%s that an earlier run left\n", h.sessions.c_str(), name.c_str());
  }
  return true;
}

// Hands the tree to the user kobu drops to, as a delegation does: the
// sessions' directory (to make a cgroup per session) and, on v2, the
// cgroup.procs files a move from kobu's cgroup into a session's must be
// writable on (the kernel asks for the common ancestor's). Version 1 only
// asks that the mover may write the target's cgroup.procs, which is in a
// session's cgroup that the user made.
bool delegate(uid_t owner, gid_t group) {
  std::vector<std::string> paths;
  for (int i = 0; i < tree.count; i++) paths.push_back(tree.parts[i].sessions);
  if (!tree.v1) {
    const std::string &sessions = tree.parts[0].sessions;
    paths.insert(paths.end(), {tree.own + "/cgroup.procs", sessions + "/cgroup.procs",
                               sessions + "/cgroup.subtree_control", sessions + "/cgroup.threads"});
  }
  for (const std::string &path : paths)
    if (chown(path.c_str(), owner, group) != 0) return setup_failed(path, strerror(errno));
  return true;
}

// Removes the cgroup name from every hierarchy; 0, or the first errno
// other than ENOENT (EBUSY: something still lives there).
int remove_everywhere(const char *name) {
  int first = 0;
  for (int i = 0; i < tree.count; i++)
    if (unlinkat(tree.parts[i].sessions_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first == 0) first = errno;
  return first;
}

// One round of killing whatever lives in the cgroup name, in every
// hierarchy: what left the session's process group (a job started with
// setsid, one that ignores the hang-up) still goes with its session.
void kill_everywhere(const char *name) {
  for (int i = 0; i < tree.count; i++) {
    int fd = openat(tree.parts[i].sessions_fd, name, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    bool use_kill_file = !tree.v1;
    cgroup_kill_members(fd, &use_kill_file);
    close(fd);
  }
}

void retry_leftovers() {
  auto &names = tree.leftovers;
  for (size_t i = 0; i < names.size();) {
    kill_everywhere(names[i].c_str());
    if (remove_everywhere(names[i].c_str()) == 0) {
      names.erase(names.begin() + static_cast<long>(i));
      continue;
    }
    i++;
  }
  if (names.empty() && tree.timer_made) uv_timer_stop(&tree.timer);
}

void leftover_timer_cb(uv_timer_t *) noexcept { retry_leftovers(); }

// Keeps name to be removed once its last member has gone, killing its
// members again on every try. The timer does not keep the loop alive: the
// orderly end kills what is left anyway.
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
  for (int i = 0; i < max_parts; i++) {
    if (cg->procs_fd[i] >= 0) close(cg->procs_fd[i]);
    if (cg->dir_fd[i] >= 0) close(cg->dir_fd[i]);
  }
  delete cg;
}

// Whether cgroup v2 gives kobu the controllers it needs, checked without
// changing anything; else where and why not.
bool v2_usable(const std::vector<const char *> &needed, std::string *own, std::string *where, std::string *why) {
  if (!cgroup_own_v2(own, where, why)) return false;
  std::string available;
  *where = *own + "/cgroup.controllers";
  if (int err = cgroup_read(AT_FDCWD, where->c_str(), &available); err != 0) {
    *why = strerror(err);
    return false;
  }
  for (const char *name : needed)
    if (!has_word(available, name)) {
      *where = *own;
      *why = std::string("the ") + name +
             " controller is not available here (the cgroup above must hand it down; "
             "for a service: Delegate=yes)";
      return false;
    }
  *where = *own + "/cgroup.subtree_control";
  if (access(where->c_str(), W_OK) != 0) {
    *why = strerror(errno);
    return false;
  }
  return true;
}

// Opens the sessions' directory and keeps it locked while kobu runs: a
// second kobu started in the same cgroup (on v1 that is often the root of
// a hierarchy) would otherwise take the first one's sessions for an
// earlier run's leftovers and kill them.
bool open_sessions_dir(hierarchy *h) {
  if (h->sessions_fd >= 0) close(h->sessions_fd);
  h->sessions_fd = open(h->sessions.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (h->sessions_fd < 0) return setup_failed(h->sessions, strerror(errno));
  if (flock(h->sessions_fd, LOCK_EX | LOCK_NB) == 0) return true;
  int err = errno;
  close(h->sessions_fd);
  h->sessions_fd = -1;
  if (err == EWOULDBLOCK)
    return setup_failed(h->sessions, "another kobu keeps its sessions here; start each kobu in a cgroup of its own");
  return setup_failed(h->sessions, strerror(err));
}

// The tree on cgroup v2, under <own> (checked by v2_usable).
bool setup_v2(const std::vector<const char *> &needed) {
  const std::string &own = tree.own;
  hierarchy &h = tree.parts[0];
  h.sessions = own + "/sessions";
  h.pids = h.memory = true;
  std::string enable;
  for (const char *name : needed) enable += std::string(enable.empty() ? "+" : " +") + name;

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
  if (mkdir(h.sessions.c_str(), 0755) != 0 && errno != EEXIST) return setup_failed(h.sessions, strerror(errno));
  if (int err = write_path(h.sessions + "/cgroup.subtree_control", enable.c_str()); err != 0)
    return setup_failed(h.sessions + "/cgroup.subtree_control", strerror(err));
  tree.count = 1;
  return open_sessions_dir(&h);
}

// The tree on cgroup v1: in the hierarchy of each controller, a
// kobu-sessions cgroup under kobu's own (owns[i] for needed[i]). Version 1
// lets a cgroup with members have children, so kobu stays where it is.
bool setup_v1(const std::vector<const char *> &needed, const std::vector<std::string> &owns) {
  // Everything is checked before anything changes.
  for (size_t i = 0; i < needed.size(); i++) {
    hierarchy &h = tree.parts[i];
    h.pids = strcmp(needed[i], "pids") == 0;
    h.memory = strcmp(needed[i], "memory") == 0;
    h.sessions = owns[i] + "/kobu-sessions";
    const std::string &check = access(h.sessions.c_str(), F_OK) == 0 ? h.sessions : owns[i];
    if (access(check.c_str(), W_OK | X_OK) != 0) return setup_failed(check, strerror(errno));
  }
  for (size_t i = 0; i < needed.size(); i++) {
    hierarchy &h = tree.parts[i];
    if (mkdir(h.sessions.c_str(), 0755) != 0 && errno != EEXIST) return setup_failed(h.sessions, strerror(errno));
    if (!open_sessions_dir(&h)) return false;
    tree.count = static_cast<int>(i) + 1;
  }
  return true;
}

// A cgroup named kobu-<pid> under base whose kobu is gone (no process of
// that number, which a kobu that has just made its own and not locked it
// yet still has) and that nothing holds locked: an earlier run ended
// without its orderly end, and what lives in its sessions' cgroups is what
// is left of its sessions.
void clear_stale_instances(const std::string &base) {
  DIR *dir = opendir(base.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent *e = readdir(dir)) {
    const char *digits = e->d_type == DT_DIR && strncmp(e->d_name, "kobu-", 5) == 0 ? e->d_name + 5 : "";
    if (digits[0] == '\0' || strspn(digits, "0123456789") != strlen(digits)) continue;
    if (kill(static_cast<pid_t>(atol(digits)), 0) == 0 || errno == EPERM) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const std::string &name : names) {
    hierarchy h;
    h.sessions = base + "/" + name;
    h.sessions_fd = open(h.sessions.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (h.sessions_fd < 0) continue;
    if (flock(h.sessions_fd, LOCK_EX | LOCK_NB) == 0 && clear_previous(h) && rmdir(h.sessions.c_str()) == 0)
      fprintf(stderr, "kobu: removed the cgroup %s that an earlier run left\n", h.sessions.c_str());
    close(h.sessions_fd);
  }
}

// Without a limit, sessions started as other users still get a cgroup
// each: no controller, only a way to find and kill everything a session
// started, whatever it did to leave its process group. They live in a
// cgroup of this run's own, kobu-<pid> under kobu's (v2, else the v1
// hierarchy of pids), so that any number of kobus may share a cgroup.
bool setup_tracking() {
  std::string base, where, why, v1_where, v1_why;
  if (cgroup_own_v2(&base, &where, &why)) {
    tree.v1 = false;
    tree.own = base;
  } else if (cgroup_own_v1("pids", &base, &v1_where, &v1_why)) {
    tree.v1 = true;
  } else {
    return setup_failed(where, why.c_str());
  }
  clear_stale_instances(base);
  hierarchy &h = tree.parts[0];
  h.sessions = base + "/kobu-" + std::to_string(getpid());
  if (mkdir(h.sessions.c_str(), 0755) != 0 && errno != EEXIST) return setup_failed(h.sessions, strerror(errno));
  tree.count = 1;
  tree.instance = true;
  return open_sessions_dir(&h);
}

// Writes the limits into a session's cgroup in h; 0, or an errno and the
// file it failed on.
int write_limits(const hierarchy &h, int dir_fd, const char **step) {
  char value[32];
  if (h.pids && tree.limits.tasks_max > 0) {
    snprintf(value, sizeof(value), "%llu", static_cast<unsigned long long>(tree.limits.tasks_max));
    *step = "pids.max";
    if (int err = cgroup_write(dir_fd, *step, value); err != 0) return err;
  }
  if (h.memory && tree.limits.memory_max > 0) {
    snprintf(value, sizeof(value), "%llu", static_cast<unsigned long long>(tree.limits.memory_max));
    *step = tree.v1 ? "memory.limit_in_bytes" : "memory.max";
    if (int err = cgroup_write(dir_fd, *step, value); err != 0) return err;
    // Without swap the limit is the RAM the session may hold; with it, a
    // hog would only be pushed to swap and slow the whole machine down.
    // v1 counts memory and swap together, so the same ceiling leaves no
    // swap. A kernel without swap accounting has no such file.
    *step = tree.v1 ? "memory.memsw.limit_in_bytes" : "memory.swap.max";
    int err = cgroup_write(dir_fd, *step, tree.v1 ? value : "0");
    if (err != 0 && err != ENOENT) return err;
  }
  return 0;
}

}  // namespace

bool cgroup_setup(const cgroup_limits &limits, uid_t owner, gid_t group) {
  std::vector<const char *> needed = needed_controllers(limits);
  std::string own, where, why;
  bool ok;
  if (needed.empty()) {
    if (!setup_tracking()) return false;
    tree.enabled = true;
    lwsl_notice("session cgroups: cgroup v%d, without limits\n", tree.v1 ? 1 : 2);
    return true;
  }
  if (v2_usable(needed, &own, &where, &why)) {
    tree.v1 = false;
    tree.own = own;
    ok = setup_v2(needed);
  } else {
    // Where the controllers are bound to version 1 hierarchies, v2 cannot
    // have them: each needed one must then be mounted on v1, and those
    // hierarchies are used instead. Otherwise v2's reason stands.
    std::vector<std::string> owns;
    std::string v1_dir, v1_where, v1_why;
    for (const char *name : needed)
      if (cgroup_own_v1(name, &v1_dir, &v1_where, &v1_why)) owns.push_back(v1_dir);
    if (needed.empty() || owns.size() != needed.size()) return setup_failed(where, why.c_str());
    tree.v1 = true;
    ok = setup_v1(needed, owns);
  }
  if (!ok) return false;
  for (int i = 0; i < tree.count; i++)
    if (!clear_previous(tree.parts[i])) return false;
  if (owner != static_cast<uid_t>(-1) && !delegate(owner, group)) return false;
  tree.limits = limits;
  tree.enabled = true;
  std::string names;
  for (const char *name : needed) names += std::string(names.empty() ? " (" : ", ") + name;
  lwsl_notice("session limits: cgroup v%d%s%s\n", tree.v1 ? 1 : 2, names.c_str(), names.empty() ? "" : ")");
  return true;
}

bool cgroup_check_access() {
  if (!tree.enabled) return true;
  if (!tree.v1) {
    const std::string procs = tree.own + "/cgroup.procs";
    if (access(procs.c_str(), W_OK) != 0) return setup_failed(procs, strerror(errno));
  }
  for (int i = 0; i < tree.count; i++) {
    const std::string &sessions = tree.parts[i].sessions;
    if (access(sessions.c_str(), W_OK | X_OK) != 0) return setup_failed(sessions, strerror(errno));
  }
  return true;
}

bool cgroup_enabled() { return tree.enabled; }

bool cgroup_reopen() {
  for (int i = 0; i < tree.count; i++) {
    int fd = open(tree.parts[i].sessions.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The old number belongs to something else by now, or to nothing.
    tree.parts[i].sessions_fd = fd;
  }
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
  auto *cg = new cgroup_session{{-1, -1}, {-1, -1}, ""};
  snprintf(cg->name, sizeof(cg->name), "s%llu", static_cast<unsigned long long>(id));
  int made = 0;
  const char *step = cg->name;
  int err = 0;
  const hierarchy *at = &tree.parts[0];
  for (int i = 0; i < tree.count && err == 0; i++) {
    at = &tree.parts[i];
    step = cg->name;
    if (mkdirat(at->sessions_fd, cg->name, 0755) != 0) {
      err = errno;
      break;
    }
    made++;
    cg->dir_fd[i] = openat(at->sessions_fd, cg->name, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    if (cg->dir_fd[i] < 0) err = errno;
    if (err == 0) err = write_limits(*at, cg->dir_fd[i], &step);
    if (err == 0) {
      step = "cgroup.procs";
      cg->procs_fd[i] = openat(cg->dir_fd[i], step, O_WRONLY | O_CLOEXEC);
      if (cg->procs_fd[i] < 0) err = errno;
    }
  }
  if (err != 0) {
    lwsl_err(SESSION_LOG "cannot set up the cgroup %s/%s (%s): %s\n", session_log_id(id), at->sessions.c_str(),
             cg->name, step, strerror(err));
    for (int i = 0; i < made; i++) unlinkat(tree.parts[i].sessions_fd, cg->name, AT_REMOVEDIR);
    free_session(cg);
    errno = err;
    return nullptr;
  }
  return cg;
}

int cgroup_session_join(const cgroup_session *cg) {
  for (int i = 0; i < max_parts && cg->procs_fd[i] >= 0; i++) {
    ssize_t n;
    do n = write(cg->procs_fd[i], "0", 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) return n < 0 ? errno : EIO;
  }
  return 0;
}

uint64_t cgroup_oom_kills(uint64_t id) {
  if (!tree.enabled) return 0;
  // v2 counts in memory.events; v1 (since Linux 4.13) in memory.oom_control.
  char name[48];
  snprintf(name, sizeof(name), "s%llu/%s", static_cast<unsigned long long>(id),
           tree.v1 ? "memory.oom_control" : "memory.events");
  for (int i = 0; i < tree.count; i++) {
    if (!tree.parts[i].memory) continue;
    std::string events;
    if (cgroup_read(tree.parts[i].sessions_fd, name, &events) != 0) return 0;
    return cgroup_keyed_value(events, "oom_kill");
  }
  return 0;
}

void cgroup_session_close(uv_loop_t *loop, cgroup_session *cg) {
  if (cg == nullptr) return;
  retry_leftovers();
  int err = remove_everywhere(cg->name);
  if (err == EBUSY) {
    kill_everywhere(cg->name);
    keep_leftover(loop, cg->name);
  }
  else if (err != 0)
    lwsl_err("cannot remove the cgroup %s: %s\n", cg->name, strerror(err));
  free_session(cg);
}

void cgroup_tick() { retry_leftovers(); }

void cgroup_kill_all() {
  if (!tree.enabled) return;
  for (int i = 0; i < tree.count; i++) clear_previous(tree.parts[i], false);
  tree.leftovers.clear();
  // This run's own cgroup goes too; a kobu that shares the cgroup keeps its own.
  if (tree.instance) rmdir(tree.parts[0].sessions.c_str());
}

void cgroup_end() {
  if (!tree.enabled) return;
  for (const std::string &name : tree.leftovers)
    for (int i = 0; i < tree.count; i++) {
      const hierarchy &h = tree.parts[i];
      int err = cgroup_kill_and_remove(h.sessions_fd, name.c_str(), kill_wait_ms);
      if (err != 0 && err != ENOENT)
        lwsl_err("cannot remove the cgroup %s/%s: %s\n", h.sessions.c_str(), name.c_str(), strerror(err));
    }
  tree.leftovers.clear();
  if (tree.timer_made) {
    uv_close(reinterpret_cast<uv_handle_t *>(&tree.timer), nullptr);
    tree.timer_made = false;
  }
}
