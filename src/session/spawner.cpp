// The server's side of the spawner: its start, the request round trips, the
// exit reports and its loss.
#include "session/spawner.h"

#include <libwebsockets.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <vector>

#include "session/spawner_process.h"

namespace {

// A spawner that takes longer than this for one request (a fork, a look at
// the user database) is taken for stuck, and lost.
constexpr int answer_timeout_ms = 5000;
// The spawner is pinged this often, and lost when a ping has had no answer
// for heartbeat_timeout_ms: a spawner stopped or stuck is noticed within
// their sum even while no session asks for anything.
constexpr uint64_t heartbeat_interval_ms = 1000;
constexpr uint64_t heartbeat_timeout_ms = 3000;
// At the orderly end, the spawner has this long to end after its sockets close.
constexpr int end_timeout_ms = 5000;

pid_t spawner_pid = -1;
int request_fd = -1;
int exit_fd = -1;
int spawn_fd = -1;
bool lost = false;
const char *lost_why = "";
uv_loop_t *watch_loop = nullptr;
uv_poll_t exit_watch;
bool exit_watch_open = false;
uv_poll_t spawn_watch;
bool spawn_watch_open = false;
// Spawns asked for and not answered yet, oldest first: the spawner answers
// them in the order they came.
struct pending_spawn {
  spawner_spawned_cb cb;
  void *arg;
  uint64_t sent_at;
};
std::deque<pending_spawn> pending;
uv_timer_t lost_timer;
bool lost_timer_open = false;
uv_timer_t heartbeat_timer;
bool heartbeat_open = false;
bool ping_unanswered = false;
uint64_t ping_sent_at = 0;
void (*server_lost_cb)(const char *why) = nullptr;
void (*layer_exited_cb)(const spawn_exit &exit) = nullptr;
void (*layer_lost_cb)() = nullptr;
// Children started and not yet reported reaped: while there are any, the
// watch of the reports keeps the loop running (the orderly end waits for
// their reaping); otherwise it must not.
std::unordered_set<int> unreaped;

void update_ref() {
  if (spawn_watch_open) {
    if (pending.empty())
      uv_unref(reinterpret_cast<uv_handle_t *>(&spawn_watch));
    else
      uv_ref(reinterpret_cast<uv_handle_t *>(&spawn_watch));
  }
  if (!exit_watch_open) return;
  if (unreaped.empty())
    uv_unref(reinterpret_cast<uv_handle_t *>(&exit_watch));
  else
    uv_ref(reinterpret_cast<uv_handle_t *>(&exit_watch));
}

// Every spawn still waiting fails: no answer will come.
void fail_pending() {
  std::deque<pending_spawn> failed;
  failed.swap(pending);
  update_ref();
  for (const pending_spawn &p : failed) p.cb(p.arg, -ECONNRESET, -1, -1, 0, "");
}

void lost_timer_cb(uv_timer_t *) noexcept {
  fail_pending();
  if (layer_lost_cb != nullptr) layer_lost_cb();
  if (server_lost_cb != nullptr) server_lost_cb(lost_why);
}

// Marks the spawner lost, once, and tells the layer and the server on the
// loop's next turn (never inside the request that found it out).
void lose(const char *why) {
  if (lost) return;
  lost = true;
  lost_why = why;
  // At start-up the caller says it in its one line.
  if (watch_loop != nullptr) lwsl_err("the session spawner is lost: %s\n", why);
  if (exit_watch_open) uv_poll_stop(&exit_watch);
  if (spawn_watch_open) uv_poll_stop(&spawn_watch);
  if (heartbeat_open) uv_timer_stop(&heartbeat_timer);
  // The layer's handles wait for this news to end, so it must come even
  // while the loop runs only to let them end.
  if (lost_timer_open) {
    uv_ref(reinterpret_cast<uv_handle_t *>(&lost_timer));
    uv_timer_start(&lost_timer, lost_timer_cb, 0, 0);
  }
}

// Closes every descriptor that came with a message.
void close_passed(msghdr *msg, std::vector<int> *kept) {
  for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (kept != nullptr)
        kept->push_back(fd);
      else
        close(fd);
    }
  }
}

bool wait_answer(spawn_reply *answer, std::vector<int> *fds);

// One round trip: the request out, its reply (and any descriptors) back.
bool ask(const spawn_request &request, spawn_reply *answer, std::vector<int> *fds) {
  if (lost) return false;
  std::vector<uint8_t> bytes;
  if (!spawn_encode(request, &bytes)) return false;
  ssize_t n;
  do n = send(request_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(bytes.size())) {
    lose("it does not take requests");
    return false;
  }
  return wait_answer(answer, fds);
}

// Reads one answer (and any descriptors with it) from fd: 1, 0 when none
// is there yet (with MSG_DONTWAIT), or -1 once the spawner is lost. A
// started child comes with two descriptors, anything else with none.
int receive_answer(int fd, int flags, spawn_reply *answer, std::vector<int> *fds) {
  ssize_t n;
  // One buffer for every answer: the loop thread alone asks.
  static std::vector<uint8_t> buf(spawn_message_max + 1);
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  do n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | flags);
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return 0;
  if (n <= 0) {
    lose("it has ended");
    return -1;
  }
  std::vector<int> passed;
  close_passed(&msg, &passed);
  const char *why = (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0
                        ? "an answer too long"
                        : spawn_decode(buf.data(), static_cast<size_t>(n), answer);
  if (why == nullptr && ((answer->error != 0 || fds == nullptr) ? !passed.empty() : passed.size() != 2))
    why = "descriptors it should not have sent";
  if (why != nullptr) {
    for (int passed_fd : passed) close(passed_fd);
    lwsl_err("the session spawner answered with %s\n", why);
    lose("it answered nonsense");
    return -1;
  }
  if (fds != nullptr) *fds = std::move(passed);
  return 1;
}

// The spawner's answer on the request socket, within a bound.
bool wait_answer(spawn_reply *answer, std::vector<int> *fds) {
  pollfd pfd{request_fd, POLLIN, 0};
  int ready;
  do ready = poll(&pfd, 1, answer_timeout_ms);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    lose(ready == 0 ? "it did not answer in time" : "it cannot be waited for");
    return false;
  }
  return receive_answer(request_fd, 0, answer, fds) > 0;
}

// Answers to spawns, in the order they were asked for.
void spawn_watch_cb(uv_poll_t *, int status, int) noexcept {
  while (!lost) {
    spawn_reply answer;
    std::vector<int> fds;
    int got = receive_answer(spawn_fd, MSG_DONTWAIT, &answer, &fds);
    if (got == 0 && status < 0) got = (lose("it has ended"), -1);
    if (got <= 0) return;
    if (pending.empty()) {
      for (int fd : fds) close(fd);
      lwsl_err("the session spawner answered a spawn nobody asked for\n");
      lose("it answered nonsense");
      return;
    }
    pending_spawn asked = pending.front();
    pending.pop_front();
    if (answer.error == 0) unreaped.insert(answer.pid);
    update_ref();
    if (answer.error == 0)
      asked.cb(asked.arg, 0, fds[0], fds[1], answer.pid, answer.reason);
    else
      asked.cb(asked.arg, -answer.error, -1, -1, 0, answer.reason);
  }
}

// The spawner reports reaped children as they come; an end of the socket
// is its end.
void exit_watch_cb(uv_poll_t *, int status, int) noexcept {
  for (;;) {
    uint8_t buf[256];
    ssize_t n = recv(exit_fd, buf, sizeof(buf), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && status >= 0) return;
    if (n <= 0) {
      lose("it has ended");
      return;
    }
    spawn_exit exit;
    const char *why = static_cast<size_t>(n) > sizeof(buf) ? "message too long"
                                                            : spawn_decode(buf, static_cast<size_t>(n), &exit);
    if (why != nullptr) {
      lwsl_err("the session spawner reported an exit with %s\n", why);
      lose("it reported nonsense");
      return;
    }
    if (exit.pid == 0) {
      ping_unanswered = false;
      continue;
    }
    if (unreaped.erase(exit.pid) > 0) update_ref();
    if (layer_exited_cb != nullptr) layer_exited_cb(exit);
  }
}

// Pings the spawner on the exit socket, which the loop watches for the
// answer; a ping still unanswered at the bound loses it.
void heartbeat_cb(uv_timer_t *) noexcept {
  uint64_t now = uv_now(watch_loop);
  if (!pending.empty() && now - pending.front().sent_at >= static_cast<uint64_t>(answer_timeout_ms)) {
    lose("it did not answer in time");
    return;
  }
  if (ping_unanswered) {
    if (now - ping_sent_at >= heartbeat_timeout_ms) lose("it did not answer within 3 s");
    return;
  }
  spawn_request ping;
  ping.op = spawn_op::ping;
  std::vector<uint8_t> bytes;
  spawn_encode(ping, &bytes);
  ssize_t n;
  do n = send(exit_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  // A full socket is a spawner that does not read: the bound catches it.
  if (n < 0 && errno != EAGAIN) {
    lose("it has ended");
    return;
  }
  ping_unanswered = true;
  ping_sent_at = now;
}

void close_noop_cb(uv_handle_t *) noexcept {}

}  // namespace

bool spawner_start(const spawn_policy &policy, void (*forget_secrets)()) {
  spawner_pid = spawner_fork(policy, forget_secrets, &request_fd, &exit_fd, &spawn_fd);
  if (spawner_pid < 0) {
    fprintf(stderr, "kobu: cannot start the session spawner: %s\n", strerror(errno));
    return false;
  }
  // Nothing is served until the spawner has confined itself and said so.
  spawn_reply ready;
  if (!wait_answer(&ready, nullptr) || ready.error != 0 || ready.pid != spawner_pid) {
    fprintf(stderr, "kobu: the session spawner could not start: %s\n",
            lost ? lost_why : ready.reason.empty() ? "it did not confine itself" : ready.reason.c_str());
    waitpid(spawner_pid, nullptr, 0);
    return false;
  }
  return true;
}

bool spawner_active() { return spawner_pid > 0 && !lost; }

bool spawner_in_use() { return spawner_pid > 0; }

int spawner_process_id() { return spawner_pid > 0 ? spawner_pid : -1; }

void spawner_watch(uv_loop_t *loop, void (*on_lost)(const char *why)) {
  if (spawner_pid <= 0) return;
  watch_loop = loop;
  server_lost_cb = on_lost;
  // Neither keeps the loop alive by itself: the orderly end runs the loop
  // until the sessions are gone, and closes these afterwards.
  uv_timer_init(loop, &lost_timer);
  uv_unref(reinterpret_cast<uv_handle_t *>(&lost_timer));
  lost_timer_open = true;
  if (uv_poll_init(loop, &exit_watch, exit_fd) == 0) {
    exit_watch_open = true;
    uv_unref(reinterpret_cast<uv_handle_t *>(&exit_watch));
    uv_poll_start(&exit_watch, UV_READABLE | UV_DISCONNECT, exit_watch_cb);
  } else {
    lose("its reports cannot be watched");
  }
  if (uv_poll_init(loop, &spawn_watch, spawn_fd) == 0) {
    spawn_watch_open = true;
    uv_unref(reinterpret_cast<uv_handle_t *>(&spawn_watch));
    uv_poll_start(&spawn_watch, UV_READABLE | UV_DISCONNECT, spawn_watch_cb);
  } else {
    lose("its answers cannot be watched");
  }
  uv_timer_init(loop, &heartbeat_timer);
  uv_unref(reinterpret_cast<uv_handle_t *>(&heartbeat_timer));
  heartbeat_open = true;
  if (!lost) uv_timer_start(&heartbeat_timer, heartbeat_cb, heartbeat_interval_ms, heartbeat_interval_ms);
  if (lost) {
    uv_ref(reinterpret_cast<uv_handle_t *>(&lost_timer));
    uv_timer_start(&lost_timer, lost_timer_cb, 0, 0);
  }
}

void spawner_on_events(void (*exited)(const spawn_exit &exit), void (*lost_cb)()) {
  layer_exited_cb = exited;
  layer_lost_cb = lost_cb;
}

int spawner_spawn_async(const spawn_request &request, spawner_spawned_cb cb, void *arg) {
  if (lost || !spawn_watch_open) return -ECONNRESET;
  std::vector<uint8_t> bytes;
  if (!spawn_encode(request, &bytes)) return -EINVAL;
  ssize_t n;
  do n = send(spawn_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  // A full socket: the spawner is far behind, and this start waits for none.
  if (n < 0 && errno == EAGAIN) return -EAGAIN;
  if (n != static_cast<ssize_t>(bytes.size())) {
    lose("it does not take requests");
    return -ECONNRESET;
  }
  pending.push_back({cb, arg, uv_now(watch_loop)});
  update_ref();
  return 0;
}

int spawner_signal(int pid, int sig) {
  spawn_request request;
  request.op = spawn_op::signal;
  request.pid = pid;
  request.sig = sig;
  spawn_reply answer;
  if (!ask(request, &answer, nullptr)) return -ECONNRESET;
  return -answer.error;
}

int spawner_alive(int pid) {
  spawn_request request;
  request.op = spawn_op::alive;
  request.pid = pid;
  spawn_reply answer;
  if (!ask(request, &answer, nullptr)) return -ECONNRESET;
  if (answer.error != 0) return -answer.error;
  return answer.value != 0 ? 1 : 0;
}

void spawner_forget(int pid) {
  spawn_request request;
  request.op = spawn_op::forget;
  request.pid = pid;
  spawn_reply answer;
  ask(request, &answer, nullptr);
}

void spawner_stop() {
  if (spawner_pid <= 0) return;
  fail_pending();
  if (exit_watch_open) uv_close(reinterpret_cast<uv_handle_t *>(&exit_watch), close_noop_cb);
  if (spawn_watch_open) uv_close(reinterpret_cast<uv_handle_t *>(&spawn_watch), close_noop_cb);
  if (lost_timer_open) uv_close(reinterpret_cast<uv_handle_t *>(&lost_timer), close_noop_cb);
  if (heartbeat_open) uv_close(reinterpret_cast<uv_handle_t *>(&heartbeat_timer), close_noop_cb);
  exit_watch_open = spawn_watch_open = lost_timer_open = heartbeat_open = false;
  close(request_fd);
  close(exit_fd);
  close(spawn_fd);
  request_fd = exit_fd = spawn_fd = -1;
  // The spawner is the server's own child: reaped here, within a bound. A
  // lost one is not waited for: stopped or stuck, it would not end, and the
  // server's own end kills it (its parent-death signal).
  int pidfd = lost ? -1 : static_cast<int>(syscall(SYS_pidfd_open, spawner_pid, 0));
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    while (poll(&pfd, 1, end_timeout_ms) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
  if (waitpid(spawner_pid, nullptr, WNOHANG) == 0 && !lost) lwsl_err("the session spawner did not end\n");
  spawner_pid = -1;
  unreaped.clear();
}
