#include "session/replay.h"

#include <libwebsockets.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/events.h"
#include "session/history.h"
#include "session/members.h"
#include "session/pty.h"
#include "session/session.h"
#include "session/terminal_modes.h"

namespace {

// Such a fresh start sends the history from a clean cut this far (at
// most) before its end: more than a screen of a busy program, well inside
// the queue, so that a slow member gets back to live output.
constexpr uint64_t resync_tail_bytes = 128 * 1024;

}  // namespace

// The replay of a reattach: the bytes after the page's offset when the
// history still holds them; else a reset with the tracked modes, then the
// history from its first clean cut. Sets the offset the identity tells;
// false when there is no memory for the copy.
bool session_build_replay(term_session *session, session_viewer *conn, uint64_t from, bool *redraw) {
  output_history *history = session->history;
  uint64_t end = history_end(history);
  std::string prelude;
  uint64_t start = from;
  *redraw = from < history_start(history);
  if (*redraw) {
    modes_restore(session->modes, &prelude);
    start = history_clean_start(history);
  }
  size_t kept = static_cast<size_t>(end - start);
  size_t total = prelude.size() + kept;
  // A large history may not fit twice: that fails this reattach, not the server.
  conn->replay = static_cast<char *>(malloc(output_headroom + total + 1));
  if (conn->replay == nullptr) return false;
  char *out = conn->replay + output_headroom;
  memcpy(out, prelude.data(), prelude.size());
  size_t copied = kept > 0 ? history_copy(history, start, out + prelude.size(), kept) : 0;
  conn->replay_len = prelude.size() + copied;
  conn->replay_done = 0;
  conn->sent_offset = end;
  conn->live_from = end;
  if (conn->replay_len == 0) {
    free(conn->replay);
    conn->replay = nullptr;
  }
  // The page counts the prelude as output, so its count starts that much
  // earlier. (Only a history that lost less than a prelude's length could
  // put that below 0; the count then starts at 0.)
  conn->identity_offset = start >= prelude.size() ? start - prelude.size() : 0;
  return true;
}

// Starts conn over from a clean cut at or after from: a reset with the
// tracked modes, then the history from the cut (read from the history as
// the connection has room), then live output. For a joiner, and for a
// member that fell behind. False when there is no memory for the prelude.
bool session_start_from_history(term_session *session, session_viewer *conn, uint64_t from) {
  std::string prelude;
  modes_restore(session->modes, &prelude);
  auto *replay = static_cast<char *>(malloc(output_headroom + prelude.size() + 1));
  if (replay == nullptr) return false;
  memcpy(replay + output_headroom, prelude.data(), prelude.size());
  free(conn->replay);
  conn->replay = replay;
  conn->replay_len = prelude.size();
  conn->replay_done = 0;
  output_history *history = session->history;
  // The start of the output is a clean cut while the history still holds it.
  uint64_t start = from == 0 && history_start(history) == 0 ? 0 : history_clean_from(history, std::max(from, history_start(history)));
  conn->sent_offset = start;
  conn->live_from = history_end(history);
  conn->identity_offset = start >= prelude.size() ? start - prelude.size() : 0;
  return true;
}

// A member that does not pace the child and fell behind (its live output
// unsent over the bound, or its place gone from the history) starts again
// from the history's tail; counted, and logged once per connection.
void session_resync(term_session *session, session_viewer *conn) {
  uint64_t end = history_end(session->history);
  if (!session_start_from_history(session, conn, end > resync_tail_bytes ? end - resync_tail_bytes : 0)) return;
  share_note_resync(session, conn);
  if (conn->resyncs++ == 0)
    lwsl_notice(SESSION_LOG "member %u fell behind: sent the screen again from the history (further times are counted)\n",
                session_log_id(session->number), conn->member);
  announce_member(event_kind::member_resynced, session->number, conn->address, conn->user,
                  {conn->member, conn->member_name, "", 0, ""});
}

// Whether conn, which does not pace the child, is over its bound.
bool session_behind(const term_session *session, const session_viewer *conn) {
  if (conn->sent_offset < history_start(session->history)) return true;
  uint64_t queued_from = std::max(conn->sent_offset, conn->live_from);
  return session->read_offset > queued_from && session->read_offset - queued_from > member_queue_bytes;
}

// The next piece of the replay; once it is all out, a nudged terminal gets
// its size back, so the program draws its screen again.
void session_send_replay_piece(session_viewer *conn) {
  size_t n = std::min(replay_piece, conn->replay_len - conn->replay_done);
  // What was sent before this piece is the room for its header.
  char *piece = conn->replay + output_headroom + conn->replay_done;
  viewer_send_output(conn, piece, n);
  conn->replay_done += n;
  if (conn->replay_done < conn->replay_len) return;
  free(conn->replay);
  conn->replay = nullptr;
  conn->replay_len = 0;
  conn->replay_done = 0;
  term_session *session = conn->session;
  if (conn->nudge_rows != 0 && session->process != nullptr) {
    uint16_t columns, rows;
    pty_size(session->process, &columns, &rows);
    pty_resize(session->process, columns, conn->nudge_rows);
  }
  conn->nudge_rows = 0;
}
