#include "net/attach.h"

#include <json-c/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/utils.h"
#include "net/client_certificate.h"
#include "net/connection_timer.h"
#include "net/reattach_throttle.h"
#include "net/request_identity.h"
#include "net/session_account.h"
#include "net/share.h"
#include "net/tty_messages.h"
#include "service/memory_return.h"
#include "service/service.h"
#include "service/settings.h"
#include "session/cgroup.h"
#include "session/detach.h"
#include "session/identity.h"
#include "session/members.h"
#include "session/replay.h"
#include "session/resume.h"
#include "session/session_key.h"
#include "session/session_process.h"
#include "session/spawner.h"
#include "session/viewers.h"

namespace {

// How long, at least, the id of an expired session is remembered.
constexpr uint64_t tombstone_keep_ms = 3600 * 1000;

uint64_t now_ms() { return uv_now(server->loop); }

// Output this small goes out without asking the socket first whether it
// has room (a poll per keystroke): should it have none, libwebsockets keeps
// the few unsent bytes and sends them before the next writable callback.
// A larger message is asked about, so that a client that stops reading
// does not leave a copy of every chunk with libwebsockets.
constexpr size_t unasked_send = 4096;

// Gets the writable callback for output that has just been read; due is
// the most the callback will send (SIZE_MAX when unknown). When the socket
// has room and libwebsockets holds nothing unsent for it, the callback runs
// now, through libwebsockets' own servicing of a writable socket, so
// lws_write still happens only inside it. Asking the usual way costs a loop
// turn and, with the libuv plugin, four epoll_ctl calls to turn POLLOUT on
// and off again: the bulk of the system calls of an echo. Only plain
// connections take the short way; TLS and HTTP/2 streams ask as usual.
// The connection, and its session, may have closed when this returns.
void ask_writable(lws *wsi, size_t due) {
  if (lws_get_network_wsi(wsi) != wsi || lws_is_ssl(wsi) || lws_partial_buffered(wsi) ||
      (due > unasked_send && lws_send_pipe_choked(wsi))) {
    lws_callback_on_writable(wsi);
    return;
  }
  lws_pollfd pfd;
  pfd.fd = lws_get_socket_fd(wsi);
  pfd.events = LWS_POLLIN | LWS_POLLOUT;
  pfd.revents = LWS_POLLOUT;
  lws_service_fd(lws_get_context(wsi), &pfd);
}

// The close itself happens from the next writable turn, which sends the
// output already waiting first and then arms the timer that closes (failing
// a writable callback would drop the connection without a close frame). The
// writable turn is asked for rather than the timer armed here, because this
// can run outside the library's service (from a signal), where a new timer
// is not noticed.
void close_later(tty_session *conn) {
  lws_set_timer_usecs(conn->wsi, LWS_SET_TIMER_USEC_CANCEL);
  lws_callback_on_writable(conn->wsi);
}

// WebSocket close status for a child's exit code: 1000 for 0, 1006 for
// anything else. The page gets close_status_failed instead of 1006 (a
// browser hides a close frame of that status), with "exit N" or
// "signal N".
void set_exit_close(tty_session *conn, int exit_code, int exit_signal) {
  int status = exit_code == 0 ? LWS_CLOSE_STATUS_NORMAL : LWS_CLOSE_STATUS_ABNORMAL_CLOSE;
  if (conn->page && status != LWS_CLOSE_STATUS_NORMAL) status = close_status_failed;
  conn->close_status = status;
  if (exit_signal > 0)
    snprintf(conn->close_reason, sizeof(conn->close_reason), "signal %d", exit_signal);
  else
    snprintf(conn->close_reason, sizeof(conn->close_reason), "exit %d", exit_code);
}

// A command that could not be run at all: "could not start `command`:
// <the system's words for err>", the command cut to fit a close frame. The
// page gets 1011, which it shows with the reason; other clients 1006, as for
// any other failed command.
void set_start_failure_close(tty_session *conn, const char *command, int err) {
  conn->close_status = conn->page ? LWS_CLOSE_STATUS_UNEXPECTED_CONDITION : LWS_CLOSE_STATUS_ABNORMAL_CLOSE;
  const char *words = start_error_words(err);
  size_t room = sizeof(conn->close_reason) - 1;
  size_t fixed = strlen("could not start ``: ") + strlen(words);
  size_t name = strlen(command);
  if (fixed >= room) {
    name = 0;
  } else if (name > room - fixed) {
    name = room - fixed;
    // A cut never splits a UTF-8 sequence.
    while (name > 0 && (static_cast<unsigned char>(command[name]) & 0xC0) == 0x80) name--;
  }
  snprintf(conn->close_reason, sizeof(conn->close_reason), "could not start `%.*s`: %s", static_cast<int>(name),
           command, words);
}

// This server's name in session ids: --instance, else the host name and the
// port this connection came in on (the host name alone on a UNIX socket).
const char *instance_name(tty_session *conn) {
  if (server->instance[0] != '\0') return server->instance;
  char host[256] = "";
  gethostname(host, sizeof(host) - 1);
  int port = 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int fd = lws_get_socket_fd(lws_get_network_wsi(conn->wsi));
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
  }
  snprintf(server->instance, sizeof(server->instance), "%s", instance_name_from(host, port).c_str());
  return server->instance;
}

std::string identity_of(tty_session *conn) { return identity_of_request(conn->wsi, conn->user); }

reattach_refusal refusal_for(session_gone gone) {
  switch (gone) {
    case session_gone::expired: return reattach_refusal::expired;
    case session_gone::evicted: return reattach_refusal::evicted;
    case session_gone::out_of_memory: return reattach_refusal::out_of_memory;
    case session_gone::unknown: break;
  }
  return reattach_refusal::unknown;
}

// Whether a new session is made resumable for the connection that asks for
// it: only such a session keeps a history. A shared one needs it for those
// who join late, and its owner needs the id for the links.
bool wants_identity(const tty_session *conn) {
  return conn->resumable && (server->detach_timeout > 0 || (server->share && conn->page));
}

// A new session's identity, and its share links when the page may share it.
void open_identity(term_session *session, tty_session *conn) {
  session_make_identity(session, conn, instance_name(conn));
  if (server->share && conn->page && !session->id.empty()) {
    share_name_member(conn);
    share_open(session, conn);
  }
}

// Whether request is a JSON object whose fields named are all strings.
bool has_fields(json_object *request, std::initializer_list<const char *> names) {
  if (!json_object_is_type(request, json_type_object)) return false;
  json_object *value = nullptr;
  for (const char *name : names)
    if (!json_object_object_get_ex(request, name, &value) || !json_object_is_type(value, json_type_string))
      return false;
  return true;
}

// A resume's offset, when it has one, counts bytes: a whole number, not
// below 0.
bool offset_is_count(json_object *request) {
  json_object *value = nullptr;
  if (!json_object_object_get_ex(request, "offset", &value)) return true;
  return json_object_is_type(value, json_type_int) && json_object_get_int64(value) >= 0;
}

// A string field of a request, all of its bytes: an id or a secret with a
// NUL byte inside is not the text before that byte.
std::string_view field_text(json_object *request, const char *name) {
  json_object *value = nullptr;
  if (!json_object_object_get_ex(request, name, &value) || !json_object_is_type(value, json_type_string)) return {};
  return {json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value))};
}

// Ends the connection from inside its own callback, as an error: the close
// frame carries status and words (none when null). False, for the caller
// to return.
bool close_as_error(tty_session *conn, int status, const char *words = nullptr) {
  lws_close_reason(conn->wsi, static_cast<lws_close_status>(status),
                   reinterpret_cast<unsigned char *>(const_cast<char *>(words)), words != nullptr ? strlen(words) : 0);
  conn->end_set = true;
  conn->end_how = session_end_how::error;
  return false;
}

// Refuses a reattach: announced, and the close carries the words. Only a
// wrong secret or another identity for the session it named counts, against
// the client and that session: that is what a guess looks like. An unknown
// or expired id guesses nothing (the secret is still needed), and it is what
// every page of an instance that went away gets when a load balancer sends
// it on to another one.
bool refuse(tty_session *conn, reattach_refusal why, const term_session *named = nullptr) {
  if (why == reattach_refusal::not_allowed && named != nullptr)
    throttle_failed(conn->address, identity_of(conn).c_str(), named->id.c_str(), now_ms());
  const char *words = reattach_refusal_words(why);
  lwsl_notice(SESSION_LOG "reattach refused: %s\n", session_log_id(conn->id), words);
  announce_reattach_refused(conn->id, conn->address, conn->user, why);
  return close_as_error(conn, close_reattach_refused, words);
}

// The identity message: {"id", "secret", "offset", "live", "timeout"}. What
// comes before "live" is history sent again, whose queries (where is the
// cursor, which terminal is this) the page must not answer a second time.
bool send_identity(tty_session *conn) {
  char text[message_headroom + 256];
  char *payload = text + message_headroom;
  int n = snprintf(payload, sizeof(text) - message_headroom,
                   "{\"id\":\"%s\",\"secret\":\"%s\",\"offset\":%" PRIu64 ",\"live\":%" PRIu64 ",\"timeout\":%u}",
                   conn->session->id.c_str(), conn->secret, conn->identity_offset, conn->live_from,
                   server->detach_timeout);
  explicit_bzero(conn->secret, sizeof(conn->secret));
  conn->identity_due = false;
  if (n < 0 || static_cast<size_t>(n) >= sizeof(text) - message_headroom) return false;
  return send_message(conn->wsi, SESSION_IDENTITY, payload, static_cast<size_t>(n));
}

// A write fails when the client has gone away mid-output (a closed tab, a
// lost network): an everyday event, so a notice rather than an error. It
// fails every message still queued; once is enough.
void note_output_failure(tty_session *conn) {
  if (conn->output_failures++ == 0)
    lwsl_notice(SESSION_LOG "write OUTPUT to WS failed: the client went away (further failures are counted)\n",
                session_log_id(conn->id));
}

// Once the child has taken most of what was queued, a paused connection
// reads its browser again.
void on_input_taken(term_session *session) noexcept {
  for (tty_session *conn : connections_of(session)) connection_input_taken(conn);
}

// The command has ended: each connection closes with its words once the
// output is out; a detached session ends at once. A session the server is
// closing already keeps the reason it closes with.
void on_exited(term_session *session, const pty_status *status) noexcept {
  if (session->closing) return;
  session->end_set = true;
  session->end_how = status->exec_error != 0 ? session_end_how::error : session_end_how::exited;
  if (session->viewers.empty()) {
    finish_session(session);
    session_after_gone();
    return;
  }
  session->closing = true;
  if (status->exec_error != 0) announce_spawn_failed(session->number, session->peer.c_str(), start_error_words(status->exec_error));
  for (tty_session *conn : connections_of(session)) {
    if (status->exec_error != 0) {
      set_start_failure_close(conn, server->argv[0], status->exec_error);
      lwsl_warn(SESSION_LOG "%s\n", session_log_id(conn->id), conn->close_reason);
    } else {
      set_exit_close(conn, status->exit_code, status->exit_signal);
      if (session->out_of_memory) {
        char limit[32];
        cgroup_memory_words(limit, sizeof(limit));
        snprintf(conn->close_reason, sizeof(conn->close_reason), "signal %d: %s", status->exit_signal,
                 out_of_memory_words(limit).c_str());
      }
    }
    close_later(conn);
  }
}

// The command of a new session could not be started (rc: a negated errno):
// the session goes, and its connections close as ones that never had one.
// The page is told why; other clients see the connection dropped. Inside
// JSON_INIT's own callback the caller closes; after a queued start the
// close is asked for here.
void start_failed(term_session *session, int rc, bool queued) {
  bool refused = rc == -EPERM && spawner_in_use();
  char reason[100];
  int n = snprintf(reason, sizeof(reason), "could not start the command: %s", strerror(-rc));
  std::vector<tty_session *> connections;
  for (tty_session *conn : connections_of(session)) connections.push_back(conn);
  for (tty_session *conn : connections) session_unlink_viewer(conn);
  session_free(session);
  for (tty_session *conn : connections) {
    conn->had_session = false;
    conn->end_set = true;
    conn->end_how = session_end_how::error;
    if (refused) {
      refuse_session_account(conn, pty_spawn_refusal());
      if (queued) close_connection(conn, close_account_refused, account_refused_words);
    } else if (queued && rc == -ETIMEDOUT) {
      // A start that never reached its exec ends as one whose exec failed.
      set_start_failure_close(conn, server->argv[0], ETIMEDOUT);
      lwsl_warn(SESSION_LOG "%s\n", session_log_id(conn->id), conn->close_reason);
      close_later(conn);
    } else if (queued) {
      close_connection(conn, conn->page ? LWS_CLOSE_STATUS_UNEXPECTED_CONDITION : LWS_CLOSE_STATUS_ABNORMAL_CLOSE,
                       conn->page ? reason : "");
    } else if (conn->page) {
      lws_close_reason(conn->wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, reinterpret_cast<unsigned char *>(reason),
                       static_cast<size_t>(n));
    }
  }
}

// A queued start has been made: the connections are read again and output
// may flow, or the session goes. The identity goes to the connection that
// asked for the session.
void on_started(term_session *session, int rc) noexcept {
  if (rc != 0) {
    start_failed(session, rc, true);
    return;
  }
  tty_session *first = connection_of(session->viewers.front());
  if (wants_identity(first)) open_identity(session, first);
  if (session->output_started) session_read_next(session);
  for (tty_session *conn : connections_of(session)) {
    // What the client sent meanwhile has somewhere to go now.
    connection_input_taken(conn);
    lws_callback_on_writable(conn->wsi);
  }
}

// The session's calls to a viewer: every viewer is a connection.
void wake_viewer(session_viewer *viewer, size_t ready) {
  tty_session *conn = connection_of(viewer);
  if (ready == 0) lws_callback_on_writable(conn->wsi);
  else ask_writable(conn->wsi, ready);
}

void close_viewer(session_viewer *viewer, int status, const char *reason) {
  close_connection(connection_of(viewer), status, reason);
}

void send_viewer_output(session_viewer *viewer, char *data, size_t len) {
  tty_session *conn = connection_of(viewer);
  if (!send_message(conn->wsi, OUTPUT, data, len)) note_output_failure(conn);
}

}  // namespace

void attach_init() {
  viewer_calls_set({wake_viewer, close_viewer, send_viewer_output});
  session_process_hooks({session_output_read, on_input_taken, on_exited, on_started});
  share_on_keyboard_moved(attach_keyboard_moved);
}

int tty_open_count() { return sessions_open_count(); }

bool attach_new_session(tty_session *conn, uint16_t columns, uint16_t rows) {
  // With --once, a detached session is the one session: only resuming it
  // is let in.
  if (server->once && sessions_detached_count() > 0) {
    lwsl_warn("refuse to serve WS client due to the --once option.\n");
    announce_refused(refusal::once, conn->address, nullptr);
    return close_as_error(conn, LWS_CLOSE_STATUS_POLICY_VIOLATION);
  }
  // Only a session that can be resumed keeps a history: the others cost
  // what they always did.
  bool resumable = wants_identity(conn);
  term_session *session = session_new(resumable ? server->scrollback_bytes : 0);
  session->number = conn->id;
  session->peer = conn->address;
  session->user = conn->user;
  session->identity = identity_of(conn);
  session->admitted_at = conn->admitted_at;
  session->started_ms = conn->started_ms;
  session->last_activity_ms = now_ms();
  // Each chunk is read behind the room its OUTPUT frame needs.
  child_request request{conn->args,   conn->argc, conn->user,     session_account_name(conn),
                        conn->address, columns,    rows,           output_headroom};
  session_attach_viewer(session, conn);
  conn->sent_offset = 0;
  int rc = queue_spawn(session, request);
  if (rc < 0) {
    start_failed(session, rc, false);
    return false;
  }
  // A queued start makes the identity once the child runs.
  if (rc == 0 && resumable) open_identity(session, conn);
  lws_callback_on_writable(conn->wsi);
  return true;
}

namespace {

// A page that may take session takes it: a fresh secret, the replay from
// from (made before anything changes, so that a failure leaves the session
// as it was), then the takeover.
bool take_session(tty_session *conn, term_session *session, uint64_t from, uint16_t columns, uint16_t rows) {
  std::string fresh = session_fresh_secret();
  if (fresh.empty() || fresh.size() >= sizeof(conn->secret)) {
    lwsl_err(SESSION_LOG "no random bytes for a new secret\n", session_log_id(conn->id));
    return close_as_error(conn, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION);
  }
  bool redraw = false;
  if (!session_resume_replay(session, conn, from, &redraw)) {
    lwsl_err(SESSION_LOG "no memory for the replay of %" PRIu64 " bytes\n", session_log_id(conn->id),
             session->read_offset - from);
    return close_as_error(conn, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, "out of memory");
  }

  uint64_t number = conn->id;
  if (session->share != nullptr) share_name_member(conn);
  session_take_over(session, conn, &fresh, columns, rows, redraw);
  lwsl_notice(SESSION_LOG "reattached from %s (connection %llu), %s\n", session_log_id(session->number),
              conn->address, static_cast<unsigned long long>(number),
              redraw ? "history overrun: reset and redraw" : "from the history");
  announce_session_reattached(session->number, conn->address, conn->user, session->id.c_str(), sessions_detached_count(),
                              conn->number);
  lws_callback_on_writable(conn->wsi);
  return true;
}

// A session named by id that is not there: a page may come back long after
// the timeout (a laptop asleep for the night), so it is told why the
// session ended for an hour at least.
reattach_refusal why_gone(std::string_view id, uint64_t now) {
  uint64_t keep_ms = std::max<uint64_t>(static_cast<uint64_t>(server->detach_timeout) * 1000, tombstone_keep_ms);
  return refusal_for(sessions_gone(id, now, keep_ms));
}

// Refuses an open by identity: audited as the owner's act, then as any
// refused reattach.
bool refuse_open(tty_session *conn, reattach_refusal why, std::string_view id, const term_session *named = nullptr) {
  std::string shown(id.substr(0, 128));
  announce_owner_action(conn->id, conn->address, conn->user, "open", shown.c_str(), reattach_refusal_words(why));
  return refuse(conn, why, named);
}

}  // namespace

bool attach_resume(tty_session *conn, json_object *resume, uint16_t columns, uint16_t rows) {
  if (!has_fields(resume, {"id", "secret"}) || !offset_is_count(resume))
    return refuse(conn, reattach_refusal::malformed);
  uint64_t now = now_ms();
  std::string identity = identity_of(conn);
  if (!throttle_client_allows(conn->address, identity.c_str(), now)) return refuse(conn, reattach_refusal::throttled);
  std::string_view id = field_text(resume, "id");
  std::string_view secret = field_text(resume, "secret");
  json_object *value = nullptr;
  int64_t from = json_object_object_get_ex(resume, "offset", &value) ? json_object_get_int64(value) : 0;
  term_session *session = sessions_find(id);
  if (session == nullptr) return refuse(conn, why_gone(id, now));
  // A session that is closing has ended as far as anyone resuming it goes.
  if (!session_open_to_viewers(session)) return refuse(conn, reattach_refusal::unknown);
  if (!throttle_session_allows(session->id.c_str(), now)) return refuse(conn, reattach_refusal::throttled);
  if (!session_resume_allowed(session, secret, identity, static_cast<uint64_t>(from)))
    return refuse(conn, reattach_refusal::not_allowed, session);
  return take_session(conn, session, static_cast<uint64_t>(from), columns, rows);
}

bool attach_open(tty_session *conn, json_object *open, uint16_t columns, uint16_t rows) {
  if (!has_fields(open, {"id"})) return refuse_open(conn, reattach_refusal::malformed, "");
  uint64_t now = now_ms();
  std::string identity = identity_of(conn);
  std::string_view id = field_text(open, "id");
  if (!throttle_client_allows(conn->address, identity.c_str(), now))
    return refuse_open(conn, reattach_refusal::throttled, id);
  // Without authentication a session's id would be all it takes.
  if (!identity_may_list(identity)) return refuse_open(conn, reattach_refusal::not_allowed, id);
  term_session *session = sessions_find(id);
  if (session == nullptr) return refuse_open(conn, why_gone(id, now), id);
  if (!session_open_to_viewers(session)) return refuse_open(conn, reattach_refusal::unknown, id);
  if (!throttle_session_allows(session->id.c_str(), now)) return refuse_open(conn, reattach_refusal::throttled, id);
  // Another identity's session: what a guess looks like, so it counts.
  if (session->identity != identity) return refuse_open(conn, reattach_refusal::not_allowed, id, session);
  announce_owner_action(conn->id, conn->address, conn->user, "open", session->id.c_str(), nullptr);
  // The page has seen none of it: the screen comes from the history.
  return take_session(conn, session, 0, columns, rows);
}

bool attach_send_output(tty_session *conn) {
  term_session *session = conn->session;
  if (session == nullptr) return false;
  session_output_may_flow(session);
  bool sent = false;
  if (conn->identity_due) {
    if (!send_identity(conn)) note_output_failure(conn);
    sent = true;
  } else if (conn->share_state_due) {
    if (!share_send_state(conn)) note_output_failure(conn);
    sent = true;
  } else if (conn->replay != nullptr) {
    session_send_replay_piece(conn);
    sent = true;
  } else {
    sent = session_send_live(session, conn);
  }
  if (sent && session_output_due(conn)) lws_callback_on_writable(conn->wsi);
  return sent;
}

bool attach_join(tty_session *conn, json_object *join, uint16_t columns, uint16_t rows) {
  if (!has_fields(join, {"id", "role", "secret"})) return refuse(conn, reattach_refusal::malformed);
  uint64_t now = now_ms();
  if (!throttle_client_allows(conn->address, identity_of(conn).c_str(), now))
    return refuse(conn, reattach_refusal::throttled);
  auto text = [join](const char *key) { return field_text(join, key); };
  std::string_view id = text("id");
  term_session *session = server->share && !id.empty() ? sessions_find(id) : nullptr;
  if (!server->share) return refuse(conn, reattach_refusal::not_allowed);
  // A session that is closing has ended as far as anyone joining it goes.
  if (session == nullptr || !session_open_to_viewers(session)) return refuse(conn, reattach_refusal::unknown);
  if (!throttle_session_allows(session->id.c_str(), now)) return refuse(conn, reattach_refusal::throttled);
  member_role role = member_role::viewer;
  if (!share_secret_opens(session, text("role"), text("secret"), &role))
    return refuse(conn, reattach_refusal::not_allowed, session);
  bool full = share_joined_count(session) >= server->max_viewers;
  if (full || !share_may_join(session, role)) {
    // The link was right: this counts against nobody. Joins over
    // the link's rate are logged and announced as a storm, once.
    const char *words = reattach_refusal_words(full ? reattach_refusal::too_many_viewers : reattach_refusal::throttled);
    if (full) {
      lwsl_notice(SESSION_LOG "join refused: %s\n", session_log_id(conn->id), words);
      announce_reattach_refused(conn->id, conn->address, conn->user, reattach_refusal::too_many_viewers);
    }
    return close_as_error(conn, close_reattach_refused, words);
  }
  if (!session_start_from_history(session, conn, 0)) return close_as_error(conn, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION);
  session_join(session, conn, columns, rows);
  share_name_member(conn);
  share_bound_send_buffer(conn);
  share_add_member(session, conn, role);
  lws_callback_on_writable(conn->wsi);
  return true;
}

void attach_keyboard_moved(term_session *session) {
  // Whoever paces the child now starts from where it is; a pause of the
  // previous holder's page is not this one's.
  session_release_sent(session);
  if (session->process == nullptr) return;
  pty_resume(session->process);
  for (tty_session *conn : connections_of(session)) {
    if (!share_paces(conn)) continue;
    // The terminal takes the size of the new holder's window.
    uint16_t columns, rows;
    pty_size(session->process, &columns, &rows);
    if (conn->want_columns != 0 && conn->want_rows != 0 &&
        (conn->want_columns != columns || conn->want_rows != rows)) {
      pty_resize(session->process, conn->want_columns, conn->want_rows);
      announce_resized(session->number, conn->want_columns, conn->want_rows);
    }
    connection_arm_timer(conn);
    lws_callback_on_writable(conn->wsi);
  }
}

void close_connection(tty_session *conn, int status, const char *reason) {
  conn->close_status = status;
  snprintf(conn->close_reason, sizeof(conn->close_reason), "%s", reason != nullptr ? reason : "");
  close_later(conn);
}

void attach_after_gone() { session_after_gone(); }

bool attach_output_received(tty_session *conn, const char *payload, size_t len) {
  uint64_t count = 0;
  if (len == 0 || len > 20) return false;
  for (size_t i = 0; i < len; i++) {
    if (payload[i] < '0' || payload[i] > '9') return false;
    uint64_t digit = static_cast<uint64_t>(payload[i] - '0');
    if (count > (UINT64_MAX - digit) / 10) return false;
    count = count * 10 + digit;
  }
  session_output_received(conn, count);
  return true;
}

void attach_connection_closed(tty_session *conn) { session_viewer_gone(conn); }

void attach_end_detached() { session_end_detached(); }

void attach_close() {
  attach_end_detached();
  spawn_queue_close();
  share_close();
  session_output_close();
  session_detach_timer_close();
}
