// The "tty" protocol's session handler: admission, session start, message
// reassembly and dispatch, paced writing and teardown.
#include "protocol.h"

#include <json-c/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "secure.h"
#include "server.h"
#include "session_process.h"
#include "utils.h"

namespace {

// The initial messages, in the order they are sent.
constexpr char initial_cmds[] = {SET_WINDOW_TITLE, SET_PREFERENCES};
constexpr int initial_cmd_count = sizeof(initial_cmds);

// A client message that grows beyond this is refused: reassembly would
// otherwise let one client take all of the server's memory.
constexpr size_t max_message_size = 16 * 1024 * 1024;

struct free_deleter {
  void operator()(void *p) const noexcept { free(p); }
};

struct json_deleter {
  void operator()(json_object *obj) const noexcept { json_object_put(obj); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

// The credential is compared in time that depends only on what the client
// sent, so it cannot be guessed byte by byte.
bool secret_equals(const char *given, const char *secret) {
  return secure_equals(given, strlen(given), secret, strlen(secret));
}

// The auth proxy's header names the user; otherwise a Basic credential on the
// upgrade request must match; otherwise anyone may connect.
bool check_auth(lws *wsi, tty_session *session) {
  if (server->auth_header != nullptr) {
    int n = lws_hdr_custom_copy(wsi, session->user, sizeof(session->user), server->auth_header,
                                static_cast<int>(strlen(server->auth_header)));
    return n > 0;
  }
  if (server->credential != nullptr) {
    char buf[256];
    int n = lws_hdr_copy(wsi, buf, sizeof(buf), WSI_TOKEN_HTTP_AUTHORIZATION);
    return n >= 7 && strstr(buf, "Basic ") != nullptr && secret_equals(buf + 6, server->credential);
  }
  return true;
}

// The browser's Origin must name the host it connected to, so that other
// sites cannot open terminals with the user's credentials.
bool check_host_origin(lws *wsi) {
  char origin[256] = "";
  int n = lws_hdr_copy(wsi, origin, sizeof(origin), WSI_TOKEN_ORIGIN);
  if (n <= 0) return false;

  const char *prot = nullptr;
  const char *address = nullptr;
  const char *path = nullptr;
  int port = 0;
  if (lws_parse_uri(origin, &prot, &address, &port, &path) != 0 || port <= 0) return false;

  char expected[256 + 16];
  if (port == 80 || port == 443)
    snprintf(expected, sizeof(expected), "%s", address);
  else
    snprintf(expected, sizeof(expected), "%s:%d", address, port);

  char host[256] = "";
  n = lws_hdr_copy(wsi, host, sizeof(host), WSI_TOKEN_HOST);
  return n > 0 && strcasecmp(host, expected) == 0;
}

// Parses length bytes of JSON and stores the low 16 bits of "columns" and
// "rows" where present; the caller owns the returned object (null when the
// text is not one complete JSON value).
json_ptr parse_window_size(const char *json, size_t length, uint16_t *columns, uint16_t *rows) {
  json_tokener *tok = json_tokener_new();
  json_object *obj = json_tokener_parse_ex(tok, json, static_cast<int>(length));
  json_tokener_free(tok);
  json_object *value = nullptr;
  if (json_object_object_get_ex(obj, "columns", &value))
    *columns = static_cast<uint16_t>(json_object_get_int(value));
  if (json_object_object_get_ex(obj, "rows", &value))
    *rows = static_cast<uint16_t>(json_object_get_int(value));
  return json_ptr(obj);
}

// The preferences for the page: the client options plus whether typing
// reaches the command, which the server decides, so it replaces any client
// option of that name. Made once; the options do not change while running.
const char *page_preferences() {
  static char *text = nullptr;
  if (text != nullptr) return text;
  json_ptr prefs(json_tokener_parse(server->prefs_json != nullptr ? server->prefs_json : "{}"));
  if (!json_object_is_type(prefs.get(), json_type_object)) prefs.reset(json_object_new_object());
  json_object_object_add(prefs.get(), "writable", json_object_new_boolean(server->writable));
  const char *json = json_object_to_json_string_ext(prefs.get(), JSON_C_TO_STRING_PLAIN);
  size_t n = strlen(json) + 1;
  text = static_cast<char *>(xmalloc(n));
  memcpy(text, json, n);
  return text;
}

// Writes initial message number index, sized to its text; returns what
// lws_write returned (negative on failure).
int send_initial_message(lws *wsi, tty_session *session, int index) {
  char type = initial_cmds[index];
  char host[128] = "";
  const char *text = server->prefs_json != nullptr ? server->prefs_json : "{}";
  if (session->page) text = page_preferences();
  if (type == SET_WINDOW_TITLE) {
    gethostname(host, sizeof(host) - 1);
    text = server->command != nullptr ? server->command : "";
  }
  size_t size = 1 + strlen(text) + (type == SET_WINDOW_TITLE ? strlen(host) + 3 : 0);
  std::unique_ptr<char, free_deleter> message(static_cast<char *>(xmalloc(LWS_PRE + size + 1)));
  char *p = message.get() + LWS_PRE;
  int n = type == SET_WINDOW_TITLE ? snprintf(p, size + 1, "%c%s (%s)", type, text, host)
                                   : snprintf(p, size + 1, "%c%s", type, text);
  return lws_write(wsi, reinterpret_cast<unsigned char *>(p), static_cast<size_t>(n), LWS_WRITE_BINARY);
}

// Admission of an upgrade; non-zero refuses it.
int on_filter(lws *wsi, tty_session *session) {
  if (server->once && server->client_count > 0) {
    lwsl_warn("refuse to serve WS client due to the --once option.\n");
    return 1;
  }
  if (server->max_clients > 0 && server->client_count == server->max_clients) {
    lwsl_warn("refuse to serve WS client due to the --max-clients option.\n");
    return 1;
  }
  if (!check_auth(wsi, session)) return 1;

  // A leading part of the ws path is accepted too ("/" for "/ws"), which
  // clients behind some proxies rely on.
  int n = lws_hdr_copy(wsi, session->path, sizeof(session->path), WSI_TOKEN_GET_URI);
  if (n <= 0) n = lws_hdr_copy(wsi, session->path, sizeof(session->path), WSI_TOKEN_HTTP_COLON_PATH);
  if (n <= 0) session->path[0] = '\0';
  if (n <= 0 || strncmp(endpoints.ws, session->path, static_cast<size_t>(n)) != 0) {
    lwsl_warn("refuse to serve WS client for illegal ws path: %s\n", session->path);
    return 1;
  }
  if (server->check_origin && !check_host_origin(wsi)) {
    lwsl_warn("refuse to serve WS client from different origin due to the --check-origin option.\n");
    return 1;
  }
  return 0;
}

// Copies the "arg=" URL arguments while the request headers still exist;
// the first empty or oversized argument ends the list.
void collect_url_args(lws *wsi, tty_session *session) {
  char buf[256];
  for (int i = 0;; i++) {
    int n = lws_hdr_copy_fragment(wsi, buf, sizeof(buf), WSI_TOKEN_HTTP_URI_ARGS, i);
    if (n <= 0) break;
    if (strncmp(buf, "arg=", 4) != 0) continue;
    session->args = static_cast<char **>(xrealloc(session->args, sizeof(char *) * (session->argc + 1)));
    size_t size = static_cast<size_t>(n) - 4 + 1;
    auto *arg = static_cast<char *>(xmalloc(size));
    memcpy(arg, buf + 4, size);
    session->args[session->argc++] = arg;
  }
}

void on_established(lws *wsi, tty_session *session) {
  session->initialized = false;
  session->authenticated = false;
  session->wsi = wsi;
  session->close_status = 0;
  if (server->url_arg) collect_url_args(wsi, session);
  server->client_count++;
  lws_get_peer_simple(lws_get_network_wsi(wsi), session->address, sizeof(session->address));
  lwsl_notice("WS   %s - %s, clients: %d\n", session->path, session->address, server->client_count);
}

// JSON_INIT: checks the token and starts the command; non-zero closes.
int on_json_init(lws *wsi, tty_session *session) {
  // One child per session: a repeated JSON_INIT, or one that arrives while
  // the session is closing after its child ended, starts nothing.
  if (session->process != nullptr || session->close_status != 0) return 0;
  uint16_t columns = 0;
  uint16_t rows = 0;
  json_ptr obj = parse_window_size(session->buffer, session->len, &columns, &rows);
  if (server->credential != nullptr) {
    json_object *token = nullptr;
    if (json_object_object_get_ex(obj.get(), "AuthToken", &token)) {
      const char *text = json_object_get_string(token);
      if (text != nullptr && secret_equals(text, server->credential))
        session->authenticated = true;
      else
        lwsl_warn("WS authentication failed\n");
    }
    if (!session->authenticated) {
      static const char reason[] = "authentication failed";
      lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION,
                       reinterpret_cast<unsigned char *>(const_cast<char *>(reason)), sizeof(reason) - 1);
      return 1;
    }
  }
  json_object *page = nullptr;
  session->page = json_object_object_get_ex(obj.get(), "page", &page) && json_object_get_boolean(page);
  obj.reset();
  return spawn_process(session, columns, rows) ? 0 : 1;
}

// Acts on one complete client message; non-zero closes the connection.
int dispatch(lws *wsi, tty_session *session) {
  const char *payload = session->buffer + 1;
  size_t payload_len = session->len - 1;
  switch (session->buffer[0]) {
    case INPUT: {
      if (!server->writable) return 0;
      int r = pty_write(session->process, pty_buf_init(payload, payload_len));
      if (r != 0) {
        lwsl_err("uv_write: %s (%s)\n", uv_err_name(r), uv_strerror(r));
        return 1;
      }
      return 0;
    }
    case RESIZE_TERMINAL: {
      pty_process *process = session->process;
      if (process == nullptr) return 0;
      parse_window_size(payload, payload_len, &process->columns, &process->rows);
      pty_resize(process);
      return 0;
    }
    case PAUSE:
      pty_pause(session->process);
      return 0;
    case RESUME:
      pty_resume(session->process);
      return 0;
    case JSON_INIT:
      return on_json_init(wsi, session);
    default:
      lwsl_warn("ignored unknown message type: %c\n", session->buffer[0]);
      return 0;
  }
}

// Makes room for at least needed bytes. A large message arrives in many small
// pieces, so the buffer is sized for the rest of the current frame and then
// grows by doubling, which keeps reassembly linear in the message size.
void grow_buffer(lws *wsi, tty_session *session, size_t needed) {
  size_t size = needed + lws_remaining_packet_payload(wsi);
  if (size < session->buffer_size * 2) size = session->buffer_size * 2;
  if (size > max_message_size) size = max_message_size;  // needed never exceeds it
  session->buffer = static_cast<char *>(xrealloc(session->buffer, size));
  session->buffer_size = size;
}

// Puts the pieces of a client message together and acts on it once it is
// complete; non-zero closes the connection (the buffer is freed at CLOSED).
int on_receive(lws *wsi, tty_session *session, const char *in, size_t len) {
  // No type byte to look at yet: an empty first piece is ignored.
  if (session->buffer == nullptr && len == 0) return 0;
  size_t have = session->buffer == nullptr ? 0 : session->len;
  if (have + len > max_message_size) {
    lwsl_warn("WS message larger than %zu bytes, closing the connection\n", max_message_size);
    lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
    return 1;
  }
  if (have + len > session->buffer_size) grow_buffer(wsi, session, have + len);
  if (len > 0) memcpy(session->buffer + have, in, len);
  session->len = have + len;

  if (server->credential != nullptr && !session->authenticated && session->buffer[0] != JSON_INIT) {
    lwsl_warn("WS client not authenticated\n");
    return 1;
  }
  if (lws_remaining_packet_payload(wsi) != 0 || !lws_is_final_fragment(wsi)) return 0;

  int rc = dispatch(wsi, session);
  if (rc != 0) return rc;
  free(session->buffer);
  session->buffer = nullptr;
  session->len = 0;
  session->buffer_size = 0;
  return 0;
}

// One message per writable callback: the title, then the preferences, then
// output one chunk at a time; the close comes once nothing is left to send.
int on_writable(lws *wsi, tty_session *session) {
  if (!session->initialized) {
    // Writable callbacks can come before the child exists; nothing is due yet.
    if (session->process == nullptr && session->close_status == 0) return 0;
    if (session->initial_cmd_index == initial_cmd_count) {
      session->initialized = true;
      if (session->process != nullptr) pty_read_next(session->process);
      // A child that ended before this point has set its status already,
      // and nothing else would ask for the writable callback that closes.
      if (session->close_status > 0) lws_callback_on_writable(wsi);
      return 0;
    }
    if (send_initial_message(wsi, session, session->initial_cmd_index) < 0) {
      lwsl_err("failed to send initial message, index: %d\n", session->initial_cmd_index);
      lws_close_reason(wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, nullptr, 0);
      return 1;
    }
    session->initial_cmd_index++;
    lws_callback_on_writable(wsi);
    return 0;
  }

  if (session->pending_output != nullptr) {
    wsi_output(wsi, session->pending_output);
    pty_buf_free(session->pending_output);
    session->pending_output = nullptr;
    if (session->process != nullptr) pty_read_next(session->process);
    if (session->close_status > 0) lws_callback_on_writable(wsi);
    return 0;
  }
  // Failing a writable callback makes libwebsockets drop the socket without
  // a close frame, so the close with the child's status happens in a timer
  // callback right after this one.
  if (session->close_status > 0 && !session->closing) lws_set_timer_usecs(wsi, 1);
  return 0;
}

// Closes a session whose child has ended, with the child's status. This
// happens once: failing a callback again while the close frame is on its way
// would drop the connection and, with it, output the browser has not read.
int on_timer(lws *wsi, tty_session *session) {
  if (session->close_status <= 0 || session->closing) return 0;
  session->closing = true;
  lws_close_reason(wsi, static_cast<lws_close_status>(session->close_status),
                   reinterpret_cast<unsigned char *>(session->close_reason), strlen(session->close_reason));
  return 1;
}

// Releases what the session holds; a child still running is cut loose from
// the session and signalled, and its end is later reported to the link alone.
void on_closed(tty_session *session) {
  if (session->wsi == nullptr) return;
  server->client_count--;
  lwsl_notice("WS closed from %s, clients: %d\n", session->address, server->client_count);

  free(session->buffer);
  session->buffer = nullptr;
  session->buffer_size = 0;
  pty_buf_free(session->pending_output);
  session->pending_output = nullptr;
  for (int i = 0; i < session->argc; i++) free(session->args[i]);
  free(session->args);
  session->args = nullptr;
  session->argc = 0;

  pty_process *process = session->process;
  if (process != nullptr) {
    static_cast<pty_ctx *>(process->ctx)->ws_closed = true;
    pty_detach(process);
    if (process_running(process)) {
      lwsl_notice("killing process, pid: %d\n", process->pid);
      pty_kill(process, server->sig_code);
    }
    session->process = nullptr;
  }

  // During shutdown every session closes; only a session that ends on its
  // own asks for the exit.
  if ((server->once || server->exit_no_conn) && server->client_count == 0 && !force_exit) {
    lwsl_notice("exiting due to the --once/--exit-no-conn option.\n");
    server_request_exit();
  }
}

}  // namespace

int callback_tty(lws *wsi, lws_callback_reasons reason, void *user, void *in, size_t len) noexcept {
  auto *session = static_cast<tty_session *>(user);
  switch (reason) {
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
      return on_filter(wsi, session);
    case LWS_CALLBACK_ESTABLISHED:
      on_established(wsi, session);
      return 0;
    case LWS_CALLBACK_RECEIVE:
      return on_receive(wsi, session, static_cast<const char *>(in), len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return on_writable(wsi, session);
    case LWS_CALLBACK_TIMER:
      return on_timer(wsi, session);
    case LWS_CALLBACK_CLOSED:
      on_closed(session);
      return 0;
    default:
      return 0;
  }
}
