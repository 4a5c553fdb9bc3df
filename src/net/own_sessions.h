// The HTTP side of an identity's own sessions: the list its Sessions panel
// reads (GET <base>/sessions) and the end it asks for on purpose (POST
// <base>/sessions/end). Admission has passed; these decide what the
// authenticated identity may see and do, audit it, and say what to answer.
#pragma once

#include <libwebsockets.h>

#include <cstddef>
#include <string>

struct own_answer {
  unsigned int status;
  std::string body;  // JSON
};

// The list of the identity's sessions; 403 for the anonymous identity
// without --list-anonymous-sessions. user: the proxy's user ("" without).
own_answer own_sessions_list(lws *wsi, const char *user);

// Whether a POST to the end route carries what no cross-site form can set:
// the custom X-Kobu-Request: end header and a JSON Content-Type. null when
// it does, else the words of the 400 answer.
const char *own_sessions_end_problem(lws *wsi);

// Ends the session the JSON body ({"id": "..."}, len bytes) names, when it
// is the identity's own: 200 {"ended": id}; 404 for an unknown id or a
// stranger's (the caller cannot tell them apart), 400 for a body of
// another shape, 403 for the anonymous identity.
own_answer own_sessions_end(lws *wsi, const char *user, const char *body, size_t len);

// Audits an act on the routes that admission refused (reason: its name).
void own_sessions_refused(lws *wsi, const char *user, bool end, const char *reason);
