// Whose account a session runs as when each session runs as its
// authenticated user, and how a session the spawner refused ends.
#pragma once

#include "net/tty_session.h"

// The close status of a session whose account may not run sessions.
constexpr int close_account_refused = 4005;
// The words that go with it.
constexpr const char account_refused_words[] = "not allowed to run a session as this user";

// The account name a session asks the spawner for: the auth header's user,
// or the Basic credential's user; null when sessions do not run per account.
const char *session_account_name(const tty_session *conn);

// Ends a session the spawner refused (why: its reason, for the audit log):
// close_account_refused with "not allowed to run a session as this user".
void refuse_session_account(tty_session *conn, const char *why);
