#include "net/connection_timer.h"

#include <algorithm>

#include "service/settings.h"
#include "session/members.h"
#include "session/pty.h"

namespace {

// Reading resumes once the child has taken all but this much: low enough
// that the pause means something, high enough that the terminal never runs
// dry while the browser's next bytes are on their way.
constexpr size_t input_resume_size = 256 * 1024;

lifetime_limits session_limits() {
  return {static_cast<uint64_t>(server->idle_timeout) * 1000,
          static_cast<uint64_t>(server->max_session) * 1000};
}

}  // namespace

// The lifetimes count from the session's start and last activity once the
// connection shows one (a resumed session keeps its age), before that from
// the connection's own.
lifetime_next lifetime_of(tty_session *conn) {
  const term_session *s = conn->session;
  return lifetime_check(session_limits(), s != nullptr ? s->started_ms : conn->started_ms,
                        s != nullptr ? s->last_activity_ms : conn->last_activity_ms, uv_now(server->loop));
}

// Milliseconds until the nearest of the connection's deadlines: its
// lifetimes, and the idle return of a shared session's keyboard it holds.
// UINT64_MAX for none; 0 when one is due.
uint64_t nearest_wait_ms(tty_session *conn) {
  lifetime_next next = lifetime_of(conn);
  uint64_t wait = !next.armed ? UINT64_MAX : next.due ? 0 : next.wait_ms;
  return std::min(wait, share_idle_wait(conn));
}

// Arms the connection's one timer for the nearest of its deadlines, if any.
void arm_lifetime(lws *wsi, tty_session *conn) {
  uint64_t wait = nearest_wait_ms(conn);
  if (wait == UINT64_MAX) return;
  lws_set_timer_usecs(wsi, wait == 0 ? 1 : static_cast<lws_usec_t>(wait) * 1000);
}

void connection_arm_timer(tty_session *conn) {
  // A connection that is closing keeps its timer for the close; one whose
  // reading is paused has it ticking already, and each tick looks again.
  if (conn->close_status > 0 || conn->closing || conn->input_paused) return;
  arm_lifetime(conn->wsi, conn);
}

// Once the child has taken most of what was queued, the paused connection
// reads its browser again.
void connection_input_taken(tty_session *conn) {
  if (!conn->input_paused || conn->session == nullptr ||
      pty_write_queue_size(conn->session->process) > input_resume_size)
    return;
  conn->input_paused = false;
  lws_rx_flow_control(conn->wsi, 1);
}
