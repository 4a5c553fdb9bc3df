// Commands on pseudo-terminals: spawning, paced reading, writing, resizing,
// signalling, and reaping when the child's pid descriptor says it has ended.
#include "pty.h"

#include <fcntl.h>
#include <libwebsockets.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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
#include <string>

#include "connection_limits.h"
#include "events.h"
#include "utils.h"

extern char **environ;

// From libutil. Its header is <pty.h>, which this project's own pty.h
// shadows on the include path, so the declaration is repeated here.
extern "C" int forkpty(int *master, char *name, const termios *attrs, const winsize *size);

namespace {

// Once the child is reaped, members of its group that are still dying from
// the close signal are looked for this often until the grace is over.
constexpr uint64_t group_poll_ms = 50;

void close_cb(uv_handle_t *handle) noexcept { free(handle); }

void take_exec_report(pty_process *p);

// The spawned records, newest first.
pty_process *live_records = nullptr;

void add_live(pty_process *p) {
  p->prev_live = nullptr;
  p->next_live = live_records;
  if (live_records != nullptr) live_records->prev_live = p;
  live_records = p;
}

void remove_live(pty_process *p) {
  if (p->prev_live != nullptr) p->prev_live->next_live = p->next_live;
  if (p->next_live != nullptr) p->next_live->prev_live = p->prev_live;
  if (live_records == p) live_records = p->next_live;
  p->prev_live = p->next_live = nullptr;
}

// Frees what the record owns besides its handles.
void release_owned(pty_process *p) {
  free(p->argv);
  if (p->envp != nullptr)
    for (char **entry = p->envp; *entry != nullptr; entry++) free(*entry);
  free(p->envp);
  free(p->cwd);
}

// The close callback of the record's own wake-up handle is the last thing
// that touches the record, so it frees it.
void async_free_cb(uv_handle_t *handle) noexcept {
  auto *p = static_cast<pty_process *>(handle->data);
  if (p->spawned) remove_live(p);
  release_owned(p);
  delete p;
}

// The timer closes first; the wake-up handle after it, so that exactly one
// close callback frees the record.
void timer_close_cb(uv_handle_t *handle) noexcept {
  auto *p = static_cast<pty_process *>(handle->data);
  uv_close(reinterpret_cast<uv_handle_t *>(&p->async), async_free_cb);
}

void release_handles(pty_process *p) {
  uv_close(reinterpret_cast<uv_handle_t *>(&p->timer), timer_close_cb);
}

// Signals the child's group. Before the reap the pid is still ours (a zombie
// holds it), so when the group does not exist yet (the child has not reached
// setsid) the child alone gets it; it has every signal blocked until it has
// reset its dispositions, and takes it then. After the reap the number is
// held only by the group's members, so only the group is signalled.
bool signal_group(pty_process *p, int sig) {
  if (kill(-p->pid, sig) == 0) return true;
  if (errno == ESRCH && !p->reaped) return kill(p->pid, sig) == 0;
  return false;
}

// True while the group has a member; before the reap the child counts.
bool group_alive(const pty_process *p) {
  if (!p->reaped) return true;
  return kill(-p->pid, 0) == 0 || errno == EPERM;
}

void kill_group(pty_process *p) {
  lwsl_notice(SESSION_LOG "sending SIGKILL to process group, pid: %d\n",
              session_log_id(p->session_id), p->pid);
  signal_group(p, SIGKILL);
  p->killed = true;
}

// Nothing of the group is left to wait for.
bool group_done(const pty_process *p) {
  return !p->closing || p->killed || p->close_grace_ms < 0 || !group_alive(p);
}

void timer_cb(uv_timer_t *timer) noexcept;

// Before the reap only the deadline matters (the reap itself wakes the
// loop); after it, an emptied group is noticed by polling.
void arm_timer(pty_process *p) {
  if (!p->closing || p->killed || p->close_grace_ms <= 0) return;
  uint64_t now = uv_now(p->loop);
  uint64_t delay = p->deadline > now ? p->deadline - now : 0;
  if (p->exit_reported) delay = std::min(delay, group_poll_ms);
  uv_timer_start(&p->timer, timer_cb, delay, 0);
}

void timer_cb(uv_timer_t *timer) noexcept {
  auto *p = static_cast<pty_process *>(timer->data);
  if (uv_now(p->loop) >= p->deadline && group_alive(p)) {
    lwsl_notice(SESSION_LOG "process group still alive after %lld ms, pid: %d\n",
                session_log_id(p->session_id),
                static_cast<long long>(p->close_grace_ms), p->pid);
    kill_group(p);
    announce_escalation_kill(p->pid);
  }
  if (p->exit_reported && group_done(p))
    release_handles(p);
  else
    arm_timer(p);
}

// The close signal, and SIGCONT so that a stopped group acts on it, then the
// grace; a grace of 0 kills at once, a negative one never.
void begin_close(pty_process *p) {
  if (p->closing) return;
  p->closing = true;
  if (!group_alive(p)) return;
  lwsl_notice(SESSION_LOG "killing process, pid: %d\n", session_log_id(p->session_id), p->pid);
  if (p->close_grace_ms == 0) {
    kill_group(p);
    return;
  }
  signal_group(p, p->close_signal);
  if (p->close_signal != SIGKILL && p->close_signal != SIGCONT) signal_group(p, SIGCONT);
  if (p->close_grace_ms > 0) {
    p->deadline = uv_now(p->loop) + static_cast<uint64_t>(p->close_grace_ms);
    arm_timer(p);
  }
}

// Hands libuv a buffer; once the child is gone and others hold the terminal,
// never more than what is still to be delivered.
void alloc_cb(uv_handle_t *handle, size_t suggested, uv_buf_t *buf) noexcept {
  auto *p = static_cast<pty_process *>(handle->data);
  size_t size = suggested;
  if (p->drain_bounded) size = std::min(size, p->drain_left);
  buf->base = static_cast<char *>(xmalloc(size));
  buf->len = size;
}

void read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf) noexcept;

void stop_reading(pty_process *p) {
  if (!p->reading) return;
  uv_read_stop(reinterpret_cast<uv_stream_t *>(p->out));
  p->reading = false;
}

// The end is owed without another read when reading cannot start, or when
// the bytes that were left at the reaping have all gone out.
bool end_due(const pty_process *p) {
  return p->read_failed || (p->drain_bounded && p->drain_left == 0);
}

// Reading runs exactly while the owner waits for a chunk and the client has
// not paused; an end that is due without reading is reported from async_cb,
// never from inside the owner's own call.
void update_reading(pty_process *p) {
  if (!p->spawned || p->exit_reported) return;
  bool wanted = p->want_chunk && !p->paused && !p->detached && !p->output_ended;
  if (wanted && !end_due(p)) {
    if (!p->reading) {
      int err = uv_read_start(reinterpret_cast<uv_stream_t *>(p->out), alloc_cb, read_cb);
      if (err == 0)
        p->reading = true;
      else
        p->read_failed = true;
    }
  } else {
    stop_reading(p);
  }
  if (wanted && end_due(p)) uv_async_send(&p->async);
}

// The pid descriptor is closed once libuv has stopped watching it.
void close_exit_watch(pty_process *p) {
  if (p->exit_watch == nullptr) return;
  uv_close(reinterpret_cast<uv_handle_t *>(p->exit_watch), close_cb);
  p->exit_watch = nullptr;
  close(p->pidfd);
  p->pidfd = -1;
}

// Both events have come: report the exit once, then close every handle. The
// record itself goes in async_free_cb, after the current callback returns.
void finish(pty_process *p) {
  p->exit_reported = true;
  stop_reading(p);
  p->exit_cb(p);
  uv_close(reinterpret_cast<uv_handle_t *>(p->in), close_cb);
  uv_close(reinterpret_cast<uv_handle_t *>(p->out), close_cb);
  p->in = nullptr;
  p->out = nullptr;
  close(p->fd);
  p->fd = -1;
  close_exit_watch(p);
  // Members of the group that outlive a child that ended by itself get the
  // same ending as after a close.
  if (!p->closing && p->close_grace_ms >= 0 && group_alive(p)) begin_close(p);
  if (group_done(p))
    release_handles(p);
  else
    arm_timer(p);
}

// The second of the two events has come: the child is reaped and the output
// has ended or nobody wants it any more.
bool may_finish(const pty_process *p) {
  return p->reaped && (p->output_ended || p->detached) && !p->exit_reported;
}

// Answers the owner's open request with the end of the output.
void report_end(pty_process *p) {
  p->want_chunk = false;
  p->output_ended = true;
  stop_reading(p);
  p->output_cb(p, nullptr, true);
}

// One read per request: the chunk goes to the owner, and reading goes on only
// if the owner asked for the next one from inside its callback; a read that
// yields nothing keeps the request open.
void read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf) noexcept {
  auto *p = static_cast<pty_process *>(stream->data);
  if (nread == 0 || nread == UV_ENOBUFS || p->detached) {
    free(buf->base);
    return;
  }
  p->want_chunk = false;
  if (nread < 0) {
    stop_reading(p);
    // UV_EOF, or UV_EIO once nobody holds the terminal's other side.
    free(buf->base);
    p->output_ended = true;
    p->output_cb(p, nullptr, true);
    if (may_finish(p)) finish(p);
    return;
  }
  // A read returns at most what the terminal's line discipline holds (about
  // 4 KiB); a fast child has refilled it by now, so take what is there into
  // the same chunk, which costs one message and one writable turn instead
  // of one per 4 KiB.
  size_t room = buf->len;
  if (p->drain_bounded) room = std::min(room, p->drain_left);
  uv_os_fd_t fd = -1;
  uv_fileno(reinterpret_cast<uv_handle_t *>(stream), &fd);
  while (static_cast<size_t>(nread) < room) {
    ssize_t more = read(fd, buf->base + nread, room - static_cast<size_t>(nread));
    if (more <= 0) break;  // nothing more now; an end or error shows on the next read
    nread += more;
  }
  if (p->drain_bounded) p->drain_left -= std::min(p->drain_left, static_cast<size_t>(nread));
  // A command that prints has usually been exec'd by now, so the pipe that
  // would report a failed exec is seldom held for the whole session.
  take_exec_report(p);
  // The read buffer becomes the chunk; a short read gives back the rest.
  auto *chunk = static_cast<pty_buf *>(xmalloc(sizeof(pty_buf)));
  chunk->base = static_cast<char *>(static_cast<size_t>(nread) < buf->len
                                        ? xrealloc(buf->base, nread)
                                        : buf->base);
  chunk->len = nread;
  p->output_cb(p, chunk, false);
  // An owner with room for another chunk has asked again by now. Reading is
  // left running for it rather than stopped and restarted: each restart
  // costs the loop two epoll_ctl calls on every keystroke's echo.
  update_reading(p);
}

// Takes in the child's end. Output the child wrote is still in
// the terminal; when nobody else holds the terminal it all comes out before
// the read end fails, otherwise only what is readable now is delivered, so a
// background process cannot keep the record alive.
void take_reap(pty_process *p) {
  // The exit watch only looked: the child is a zombie and its pid still ours
  // until here, so nothing signalled before this point can reach another
  // process.
  while (waitpid(p->pid, nullptr, 0) == -1 && errno == EINTR) {
  }
  p->reaped = true;
  // The child is gone, so its report is complete: an errno or nothing.
  take_exec_report(p);
  if (p->output_ended || p->detached) return;
  // poll also moves bytes the kernel still has in flight into the read buffer.
  pollfd pfd{p->fd, POLLIN, 0};
  if (poll(&pfd, 1, 0) >= 0 && (pfd.revents & POLLHUP) != 0) return;
  int readable = 0;
  if (ioctl(p->fd, FIONREAD, &readable) < 0 || readable < 0) readable = 0;
  p->drain_bounded = true;
  p->drain_left = static_cast<size_t>(readable);
}

// Runs on the loop for the child's end and for the layer's own kicks; it
// looks at the state afresh each time, as wake-ups coalesce.
void async_cb(uv_async_t *handle) noexcept {
  auto *p = static_cast<pty_process *>(handle->data);
  if (p->exit_reported) return;
  if (!p->reaped && p->waited.load(std::memory_order_acquire)) take_reap(p);
  if (!p->output_ended && !p->detached && p->want_chunk && !p->paused && end_due(p))
    report_end(p);
  if (may_finish(p))
    finish(p);
  else
    update_reading(p);
}

// glibc's <sys/pidfd.h> declares pidfd_open without C linkage, so the
// system call is made directly.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Records the status of a child that has ended; false while it has not. It
// leaves the child unreaped (take_reap reaps it), so the loop may signal the
// pid until it has taken the end in. A failed wait leaves the status at -1
// and 0.
bool note_end(pty_process *p) {
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(p->pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc == -1 && errno == EINTR);
  if (rc == 0 && info.si_pid == 0) return false;
  if (rc == 0 && info.si_pid == p->pid) {
    if (info.si_code == CLD_EXITED) {
      p->exit_code.store(info.si_status);
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      p->exit_signal.store(info.si_status);
      p->exit_code.store(128 + info.si_status);
    }
  }
  p->waited.store(true, std::memory_order_release);
  return true;
}

// The child's pid descriptor is readable once the child has ended, so the
// wait that follows does not block. Watching it on the loop replaces a
// waiter thread per child: no thread to create for each spawn, and no stack
// per session for every later fork to copy.
void exit_watch_cb(uv_poll_t *handle, int, int) noexcept {
  auto *p = static_cast<pty_process *>(handle->data);
  if (p->waited.load(std::memory_order_acquire) || !note_end(p)) return;
  uv_poll_stop(handle);
  async_cb(&p->async);
}

// A finished, failed or cancelled write: its buffer and request go either way.
void write_cb(uv_write_t *req, int) noexcept {
  pty_buf_free(static_cast<pty_buf *>(req->data));
  auto *p = static_cast<pty_process *>(req->handle->data);
  free(req);
  // The owner may have stopped taking input until the queue shrinks.
  // Writes cancelled while the handles close after the exit callback have
  // no owner left to tell.
  if (p != nullptr && !p->detached && !p->exit_reported && p->written_cb != nullptr) p->written_cb(p);
}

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

// The child's environment: the inherited one without the service manager's
// entries, with the record's entries put in as putenv would, built before
// the fork so that the child allocates nothing between fork and exec.
char **merge_env(char **envp) {
  size_t inherited = 0, added = 0;
  while (environ != nullptr && environ[inherited] != nullptr) inherited++;
  while (envp != nullptr && envp[added] != nullptr) added++;
  auto **env = static_cast<char **>(xmalloc((inherited + added + 1) * sizeof(char *)));
  size_t count = 0;
  for (size_t i = 0; i < inherited; i++)
    if (!service_manager_entry(environ[i])) env[count++] = environ[i];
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

// Writes without allocating, for the child between fork and exec.
void write_all(int fd, const char *text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= n;
  }
}

// Closes every descriptor above 2 but keep, for kernels without close_range
// too.
void close_inherited(int keep) {
  if (close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0 &&
      close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0)
    return;
  rlimit limit{};
  int top = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  for (int fd = 3; fd < top; fd++)
    if (fd != keep) close(fd);
}

// A command is this much more likely than kobu to be chosen by the kernel
// when memory runs out: one runaway command then costs its own session, not
// the server and with it every session. Raising the score needs no
// privilege, so the child does it itself before exec.
constexpr int oom_score_raise = 500;
constexpr int oom_score_max = 1000;

// The score for a child, as the text the child writes; made before the fork.
void child_oom_score(char *text, size_t size) {
  text[0] = '\0';
  FILE *f = fopen("/proc/self/oom_score_adj", "re");
  if (f == nullptr) return;
  int own = 0;
  bool read = fscanf(f, "%d", &own) == 1;
  fclose(f);
  if (read) snprintf(text, size, "%d\n", std::min(own + oom_score_raise, oom_score_max));
}

// In the child: writes the score made by child_oom_score; a failure leaves
// the inherited one.
void set_oom_score(const char *text) {
  if (text[0] == '\0') return;
  int fd = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  write_all(fd, text);
  close(fd);
}

// Reports why the child cannot run the command, on the terminal, and ends it.
[[noreturn]] void child_failed(const char *what, int err) {
  write_all(STDERR_FILENO, what);
  write_all(STDERR_FILENO, strerror(err));
  write_all(STDERR_FILENO, "\n");
  _exit(256 - err);
}

// In the forked child: forkpty has made it the leader of a new session and
// process group on the terminal. It starts with every signal blocked (see
// pty_spawn), so none of the server's handlers can run here: a Ctrl-C that
// arrives now waits until the dispositions are the default ones. Only the
// terminal (0 to 2) reaches the command; report, the write end of a
// close-on-exec pipe, carries the errno of a failed exec to the server, and
// a successful exec closes it without a word.
[[noreturn]] void exec_child(const pty_process *p, char **env, const char *oom_score, int report) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &dfl, nullptr);
  // The pipe's end may sit anywhere; above 2 it is kept (and closed by the exec).
  if (report <= STDERR_FILENO) report = -1;
  close_inherited(report);
  descriptor_limit_restore();
  set_oom_score(oom_score);
  if (p->cwd != nullptr && chdir(p->cwd) != 0) child_failed("chdir failed: ", errno);
  environ = env;
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvp(p->argv[0], p->argv);
  int err = errno;
  if (report >= 0) {
    ssize_t n;
    do n = write(report, &err, sizeof(err));
    while (n < 0 && errno == EINTR);
  }
  child_failed("execvp failed\n: ", err);
}

// Reads what the child said about its exec without waiting: an errno when
// the exec failed, the end of the pipe when it succeeded; nothing yet while
// the child has not come that far. Both answers close the pipe.
void take_exec_report(pty_process *p) {
  if (p->exec_report_fd < 0) return;
  int err = 0;
  ssize_t n;
  do n = read(p->exec_report_fd, &err, sizeof(err));
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return;
  if (n == static_cast<ssize_t>(sizeof(err)) && err > 0) p->exec_error = err;
  close(p->exec_report_fd);
  p->exec_report_fd = -1;
}

bool fd_set_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if ((flags & FD_CLOEXEC) != 0) return true;
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Opens a pipe handle on its own close-on-exec duplicate of the master.
int fd_duplicate(int fd, uv_pipe_t *pipe) {
  int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return -errno;
  int err = uv_pipe_open(pipe, dup_fd);
  if (err != 0) close(dup_fd);
  return err;
}

uv_pipe_t *new_pipe(uv_loop_t *loop, pty_process *p) {
  auto *pipe = static_cast<uv_pipe_t *>(xmalloc(sizeof(uv_pipe_t)));
  uv_pipe_init(loop, pipe, 0);
  pipe->data = p;
  return pipe;
}

// Everything the parent needs around a forked child; a negative result
// leaves the handles made so far in the record for process_free.
int set_up(pty_process *p, int master, int pid) {
  int flags = fcntl(master, F_GETFL);
  if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0 || !fd_set_cloexec(master))
    return -errno;
  p->out = new_pipe(p->loop, p);
  p->in = new_pipe(p->loop, p);
  int err = fd_duplicate(master, p->out);
  if (err == 0) err = fd_duplicate(master, p->in);
  if (err != 0) return err;
  err = uv_async_init(p->loop, &p->async, async_cb);
  if (err != 0) return err;
  p->async.data = p;
  uv_timer_init(p->loop, &p->timer);
  p->timer.data = p;
  p->async_open = true;
  p->pid = pid;
  int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    // Only a child that is gone already, reaped by the kernel because
    // SIGCHLD is ignored, has no pid to open: its end is taken in at once.
    if (errno != ESRCH) return -errno;
    note_end(p);
    uv_async_send(&p->async);
    return 0;
  }
  p->exit_watch = static_cast<uv_poll_t *>(xmalloc(sizeof(uv_poll_t)));
  err = uv_poll_init(p->loop, p->exit_watch, pidfd);
  if (err != 0) {
    free(p->exit_watch);
    p->exit_watch = nullptr;
    close(pidfd);
    return err;
  }
  p->exit_watch->data = p;
  p->pidfd = pidfd;
  return uv_poll_start(p->exit_watch, UV_READABLE, exit_watch_cb);
}

// Whether one candidate path names something exec could run.
int exec_check(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return errno;
  // exec refuses directories and anything else that is not a file.
  if (!S_ISREG(st.st_mode)) return EACCES;
  return access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

}  // namespace

int pty_command_error(const char *file, const char *path) {
  if (file == nullptr || file[0] == '\0') return ENOENT;
  if (strchr(file, '/') != nullptr) return exec_check(file);
  // execvp's own rules: no PATH means the system's default, an empty
  // element is the current directory, a denied candidate is remembered while
  // the search goes on, and a missing one is passed over.
  if (path == nullptr) path = "/bin:/usr/bin";
  int result = ENOENT;
  for (const char *dir = path;; dir++) {
    const char *end = strchrnul(dir, ':');
    std::string candidate(dir, static_cast<size_t>(end - dir));
    if (candidate.empty()) candidate = ".";
    candidate += '/';
    candidate += file;
    int err = exec_check(candidate);
    if (err == 0) return 0;
    if (err == EACCES) result = EACCES;
    if (*end == '\0') break;
    dir = end;
  }
  return result;
}

pty_buf *pty_buf_init(const char *base, size_t len) {
  auto *buf = static_cast<pty_buf *>(xmalloc(sizeof(pty_buf)));
  buf->base = nullptr;
  buf->len = len;
  if (len > 0) {
    buf->base = static_cast<char *>(xmalloc(len));
    memcpy(buf->base, base, len);
  }
  return buf;
}

void pty_buf_free(pty_buf *buf) {
  if (buf == nullptr) return;
  free(buf->base);
  free(buf);
}

pty_process *process_init(void *ctx, uv_loop_t *loop, char **argv, char **envp) {
  auto *p = new pty_process();
  p->ctx = ctx;
  p->loop = loop;
  p->argv = argv;
  p->envp = envp;
  p->columns = 80;
  p->rows = 24;
  p->exit_code.store(-1);
  p->fd = -1;
  p->pidfd = -1;
  p->exec_report_fd = -1;
  p->close_signal = SIGHUP;
  p->close_grace_ms = 5000;
  return p;
}

// Forks the child on a new terminal and ties it to the loop; any failure
// after the fork kills and reaps the child, so no zombie and no callback.
// Every signal is blocked across the fork: the child inherits the server's
// handlers, which write into the loop's signal pipe, and must not run them
// before it has put the defaults back.
int pty_spawn(pty_process *p, pty_read_cb output_cb, pty_exit_cb exit_cb) {
  winsize size{p->rows, p->columns, 0, 0};
  char **env = merge_env(p->envp);
  char oom_score[16];
  child_oom_score(oom_score, sizeof(oom_score));
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    free(env);
    return -err;
  }
  int master = -1;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) exec_child(p, env, oom_score, report[1]);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  free(env);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    errno = fork_errno;
    return -fork_errno;
  }
  p->exec_report_fd = report[0];
  fcntl(report[0], F_SETFL, O_NONBLOCK);

  p->output_cb = output_cb;
  p->exit_cb = exit_cb;
  int err = set_up(p, master, pid);
  if (err != 0) {
    close(master);
    close(p->exec_report_fd);
    p->exec_report_fd = -1;
    uv_kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    p->pid = 0;
    errno = -err;
    return err;
  }
  p->fd = master;
  p->spawned = true;
  add_live(p);
  return 0;
}

bool process_running(pty_process *p) {
  return p != nullptr && p->pid > 0 && !p->waited.load(std::memory_order_acquire) &&
         uv_kill(p->pid, 0) == 0;
}

void pty_read_next(pty_process *p) {
  if (p == nullptr || !p->spawned || p->want_chunk || p->output_ended || p->detached) return;
  p->want_chunk = true;
  update_reading(p);
}

void pty_pause(pty_process *p) {
  if (p == nullptr) return;
  p->paused = true;
  update_reading(p);
}

void pty_resume(pty_process *p) {
  if (p == nullptr) return;
  p->paused = false;
  update_reading(p);
}

void pty_detach(pty_process *p) {
  if (p == nullptr || !p->spawned || p->exit_reported || p->detached) return;
  p->detached = true;
  p->want_chunk = false;
  stop_reading(p);
  // A child already reaped is released from async_cb, not inside this call.
  if (p->reaped) uv_async_send(&p->async);
}

int pty_write(pty_process *p, pty_buf *buf) {
  if (p == nullptr) {
    pty_buf_free(buf);
    return UV_ESRCH;
  }
  if (p->in == nullptr) {
    pty_buf_free(buf);
    return UV_EBADF;
  }
  uv_buf_t data = uv_buf_init(buf->base, static_cast<unsigned int>(buf->len));
  auto *req = static_cast<uv_write_t *>(xmalloc(sizeof(uv_write_t)));
  req->data = buf;
  int err = uv_write(req, reinterpret_cast<uv_stream_t *>(p->in), &data, 1, write_cb);
  if (err != 0) {
    // Refused at once: write_cb will never run.
    pty_buf_free(buf);
    free(req);
  }
  return err;
}

size_t pty_write_queue_size(const pty_process *p) {
  if (p == nullptr || p->in == nullptr) return 0;
  return uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t *>(p->in));
}

bool pty_resize(pty_process *p) {
  if (p == nullptr || p->columns == 0 || p->rows == 0 || p->fd < 0) return false;
  winsize size{p->rows, p->columns, 0, 0};
  return ioctl(p->fd, TIOCSWINSZ, &size) == 0;
}

bool pty_kill(pty_process *p, int sig) {
  // The child leads its own process group, whose id is its pid.
  return p != nullptr && p->pid > 0 && p->spawned && !p->exit_reported && signal_group(p, sig);
}

void pty_close(pty_process *p) {
  if (p == nullptr || !p->spawned || p->exit_reported) return;
  pty_detach(p);
  begin_close(p);
}

void pty_kill_all() {
  for (pty_process *p = live_records; p != nullptr; p = p->next_live)
    if (p->pid > 0 && !(p->reaped && p->killed)) signal_group(p, SIGKILL);
}

void process_free(pty_process *p) {
  if (p == nullptr) return;
  if (p->spawned) {
    pty_detach(p);
    return;
  }
  if (p->in != nullptr) uv_close(reinterpret_cast<uv_handle_t *>(p->in), close_cb);
  if (p->out != nullptr) uv_close(reinterpret_cast<uv_handle_t *>(p->out), close_cb);
  p->in = nullptr;
  p->out = nullptr;
  close_exit_watch(p);
  if (p->async_open) {
    release_handles(p);
    return;
  }
  release_owned(p);
  delete p;
}
