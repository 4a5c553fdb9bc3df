// A resumable session's identity: its id ("<random hex>.<instance>") and
// the secret a page resumes it with, of which the session keeps only the
// hash; the viewer holds the text until its identity message has gone.
#pragma once

#include <string>

#include "session/session.h"
#include "session/viewer.h"

// Gives the session an id in this server's instance and the viewer a first
// secret, and lists the session as resumable; without random bytes the
// session stays one that cannot be resumed (logged).
void session_make_identity(term_session *session, session_viewer *conn, const char *instance);
// A new secret for a resume; "" without random bytes.
std::string session_fresh_secret();
