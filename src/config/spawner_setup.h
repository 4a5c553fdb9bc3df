// --session-user at start-up: the checks that make it safe, the spawner's
// policy, and the spawner's start, while kobu is still root and before it
// holds anything of the network.
#pragma once

#include "config/start_settings.h"
#include "service/privileges.h"

// Without --session-user (and --session-group), returns OPTIONS_CONTINUE
// and does nothing. Otherwise checks that kobu runs as root, that -u names
// the server's user and the session user is another, that @auth comes with
// --session-group and a way to authenticate, then starts the spawner.
// Returns OPTIONS_CONTINUE, or 1 after one line on standard error.
int start_session_spawner(const start_settings &settings, const privilege_target &server_user);
