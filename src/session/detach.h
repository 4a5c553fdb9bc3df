// A session without viewers, and the one way a session ends: it detaches
// when its last viewer goes and it may, waits under one timer for the
// nearest of the detached sessions' deadlines (the detach timeout, the idle
// and age limits), ends the oldest over a cap, and is finished (announced,
// its child sent the close signal, the record freed) when it may not or its
// time is up.
#pragma once

#include "service/events.h"
#include "session/session.h"
#include "session/viewer.h"

// Detached sessions now, and viewers' connections plus detached sessions:
// what --once, --exit-no-conn and the drain wait for.
int sessions_detached_count();
int sessions_open_count();

// The viewer has gone (its connection closed): it lets go of its session,
// which then detaches, or ends when it may not.
void session_viewer_gone(session_viewer *conn);

// The one way the server ends a session: records why (only the first reason
// counts) and closes every viewer with status and the words for how; a
// session without viewers ends at once.
void end_session(term_session *session, session_end_how how, int status);
// The end of a session that has no viewer any more: it is announced, its
// child gets the close signal, and the record goes.
void finish_session(term_session *session);
// After a viewer or a detached session has gone: --once and --exit-no-conn
// end the server when nothing is left, and a drain or the orderly end hears
// of it.
void session_after_gone();

// When (loop clock, ms) a detached session is due to end, by the detach
// timeout or a lifetime; how says which.
uint64_t detached_deadline(const term_session *session, session_end_how *how);

// Arms the one timer for the nearest deadline of the detached sessions.
void session_rearm_detach_timer();
// The orderly end: every detached session ends (its child gets the close
// signal).
void session_end_detached();
// Closes the timer of detached sessions; for the teardown.
void session_detach_timer_close();
