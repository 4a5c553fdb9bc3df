// The "tty" protocol's session handler: admission, session start, message
// reassembly and dispatch, paced writing and teardown.
#include "net/protocol.h"

#include <json-c/json.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/utils.h"
#include "net/admission.h"
#include "net/attach.h"
#include "net/client_address.h"
#include "net/connection_limits.h"
#include "net/connection_timer.h"
#include "net/message.h"
#include "net/peer_check.h"
#include "net/share.h"
#include "net/tty_messages.h"
#include "service/service.h"
#include "service/settings.h"
#include "session/detach.h"
#include "session/lifetime.h"
#include "session/pty.h"
#include "session/session_process.h"

namespace {

// The initial messages, in the order they are sent.
constexpr char initial_cmds[] = {SET_WINDOW_TITLE, SET_PREFERENCES};
constexpr int initial_cmd_count = sizeof(initial_cmds);

// Above this much input queued for a child that does not read it, the
// session stops reading its browser; TCP then holds the typist back, and
// nothing is dropped. 1 MiB is far more than anyone types or pastes ahead of
// a child that is reading, yet keeps 1,000 stuck sessions within 1 GiB.
constexpr size_t input_pause_size = 1024 * 1024;
// While reading is paused, the far end is looked at this often: the
// connection is confirmed alive when the peer's kernel has acknowledged
// something within the window, well inside the library's hang-up time for
// a connection without a pong.
constexpr lws_usec_t paused_tick_usecs = 2 * LWS_USEC_PER_SEC;
constexpr uint32_t paused_ack_window_ms = 4000;
// Any frame from the client proves the connection alive, but the library's
// timer need not be moved for every one of them.
constexpr uint64_t confirm_every_ms = 1000;

// Close statuses of the endings the server chooses, with the words the page
// shows for them. Lifetimes use statuses of the application range, so that
// the page can tell them from the end of the command.
constexpr int close_idle = 4001;
constexpr int close_max_session = 4002;
constexpr int close_shutdown = LWS_CLOSE_STATUS_GOINGAWAY;

// Connections are numbered from 1 in the order they are established.
uint64_t last_connection_number = 0;

struct free_deleter {
  void operator()(void *p) const noexcept { free(p); }
};

// The preferences for the page: the client options plus whether typing
// reaches the command, which the server decides, so it replaces any client
// option of that name (never for a viewer of a shared session). Made once
// each; the options do not change while running.
const char *page_preferences(bool viewer) {
  static char *texts[2] = {nullptr, nullptr};
  char *&text = texts[viewer ? 1 : 0];
  if (text != nullptr) return text;
  json_ptr prefs(json_tokener_parse(server->prefs_json != nullptr ? server->prefs_json : "{}"));
  if (!json_object_is_type(prefs.get(), json_type_object)) prefs.reset(json_object_new_object());
  json_object_object_add(prefs.get(), "writable", json_object_new_boolean(server->writable && !viewer));
  const char *json = json_object_to_json_string_ext(prefs.get(), JSON_C_TO_STRING_PLAIN);
  size_t n = strlen(json) + 1;
  text = static_cast<char *>(xmalloc(n));
  memcpy(text, json, n);
  return text;
}

// Writes initial message number index, sized to its text.
bool send_initial_message(lws *wsi, tty_session *conn, int index) {
  char type = initial_cmds[index];
  char host[128] = "";
  const char *text = server->prefs_json != nullptr ? server->prefs_json : "{}";
  if (conn->page) text = page_preferences(conn->role == static_cast<uint8_t>(member_role::viewer));
  if (type == SET_WINDOW_TITLE) {
    gethostname(host, sizeof(host) - 1);
    text = server->command != nullptr ? server->command : "";
  }
  size_t size = strlen(text) + (type == SET_WINDOW_TITLE ? strlen(host) + 3 : 0);
  std::unique_ptr<char, free_deleter> message(static_cast<char *>(xmalloc(message_headroom + size + 1)));
  char *p = message.get() + message_headroom;
  int n = type == SET_WINDOW_TITLE ? snprintf(p, size + 1, "%s (%s)", text, host)
                                   : snprintf(p, size + 1, "%s", text);
  return send_message(wsi, type, p, static_cast<size_t>(n));
}

// The client's address (a trusted proxy's word taken).
void peer_address(lws *wsi, char *buf, size_t size) { client_address(wsi, buf, size); }

// Admission of an upgrade; a refusal is announced, and non-zero refuses it.
int on_filter(lws *wsi, tty_session *conn) {
  refusal reason = admit(wsi, {.route = admission_route::terminal, .user = conn->user, .path = conn->path,
                               .path_size = sizeof(conn->path)});
  if (reason == refusal::none) return 0;
  char peer[50];
  peer_address(wsi, peer, sizeof(peer));
  announce_refused(reason, peer, nullptr);
  return 1;
}

// Copies the "arg=" URL arguments while the request headers still exist;
// the first empty or oversized argument ends the list.
void collect_url_args(lws *wsi, tty_session *conn) {
  char buf[256];
  for (int i = 0;; i++) {
    int n = lws_hdr_copy_fragment(wsi, buf, sizeof(buf), WSI_TOKEN_HTTP_URI_ARGS, i);
    if (n <= 0) break;
    if (strncmp(buf, "arg=", 4) != 0) continue;
    conn->args = static_cast<char **>(xrealloc(conn->args, sizeof(char *) * (conn->argc + 1)));
    size_t size = static_cast<size_t>(n) - 4 + 1;
    auto *arg = static_cast<char *>(xmalloc(size));
    memcpy(arg, buf + 4, size);
    conn->args[conn->argc++] = arg;
  }
}

// The server closes the connection over a fault, and with it the session it
// shows (which then does not detach); its end event says so.
int fail_connection(tty_session *conn) {
  term_session *s = conn->session;
  if (s != nullptr && !s->end_set) {
    s->end_set = true;
    s->end_how = session_end_how::error;
  }
  if (s == nullptr && !conn->end_set) {
    conn->end_set = true;
    conn->end_how = session_end_how::error;
  }
  return 1;
}

// Input happened: the idle limit counts from now.
void touch(tty_session *conn) {
  uint64_t now = uv_now(server->loop);
  if (conn->session != nullptr)
    conn->session->last_activity_ms = now;
  else
    conn->last_activity_ms = now;
}

// Ends what the connection shows for how: its session, through the one end
// path, or the connection alone while it has none, with the status and
// words once the writable turn comes.
void end_connection(tty_session *conn, session_end_how how, int status, const char *words) {
  if (conn->session != nullptr) {
    end_session(conn->session, how, status);
    return;
  }
  if (conn->close_status > 0) return;
  if (!conn->end_set) {
    conn->end_set = true;
    conn->end_how = how;
  }
  close_connection(conn, status, words);
}

// Stops reading the client until connection_input_taken; meanwhile its
// timer looks after the far end.
void pause_input(lws *wsi, tty_session *conn) {
  conn->input_paused = true;
  lws_rx_flow_control(wsi, 0);
  if (conn->close_status == 0) lws_set_timer_usecs(wsi, paused_tick_usecs);
}

void on_established(lws *wsi, tty_session *conn) {
  conn->initialized = false;
  conn->authenticated = false;
  conn->wsi = wsi;
  conn->close_status = 0;
  conn->id = ++last_connection_number;
  conn->number = conn->id;
  conn->admitted_at = events_now();
  conn->started_ms = uv_now(server->loop);
  conn->last_activity_ms = conn->started_ms;
  if (server->url_arg) collect_url_args(wsi, conn);
  server->client_count++;
  peer_address(wsi, conn->address, sizeof(conn->address));
  char shown[sizeof(conn->path) * 4];
  log_escape(shown, sizeof(shown), conn->path, strlen(conn->path));
  lwsl_notice(SESSION_LOG "WS   %s - %s, clients: %d\n", session_log_id(conn->id), shown, conn->address,
              server->client_count);
  announce_admitted(conn->id, conn->address, conn->user);
  arm_lifetime(wsi, conn);
}

// JSON_INIT: checks the token, then starts the command, or resumes the
// session the message names; non-zero closes.
int on_json_init(lws *wsi, tty_session *conn) {
  // One session per connection: a repeated JSON_INIT, or one that arrives
  // while the connection is closing, starts nothing.
  if (conn->session != nullptr || conn->had_session || conn->close_status != 0) return 0;
  uint16_t columns = 0;
  uint16_t rows = 0;
  json_ptr obj = parse_window_size(conn->buffer, conn->len, &columns, &rows);
  if (!conn->authenticated) {
    bool present = false;
    const char *text = init_token(obj.get(), &present);
    if (admit_token(text, present) != refusal::none) {
      static const char reason[] = "authentication failed";
      announce_refused(refusal::token, conn->address, nullptr);
      lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION,
                       reinterpret_cast<unsigned char *>(const_cast<char *>(reason)), sizeof(reason) - 1);
      return fail_connection(conn);
    }
    conn->authenticated = true;
  }
  json_object *value = nullptr;
  conn->page = json_object_object_get_ex(obj.get(), "page", &value) && json_object_get_boolean(value);
  conn->resumable = json_object_object_get_ex(obj.get(), "resumable", &value) &&
                       json_object_is_type(value, json_type_boolean) && json_object_get_boolean(value);
  conn->want_columns = columns;
  conn->want_rows = rows;
  // A "join", "resume" or "open" of any shape asks for that session, never
  // a new one: a malformed one is refused there.
  json_object *join = nullptr;
  if (json_object_object_get_ex(obj.get(), "join", &join)) {
    if (!attach_join(conn, join, columns, rows)) return 1;
    arm_lifetime(wsi, conn);
    return 0;
  }
  json_object *resume = nullptr;
  if (json_object_object_get_ex(obj.get(), "resume", &resume)) {
    if (!attach_resume(conn, resume, columns, rows)) return 1;
    arm_lifetime(wsi, conn);
    return 0;
  }
  json_object *open = nullptr;
  if (json_object_object_get_ex(obj.get(), "open", &open)) {
    if (!attach_open(conn, open, columns, rows)) return 1;
    arm_lifetime(wsi, conn);
    return 0;
  }
  obj.reset();
  // A child takes a few descriptors; leaving the last ones to accept keeps
  // the server from meeting a full table, where accepting would fail.
  if (descriptors_running_out(descriptor_reserve / 2)) {
    lwsl_warn(SESSION_LOG "not starting a command: too few descriptors left under the process limit\n",
              session_log_id(conn->id));
    lws_close_reason(wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, nullptr, 0);
    return fail_connection(conn);
  }
  if (!attach_new_session(conn, columns, rows)) return 1;
  // A start that waits its turn: the title and preferences go out
  // meanwhile, but what the client sends has nowhere to go until the child
  // exists, so the connection is not read until then.
  if (spawn_queued(conn->session)) pause_input(wsi, conn);
  return 0;
}

// Takes a piece of an INPUT message to the child; non-zero closes the
// connection. Once the child's queue is long, the session stops reading its
// browser until the child has taken most of it (session_input_taken).
int write_input(lws *wsi, tty_session *conn, const char *data, size_t len) {
  // A connection being closed has given up its session: what it still
  // sends goes nowhere.
  if (!server->writable || conn->closing || (conn->session == nullptr && conn->had_session)) return 0;
  // In a shared session only the keyboard holder types.
  if (!share_may_input(conn, data, len)) return 0;
  pty_process *process = conn->session != nullptr ? conn->session->process : nullptr;
  // Announced before the write: the recorder asks the terminal's mode then,
  // and a program that reads a whole password at once (a paste) may turn
  // echo back on before a later question is answered.
  if (process != nullptr && len > 0) announce_bytes_in(conn->id, data, len, pty_fd(process));
  int r = process == nullptr ? UV_ESRCH : len == 0 ? 0 : pty_write(process, data, len);
  if (r != 0) {
    lwsl_err(SESSION_LOG "uv_write: %s (%s)\n",
             session_log_id(conn->id), uv_err_name(r), uv_strerror(r));
    return fail_connection(conn);
  }
  if (conn->session != nullptr) conn->session->bytes_in += len;
  touch(conn);
  if (!conn->input_paused && pty_write_queue_size(process) > input_pause_size) pause_input(wsi, conn);
  return 0;
}

// Acts on one complete client message; non-zero closes the connection.
int dispatch(lws *wsi, tty_session *conn) {
  const char *payload = conn->buffer + 1;
  size_t payload_len = conn->len - 1;
  switch (conn->buffer[0]) {
    case INPUT:
      // Only an INPUT without payload is reassembled at all.
      return write_input(wsi, conn, payload, payload_len);
    case RESIZE_TERMINAL: {
      pty_process *process = conn->session != nullptr ? conn->session->process : nullptr;
      if (process == nullptr) return 0;
      uint16_t columns, rows;
      pty_size(process, &columns, &rows);
      parse_window_size(payload, payload_len, &columns, &rows);
      // A size that is not one (0, negative, not a number) changes nothing.
      if (columns == 0 || rows == 0) return 0;
      // Kept for when this member gets the keyboard of a shared session;
      // until then its page draws the holder's size.
      conn->want_columns = columns;
      conn->want_rows = rows;
      if (!share_paces(conn)) return 0;
      pty_resize(process, columns, rows);
      announce_resized(conn->id, columns, rows);
      if (conn->session->share != nullptr) share_size_changed(conn->session);
      return 0;
    }
    // Only the page of the keyboard holder paces the child: the others
    // have queues of their own.
    case PAUSE:
      if (conn->session == nullptr || !share_paces(conn)) return 0;
      pty_pause(conn->session->process);
      announce_paused(conn->id);
      return 0;
    case RESUME:
      if (conn->session == nullptr || !share_paces(conn)) return 0;
      pty_resume(conn->session->process);
      return 0;
    case SHARE_COMMAND:
      share_command(conn, payload, payload_len);
      return 0;
    case OUTPUT_RECEIVED:
      if (!attach_output_received(conn, payload, payload_len))
        lwsl_info(SESSION_LOG "OUTPUT_RECEIVED without a count ignored\n", session_log_id(conn->id));
      return 0;
    case JSON_INIT:
      return on_json_init(wsi, conn);
    default: {
      // Once per session: a client may send any number of them.
      if (conn->unknown_types++ == 0) {
        char shown[8];
        log_escape(shown, sizeof(shown), conn->buffer, 1);
        lwsl_warn(SESSION_LOG "ignored unknown message type: %s (further ones are counted)\n",
                  session_log_id(conn->id), shown);
      }
      return 0;
    }
  }
}

// Takes a piece of a client message: INPUT goes to the child as it arrives,
// any other message is put together and acted on once it is complete;
// non-zero closes the connection (the buffer is freed at CLOSED).
int on_receive(lws *wsi, tty_session *conn, const char *in, size_t len) {
  // Whatever arrives proves that traffic passes both ways. A client's pong
  // queues behind what it sent before: behind a paste of megabytes that the
  // command takes in slowly, or behind the flow-control messages of a page
  // that works through a backlog of output, it comes later than the hang-up
  // time, and the client would be cut off while it is busy.
  uint64_t now = uv_now(server->loop);
  if (now - conn->confirmed_ms >= confirm_every_ms) {
    conn->confirmed_ms = now;
    lws_validity_confirmed(wsi);
  }
  bool last = lws_remaining_packet_payload(wsi) == 0 && lws_is_final_fragment(wsi);
  if (!conn->input_streaming && conn->buffer == nullptr) {
    // No type byte to look at yet: an empty first piece is ignored.
    if (len == 0) return 0;
    if (server->credential != nullptr && !conn->authenticated && in[0] != JSON_INIT) {
      lwsl_warn(SESSION_LOG "WS client not authenticated\n", session_log_id(conn->id));
      return fail_connection(conn);
    }
    // An INPUT with payload in this piece streams; one whose payload is
    // still to come streams from its next piece on.
    if (in[0] == INPUT && len > 1) {
      conn->input_streaming = !last;
      return write_input(wsi, conn, in + 1, len - 1);
    }
    if (in[0] == INPUT && !last) {
      conn->input_streaming = true;
      return 0;
    }
  } else if (conn->input_streaming) {
    conn->input_streaming = !last;
    return write_input(wsi, conn, in, len);
  }
  switch (message_append(&conn->buffer, &conn->len, &conn->buffer_size, in, len)) {
    case append_result::ok:
      break;
    case append_result::too_large:
      lwsl_warn(SESSION_LOG "WS message larger than %zu bytes, closing the connection\n",
                session_log_id(conn->id), max_message_size);
      lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
      return fail_connection(conn);
    case append_result::no_memory:
      // Only this connection goes; the server and the other sessions carry on.
      lwsl_warn(SESSION_LOG "out of memory for a WS message, closing the connection\n",
                session_log_id(conn->id));
      lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
      return fail_connection(conn);
  }

  if (!last) return 0;

  int rc = dispatch(wsi, conn);
  if (rc != 0) return rc;
  free(conn->buffer);
  conn->buffer = nullptr;
  conn->len = 0;
  conn->buffer_size = 0;
  return 0;
}

// One message per writable callback: the title, then the preferences, then
// the identity, a replay and output one chunk at a time; the close comes
// once nothing is left to send.
int on_writable(lws *wsi, tty_session *conn) {
  // Once the close frame is out nothing may follow it (a browser fails a
  // connection that sends more, and its page would not see the words).
  if (conn->closing) return 0;
  if (!conn->initialized) {
    // Writable callbacks can come before the session exists; nothing is due yet.
    if (conn->session == nullptr && conn->close_status == 0) return 0;
    if (conn->initial_cmd_index < initial_cmd_count) {
      if (!send_initial_message(wsi, conn, conn->initial_cmd_index)) {
        lwsl_err(SESSION_LOG "failed to send initial message, index: %d\n",
                 session_log_id(conn->id), conn->initial_cmd_index);
        lws_close_reason(wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, nullptr, 0);
        return fail_connection(conn);
      }
      conn->initial_cmd_index++;
      lws_callback_on_writable(wsi);
      return 0;
    }
    // Nothing was written in this turn: output may start right away.
    conn->initialized = true;
  }

  if (attach_send_output(conn)) {
    if (conn->close_status > 0) lws_callback_on_writable(wsi);
    return 0;
  }
  // Failing a writable callback makes libwebsockets drop the socket without
  // a close frame, so the close with the child's status happens in a timer
  // callback right after this one.
  if (conn->close_status > 0 && !conn->closing) lws_set_timer_usecs(wsi, 1);
  return 0;
}

// Not reading the client means seeing neither its pong nor its close, both
// queued behind the input. So the socket itself is asked: a peer that closed
// or reset ends the session now; one whose kernel still acknowledges what
// is sent (the library's pings among it) is confirmed alive; one that does
// not is left to the library's hang-up time. False: close the connection.
bool check_paused_peer(lws *wsi, tty_session *conn) {
  switch (peer_check(lws_get_socket_fd(lws_get_network_wsi(wsi)), paused_ack_window_ms)) {
    case peer_state::alive:
      lws_validity_confirmed(wsi);
      return true;
    case peer_state::quiet:
      return true;
    case peer_state::gone:
      break;
  }
  lwsl_notice(SESSION_LOG "the client left while its input waited, closing\n", session_log_id(conn->id));
  // What the client sent last is read now only to reach the end of it.
  conn->closing = true;
  conn->input_paused = false;
  lws_rx_flow_control(wsi, 1);
  return false;
}

// The session's one timer: the close that end_session asked for; else it
// looks after a session whose reading is paused, and watches the nearest
// lifetime. The close happens once: failing a callback again while the
// close frame is on its way would drop the connection and, with it, output
// the browser has not read.
int on_timer(lws *wsi, tty_session *conn) {
  if (conn->closing) return 0;
  if (conn->close_status > 0) {
    conn->closing = true;
    // The close handshake needs the browser's answer read.
    if (conn->input_paused) {
      conn->input_paused = false;
      lws_rx_flow_control(wsi, 1);
    }
    lws_close_reason(wsi, static_cast<lws_close_status>(conn->close_status),
                     reinterpret_cast<unsigned char *>(conn->close_reason), strlen(conn->close_reason));
    return 1;
  }
  if (conn->input_paused && !check_paused_peer(wsi, conn)) return 1;

  share_check_idle(conn);
  lifetime_next next = lifetime_of(conn);
  if (next.armed && next.due) {
    bool idle = next.how == session_end_how::idle;
    const char *words = idle ? "idle timeout" : "session time limit reached";
    lwsl_notice(SESSION_LOG "closing session from %s: %s\n", session_log_id(conn->id), conn->address, words);
    announce_lifetime_close(conn->id, conn->address, next.how);
    end_connection(conn, next.how, idle ? close_idle : close_max_session, words);
    return 0;
  }
  uint64_t wait_ms = nearest_wait_ms(conn);
  lws_usec_t wait = wait_ms != UINT64_MAX ? static_cast<lws_usec_t>(std::max<uint64_t>(wait_ms, 1)) * 1000 : 0;
  if (conn->input_paused && (wait == 0 || wait > paused_tick_usecs)) wait = paused_tick_usecs;
  if (wait > 0) lws_set_timer_usecs(wsi, wait);
  return 0;
}

// Releases what the connection holds. Its session detaches, or ends when it
// may not (its child is then cut loose and signalled, and its end is later
// reported to the link alone); a connection that never showed a session
// ends as one.
void on_closed(tty_session *conn) {
  if (conn->wsi == nullptr) return;
  server->client_count--;
  lwsl_notice(SESSION_LOG "WS closed from %s, clients: %d\n",
              session_log_id(conn->id), conn->address, server->client_count);
  if (conn->unknown_types > 1)
    lwsl_warn(SESSION_LOG "%llu messages of an unknown type were ignored\n", session_log_id(conn->id),
              static_cast<unsigned long long>(conn->unknown_types));
  if (conn->output_failures > 1)
    lwsl_notice(SESSION_LOG "%llu OUTPUT messages could not be written\n", session_log_id(conn->id),
                static_cast<unsigned long long>(conn->output_failures));
  if (conn->session != nullptr)
    attach_connection_closed(conn);
  else if (!conn->had_session)
    announce_session_end(conn->id, conn->address, conn->user, 0,
                         conn->end_set ? conn->end_how : session_end_how::client_closed, -1, 0,
                         events_now() - conn->admitted_at, 0, 0);

  free(conn->buffer);
  conn->buffer = nullptr;
  conn->buffer_size = 0;
  for (int i = 0; i < conn->argc; i++) free(conn->args[i]);
  free(conn->args);
  conn->args = nullptr;
  conn->argc = 0;
  attach_after_gone();
}

// The client's close frame asks to end the session (status 1000 with the
// reason "end", which the page sends when the user ends it on purpose);
// any other close leaves a resumable session detached.
void on_peer_close(tty_session *conn, const unsigned char *in, size_t len) {
  static const char end_words[] = "end";
  if (len < 2) return;
  int status = (in[0] << 8) | in[1];
  conn->end_asked = status == LWS_CLOSE_STATUS_NORMAL && len - 2 == sizeof(end_words) - 1 &&
                       memcmp(in + 2, end_words, len - 2) == 0;
}

}  // namespace

int callback_tty(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len) noexcept {
  auto *conn = static_cast<tty_session *>(user);
  switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
      return on_filter(wsi, conn);
    case LWS_CALLBACK_ESTABLISHED:
      on_established(wsi, conn);
      return 0;
    case LWS_CALLBACK_RECEIVE:
      return on_receive(wsi, conn, static_cast<const char *>(in), len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return on_writable(wsi, conn);
    case LWS_CALLBACK_TIMER:
      return on_timer(wsi, conn);
    case LWS_CALLBACK_WS_PEER_INITIATED_CLOSE:
      on_peer_close(conn, static_cast<const unsigned char *>(in), len);
      return 0;
    case LWS_CALLBACK_CLOSED:
      on_closed(conn);
      return 0;
    case LWS_CALLBACK_USER:
      // The orderly end asks every session to close.
      if (conn != nullptr && conn->wsi != nullptr)
        end_connection(conn, session_end_how::shutdown, close_shutdown, "server shutting down");
      return 0;
    default:
      return 0;
  }
}
