#include "session_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "events.h"
#include "server.h"
#include "utils.h"

namespace {

struct free_deleter {
  void operator()(void *p) const noexcept { free(p); }
};

// A new copy of s that never fails (xmalloc aborts instead).
char *copy_string(const char *s) {
  size_t n = strlen(s) + 1;
  auto *copy = static_cast<char *>(xmalloc(n));
  memcpy(copy, s, n);
  return copy;
}

// "name=value" in a new string of exactly the right size.
char *env_entry(const char *name, const char *value) {
  size_t n = strlen(name) + 1 + strlen(value) + 1;
  auto *entry = static_cast<char *>(xmalloc(n));
  snprintf(entry, n, "%s=%s", name, value);
  return entry;
}

// Gets the writable callback for output that has just been read. When the
// socket has room and libwebsockets holds nothing unsent for it, the
// callback runs now, through libwebsockets' own servicing of a writable
// socket, so lws_write still happens only inside it. Asking the usual way
// costs a loop turn and, with the libuv plugin, four epoll_ctl calls to turn
// POLLOUT on and off again: the bulk of the system calls of an echo. Only
// plain connections take the short way; TLS and HTTP/2 streams ask as usual.
// The session may have closed when this returns.
void ask_writable(lws *wsi) {
  if (lws_get_network_wsi(wsi) != wsi || lws_is_ssl(wsi) || lws_send_pipe_choked(wsi)) {
    lws_callback_on_writable(wsi);
    return;
  }
  lws_pollfd pfd;
  pfd.fd = lws_get_socket_fd(wsi);
  pfd.events = LWS_POLLIN | LWS_POLLOUT;
  pfd.revents = LWS_POLLOUT;
  lws_service_fd(lws_get_context(wsi), &pfd);
}

}  // namespace

pty_ctx *pty_ctx_init(tty_session *session) {
  auto *ctx = static_cast<pty_ctx *>(xmalloc(sizeof(pty_ctx)));
  ctx->session = session;
  ctx->ws_closed = false;
  ctx->session_id = session->id;
  return ctx;
}

void pty_ctx_free(pty_ctx *ctx) { free(ctx); }

char **build_args(tty_session *session) {
  int n = server->argc + session->argc;
  auto **argv = static_cast<char **>(xmalloc(sizeof(char *) * (n + 1)));
  int i = 0;
  for (int j = 0; j < server->argc; j++) argv[i++] = server->argv[j];
  for (int j = 0; j < session->argc; j++) argv[i++] = session->args[j];
  argv[i] = nullptr;
  return argv;
}

char **build_env(tty_session *session) {
  auto **envp = static_cast<char **>(xmalloc(sizeof(char *) * 3));
  int i = 0;
  envp[i++] = env_entry("TERM", server->terminal_type);
  if (session->user[0] != '\0') envp[i++] = env_entry("KOBU_USER", session->user);
  envp[i] = nullptr;
  return envp;
}

int close_status_for(int exit_code) {
  return exit_code == 0 ? LWS_CLOSE_STATUS_NORMAL : LWS_CLOSE_STATUS_ABNORMAL_CLOSE;
}

void set_exit_close(tty_session *session, int exit_code, int exit_signal) {
  int status = close_status_for(exit_code);
  if (session->page && status != LWS_CLOSE_STATUS_NORMAL) status = close_status_failed;
  session->close_status = status;
  if (exit_signal > 0)
    snprintf(session->close_reason, sizeof(session->close_reason), "signal %d", exit_signal);
  else
    snprintf(session->close_reason, sizeof(session->close_reason), "exit %d", exit_code);
}

void set_start_failure_close(tty_session *session, const char *command, int err) {
  session->close_status =
      session->page ? LWS_CLOSE_STATUS_UNEXPECTED_CONDITION : LWS_CLOSE_STATUS_ABNORMAL_CLOSE;
  const char *words = strerror(err);
  // What a close frame can carry, less the fixed words and the error's.
  size_t room = sizeof(session->close_reason) - 1;
  size_t fixed = strlen("could not start ``: ") + strlen(words);
  size_t name = strlen(command);
  if (fixed >= room) {
    name = 0;
  } else if (name > room - fixed) {
    name = room - fixed;
    // A cut never splits a UTF-8 sequence.
    while (name > 0 && (static_cast<unsigned char>(command[name]) & 0xC0) == 0x80) name--;
  }
  snprintf(session->close_reason, sizeof(session->close_reason), "could not start `%.*s`: %s",
           static_cast<int>(name), command, words);
}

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

// The child does not produce output yet: reading starts only once the session
// has sent its title and preferences, so no output can overtake them.
bool spawn_process(tty_session *session, uint16_t columns, uint16_t rows) {
  pty_ctx *ctx = pty_ctx_init(session);
  pty_process *process = process_init(ctx, server->loop, build_args(session), build_env(session));
  process->session_id = session->id;
  if (server->cwd != nullptr) process->cwd = copy_string(server->cwd);
  process->close_signal = server->sig_code;
  process->close_grace_ms = server->close_timeout < 0 ? -1 : server->close_timeout * int64_t{1000};
  if (columns != 0) process->columns = columns;
  if (rows != 0) process->rows = rows;

  int rc = pty_spawn(process, process_read_cb, process_exit_cb);
  if (rc != 0) {
    lwsl_err(SESSION_LOG "pty_spawn: %d (%s)\n", session_log_id(session->id), -rc, strerror(-rc));
    // The page shows why its session ended; other clients see the
    // connection dropped, as they always have.
    if (session->page) {
      char reason[100];
      int n = snprintf(reason, sizeof(reason), "could not start the command: %s", strerror(-rc));
      lws_close_reason(session->wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION,
                       reinterpret_cast<unsigned char *>(reason), static_cast<size_t>(n));
    }
    announce_spawn_failed(session->id, session->address, strerror(-rc));
    session->end_set = true;
    session->end_how = session_end_how::error;
    process_free(process);
    pty_ctx_free(ctx);
    return false;
  }
  lwsl_notice(SESSION_LOG "started process, pid: %d\n", session_log_id(session->id), process->pid);
  session->pid = process->pid;
  announce_session_start(session->id, process->pid, session->address, session->user,
                         server->command, session->args, session->argc, process->columns,
                         process->rows);
  session->process = process;
  lws_callback_on_writable(session->wsi);
  return true;
}

// A chunk waits in the session until a writable callback sends it. At most
// two are held: while the first waits for the socket, the next is read
// ahead, so reading overlaps sending; with both slots full nothing more is
// read until a send frees one. The end of the output needs no action here:
// the layer reports the child's exit right after it, with the final status,
// and that closes the session.
void process_read_cb(pty_process *process, pty_buf *buf, bool end) noexcept {
  auto *ctx = static_cast<pty_ctx *>(process->ctx);
  if (ctx->ws_closed || end || buf == nullptr) {
    pty_buf_free(buf);
    return;
  }
  tty_session *session = ctx->session;
  if (session->pending_output == nullptr) {
    session->pending_output = buf;
    pty_read_next(process);
    // The session may be gone after this call.
    ask_writable(session->wsi);
  } else {
    // The writable callback is asked for already.
    session->pending_next = buf;
  }
}

// Runs once per child, after its output has been delivered; the session (if
// still there) lets go of the record, which the layer frees next.
void process_exit_cb(pty_process *process) noexcept {
  auto *ctx = static_cast<pty_ctx *>(process->ctx);
  if (ctx->ws_closed) {
    lwsl_notice(SESSION_LOG "process killed with signal %d, pid: %d\n", session_log_id(ctx->session_id),
                process->exit_signal.load(), process->pid);
    announce_child_reaped(ctx->session_id, process->pid, process->exit_code.load(),
                          process->exit_signal.load());
  } else {
    int exit_code = process->exit_code.load();
    lwsl_notice(SESSION_LOG "process exited with code %d, pid: %d\n",
                session_log_id(ctx->session_id), exit_code,
                process->pid);
    tty_session *session = ctx->session;
    session->process = nullptr;
    session->exit_code = exit_code;
    session->exit_signal = process->exit_signal.load();
    // The command's end closes the session once its last output is sent,
    // unless the server is closing it for a reason of its own already. A
    // command that could not be run at all says so instead of its status.
    if (!session->end_set || session->close_status == 0) {
      if (process->exec_error != 0) {
        set_start_failure_close(session, server->argv[0], process->exec_error);
        lwsl_warn(SESSION_LOG "%s\n", session_log_id(ctx->session_id), session->close_reason);
        announce_spawn_failed(session->id, session->address, strerror(process->exec_error));
        end_session(session, session_end_how::error, session->close_status);
      } else {
        set_exit_close(session, exit_code, session->exit_signal);
        end_session(session, session_end_how::exited, session->close_status);
      }
    }
  }
  pty_ctx_free(ctx);
}

// The chunk is copied behind LWS_PRE bytes of headroom, which libwebsockets
// needs in front of the payload for the frame header.
bool wsi_output(lws *wsi, const pty_buf *chunk) {
  if (chunk == nullptr) return true;
  size_t n = 1 + chunk->len;
  std::unique_ptr<unsigned char, free_deleter> message(
      static_cast<unsigned char *>(xmalloc(LWS_PRE + n)));
  unsigned char *p = message.get() + LWS_PRE;
  p[0] = OUTPUT;
  if (chunk->len > 0) memcpy(p + 1, chunk->base, chunk->len);
  int written = lws_write(wsi, p, n, LWS_WRITE_BINARY);
  return written >= 0 && static_cast<size_t>(written) >= n;
}
