#include "net/share.h"

#include <libwebsockets.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/json_ptr.h"
#include "base/utf8.h"
#include "net/client_certificate.h"
#include "net/message.h"
#include "net/tty_messages.h"
#include "service/events.h"
#include "service/settings.h"
#include "session/pty.h"
#include "session/session_key.h"

namespace {

// A member that joined reads the output at its own pace, and one that
// stops reading must not make the kernel keep megabytes for it: its
// socket keeps at most this much unsent (the kernel counts it twice, for
// its own bookkeeping), and what does not fit waits in the history.
constexpr int member_send_buffer = 64 * 1024;

// The user of the one Basic credential.
std::string basic_user() {
  if (server->credential == nullptr) return "";
  char plain[1024];
  int n = lws_b64_decode_string(server->credential, plain, sizeof(plain));
  if (n <= 0) return "";
  const char *colon = static_cast<const char *>(memchr(plain, ':', static_cast<size_t>(n)));
  std::string user(plain, colon != nullptr ? static_cast<size_t>(colon - plain) : 0);
  explicit_bzero(plain, sizeof(plain));
  return user;
}

}  // namespace

void share_name_member(tty_session *conn) {
  std::string raw;
  if (server->auth_header != nullptr && conn->user[0] != '\0') raw = conn->user;
  if (raw.empty()) raw = certificate_common_name(conn->wsi);
  if (raw.empty()) raw = basic_user();
  std::string text;
  std::string carry;
  uint64_t invalid = 0;
  append_utf8(raw.data(), raw.size(), &carry, true, &text, &invalid);
  std::string name;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  size_t n = std::min(name.size(), sizeof(conn->known_name) - 1);
  // A cut never splits a UTF-8 sequence.
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  memcpy(conn->known_name, name.data(), n);
  conn->known_name[n] = '\0';
}

namespace {

// The part of the state every member gets alike, as the rest of a JSON
// object after its opening brace: `"keyboard":1,...}`.
const std::string &common_state(term_session *session) {
  session_share *share = session->share;
  if (!share->common.empty()) return share->common;
  json_ptr obj(json_object_new_object());
  json_object *o = obj.get();
  json_object_object_add(o, "keyboard", json_object_new_int64(share->kb.holder));
  json_object *members = json_object_new_array();
  for (const tty_session *c : connections_of(session)) {
    if (c->member == 0) continue;
    json_object *m = json_object_new_object();
    json_object_object_add(m, "id", json_object_new_int64(c->member));
    json_object_object_add(m, "name", json_object_new_string(c->member_name));
    json_object_object_add(m, "role", json_object_new_string(role_name(role_of(c))));
    json_object_array_add(members, m);
  }
  json_object_object_add(o, "members", members);
  uint16_t columns = 0, rows = 0;
  if (session->process != nullptr) pty_size(session->process, &columns, &rows);
  json_object_object_add(o, "columns", json_object_new_int(columns));
  json_object_object_add(o, "rows", json_object_new_int(rows));
  size_t n = 0;
  const char *text = json_object_to_json_string_length(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &n);
  share->common.assign(text + 1, n - 1);
  return share->common;
}

}  // namespace

void share_bound_send_buffer(tty_session *conn) {
  int fd = lws_get_socket_fd(lws_get_network_wsi(conn->wsi));
  if (fd < 0) return;
  int size = member_send_buffer;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0)
    lwsl_warn(SESSION_LOG "could not bound a member's send buffer: %s\n", session_log_id(conn->id), strerror(errno));
  socklen_t len = sizeof(size);
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size > 0) conn->send_buffer = static_cast<uint32_t>(size);
}

void share_command(tty_session *conn, const char *payload, size_t len) {
  term_session *session = conn->session;
  if (session == nullptr || session->share == nullptr || conn->member == 0)
    return share_ignored(conn, "not a member of a shared session");
  uint16_t unused_columns = 0, unused_rows = 0;
  json_ptr obj = parse_window_size(payload, len, &unused_columns, &unused_rows);
  json_object *value = nullptr;
  if (!json_object_is_type(obj.get(), json_type_object) || !json_object_object_get_ex(obj.get(), "action", &value) ||
      !json_object_is_type(value, json_type_string))
    return share_ignored(conn, "not a command");
  std::string action = json_object_get_string(value);
  uint32_t to = 0;
  if (json_object_object_get_ex(obj.get(), "to", &value) && json_object_is_type(value, json_type_int)) {
    int64_t n = json_object_get_int64(value);
    if (n > 0 && n <= UINT32_MAX) to = static_cast<uint32_t>(n);
  }
  bool remove = json_object_object_get_ex(obj.get(), "remove", &value) && json_object_get_boolean(value);
  share_act(conn, {action, to, remove});
}

bool share_send_state(tty_session *conn) {
  conn->share_state_due = false;
  term_session *session = conn->session;
  if (session == nullptr || session->share == nullptr || conn->member == 0) return true;
  const session_share *share = session->share;
  // What is the member's own: who it is, the requests when it holds the
  // keyboard, and for the owner the links and how many came by them.
  json_ptr obj(json_object_new_object());
  json_object *o = obj.get();
  json_object_object_add(o, "you", json_object_new_int64(conn->member));
  json_object_object_add(o, "role", json_object_new_string(role_name(role_of(conn))));
  json_object *requests = json_object_new_array();
  if (conn->member == share->kb.holder)
    for (uint32_t r : share->kb.requests) json_object_array_add(requests, json_object_new_int64(r));
  json_object_object_add(o, "requests", requests);
  if (role_of(conn) == member_role::owner) {
    json_object *links = json_object_new_object();
    json_object_object_add(links, "view", json_object_new_string(share->view.c_str()));
    json_object_object_add(links, "control", json_object_new_string(share->control.c_str()));
    json_object_object_add(o, "links", links);
    int64_t by_links = std::count_if(session->viewers.begin(), session->viewers.end(), [share](const session_viewer *c) {
      return c->member > share->kb.owner && c->link_generation == share->generation;
    });
    json_object_object_add(o, "by_links", json_object_new_int64(by_links));
  }
  size_t own_len = 0;
  const char *own = json_object_to_json_string_length(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE, &own_len);
  const std::string &common = common_state(session);
  // {own...} and "keyboard":...} make {own...,"keyboard":...}.
  size_t n = own_len + common.size();
  std::unique_ptr<char[]> message(new (std::nothrow) char[message_headroom + n]);
  if (!message) return false;
  char *text = message.get() + message_headroom;
  memcpy(text, own, own_len - 1);
  text[own_len - 1] = ',';
  memcpy(text + own_len, common.data(), common.size());
  bool sent = send_message(conn->wsi, SHARE_STATE, text, n);
  // The owner's copy held the secrets.
  explicit_bzero(message.get(), message_headroom + n);
  return sent;
}
