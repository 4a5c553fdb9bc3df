#include "net/own_sessions.h"

#include <json-c/json.h>

#include <cstring>
#include <string_view>

#include "base/json_ptr.h"
#include "net/client_address.h"
#include "net/request_identity.h"
#include "service/events.h"
#include "service/settings.h"
#include "session/owned.h"

namespace {

constexpr size_t peer_name_size = 50;
constexpr char anonymous_words[] =
    "listing sessions needs authentication (a credential, --auth-header or a client certificate), "
    "or --list-anonymous-sessions on loopback";

std::string error_body(const char *words) {
  json_ptr o(json_object_new_object());
  json_object_object_add(o.get(), "error", json_object_new_string(words));
  return json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

void audit(lws *wsi, const char *user, const char *action, const char *id, const char *why) {
  char peer[peer_name_size] = "";
  client_address(wsi, peer, sizeof(peer));
  announce_owner_action(0, peer, user != nullptr && user[0] != '\0' ? user : nullptr, action, id, why);
}

// A header's value, up to size - 1 bytes ("" when absent or longer).
std::string copy_custom(lws *wsi, const char *name, char *buf, int size) {
  int n = lws_hdr_custom_copy(wsi, buf, size, name, static_cast<int>(strlen(name)));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// -t askResume=false (for a kiosk): a new tab starts its own session
// without offering the detached ones first.
bool ask_resume() {
  if (server->prefs_json == nullptr) return true;
  json_ptr prefs(json_tokener_parse(server->prefs_json));
  json_object *value = nullptr;
  if (!json_object_is_type(prefs.get(), json_type_object) ||
      !json_object_object_get_ex(prefs.get(), "askResume", &value))
    return true;
  if (json_object_is_type(value, json_type_boolean)) return json_object_get_boolean(value);
  const char *text = json_object_get_string(value);
  return !(strcmp(text, "false") == 0 || strcmp(text, "0") == 0);
}

}  // namespace

own_answer own_sessions_list(lws *wsi, const char *user) {
  std::string identity = identity_of_request(wsi, user);
  if (!identity_may_list(identity)) {
    audit(wsi, user, "list", nullptr, "anonymous");
    return {403, error_body(anonymous_words)};
  }
  audit(wsi, user, "list", nullptr, nullptr);
  return {200, sessions_owned_json(identity, ask_resume())};
}

const char *own_sessions_end_problem(lws *wsi) {
  char buf[64];
  if (copy_custom(wsi, "x-kobu-request:", buf, sizeof(buf)) != "end") return "an end needs the header X-Kobu-Request: end";
  int n = lws_hdr_copy(wsi, buf, sizeof(buf), WSI_TOKEN_HTTP_CONTENT_TYPE);
  std::string_view type(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (!type.starts_with("application/json")) return "an end needs Content-Type: application/json";
  return nullptr;
}

own_answer own_sessions_end(lws *wsi, const char *user, const char *body, size_t len) {
  std::string identity = identity_of_request(wsi, user);
  if (!identity_may_list(identity)) {
    audit(wsi, user, "end", nullptr, "anonymous");
    return {403, error_body(anonymous_words)};
  }
  json_tokener *tok = json_tokener_new();
  json_ptr request(tok != nullptr ? json_tokener_parse_ex(tok, body, static_cast<int>(len)) : nullptr);
  bool whole = tok != nullptr && json_tokener_get_error(tok) == json_tokener_success;
  if (tok != nullptr) json_tokener_free(tok);
  json_object *id = nullptr;
  if (!whole || !json_object_is_type(request.get(), json_type_object) ||
      !json_object_object_get_ex(request.get(), "id", &id) || !json_object_is_type(id, json_type_string)) {
    audit(wsi, user, "end", nullptr, "malformed request");
    return {400, error_body("malformed request: the body is {\"id\": \"<session id>\"}")};
  }
  std::string_view text(json_object_get_string(id), static_cast<size_t>(json_object_get_string_len(id)));
  std::string shown(text.substr(0, 128));
  term_session *session = sessions_find_owned(text, identity);
  if (session == nullptr) {
    audit(wsi, user, "end", shown.c_str(), "no such session");
    return {404, error_body("no such session")};
  }
  audit(wsi, user, "end", shown.c_str(), nullptr);
  session_end_by_owner(session);
  json_ptr o(json_object_new_object());
  json_object_object_add(o.get(), "ended", json_object_new_string(shown.c_str()));
  return {200, json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)};
}

void own_sessions_refused(lws *wsi, const char *user, bool end, const char *reason) {
  audit(wsi, user, end ? "end" : "list", nullptr, reason);
}
