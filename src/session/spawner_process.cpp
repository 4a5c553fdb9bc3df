// The spawner process: its confinement, its loop, and the children it
// starts as the session's account.
#include "session/spawner_process.h"

#include <fcntl.h>
#include <grp.h>
#include <libwebsockets.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "session/cgroup.h"
#include "session/child_setup.h"
#include "session/child_start.h"

extern char **environ;

namespace {

// A spawner holds at most this many children at a time (sessions and those
// still being ended), so a server that asks without end cannot exhaust it.
constexpr size_t max_children = 65536;

// The capabilities the spawner keeps: setting a child's groups, gid and uid,
// signalling children that run as other users, and giving a session its
// terminal. Everything else root could do is given up.
constexpr int kept_caps[] = {CAP_SETUID, CAP_SETGID, CAP_KILL, CAP_CHOWN};

struct child_record {
  uint64_t session;
  int report_fd;    // read end of the pipe that carries a failed exec's errno
  bool reaped;
  bool forgotten;   // the server let go before the reap: no record after it
  cgroup_session *cgroup;  // the session's; null only where no cgroup is set up
  uint64_t exec_deadline = 0;  // monotonic ms by which the exec must come
  int exec_error = 0;          // the report read before the reap
  bool reported = false;       // its end went to the server before the reap
};

struct spawner {
  const spawn_policy *policy;
  int request_fd;
  int exit_fd;
  int spawn_fd;   // spawn requests, answered there while the others wait on request_fd
  int answer_fd;  // where the request being served is answered
  int signal_fd;
  pid_t self;
  pid_t server;
  std::unordered_map<pid_t, child_record> children;
  std::unordered_set<pid_t> starting;  // children that have not exec'd yet
  std::deque<std::vector<uint8_t>> exits_unsent;  // the server has not made room yet
};

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The guard's: killing what the sessions left and removing this run's
// cgroup, whose parent (the top of a hierarchy) root may write only by
// overriding its mode.
constexpr int guard_caps[] = {CAP_KILL, CAP_DAC_OVERRIDE};

// For hardened sessions, while the spawner still has CAP_SETPCAP: nothing
// it starts can ever gain a capability it does not keep, not through a
// set-user-ID program (no_new_privs) and not by being root (the bounding
// set holds only the kept ones, and SECBIT_NOROOT, locked, gives root no
// capabilities at an exec).
bool harden() {
  // Up to the kernel's last capability, which may be newer than these headers.
  for (int cap = 0; cap < 64 && prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; cap++) {
    bool kept = false;
    for (int k : kept_caps) kept = kept || k == cap;
    if (!kept && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  return prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) == 0 &&
         prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

template <size_t N>
bool keep_capabilities(const int (&caps)[N]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  for (int cap : caps) {
    data[cap / 32].permitted |= 1U << (cap % 32);
    data[cap / 32].effective |= 1U << (cap % 32);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// Every descriptor but 0 to 2 and the sockets goes; 0 and 1 read and
// write nothing, 2 stays for the spawner's own log lines.
void keep_only(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 3;
  for (int fd : keep) {
    if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  close_range(from, ~0U, 0);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (null > STDERR_FILENO) close(null);
  }
}

void send_datagram(int fd, const std::vector<uint8_t> &bytes, const int *fds, int fd_count) {
  iovec iov{const_cast<uint8_t *>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  if (fd_count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(static_cast<size_t>(fd_count) * sizeof(int));
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(static_cast<size_t>(fd_count) * sizeof(int));
    memcpy(CMSG_DATA(c), fds, static_cast<size_t>(fd_count) * sizeof(int));
  }
  while (sendmsg(fd, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void reply(spawner &s, const spawn_reply &answer, const int *fds = nullptr, int fd_count = 0) {
  std::vector<uint8_t> bytes;
  spawn_reply bounded = answer;
  if (bounded.reason.size() > spawn_reason_max) bounded.reason.resize(spawn_reason_max);
  spawn_encode(bounded, &bytes);
  send_datagram(s.answer_fd, bytes, fds, fd_count);
}

void refuse(spawner &s, uint64_t session, int err, const std::string &reason) {
  lwsl_warn("spawner: refused a request of session %llu: %s\n", static_cast<unsigned long long>(session),
            reason.c_str());
  reply(s, {err, 0, 0, reason});
}

// Sends what waits, oldest first, as far as the socket takes it.
void flush_exits(spawner &s) {
  while (!s.exits_unsent.empty()) {
    const auto &bytes = s.exits_unsent.front();
    ssize_t n = send(s.exit_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // full, or the server is gone: the loop sees which
    s.exits_unsent.pop_front();
  }
}

// Signals a child's group; before the reap the pid is still the child's
// (a zombie holds it), so a child that has not reached setsid yet gets it
// alone. After the reap only the group is signalled, which exists only
// while it has members: a number held by a group is never reused.
int signal_child(pid_t pid, const child_record &child, int sig) {
  if (kill(-pid, sig) == 0) return 0;
  if (errno == ESRCH && !child.reaped && kill(pid, sig) == 0) return 0;
  return errno;
}

// The account's groups as a login gives them: its own and every group that
// names it. Read in the spawner, before the child starts: the lookup
// allocates and may read files, which the child may not.
int account_groups(const spawn_account &account, std::vector<gid_t> *groups) {
  int count = 32;
  for (int tries = 0; tries < 8; tries++) {
    groups->resize(static_cast<size_t>(count));
    int n = count;
    if (getgrouplist(account.name.c_str(), account.gid, groups->data(), &n) >= 0) {
      groups->resize(static_cast<size_t>(n));
      return 0;
    }
    if (n <= count) return ENOMEM;  // failed without saying how many it needs
    count = n;
  }
  return ENOMEM;
}

// Becomes the account, then checks what the kernel says rather than
// trusting the calls: the ids, the groups, and that root cannot be regained.
// The system calls are made directly: the C library's versions would change
// every thread it knows of, and the child shares the spawner's record of
// them.
int become(const spawn_account &account, const std::vector<gid_t> &groups) {
  if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return errno;
  if (syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0) return errno;
  if (syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0) return errno;
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return errno;
  if (ruid != account.uid || euid != account.uid || suid != account.uid) return EPERM;
  if (rgid != account.gid || egid != account.gid || sgid != account.gid) return EPERM;
  if (account.uid != 0 && (syscall(SYS_setuid, 0) == 0 || syscall(SYS_setgid, 0) == 0)) return EPERM;
  return 0;
}

// Sends err down the report pipe and ends the child with the reason on its
// terminal.
[[noreturn]] void child_gives_up(int report, const char *what, int err) {
  ssize_t n;
  do n = write(report, &err, sizeof(err));
  while (n < 0 && errno == EINTR);
  child_failed(what, err);
}

// Everything a child reads, made before it starts: it runs in the
// spawner's memory until its exec (see child_start.h).
struct child_plan_as_account {
  const spawner *s;
  const spawn_account *account;
  const std::vector<gid_t> *groups;
  int slave;
  int report;
  char *const *argv;
  char **env;
  const char *oom_score;
  const cgroup_session *cgroup;
};

// In the child: a new session on the terminal, then the account, then the
// command. Every signal is blocked until the dispositions are the default
// ones again.
[[noreturn]] void run_child(const child_plan_as_account &plan) {
  const spawner &s = *plan.s;
  const spawn_account &account = *plan.account;
  int slave = plan.slave;
  int report = plan.report;
  const cgroup_session *cgroup = plan.cgroup;
  child_reset_signals();
  // First, still privileged, so that nothing of the user's escapes the
  // session's limits; a child that cannot join runs nothing.
  if (cgroup != nullptr) {
    int err = cgroup_session_join(cgroup);
    if (err != 0) child_gives_up(report, "kobu: cannot join the session's cgroup: ", err);
  }
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) child_gives_up(report, "kobu: no terminal: ", errno);
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++)
    if (dup2(slave, fd) < 0) _exit(127);
  // The session's user owns its terminal, as after a login: other users
  // cannot read it, and programs that reopen it (a pager, a passphrase
  // prompt) can.
  if (fchmod(STDIN_FILENO, 0620) != 0 || fchown(STDIN_FILENO, account.uid, static_cast<gid_t>(-1)) != 0)
    child_gives_up(report, "kobu: cannot give the terminal to the user: ", errno);
  child_close_inherited(report);
  child_set_oom_score(plan.oom_score);
  int err = become(account, *plan.groups);
  if (err != 0) child_gives_up(report, "kobu: cannot become the session's user: ", err);
  // The spawner's death kills the command; set after the uid change, which
  // clears it. A spawner that is gone already has left it to init.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != s.self) _exit(127);
  if (!s.policy->cwd.empty()) {
    if (chdir(s.policy->cwd.c_str()) != 0) child_failed("chdir failed: ", errno);
  } else if (chdir(account.home.c_str()) != 0 && chdir("/") != 0) {
    child_failed("chdir failed: ", errno);
  }
  child_exec(plan.argv, plan.env, report);
}

void run_child_plan(void *plan) { run_child(*static_cast<const child_plan_as_account *>(plan)); }

std::string entry(const char *name, const std::string &value) { return std::string(name) + "=" + value; }

// Starts a session's command as its account and hands the server the
// terminal and a pid descriptor.
void spawn(spawner &s, const spawn_request &q) {
  const spawn_policy &policy = *s.policy;
  if (const char *why = spawn_request_refusal(policy, q)) return refuse(s, q.session, EPERM, why);
  spawn_account account = policy.fixed;
  if (policy.per_auth) {
    account_verdict verdict = find_session_account(policy, q.account, &account);
    if (verdict != account_verdict::ok) {
      std::string reason = account_verdict_text(verdict);
      // A name that is not portable is not repeated: it may carry anything.
      if (verdict != account_verdict::bad_name) reason = "account " + q.account + ": " + reason;
      return refuse(s, q.session, EPERM, reason);
    }
  }
  if (s.children.size() >= max_children) return refuse(s, q.session, EAGAIN, "too many sessions");

  std::vector<std::string> args = policy.argv;
  args.insert(args.end(), q.args.begin(), q.args.end());
  std::vector<char *> argv;
  for (auto &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = {entry("HOME", account.home), entry("USER", account.name),
                                      entry("LOGNAME", account.name), entry("SHELL", account.shell),
                                      entry("TERM", policy.term)};
  if (!q.kobu_user.empty()) entries.push_back(entry("KOBU_USER", q.kobu_user));
  std::vector<char *> added;
  for (auto &e : entries) added.push_back(e.data());
  added.push_back(nullptr);
  std::unique_ptr<char *, decltype(&free)> env(child_env(environ, added.data()), free);

  std::vector<gid_t> groups;
  if (int err = account_groups(account, &groups); err != 0)
    return refuse(s, q.session, err, "account " + account.name + ": cannot read its groups");

  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return refuse(s, q.session, errno, std::string("no terminal: ") + strerror(errno));
  winsize size{q.rows, q.columns, 0, 0};
  int slave = -1;
  if (unlockpt(master) == 0 && ioctl(master, TIOCSWINSZ, &size) == 0)
    slave = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  int report[2] = {-1, -1};
  if (slave < 0 || pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    close(master);
    if (slave >= 0) close(slave);
    return refuse(s, q.session, err, std::string("no terminal: ") + strerror(err));
  }
  char oom_score[16];
  child_oom_score(oom_score, sizeof(oom_score));
  cgroup_session *cgroup = nullptr;
  if (cgroup_enabled()) {
    cgroup = cgroup_session_open(q.session);
    if (cgroup == nullptr) {
      int err = errno;
      close(master);
      close(slave);
      close(report[0]);
      close(report[1]);
      return refuse(s, q.session, err, std::string("no cgroup for the session: ") + strerror(err));
    }
  }
  // A copy of the spawner's small memory, so that the spawner answers at
  // once and goes on serving while the child makes its way to the exec
  // (which a file system that stalls can hold up); no fork handlers: the
  // ones the server's libraries registered before the spawner was forked
  // would close and reopen descriptors they believe are theirs, and those
  // numbers are the terminal's here.
  child_plan_as_account plan{&s, &account, &groups, slave, report[1], argv.data(), env.get(), oom_score, cgroup};
  pid_t pid = child_fork_run(run_child_plan, &plan);
  int fork_errno = errno;
  close(slave);
  close(report[1]);
  if (pid < 0) {
    close(master);
    close(report[0]);
    cgroup_session_close(nullptr, cgroup);
    return refuse(s, q.session, fork_errno, std::string("fork: ") + strerror(fork_errno));
  }
  fcntl(report[0], F_SETFL, O_NONBLOCK);
  s.children[pid] = {q.session, report[0], false, false, cgroup, now_ms() + child_start_timeout_ms, 0};
  s.starting.insert(pid);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without it the server could not be handed the child: it ends, and
    // its reaping is reported as for any other.
    int err = errno;
    s.children[pid].forgotten = true;
    kill(pid, SIGKILL);
    close(master);
    return refuse(s, q.session, err, std::string("pidfd: ") + strerror(err));
  }
  int fds[2] = {master, pidfd};
  reply(s, {0, pid, 0, ""}, fds, 2);
  close(master);
  close(pidfd);
}

// Signal, alive and forget name a pid: only the spawner's own children.
void act_on_child(spawner &s, const spawn_request &q) {
  auto it = s.children.find(q.pid);
  if (q.pid <= 0 || it == s.children.end() || it->second.forgotten)
    return refuse(s, q.session, ESRCH, "not a child of the spawner");
  child_record &child = it->second;
  switch (q.op) {
    case spawn_op::signal:
      if (!spawn_signal_allowed(*s.policy, q.sig)) return refuse(s, q.session, EPERM, "signal not allowed");
      reply(s, {signal_child(q.pid, child, q.sig), 0, 0, ""});
      return;
    case spawn_op::alive: {
      bool alive = !child.reaped || kill(-q.pid, 0) == 0 || errno == EPERM;
      reply(s, {0, 0, alive ? 1 : 0, ""});
      return;
    }
    case spawn_op::forget:
      if (child.reaped) {
        if (child.report_fd >= 0) close(child.report_fd);
        // The server lets go once the group is gone: so does the cgroup.
        cgroup_session_close(nullptr, child.cgroup);
        s.children.erase(it);
      } else {
        child.forgotten = true;
      }
      reply(s, {0, 0, 0, ""});
      return;
    case spawn_op::spawn:
    case spawn_op::ping:  // pings come on the exit socket
      break;
  }
}

// One request from the server on fd, answered there; anything malformed is
// logged and refused.
void take_request(spawner &s, int fd, bool *server_gone) {
  s.answer_fd = fd;
  static std::vector<uint8_t> buf(spawn_message_max + 1);
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    *server_gone = true;
    return;
  }
  // The server never sends descriptors: any that came are closed unread.
  bool had_fds = false;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      close(fd);
    }
    had_fds = true;
  }
  if (had_fds || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
    return refuse(s, 0, EINVAL, had_fds ? "descriptors in a request" : "request too long");
  spawn_request q;
  if (const char *why = spawn_decode(buf.data(), static_cast<size_t>(n), &q))
    return refuse(s, 0, EINVAL, std::string("malformed request: ") + why);
  if (q.op == spawn_op::spawn)
    spawn(s, q);
  else
    act_on_child(s, q);
}

// Reaps every child that has ended and reports it to the server.
void reap(spawner &s) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid <= 0) return;
    auto it = s.children.find(pid);
    if (it == s.children.end()) continue;
    child_record &child = it->second;
    child.reaped = true;
    s.starting.erase(pid);
    int err = child.exec_error;
    if (child.report_fd >= 0) {
      if (read(child.report_fd, &err, sizeof(err)) != static_cast<ssize_t>(sizeof(err)) || err < 0) err = 0;
      close(child.report_fd);
      child.report_fd = -1;
    }
    if (!child.reported) {
      std::vector<uint8_t> bytes;
      spawn_encode(spawn_exit{child.session, pid, status, err}, &bytes);
      s.exits_unsent.push_back(std::move(bytes));
    }
    if (child.forgotten) {
      cgroup_session_close(nullptr, child.cgroup);
      s.children.erase(it);
    }
  }
  flush_exits(s);
}

// Children on their way to the exec: the report pipe ends at the exec
// (close-on-exec), or carries the errno of a failed one; a child still on
// its way at its deadline is killed, and its end reported as a start that
// timed out. Returns how long until the next deadline, -1 for none.
int watch_starts(spawner &s) {
  uint64_t now = now_ms();
  int next = -1;
  for (auto it = s.starting.begin(); it != s.starting.end();) {
    child_record &child = s.children[*it];
    int err = 0;
    ssize_t n = child.report_fd >= 0 ? read(child.report_fd, &err, sizeof(err)) : 0;
    if (n == static_cast<ssize_t>(sizeof(err)) || n == 0) {
      if (n > 0 && err > 0) child.exec_error = err;
      close(child.report_fd);
      child.report_fd = -1;
      it = s.starting.erase(it);
      continue;
    }
    if (now >= child.exec_deadline) {
      lwsl_warn("spawner: session %llu: the command did not start within %d ms\n",
                static_cast<unsigned long long>(child.session), child_start_timeout_ms);
      kill(*it, SIGKILL);
      // Its end is told now: a file system that never answers may hold the
      // killed child for good, and its session must not wait for that. The
      // reap, whenever it comes, is not told again.
      std::vector<uint8_t> bytes;
      spawn_encode(spawn_exit{child.session, *it, SIGKILL, ETIMEDOUT}, &bytes);
      s.exits_unsent.push_back(std::move(bytes));
      child.reported = true;
      it = s.starting.erase(it);
      continue;
    }
    int left = static_cast<int>(child.exec_deadline - now);
    if (next < 0 || left < next) next = left;
    ++it;
  }
  return next;
}

// A ping on the exit socket: the answer is an exit report of no child, and
// the spawner's own chores come along (cgroups kept until they are empty).
void take_pings(spawner &s, bool *server_gone) {
  for (;;) {
    uint8_t buf[256];
    ssize_t n = recv(s.exit_fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      *server_gone = true;
      return;
    }
    spawn_request q;
    const char *why = static_cast<size_t>(n) > sizeof(buf) ? "message too long"
                                                            : spawn_decode(buf, static_cast<size_t>(n), &q);
    if (why == nullptr && q.op != spawn_op::ping) why = "not a ping";
    if (why != nullptr) {
      lwsl_warn("spawner: ignored a message on the exit socket: %s\n", why);
      continue;
    }
    std::vector<uint8_t> bytes;
    spawn_encode(spawn_exit{0, 0, 0, 0}, &bytes);
    s.exits_unsent.push_back(std::move(bytes));
  }
  cgroup_tick();
  flush_exits(s);
}

// The server is gone: nothing of its sessions may outlive it.
[[noreturn]] void end_all(spawner &s) {
  for (auto &[pid, child] : s.children) signal_child(pid, child, SIGKILL);
  for (auto &[pid, child] : s.children)
    if (!child.reaped)
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  // What is left in the sessions' cgroups goes too, and the cgroups with it.
  cgroup_kill_all();
  _exit(0);
}

[[noreturn]] void serve(spawner &s) {
  for (;;) {
    int next_deadline = watch_starts(s);
    pollfd fds[4] = {{s.request_fd, POLLIN, 0},
                     {s.signal_fd, POLLIN, 0},
                     {s.exit_fd, static_cast<short>(POLLIN | (s.exits_unsent.empty() ? 0 : POLLOUT)), 0},
                     {s.spawn_fd, POLLIN, 0}};
    if (poll(fds, 4, next_deadline) < 0) {
      if (errno == EINTR) continue;
      lwsl_err("spawner: poll: %s\n", strerror(errno));
      end_all(s);
    }
    bool server_gone = (fds[2].revents & (POLLHUP | POLLERR)) != 0;
    if ((fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo info[8];
      ssize_t n = read(s.signal_fd, info, sizeof(info));
      // SIGTERM comes from the server's death, or from a service manager
      // that stops the whole unit: the server then ends its sessions in
      // order, and the spawner stays for that.
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(info[0])); i++)
        if (info[i].ssi_signo == SIGTERM && getppid() != s.server) server_gone = true;
      reap(s);
    }
    if ((fds[2].revents & POLLOUT) != 0) flush_exits(s);
    if ((fds[2].revents & POLLIN) != 0) take_pings(s, &server_gone);
    if ((fds[0].revents & POLLIN) != 0) take_request(s, s.request_fd, &server_gone);
    else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) server_gone = true;
    if ((fds[3].revents & POLLIN) != 0) take_request(s, s.spawn_fd, &server_gone);
    else if ((fds[3].revents & (POLLHUP | POLLERR)) != 0) server_gone = true;
    if (server_gone) end_all(s);
  }
}

// What the guard is started with: descriptors, all of them the spawner's.
struct guard_plan {
  int pipe_in;        // read end of a pipe whose write end only the spawner holds
  int pipe_out;       // that write end, closed in the guard
  int server_pidfd;   // the server's pid descriptor
  int spawner_pidfd;  // the spawner's
  int sockets[4];     // the spawner's sockets and signal descriptor, closed in the guard
};

// The guard makes sure that nothing of the sessions outlives the spawner,
// and that the spawner does not outlive the server: the server runs as
// another user and may not signal it, so the kernel drops its parent-death
// signal, and a spawner that is stopped or stuck cannot act on the end of
// its sockets. Once the server is gone the guard kills the spawner; once
// the spawner is gone (however it went) it kills whatever lives in the
// sessions' cgroups (the commands die with the spawner, but not what they
// started outside their process group), removes them and ends.
[[noreturn]] void run_guard(void *arg) {
  const auto *plan = static_cast<const guard_plan *>(arg);
  prctl(PR_SET_NAME, "kobu-guard");
  if (!keep_capabilities(guard_caps)) _exit(1);
  close(plan->pipe_out);
  // The server must see the spawner's end when it comes: no socket stays here.
  for (int fd : plan->sockets) close(fd);
  // A stop of the whole service reaches the guard too; it stays until its
  // work is done.
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  pollfd fds[2] = {{plan->pipe_in, POLLIN, 0}, {plan->server_pidfd, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      syscall(SYS_pidfd_send_signal, plan->spawner_pidfd, SIGKILL, nullptr, 0);
      fds[1].fd = -1;
    }
    if (fds[0].revents != 0) break;
  }
  cgroup_kill_all();
  _exit(0);
}

// Forks the guard while the spawner's parent is still the server.
bool start_guard(spawner &s) {
  int pipe_ends[2];
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
  guard_plan plan{pipe_ends[0], pipe_ends[1], static_cast<int>(syscall(SYS_pidfd_open, s.server, 0)),
                  static_cast<int>(syscall(SYS_pidfd_open, s.self, 0)), {s.request_fd, s.exit_fd, s.spawn_fd, s.signal_fd}};
  pid_t pid = -1;
  int err = errno;
  // The server's descriptor is of the right process only while the server
  // is still the parent.
  if (plan.server_pidfd >= 0 && plan.spawner_pidfd >= 0 && getppid() == s.server) {
    pid = child_fork_run(run_guard, &plan);
    err = errno;
  }
  for (int fd : {pipe_ends[0], plan.server_pidfd, plan.spawner_pidfd})
    if (fd >= 0) close(fd);
  if (pid < 0) {
    close(pipe_ends[1]);
    errno = err;
    return false;
  }
  // Held until the spawner's end; its sessions never see it (close-on-exec,
  // and closed before their exec anyway).
  return true;
}

[[noreturn]] void run_spawner(const spawn_policy &policy, pid_t server_pid, int request_fd, int exit_fd,
                              int spawn_fd) {
  prctl(PR_SET_NAME, "kobu-spawner");
  // Its own session: a Ctrl-C on kobu's terminal is the server's to act on.
  setsid();
  prctl(PR_SET_DUMPABLE, 0);
  keep_only({request_fd, exit_fd, spawn_fd});
  // The sessions' directory was closed with the rest.
  bool tree_open = !cgroup_enabled() || cgroup_reopen();
  int tree_errno = errno;
  for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);
  int signal_fd = signalfd(-1, &wanted, SFD_CLOEXEC | SFD_NONBLOCK);
  spawner s{&policy, request_fd, exit_fd, spawn_fd, request_fd, signal_fd, getpid(), server_pid, {}, {}, {}};
  if (!tree_open) {
    reply(s, {tree_errno, 0, 0, std::string("cannot open the sessions' cgroups: ") + strerror(tree_errno)});
    _exit(1);
  }
  // The guard is forked first: it keeps capabilities of its own.
  const char *failed = signal_fd < 0                         ? "signalfd: "
                       : !start_guard(s)                       ? "cannot start its guard: "
                       : policy.hardened && !harden()          ? "cannot harden the sessions: "
                       : !keep_capabilities(kept_caps)         ? "cannot drop capabilities: "
                                                               : nullptr;
  if (failed != nullptr) {
    // The server says why, in its one line, and does not start.
    int err = errno;
    reply(s, {err, 0, 0, std::string(failed) + strerror(err)});
    _exit(1);
  }
  // The spawner dies with the server, even stopped, where the kernel lets
  // the server signal it (the guard sees to it where not). Set after the
  // capabilities are cut, which clears it; a server that is gone already
  // has left the spawner to init.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != server_pid) _exit(0);
  fcntl(exit_fd, F_SETFL, O_NONBLOCK);
  // Confined: the server may go on.
  reply(s, {0, s.self, 0, ""});
  serve(s);
}

}  // namespace

pid_t spawner_fork(const spawn_policy &policy, void (*forget_secrets)(), int *request_fd, int *exit_fd,
                   int *spawn_fd) {
  int pairs[3][2];
  int made = 0;
  for (; made < 3; made++)
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pairs[made]) != 0) break;
  if (made < 3) {
    int err = errno;
    for (int i = 0; i < made; i++) {
      close(pairs[i][0]);
      close(pairs[i][1]);
    }
    errno = err;
    return -1;
  }
  pid_t server_pid = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    if (forget_secrets != nullptr) forget_secrets();
    for (auto &pair : pairs) close(pair[0]);
    run_spawner(policy, server_pid, pairs[0][1], pairs[1][1], pairs[2][1]);
  }
  int err = errno;
  for (auto &pair : pairs) close(pair[1]);
  if (pid < 0) {
    for (auto &pair : pairs) close(pair[0]);
    errno = err;
    return -1;
  }
  *request_fd = pairs[0][0];
  *exit_fd = pairs[1][0];
  *spawn_fd = pairs[2][0];
  return pid;
}
