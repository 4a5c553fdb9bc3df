#include "session/session_process.h"

#include <libwebsockets.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/utils.h"
#include "service/events.h"
#include "service/settings.h"
#include "session/cgroup.h"
#include "session/spawner.h"

namespace {

session_hooks hooks{};

// The link from a child back to its session; it outlives the session and is
// freed by the child's exit callback.
struct child_link {
  term_session *session;  // valid only while cut is false
  bool cut;               // the session has let go of the child
  uint64_t session_number;  // for the child's later end
};

// Starts per turn of the loop. Each costs the loop a little (a terminal, a
// thread, or the spawner's round trip); when many sessions ask at once,
// starting them all in one turn makes every one of them wait for the last
// start before its first byte goes out. A few per turn let the others'
// title, preferences, input and output through in between.
constexpr int spawns_per_turn = 2;

// A start waiting its turn, with its own copy of what the request points
// to: the connection that asked may close before it comes.
struct queued_spawn {
  term_session *session;
  std::vector<std::string> args;
  std::string user;
  std::string account;
  bool has_account;
  std::string peer;
  uint16_t columns;
  uint16_t rows;
  size_t headroom;
};

std::deque<queued_spawn> queue;
// Spawns left in this turn; the check callback, after each turn's I/O,
// serves the queue and gives the next turn a fresh allowance.
int spawns_left = spawns_per_turn;
// The check handle serves the queue after each turn's I/O; the idle handle,
// active only while the queue is not empty, keeps the loop from blocking in
// its poll with starts still to make.
uv_check_t queue_check;
uv_idle_t queue_idle;
bool queue_handles_open = false;

struct free_deleter {
  void operator()(void *p) const noexcept { free(p); }
};

// "name=value" in a new string of exactly the right size.
char *env_entry(const char *name, const char *value) {
  size_t n = strlen(name) + 1 + strlen(value) + 1;
  auto *entry = static_cast<char *>(xmalloc(n));
  snprintf(entry, n, "%s=%s", name, value);
  return entry;
}

// The end of the output needs no action here: the layer reports the child's
// exit right after it, with the final status, and that ends the session.
void process_read_cb(pty_process *process, pty_chunk *buf, bool end) noexcept {
  auto *link = static_cast<child_link *>(pty_data(process));
  if (link->cut || end || buf == nullptr) {
    pty_chunk_free(buf);
    return;
  }
  hooks.output(link->session, buf);
}

void process_written_cb(pty_process *process) noexcept {
  auto *link = static_cast<child_link *>(pty_data(process));
  if (!link->cut) hooks.input_taken(link->session);
}

// The OOM killer ends its victim with SIGKILL, which is all the status
// says; the session's cgroup counts its kills, and a new cgroup starts at 0.
// The cgroup is there until the handle is released, after this callback.
bool killed_for_memory(const child_link *link, const pty_status *status) {
  return status->exit_signal == SIGKILL && cgroup_oom_kills(link->session_number) > 0;
}

// Runs once per child, after its output has been delivered; the session (if
// still there) lets go of the handle, which the layer frees next.
void process_exit_cb(pty_process *process, const pty_status *status) noexcept {
  auto *link = static_cast<child_link *>(pty_data(process));
  char why[96] = "";
  bool out_of_memory = killed_for_memory(link, status);
  if (out_of_memory) {
    char limit[32];
    cgroup_memory_words(limit, sizeof(limit));
    snprintf(why, sizeof(why), ", %s", out_of_memory_words(limit).c_str());
  }
  if (link->cut) {
    lwsl_notice(SESSION_LOG "process killed with signal %d%s, pid: %d\n", session_log_id(link->session_number),
                status->exit_signal, why, pty_pid(process));
    announce_child_reaped(link->session_number, pty_pid(process), status->exit_code, status->exit_signal);
  } else {
    lwsl_notice(SESSION_LOG "process exited with code %d%s, pid: %d\n", session_log_id(link->session_number),
                status->exit_code, why, pty_pid(process));
    term_session *session = link->session;
    session->process = nullptr;
    session->exit_code = status->exit_code;
    session->exit_signal = status->exit_signal;
    session->out_of_memory = out_of_memory;
    hooks.exited(session, status);
  }
  free(link);
}

}  // namespace

void session_process_hooks(const session_hooks &h) { hooks = h; }

char **build_args(char *const *args, int argc) {
  int n = server->argc + argc;
  auto **argv = static_cast<char **>(xmalloc(sizeof(char *) * (n + 1)));
  int i = 0;
  for (int j = 0; j < server->argc; j++) argv[i++] = server->argv[j];
  for (int j = 0; j < argc; j++) argv[i++] = args[j];
  argv[i] = nullptr;
  return argv;
}

char **build_env(const char *user) {
  auto **envp = static_cast<char **>(xmalloc(sizeof(char *) * 3));
  int i = 0;
  envp[i++] = env_entry("TERM", server->terminal_type);
  if (user != nullptr && user[0] != '\0') envp[i++] = env_entry("KOBU_USER", user);
  envp[i] = nullptr;
  return envp;
}

void free_env(char **envp) {
  for (char **entry = envp; *entry != nullptr; entry++) free(*entry);
  free(envp);
}

std::string out_of_memory_words(const char *limit) {
  return std::string("out of memory (the session's limit is ") + limit + ")";
}

const char *start_error_words(int err) { return err == ETIMEDOUT ? "timed out" : strerror(err); }

void warn_if_command_unrunnable(const char *command) {
  // The children inherit kobu's environment, PATH among it.
  const char *path = getenv("PATH");
  int err = pty_command_error(command, path);
  if (err == 0) return;
  if (strchr(command, '/') == nullptr)
    fprintf(stderr, "kobu: warning: could not start `%s`: %s (searched PATH %s)\n", command,
            strerror(err), path != nullptr ? path : "unset, so /bin:/usr/bin");
  else
    fprintf(stderr, "kobu: warning: could not start `%s`: %s\n", command, strerror(err));
}

namespace {

// A start on its way off the loop, with its own copy of what its session's
// start event names: the connection that asked may close before it ends.
struct pending_start {
  term_session *session;  // valid only while cancelled is false
  child_link *link;
  bool cancelled;  // the session went first: a child that started is closed
  std::vector<std::string> args;
  std::string user;
  std::string peer;
  uint16_t columns;
  uint16_t rows;
};

std::vector<pending_start *> starting;

// What follows a start, made or failed: the session gets the child, or the
// failure is logged and announced. Returns rc.
int take_start(term_session *session, child_link *link, pty_process *process, int rc, const child_request &request,
               uint16_t columns, uint16_t rows) {
  if (rc != 0) {
    free(link);
    lwsl_err(SESSION_LOG "pty_spawn: %d (%s)\n", session_log_id(session->number), -rc, start_error_words(-rc));
    announce_spawn_failed(session->number, request.peer, start_error_words(-rc));
    return rc;
  }
  session->pid = pty_pid(process);
  lwsl_notice(SESSION_LOG "started process, pid: %d\n", session_log_id(session->number), session->pid);
  announce_session_start(session->number, session->pid, request.peer, request.user, server->command,
                         request.args, request.argc, columns, rows);
  session->process = process;
  return 0;
}

void start_ended(pty_process *process, int rc, void *arg) {
  std::unique_ptr<pending_start> start(static_cast<pending_start *>(arg));
  starting.erase(std::find(starting.begin(), starting.end(), start.get()));
  if (start->cancelled) {
    if (process == nullptr) {
      free(start->link);
      return;
    }
    start->link->cut = true;
    pty_close(process);
    return;
  }
  // A refusal of the spawner's policy is the owner's to tell, in its own words.
  if (rc == -EPERM && spawner_in_use()) {
    free(start->link);
    hooks.started(start->session, rc);
    return;
  }
  std::vector<char *> args;
  for (std::string &arg : start->args) args.push_back(arg.data());
  args.push_back(nullptr);
  child_request request{args.data(), static_cast<int>(start->args.size()), start->user.c_str(), nullptr,
                        start->peer.c_str(), start->columns, start->rows, 0};
  rc = take_start(start->session, start->link, process, rc, request, start->columns, start->rows);
  // The hook may end the session.
  hooks.started(start->session, rc);
}

}  // namespace

// The child does not produce output yet: reading starts only once the first
// connection has sent its title and preferences, so no output can overtake
// them. The start itself runs off the loop where it can (see
// pty_spawn_async): 1 then, and hooks.started says how it went.
int spawn_process(term_session *session, const child_request &request) {
  auto *link = static_cast<child_link *>(xmalloc(sizeof(child_link)));
  *link = {session, false, session->number};
  std::unique_ptr<char *, free_deleter> argv(build_args(request.args, request.argc));
  char **envp = build_env(request.user);
  pty_options options;
  options.argv = argv.get();
  options.envp = envp;
  options.cwd = server->cwd;
  if (request.columns != 0) options.columns = request.columns;
  if (request.rows != 0) options.rows = request.rows;
  options.close_signal = server->sig_code;
  options.close_grace_ms = server->close_timeout < 0 ? -1 : server->close_timeout * int64_t{1000};
  options.session_id = session->number;
  options.headroom = request.headroom;
  options.read_cb = process_read_cb;
  options.exit_cb = process_exit_cb;
  options.written_cb = process_written_cb;
  options.data = link;
  // What goes with a request to the spawner, which keeps its own command.
  options.account = request.account;
  if (request.user != nullptr && request.user[0] != '\0') options.kobu_user = request.user;
  options.url_args = request.args;
  options.url_argc = request.argc;
  // Without its cgroup the session does not start: never without its
  // limits. The spawner makes the cgroups of the sessions it starts.
  cgroup_session *cgroup = nullptr;
  int rc = 0;
  if (cgroup_enabled() && !spawner_in_use()) {
    cgroup = cgroup_session_open(session->number);
    if (cgroup == nullptr) rc = -errno;
  }
  options.cgroup = cgroup;
  auto *start = new pending_start{session, link, false, {}, request.user != nullptr ? request.user : "",
                                  request.peer != nullptr ? request.peer : "", options.columns, options.rows};
  for (int i = 0; i < request.argc; i++) start->args.emplace_back(request.args[i]);
  if (rc == 0) rc = pty_spawn_async(server->loop, &options, start_ended, start);
  free_env(envp);
  if (rc == 1) {
    starting.push_back(start);
    return 1;
  }
  delete start;
  cgroup_session_close(server->loop, cgroup);
  return take_start(session, link, nullptr, rc, request, options.columns, options.rows);
}

namespace {

void serve_queue(uv_check_t *) noexcept {
  spawns_left = spawns_per_turn;
  while (!queue.empty() && spawns_left > 0) {
    queued_spawn entry = std::move(queue.front());
    queue.pop_front();
    // A session told to close meanwhile starts nothing; its connection's
    // close ends it.
    if (entry.session->closing) continue;
    spawns_left--;
    std::vector<char *> args;
    for (std::string &arg : entry.args) args.push_back(arg.data());
    args.push_back(nullptr);
    child_request request{args.data(),
                          static_cast<int>(entry.args.size()),
                          entry.user.c_str(),
                          entry.has_account ? entry.account.c_str() : nullptr,
                          entry.peer.c_str(),
                          entry.columns,
                          entry.rows,
                          entry.headroom};
    int rc = spawn_process(entry.session, request);
    // The hook may end the session (and so touch the queue); a start that
    // goes on off the loop tells it when it ends.
    if (rc != 1) hooks.started(entry.session, rc);
  }
  if (queue.empty()) {
    uv_idle_stop(&queue_idle);
    uv_check_stop(&queue_check);
  }
}

bool open_queue_handles() {
  if (queue_handles_open) return true;
  if (uv_check_init(server->loop, &queue_check) != 0) return false;
  if (uv_idle_init(server->loop, &queue_idle) != 0) {
    uv_close(reinterpret_cast<uv_handle_t *>(&queue_check), nullptr);
    return false;
  }
  queue_handles_open = true;
  return true;
}

}  // namespace

int queue_spawn(term_session *session, const child_request &request) {
  if (queue.empty() && spawns_left > 0) {
    spawns_left--;
    // The allowance comes back after this turn's I/O.
    if (open_queue_handles()) uv_check_start(&queue_check, serve_queue);
    return spawn_process(session, request);
  }
  // Without its handles the queue could not be served: the start is made
  // now, as it would be without a queue.
  if (!open_queue_handles()) return spawn_process(session, request);
  queued_spawn entry{session, {}, request.user != nullptr ? request.user : "", request.account != nullptr ? request.account : "",
                     request.account != nullptr, request.peer != nullptr ? request.peer : "", request.columns,
                     request.rows, request.headroom};
  for (int i = 0; i < request.argc; i++) entry.args.emplace_back(request.args[i]);
  queue.push_back(std::move(entry));
  uv_check_start(&queue_check, serve_queue);
  uv_idle_start(&queue_idle, [](uv_idle_t *) noexcept {});
  return 1;
}

bool spawn_queued(const term_session *session) {
  for (const queued_spawn &entry : queue)
    if (entry.session == session) return true;
  for (const pending_start *start : starting)
    if (!start->cancelled && start->session == session) return true;
  return false;
}

void spawn_queue_close() {
  if (!queue_handles_open) return;
  queue_handles_open = false;
  queue.clear();
  uv_close(reinterpret_cast<uv_handle_t *>(&queue_check), nullptr);
  uv_close(reinterpret_cast<uv_handle_t *>(&queue_idle), nullptr);
}

void session_read_next(term_session *session) { pty_read_next(session->process); }

void stop_process(term_session *session) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->session != session) continue;
    queue.erase(it);
    break;
  }
  for (pending_start *start : starting)
    if (start->session == session) start->cancelled = true;
  pty_process *process = session->process;
  if (process == nullptr) return;
  static_cast<child_link *>(pty_data(process))->cut = true;
  pty_close(process);
  session->process = nullptr;
}
