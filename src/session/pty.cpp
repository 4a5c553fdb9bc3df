// Commands on pseudo-terminals: spawning, paced reading, writing, resizing,
// ending the process group, and reaping when the child's pid descriptor
// says it has ended.
#include "session/pty.h"

#include <fcntl.h>
#include <libwebsockets.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/utils.h"
#include "service/descriptor_limit.h"
#include "service/events.h"
#include "session/cgroup.h"
#include "session/child_setup.h"
#include "session/child_start.h"
#include "session/child_start_thread.h"
#include "session/spawner.h"

namespace {

// The life of a handle. Two events end a child, in either order: the end of
// its output (reported to the owner, or the owner detached) and its reaping.
// Whichever handler sees the second one reports the exit.
enum class pty_state {
  running,       // neither event yet
  output_ended,  // the output has ended; the child is not reaped yet
  reaped,        // the child is reaped; its output is still being delivered
  exited,        // both: the exit callback has run and the terminal is closed;
                 // the process group may still be being ended
  closing,       // the handles are closing; the last close callback frees the handle
};

// Ending the process group, which may go on after the exit callback.
enum class group_end {
  none,       // nothing sent
  signalled,  // the close signal has gone out; SIGKILL follows at the deadline
  killed,     // SIGKILL has gone out; nothing more to do
};

}  // namespace

struct pty_process {
  pty_options options;  // as given to pty_spawn, without its pointers
  uv_loop_t *loop;
  int pid;
  int fd;              // the terminal's master side; -1 once exited
  int exec_report_fd;  // the child's report on its exec, until read; else -1
  bool via_spawner;    // started by the spawner, which signals and reaps it
  pty_state state;
  pty_status status;
  // Reading, one chunk per request.
  bool want_chunk;   // the owner asked for a chunk and has not received it
  bool reading;      // uv_read_start is active on out
  bool read_failed;  // reading could not start: the end is due instead
  bool streaming;    // the last chunk's filling read found more: the child writes fast
  bool paused;       // the client asked to pause
  bool detached;     // the owner wants no more output or written callbacks
  bool drain_bounded;  // reaped while others hold the terminal: only drain_left more bytes
  size_t drain_left;
  group_end group;
  uint64_t deadline;  // loop time at which the group gets SIGKILL
  // The handles live in the handle; the close callback of the last one frees it.
  uv_pipe_t out;         // read one chunk at a time
  uv_pipe_t in;          // written by pty_write
  uv_poll_t exit_watch;  // the child's pid descriptor, readable at its end
  int pidfd;             // that descriptor, or -1
  uv_timer_t timer;      // deferred work, the group's deadline, then polls for an empty group
  int open_handles;      // made and not yet closed
  // Every spawned handle not yet freed, for pty_kill_all.
  pty_process *prev_live;
  pty_process *next_live;
};

namespace {

// Why the spawner refused the last request it refused.
char spawn_refusal[spawn_reason_max + 1] = "";

// Once the child is reaped, members of its group that are still dying from
// the close signal are looked for this often until the grace is over.
constexpr uint64_t group_poll_ms = 50;

// The spawned handles, newest first.
pty_process *live_handles = nullptr;

void add_live(pty_process *p) {
  p->prev_live = nullptr;
  p->next_live = live_handles;
  if (live_handles != nullptr) live_handles->prev_live = p;
  live_handles = p;
}

void remove_live(pty_process *p) {
  if (p->prev_live != nullptr) p->prev_live->next_live = p->next_live;
  if (p->next_live != nullptr) p->next_live->prev_live = p->prev_live;
  if (live_handles == p) live_handles = p->next_live;
  p->prev_live = p->next_live = nullptr;
}

uv_handle_t *as_handle(void *handle) { return static_cast<uv_handle_t *>(handle); }

// The last handle's close callback is the last thing that touches the
// record, so it frees it.
void handle_closed_cb(uv_handle_t *handle) noexcept {
  auto *p = static_cast<pty_process *>(handle->data);
  if (--p->open_handles > 0) return;
  remove_live(p);
  delete p;
}

// Closes one handle if it was made and is not closing already.
void close_handle(pty_process *p, void *handle) {
  if (as_handle(handle)->data != p || uv_is_closing(as_handle(handle))) return;
  uv_close(as_handle(handle), handle_closed_cb);
}

// Closes every handle that was made; with none the record goes at once.
void release(pty_process *p) {
  p->state = pty_state::closing;
  if (p->via_spawner) spawner_forget(p->pid);
  cgroup_session_close(p->loop, p->options.cgroup);
  p->options.cgroup = nullptr;
  if (p->pidfd >= 0) {
    close(p->pidfd);
    p->pidfd = -1;
  }
  if (p->exec_report_fd >= 0) {
    close(p->exec_report_fd);
    p->exec_report_fd = -1;
  }
  if (p->open_handles == 0) {
    remove_live(p);
    delete p;
    return;
  }
  close_handle(p, &p->out);
  close_handle(p, &p->in);
  close_handle(p, &p->exit_watch);
  close_handle(p, &p->timer);
}

// Signals the child's group. Before the reap the pid is still ours (a zombie
// holds it), so when the group does not exist yet (the child has not reached
// setsid) the child alone gets it; it has every signal blocked until it has
// reset its dispositions, and takes it then. After the reap the number is
// held only by the group's members, so only the group is signalled.
bool signal_group(const pty_process *p, int sig) {
  // The spawner applies the same rules to its own children; the server may
  // not signal another user's processes.
  if (p->via_spawner) return spawner_signal(p->pid, sig) == 0;
  bool reaped = p->state != pty_state::running && p->state != pty_state::output_ended;
  if (kill(-p->pid, sig) == 0) return true;
  if (errno == ESRCH && !reaped) return kill(p->pid, sig) == 0;
  return false;
}

// True while the group has a member; before the reap the child counts.
bool group_alive(const pty_process *p) {
  if (p->state == pty_state::running || p->state == pty_state::output_ended) return true;
  // A lost spawner has taken its children with it.
  if (p->via_spawner) return spawner_alive(p->pid) > 0;
  return kill(-p->pid, 0) == 0 || errno == EPERM;
}

void kill_group(pty_process *p) {
  lwsl_notice(SESSION_LOG "sending SIGKILL to process group, pid: %d\n",
              session_log_id(p->options.session_id), p->pid);
  signal_group(p, SIGKILL);
  p->group = group_end::killed;
}

// Nothing of the group is left to wait for.
bool group_done(const pty_process *p) {
  return p->group != group_end::signalled || p->options.close_grace_ms < 0 || !group_alive(p);
}

void timer_cb(uv_timer_t *timer) noexcept;

// Runs the layer's own callback on the loop's next turn, never inside the
// owner's call that made it due; timer_cb arms the group's deadline again.
void defer(pty_process *p) { uv_timer_start(&p->timer, timer_cb, 0, 0); }

// Before the reap only the deadline matters (the reap itself wakes the
// loop); after it, an emptied group is noticed by polling.
void arm_deadline(pty_process *p) {
  if (p->group != group_end::signalled || p->options.close_grace_ms <= 0) return;
  uint64_t now = uv_now(p->loop);
  uint64_t delay = p->deadline > now ? p->deadline - now : 0;
  if (p->state == pty_state::exited) delay = std::min(delay, group_poll_ms);
  uv_timer_start(&p->timer, timer_cb, delay, 0);
}

// The close signal, and SIGCONT so that a stopped group acts on it, then the
// grace; a grace of 0 kills at once, a negative one never.
void begin_close(pty_process *p) {
  if (p->group != group_end::none) return;
  p->group = group_end::signalled;
  if (!group_alive(p)) return;
  lwsl_notice(SESSION_LOG "killing process, pid: %d\n", session_log_id(p->options.session_id), p->pid);
  if (p->options.close_grace_ms == 0) {
    kill_group(p);
    return;
  }
  int sig = p->options.close_signal;
  signal_group(p, sig);
  if (sig != SIGKILL && sig != SIGCONT) signal_group(p, SIGCONT);
  if (p->options.close_grace_ms > 0) {
    p->deadline = uv_now(p->loop) + static_cast<uint64_t>(p->options.close_grace_ms);
    arm_deadline(p);
  }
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
  if (n == static_cast<ssize_t>(sizeof(err)) && err > 0) p->status.exec_error = err;
  close(p->exec_report_fd);
  p->exec_report_fd = -1;
}

// Hands libuv the data area of a new chunk, which becomes the chunk the
// owner gets; once the child is gone and others hold the terminal, never
// more than what is still to be delivered.
void alloc_cb(uv_handle_t *handle, size_t suggested, uv_buf_t *buf) noexcept {
  auto *p = static_cast<pty_process *>(handle->data);
  size_t size = suggested;
  if (p->drain_bounded) size = std::min(size, p->drain_left);
  auto *chunk = static_cast<pty_chunk *>(xmalloc(sizeof(pty_chunk) + p->options.headroom + size));
  chunk->data = reinterpret_cast<char *>(chunk + 1) + p->options.headroom;
  chunk->len = 0;
  buf->base = chunk->data;
  buf->len = size;
}

// The chunk whose data area libuv was given.
pty_chunk *chunk_of(const pty_process *p, char *base) {
  return reinterpret_cast<pty_chunk *>(base - p->options.headroom) - 1;
}

void read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf) noexcept;

// A first read at least this large says the child writes faster than the
// loop comes round, so more is worth reading into the same chunk.
constexpr size_t fill_after = 1024;

void stop_reading(pty_process *p) {
  if (!p->reading) return;
  uv_read_stop(reinterpret_cast<uv_stream_t *>(&p->out));
  p->reading = false;
}

bool output_over(const pty_process *p) {
  return p->state != pty_state::running && p->state != pty_state::reaped;
}

// The end is owed without another read when reading cannot start, or when
// the bytes that were left at the reaping have all gone out.
bool end_due(const pty_process *p) {
  return p->read_failed || (p->drain_bounded && p->drain_left == 0);
}

// The owner waits for a chunk and may have it.
bool chunk_wanted(const pty_process *p) {
  return p->want_chunk && !p->paused && !p->detached && !output_over(p);
}

// Reading runs exactly while a chunk is wanted; an end that is due without
// reading is reported from timer_cb, never from inside the owner's own call.
void update_reading(pty_process *p) {
  if (output_over(p)) return;
  bool wanted = chunk_wanted(p);
  if (wanted && !end_due(p)) {
    if (!p->reading) {
      int err = uv_read_start(reinterpret_cast<uv_stream_t *>(&p->out), alloc_cb, read_cb);
      if (err == 0)
        p->reading = true;
      else
        p->read_failed = true;
    }
  } else {
    stop_reading(p);
  }
  if (wanted && end_due(p)) defer(p);
}

// The second of the two events has come: report the end of the output when
// that was the second, then the exit, once; then close the terminal. The
// handle goes once the group is done too (timer_cb). The state is exited
// already while the owner's callbacks run, so that nothing they call
// reads, writes or signals the pid any more.
void finish(pty_process *p, bool report_output_end) {
  p->state = pty_state::exited;
  stop_reading(p);
  if (report_output_end) p->options.read_cb(p, nullptr, true);
  p->options.exit_cb(p, &p->status);
  close_handle(p, &p->in);
  close_handle(p, &p->out);
  close_handle(p, &p->exit_watch);
  close(p->fd);
  p->fd = -1;
  if (p->pidfd >= 0) close(p->pidfd);
  p->pidfd = -1;
  // Members of the group that outlive a child that ended by itself get the
  // same ending as after a close.
  if (p->group == group_end::none && p->options.close_grace_ms >= 0 && group_alive(p)) begin_close(p);
  if (group_done(p))
    release(p);
  else
    arm_deadline(p);
}

// The output has ended (or nobody wants it): the owner hears of it unless it
// detached, and when the child is reaped already that was the second event.
void report_end(pty_process *p) {
  p->want_chunk = false;
  stop_reading(p);
  if (p->state == pty_state::reaped) {
    finish(p, !p->detached);
    return;
  }
  p->state = pty_state::output_ended;
  if (!p->detached) p->options.read_cb(p, nullptr, true);
}

// One read per request: the chunk goes to the owner, and reading goes on only
// if the owner asked for the next one from inside its callback; a read that
// yields nothing keeps the request open.
void read_cb(uv_stream_t *stream, ssize_t nread, const uv_buf_t *buf) noexcept {
  auto *p = static_cast<pty_process *>(stream->data);
  // libuv reports an end it saw in a hang-up without a buffer.
  pty_chunk *chunk = buf->base != nullptr ? chunk_of(p, buf->base) : nullptr;
  if (nread == 0 || nread == UV_ENOBUFS || p->detached) {
    free(chunk);
    return;
  }
  p->want_chunk = false;
  if (nread < 0) {
    // UV_EOF, or UV_EIO once nobody holds the terminal's other side.
    free(chunk);
    report_end(p);
    return;
  }
  // A read returns at most what the terminal's line discipline holds (about
  // 4 KiB); a fast child has refilled it by now, so take what is there into
  // the same chunk, which costs one message and one writable turn instead
  // of one per 4 KiB. A small read from a child that is not streaming (an
  // echo, a prompt) is sent as it is: the read that would find the terminal
  // empty costs a system call per keystroke, and whatever the child writes
  // next makes the terminal readable again, so nothing waits for it.
  size_t room = buf->len;
  if (p->drain_bounded) room = std::min(room, p->drain_left);
  bool fill = p->streaming || static_cast<size_t>(nread) >= fill_after;
  size_t first = static_cast<size_t>(nread);
  while (fill && static_cast<size_t>(nread) < room) {
    ssize_t more = read(p->fd, buf->base + nread, room - static_cast<size_t>(nread));
    if (more <= 0) break;  // nothing more now; an end or error shows on the next read
    nread += more;
  }
  if (fill) p->streaming = static_cast<size_t>(nread) > first;
  if (p->drain_bounded) p->drain_left -= std::min(p->drain_left, static_cast<size_t>(nread));
  // A command that prints has usually been exec'd by now, so the pipe that
  // would report a failed exec is seldom held for the whole session.
  take_exec_report(p);
  // The chunk keeps the room of a full read: shrinking it would cost a call
  // for memory that is free again as soon as the chunk is sent.
  chunk->len = static_cast<size_t>(nread);
  p->options.read_cb(p, chunk, false);
  // An owner with room for another chunk has asked again by now. Reading is
  // left running for it rather than stopped and restarted: each restart
  // costs the loop two epoll_ctl calls on every keystroke's echo.
  update_reading(p);
}

// Takes in the child's end, status (from waitpid) when known. Output the
// child wrote is still in the terminal; when nobody else holds the terminal
// it all comes out before the read end fails, otherwise only what is
// readable now is delivered, so a background process cannot keep the
// handle alive.
void take_reap(pty_process *p, const int *status) {
  if (status != nullptr && WIFEXITED(*status)) {
    p->status.exit_code = WEXITSTATUS(*status);
  } else if (status != nullptr && WIFSIGNALED(*status)) {
    p->status.exit_signal = WTERMSIG(*status);
    p->status.exit_code = 128 + p->status.exit_signal;
  }
  // The child is gone, so its report is complete: an errno or nothing.
  take_exec_report(p);
  if (p->state == pty_state::output_ended) {
    finish(p, false);
    return;
  }
  p->state = pty_state::reaped;
  if (p->detached) {
    report_end(p);
    return;
  }
  // poll also moves bytes the kernel still has in flight into the read buffer.
  pollfd pfd{p->fd, POLLIN, 0};
  if (poll(&pfd, 1, 0) < 0 || (pfd.revents & POLLHUP) == 0) {
    int readable = 0;
    if (ioctl(p->fd, FIONREAD, &readable) < 0 || readable < 0) readable = 0;
    p->drain_bounded = true;
    p->drain_left = static_cast<size_t>(readable);
  }
  if (chunk_wanted(p) && end_due(p))
    report_end(p);
  else
    update_reading(p);
}

// The layer's deferred work and the group's deadline; it looks at the state
// afresh each time.
void timer_cb(uv_timer_t *timer) noexcept {
  auto *p = static_cast<pty_process *>(timer->data);
  // No report of its end will come from a lost spawner; the child died
  // with it.
  if (p->via_spawner && !spawner_active() &&
      (p->state == pty_state::running || p->state == pty_state::output_ended))
    take_reap(p, nullptr);
  if ((p->state == pty_state::reaped && p->detached) || (chunk_wanted(p) && end_due(p)))
    report_end(p);
  if (p->state == pty_state::closing) return;
  if (p->group == group_end::signalled && p->options.close_grace_ms > 0 &&
      uv_now(p->loop) >= p->deadline && group_alive(p)) {
    lwsl_notice(SESSION_LOG "process group still alive after %lld ms, pid: %d\n",
                session_log_id(p->options.session_id),
                static_cast<long long>(p->options.close_grace_ms), p->pid);
    kill_group(p);
    announce_escalation_kill(p->pid);
  }
  if (p->state == pty_state::exited && group_done(p))
    release(p);
  else
    arm_deadline(p);
}

// The child's pid descriptor is readable once the child has ended; it is
// reaped here, in the same callback, so the pid is signalled only while it
// is still ours. Watching it on the loop needs no thread per child: nothing
// to create for each spawn, and no stack per session for every later fork
// to copy.
void exit_watch_cb(uv_poll_t *handle, int, int) noexcept {
  auto *p = static_cast<pty_process *>(handle->data);
  if (p->state != pty_state::running && p->state != pty_state::output_ended) return;
  int status = 0;
  pid_t rc;
  do rc = waitpid(p->pid, &status, WNOHANG);
  while (rc == -1 && errno == EINTR);
  if (rc == 0) return;  // not ended after all
  uv_poll_stop(handle);
  // A failed wait leaves the status unknown (-1).
  take_reap(p, rc == p->pid ? &status : nullptr);
}

// A finished, failed or cancelled write: its request and bytes go either way.
void write_cb(uv_write_t *req, int) noexcept {
  auto *p = static_cast<pty_process *>(req->handle->data);
  free(req);  // its copy of the bytes with it
  // The owner may have stopped taking input until the queue shrinks. Writes
  // cancelled while the handles close after the exit callback have no owner
  // left to tell.
  if (!p->detached && p->state < pty_state::exited && p->options.written_cb != nullptr)
    p->options.written_cb(p);
}

bool fd_set_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  if ((flags & FD_CLOEXEC) != 0) return true;
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Opens a pipe handle on its own close-on-exec duplicate of the master.
int open_pipe(pty_process *p, uv_pipe_t *pipe) {
  int dup_fd = fcntl(p->fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return -errno;
  uv_pipe_init(p->loop, pipe, 0);
  pipe->data = p;
  p->open_handles++;
  int err = uv_pipe_open(pipe, dup_fd);
  if (err != 0) close(dup_fd);
  return err;
}

// glibc's <sys/pidfd.h> declares pidfd_open without C linkage, so the
// system call is made directly.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Everything the parent needs around a started child; a negative result
// leaves what was made in the handle for release.
int set_up(pty_process *p) {
  int flags = fcntl(p->fd, F_GETFL);
  if (flags < 0 || fcntl(p->fd, F_SETFL, flags | O_NONBLOCK) < 0 || !fd_set_cloexec(p->fd))
    return -errno;
  int err = open_pipe(p, &p->out);
  if (err == 0) err = open_pipe(p, &p->in);
  if (err != 0) return err;
  uv_timer_init(p->loop, &p->timer);
  p->timer.data = p;
  p->open_handles++;
  // The spawner's child is reaped by the spawner, which reports its end.
  if (p->via_spawner) return 0;
  int pidfd = open_pidfd(p->pid);
  if (pidfd < 0) {
    // Only a child that is gone already, reaped by the kernel because
    // SIGCHLD is ignored, has no pid to open: its end, with its status
    // unknown, is taken in on the loop's next turn.
    if (errno != ESRCH) return -errno;
    uv_timer_start(&p->timer, [](uv_timer_t *timer) noexcept {
      auto *q = static_cast<pty_process *>(timer->data);
      if (q->state == pty_state::running || q->state == pty_state::output_ended) take_reap(q, nullptr);
    }, 0, 0);
    return 0;
  }
  p->pidfd = pidfd;
  err = uv_poll_init(p->loop, &p->exit_watch, pidfd);
  if (err != 0) return err;
  p->exit_watch.data = p;
  p->open_handles++;
  return uv_poll_start(&p->exit_watch, UV_READABLE, exit_watch_cb);
}

// Whether one candidate path names something exec could run.
int exec_check(const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0) return errno;
  // exec refuses directories and anything else that is not a file.
  if (!S_ISREG(st.st_mode)) return EACCES;
  return access(path, X_OK) == 0 ? 0 : errno;
}

// The spawner reports a reaped child: the handle of that pid, if the layer
// still has one unreaped, takes in its end.
void spawner_exited(const spawn_exit &exit) {
  for (pty_process *p = live_handles; p != nullptr; p = p->next_live) {
    if (!p->via_spawner || p->pid != exit.pid) continue;
    if (p->state != pty_state::running && p->state != pty_state::output_ended) return;
    if (exit.exec_error > 0) p->status.exec_error = exit.exec_error;
    take_reap(p, &exit.wait_status);
    return;
  }
}

// The spawner is gone, and so are its children: each unreaped handle takes
// in its end, with the status unknown, on the loop's next turn.
void spawner_lost() {
  for (pty_process *p = live_handles; p != nullptr; p = p->next_live)
    if (p->via_spawner && p->state != pty_state::closing) defer(p);
}

// A start through the spawner, until its answer comes.
struct spawner_start {
  uv_loop_t *loop;
  pty_options options;  // without its pointers
  pty_started_cb cb;
  void *arg;
};

// The spawner's answer: the handle is made, or the start fails (with the
// reason kept for pty_spawn_refusal).
void spawner_answered(void *arg, int rc, int master, int pidfd, int pid, const std::string &reason) {
  std::unique_ptr<spawner_start> start(static_cast<spawner_start *>(arg));
  pty_process *p = nullptr;
  if (rc != 0) {
    snprintf(spawn_refusal, sizeof(spawn_refusal), "%s", reason.c_str());
  } else {
    p = new pty_process();
    p->options = start->options;
    p->loop = start->loop;
    p->pid = pid;
    p->fd = master;
    p->exec_report_fd = -1;
    p->via_spawner = true;
    p->pidfd = pidfd;
    p->status = {-1, 0, 0};
    rc = set_up(p);
    if (rc != 0) {
      spawner_signal(pid, SIGKILL);
      close(master);
      p->fd = -1;
      release(p);
      p = nullptr;
    } else {
      add_live(p);
    }
  }
  start->cb(p, rc, start->arg);
}

// The same as a start here, through the spawner: it starts the command as the
// session's account under its own policy (the command and the environment
// are its own; only the size, the URL arguments, KOBU_USER and the account
// name go with the request) and hands back the terminal and a pid
// descriptor, on a later turn of the loop.
int spawn_via_spawner(uv_loop_t *loop, const pty_options *options, pty_started_cb cb, void *arg) {
  spawner_on_events(spawner_exited, spawner_lost);
  spawn_request request;
  request.session = options->session_id;
  request.columns = options->columns;
  request.rows = options->rows;
  if (options->account != nullptr) request.account = options->account;
  if (options->kobu_user != nullptr) request.kobu_user = options->kobu_user;
  for (int i = 0; i < options->url_argc; i++) request.args.emplace_back(options->url_args[i]);
  auto start = std::make_unique<spawner_start>();
  start->loop = loop;
  start->options = *options;
  start->options.argv = nullptr;
  start->options.envp = nullptr;
  start->options.cwd = nullptr;
  start->options.account = nullptr;
  start->options.kobu_user = nullptr;
  start->options.url_args = nullptr;
  start->options.cgroup = nullptr;  // the spawner makes and keeps the session's cgroup
  start->cb = cb;
  start->arg = arg;
  int err = spawner_spawn_async(request, spawner_answered, start.get());
  if (err != 0) {
    errno = -err;
    return err;
  }
  start.release();  // spawner_answered's from here on
  return 1;
}

}  // namespace

const char *pty_spawn_refusal() { return spawn_refusal; }

int pty_command_error(const char *file, const char *path) {
  if (file == nullptr || file[0] == '\0') return ENOENT;
  if (strchr(file, '/') != nullptr) return exec_check(file);
  // execvp's own rules: no PATH means the system's default, an empty
  // element is the current directory, a denied candidate is remembered while
  // the search goes on, and a missing or too long one is passed over.
  if (path == nullptr) path = "/bin:/usr/bin";
  int result = ENOENT;
  char candidate[PATH_MAX];
  for (const char *dir = path;;) {
    const char *end = strchrnul(dir, ':');
    int dir_len = static_cast<int>(end - dir);
    int n = dir_len == 0 ? snprintf(candidate, sizeof(candidate), "./%s", file)
                         : snprintf(candidate, sizeof(candidate), "%.*s/%s", dir_len, dir, file);
    if (n > 0 && static_cast<size_t>(n) < sizeof(candidate)) {
      int err = exec_check(candidate);
      if (err == 0) return 0;
      if (err == EACCES) result = EACCES;
    }
    if (*end == '\0') break;
    dir = end + 1;
  }
  return result;
}

void pty_chunk_free(pty_chunk *chunk) { free(chunk); }

namespace {

// A new terminal: the master side for the server, the other side for the
// child; both close-on-exec, neither the server's controlling terminal.
int open_terminal(const pty_options *options, int *master, int *other) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return -errno;
  winsize size{options->rows, options->columns, 0, 0};
  int o = -1;
  if (unlockpt(m) == 0 && ioctl(m, TIOCSWINSZ, &size) == 0)
    o = ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (o < 0) {
    int err = errno;
    close(m);
    return -err;
  }
  *master = m;
  *other = o;
  return 0;
}

}  // namespace

namespace {

// Ties a started child to the loop; a failure kills and reaps it, and
// leaves nothing (the cgroup is the caller's again).
int adopt(uv_loop_t *loop, const pty_options *options, pid_t pid, int master, int report, pty_process **out) {
  fcntl(report, F_SETFL, O_NONBLOCK);
  auto *p = new pty_process();
  p->options = *options;
  p->options.argv = nullptr;
  p->options.envp = nullptr;
  p->options.cwd = nullptr;
  p->loop = loop;
  p->pid = pid;
  p->fd = master;
  p->exec_report_fd = report;
  p->pidfd = -1;
  p->status = {-1, 0, 0};
  int err = set_up(p);
  if (err != 0) {
    uv_kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    close(master);
    p->fd = -1;
    p->options.cgroup = nullptr;
    release(p);
    errno = -err;
    return err;
  }
  add_live(p);
  *out = p;
  return 0;
}

// The terminal and the exec report's pipe of a start made here; a negated
// errno leaves nothing open.
int open_start(const pty_options *options, int *master, int *terminal, int report[2]) {
  // The child would run into a null command in the server's memory.
  if (options->argv == nullptr || options->argv[0] == nullptr) return -EINVAL;
  int err = open_terminal(options, master, terminal);
  if (err == 0 && pipe2(report, O_CLOEXEC) != 0) {
    err = -errno;
    close(*master);
    close(*terminal);
  }
  return err;
}

// A start on a thread of its own, and its own copies of everything the
// child reads until its exec.
struct async_start {
  uv_loop_t *loop;
  pty_options options;
  std::vector<std::string> texts;  // the arguments, then the entries
  std::vector<char *> argv;
  std::vector<char *> envp;
  std::string cwd;
  char oom_score[16];
  child_plan plan;
  int master;
  int report_read;
  pty_started_cb cb;
  void *arg;
};

void async_started(pid_t pid, int err, bool timed_out, void *arg) {
  auto *start = static_cast<async_start *>(arg);
  close(start->plan.terminal);
  close(start->plan.report);
  pty_process *p = nullptr;
  int rc = pid < 0 ? -err : 0;
  if (rc == 0) rc = adopt(start->loop, &start->options, pid, start->master, start->report_read, &p);
  if (rc != 0) {
    if (pid < 0) {
      close(start->master);
      close(start->report_read);
    }
    // A child killed at the deadline may still be in there, and is killed
    // again with the cgroup's other members.
    cgroup_session_close(start->loop, start->options.cgroup);
  }
  if (timed_out)
    lwsl_warn(SESSION_LOG "the command did not start within %d ms\n", session_log_id(start->options.session_id),
              child_start_timeout_ms);
  start->cb(p, rc, start->arg);
}

// The thread is done with what the child read.
void async_released(void *arg) {
  std::unique_ptr<async_start> start(static_cast<async_start *>(arg));
  free(start->plan.env);
}

}  // namespace

// Starts the child on a new terminal and ties it to the loop; any failure
// after the start kills and reaps the child, so no zombie and no callback.
int pty_spawn(uv_loop_t *loop, const pty_options *options, pty_process **out) {
  *out = nullptr;
  // The spawner answers on a later turn of the loop: only pty_spawn_async.
  if (spawner_in_use()) {
    errno = EINVAL;
    return -EINVAL;
  }
  int master = -1, terminal = -1;
  int report[2] = {-1, -1};
  int err = open_start(options, &master, &terminal, report);
  if (err != 0) {
    errno = -err;
    return err;
  }
  char oom_score[16];
  child_oom_score(oom_score, sizeof(oom_score));
  child_plan plan{options, child_env(nullptr, options->envp), oom_score, terminal, report[1]};
  pid_t pid = child_start(plan);
  int start_errno = errno;
  free(plan.env);
  close(terminal);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    close(master);
    errno = start_errno;
    return -start_errno;
  }
  return adopt(loop, options, pid, master, report[0], out);
}

int pty_spawn_async(uv_loop_t *loop, const pty_options *options, pty_started_cb cb, void *arg) {
  if (spawner_in_use()) return spawn_via_spawner(loop, options, cb, arg);
  auto start = std::make_unique<async_start>();
  int report[2] = {-1, -1};
  int terminal = -1;
  int err = open_start(options, &start->master, &terminal, report);
  if (err != 0) {
    errno = -err;
    return err;
  }
  start->loop = loop;
  start->options = *options;
  start->cb = cb;
  start->arg = arg;
  start->report_read = report[0];
  size_t argc = 0;
  for (; options->argv[argc] != nullptr; argc++) start->texts.emplace_back(options->argv[argc]);
  for (char *const *e = options->envp; e != nullptr && *e != nullptr; e++) start->texts.emplace_back(*e);
  for (size_t i = 0; i < start->texts.size(); i++) (i < argc ? start->argv : start->envp).push_back(start->texts[i].data());
  start->argv.push_back(nullptr);
  start->envp.push_back(nullptr);
  start->options.argv = start->argv.data();
  start->options.envp = start->envp.data();
  if (options->cwd != nullptr) start->cwd = options->cwd;
  start->options.cwd = options->cwd != nullptr ? start->cwd.c_str() : nullptr;
  child_oom_score(start->oom_score, sizeof(start->oom_score));
  start->plan = {&start->options, child_env(nullptr, start->envp.data()), start->oom_score, terminal, report[1]};
  err = child_start_async(loop, start->plan, async_started, async_released, start.get());
  if (err != 0) {
    free(start->plan.env);
    close(terminal);
    close(report[1]);
    close(report[0]);
    close(start->master);
    errno = -err;
    return err;
  }
  start.release();  // async_released's from here on
  return 1;
}

void *pty_data(const pty_process *p) { return p != nullptr ? p->options.data : nullptr; }

int pty_pid(const pty_process *p) { return p != nullptr ? p->pid : 0; }

int pty_fd(const pty_process *p) { return p != nullptr ? p->fd : -1; }

void pty_size(const pty_process *p, uint16_t *columns, uint16_t *rows) {
  *columns = p->options.columns;
  *rows = p->options.rows;
}

void pty_read_next(pty_process *p) {
  if (p == nullptr || p->want_chunk || p->detached || output_over(p)) return;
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
  if (p == nullptr || p->detached || p->state >= pty_state::exited) return;
  p->detached = true;
  p->want_chunk = false;
  stop_reading(p);
  // A child already reaped is released from timer_cb, not inside this call.
  if (p->state == pty_state::reaped) defer(p);
}

// Most input is a keystroke that the terminal takes at once; only what it
// does not take is copied, and that queues behind what waits already (a
// try fails while anything is queued, so the order holds). A short write
// means the terminal is full: trying again at once would only spin the
// loop for as long as the child keeps reading, so the rest queues. A try
// that fails otherwise leaves the rest to uv_write, which reports the
// error to write_cb as before.
int pty_write(pty_process *p, const char *data, size_t len) {
  if (p == nullptr) return UV_ESRCH;
  if (p->state >= pty_state::exited) return UV_EBADF;
  auto *stream = reinterpret_cast<uv_stream_t *>(&p->in);
  while (len > 0) {
    size_t piece = std::min<size_t>(len, UINT_MAX);
    uv_buf_t now = uv_buf_init(const_cast<char *>(data), static_cast<unsigned int>(piece));
    int n = uv_try_write(stream, &now, 1);
    if (n < 0) break;
    data += n;
    len -= static_cast<size_t>(n);
    if (static_cast<size_t>(n) < piece) break;
  }
  if (len == 0) return 0;
  // The request and its copy of the bytes, in one allocation.
  auto *req = static_cast<uv_write_t *>(xmalloc(sizeof(uv_write_t) + len));
  char *copy = reinterpret_cast<char *>(req + 1);
  memcpy(copy, data, len);
  uv_buf_t rest = uv_buf_init(copy, static_cast<unsigned int>(len));
  int err = uv_write(req, stream, &rest, 1, write_cb);
  if (err != 0) free(req);  // refused at once: write_cb will never run
  return err;
}

size_t pty_write_queue_size(const pty_process *p) {
  if (p == nullptr || p->state >= pty_state::exited) return 0;
  return uv_stream_get_write_queue_size(reinterpret_cast<const uv_stream_t *>(&p->in));
}

bool pty_resize(pty_process *p, uint16_t columns, uint16_t rows) {
  if (p == nullptr || columns == 0 || rows == 0 || p->fd < 0) return false;
  winsize size{rows, columns, 0, 0};
  if (ioctl(p->fd, TIOCSWINSZ, &size) != 0) return false;
  p->options.columns = columns;
  p->options.rows = rows;
  return true;
}

void pty_close(pty_process *p) {
  if (p == nullptr || p->state >= pty_state::exited) return;
  pty_detach(p);
  begin_close(p);
}

bool pty_waits_for(int pid) {
  // A child that ends before its start has reported (a command that exits at
  // once) still gives its status to its session.
  if (child_start_owns(pid)) return true;
  for (pty_process *p = live_handles; p != nullptr; p = p->next_live)
    if (!p->via_spawner && p->pid == pid && (p->state == pty_state::running || p->state == pty_state::output_ended))
      return true;
  return false;
}

void pty_kill_all() {
  child_start_kill_all();
  for (pty_process *p = live_handles; p != nullptr; p = p->next_live)
    if (p->group != group_end::killed) signal_group(p, SIGKILL);
}
