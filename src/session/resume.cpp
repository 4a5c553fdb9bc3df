#include "session/resume.h"

#include <libwebsockets.h>

#include <cstring>
#include <vector>

#include "service/events.h"
#include "session/detach.h"
#include "session/members.h"
#include "session/pty.h"
#include "session/replay.h"
#include "session/session_key.h"
#include "session/viewers.h"

bool session_open_to_viewers(const term_session *session) {
  return !(session->end_set || session->closing || session->process == nullptr);
}

bool session_resume_allowed(const term_session *session, std::string_view secret, const std::string &identity,
                            uint64_t from) {
  // Both checks always run, so the time taken does not tell which failed.
  bool secret_ok = secret_matches(session->secret, secret);
  bool identity_ok = session->identity == identity;
  // An owner's page that was started again from the history while off the
  // keyboard counts its offset from a stream with a gap: it gets the screen
  // from the history whatever offset it names.
  bool count_off = share_owner_count_off(session);
  return secret_ok && identity_ok && (count_off || from <= session->read_offset);
}

bool session_resume_replay(term_session *session, session_viewer *conn, uint64_t from, bool *redraw) {
  bool count_off = share_owner_count_off(session);
  *redraw = count_off;
  return count_off ? session_start_from_history(session, conn, 0) : session_build_replay(session, conn, from, redraw);
}

// The takeover, the return from the detached list, the new secret and the
// terminal's size, in that order.
void session_take_over(term_session *session, session_viewer *conn, std::string *fresh, uint16_t columns,
                       uint16_t rows, bool redraw) {
  // The newest attach wins: whoever shows the session now is told why it
  // lost it and let go at once, so what it still sends goes nowhere. In a
  // shared session that is the owner's other connection only: those who
  // joined stay.
  std::vector<session_viewer *> others;
  for (session_viewer *other : session->viewers)
    if (session->share == nullptr || other->member == 1) others.push_back(other);
  for (session_viewer *other : others) {
    session_unlink_viewer(other);
    lwsl_notice(SESSION_LOG "taken over by a connection from %s\n", session_log_id(other->id), conn->address);
    viewer_close(other, close_taken_over, taken_over_words);
  }
  bool was_detached = session->detached;
  if (was_detached) sessions_attach(session);
  events_set_detached_now(sessions_detached_count());
  session_rearm_detach_timer();

  session_attach_viewer(session, conn);
  if (session->share != nullptr) share_owner_back(session, conn);
  session->secret = hash_secret(*fresh);
  memcpy(conn->secret, fresh->c_str(), fresh->size() + 1);
  explicit_bzero(fresh->data(), fresh->size());
  conn->identity_due = true;
  // Everything waiting is in the replay already.
  session_release_sent(session);
  pty_resume(session->process);
  uint16_t old_columns, old_rows;
  pty_size(session->process, &old_columns, &old_rows);
  if (columns == 0) columns = old_columns;
  if (rows == 0) rows = old_rows;
  conn->want_columns = columns;
  conn->want_rows = rows;
  // A shared session keeps the size of whoever holds the keyboard.
  if (!share_paces(conn)) {
    columns = old_columns;
    rows = old_rows;
  }
  if (redraw) {
    // The program draws its screen again on a change of size: one row less
    // now, the real size once the replay is out.
    pty_resize(session->process, columns, rows > 1 ? rows - 1 : rows + 1);
    conn->nudge_rows = rows;
  } else if (columns != old_columns || rows != old_rows) {
    pty_resize(session->process, columns, rows);
  }
  if (columns != old_columns || rows != old_rows) announce_resized(session->number, columns, rows);
}

void session_join(term_session *session, session_viewer *conn, uint16_t columns, uint16_t rows) {
  // A joined connection never resumes the session as its owner: its page
  // joins again with its link.
  conn->secret[0] = '\0';
  conn->identity_due = true;
  conn->want_columns = columns;
  conn->want_rows = rows;
  // Joining a session whose owner has gone and that waits detached brings
  // it back: it goes on with this member.
  if (session->detached) {
    sessions_attach(session);
    events_set_detached_now(sessions_detached_count());
    session_rearm_detach_timer();
  }
  session_attach_viewer(session, conn);
}
