#include "session/identity.h"

#include <libwebsockets.h>

#include <cstring>
#include <string>

#include "service/events.h"
#include "session/session_key.h"

namespace {

// Bytes of the secret (128 bits) and of the random part of an id.
constexpr size_t secret_bytes = 16;
constexpr size_t id_random_bytes = 16;

}  // namespace

void session_make_identity(term_session *session, session_viewer *conn, const char *instance) {
  std::string random = random_hex(id_random_bytes);
  std::string secret = random_token(secret_bytes);
  if (random.empty() || secret.empty() || secret.size() >= sizeof(conn->secret)) {
    lwsl_warn(SESSION_LOG "no random bytes for an identity: the session cannot be resumed\n",
              session_log_id(session->number));
    return;
  }
  session->id = random + "." + instance;
  session->secret = hash_secret(secret);
  memcpy(conn->secret, secret.c_str(), secret.size() + 1);
  explicit_bzero(secret.data(), secret.size());
  conn->identity_due = true;
  conn->identity_offset = 0;
  sessions_add(session);
}

std::string session_fresh_secret() { return random_token(secret_bytes); }
