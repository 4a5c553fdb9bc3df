// The account of a session that runs as its authenticated user.
#include "net/session_account.h"

#include <libwebsockets.h>

#include <cstring>
#include <string>
#include <vector>

#include "service/events.h"
#include "service/settings.h"

namespace {

// The user name of the Basic credential ("user:password" in base64), the
// same for every session; decoded once, the password wiped at once.
const std::string &credential_user() {
  static std::string name;
  static bool decoded = false;
  if (decoded || server->credential == nullptr) return name;
  decoded = true;
  size_t len = strlen(server->credential);
  std::vector<char> plain(len + 1, '\0');
  int n = lws_b64_decode_string(server->credential, plain.data(), static_cast<int>(plain.size()));
  if (n > 0) {
    const char *colon = static_cast<const char *>(memchr(plain.data(), ':', static_cast<size_t>(n)));
    if (colon != nullptr) name.assign(plain.data(), static_cast<size_t>(colon - plain.data()));
  }
  explicit_bzero(plain.data(), plain.size());
  return name;
}

}  // namespace

const char *session_account_name(const tty_session *conn) {
  if (!server->session_per_account) return nullptr;
  if (server->auth_header != nullptr) return conn->user;
  return credential_user().c_str();
}

void refuse_session_account(tty_session *conn, const char *why) {
  lwsl_warn(SESSION_LOG "refused by the spawner: %s\n", session_log_id(conn->id), why);
  lws_close_reason(conn->wsi, static_cast<lws_close_status>(close_account_refused),
                   reinterpret_cast<unsigned char *>(const_cast<char *>(account_refused_words)),
                   sizeof(account_refused_words) - 1);
  announce_spawn_failed(conn->id, conn->address, why);
  conn->end_set = true;
  conn->end_how = session_end_how::error;
}
