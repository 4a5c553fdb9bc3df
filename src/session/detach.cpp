#include "session/detach.h"

#include <libwebsockets.h>
#include <uv.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "service/events.h"
#include "service/memory_return.h"
#include "service/service.h"
#include "service/settings.h"
#include "session/lifetime.h"
#include "session/members.h"
#include "session/owned.h"
#include "session/pty.h"
#include "session/session_process.h"
#include "session/viewers.h"

namespace {

// One timer for every detached session, armed for the nearest of their
// deadlines (the detach timeout, --idle-timeout, --max-session).
uv_timer_t detach_timer;
bool timer_open = false;

uint64_t now_ms() { return uv_now(server->loop); }

// What a late reattach of a session that has gone is told: why it ended,
// when that happened while it was detached and has words of its own.
session_gone gone_reason(const term_session *session) {
  if (session->end_how == session_end_how::detach_timeout) return session_gone::expired;
  if (session->end_how == session_end_how::detach_limit) return session_gone::evicted;
  if (session->out_of_memory && session->detached) return session_gone::out_of_memory;
  return session_gone::unknown;
}

// Ends a detached session for how (a deadline or a cap).
void end_detached(term_session *session, session_end_how how) {
  lwsl_notice(SESSION_LOG "ending the detached session: %s\n", session_log_id(session->number),
              session_end_how_name(how));
  session->end_set = true;
  session->end_how = how;
  finish_session(session);
}

}  // namespace

// When a detached session is due to end, by the detach timeout or a lifetime;
// how says which.
uint64_t detached_deadline(const term_session *session, session_end_how *how) {
  uint64_t deadline = session->detached_ms + static_cast<uint64_t>(server->detach_timeout) * 1000;
  *how = session_end_how::detach_timeout;
  lifetime_limits limits{static_cast<uint64_t>(server->idle_timeout) * 1000,
                         static_cast<uint64_t>(server->max_session) * 1000};
  uint64_t now = now_ms();
  lifetime_next next = lifetime_check(limits, session->started_ms, session->last_activity_ms, now);
  if (next.armed) {
    uint64_t at = next.due ? now : now + next.wait_ms;
    if (at < deadline) {
      deadline = at;
      *how = next.how;
    }
  }
  return deadline;
}

namespace {

void timer_cb(uv_timer_t *) noexcept;

void timer_cb(uv_timer_t *) noexcept {
  uint64_t now = now_ms();
  // Collected first: ending a session changes the list.
  std::vector<std::pair<term_session *, session_end_how>> due;
  for (term_session *session : sessions_detached()) {
    session_end_how how;
    if (detached_deadline(session, &how) <= now) due.emplace_back(session, how);
  }
  for (auto &[session, how] : due) {
    if (how == session_end_how::idle || how == session_end_how::max_session)
      announce_lifetime_close(session->number, session->peer.c_str(), how);
    end_detached(session, how);
  }
  session_rearm_detach_timer();
  if (!due.empty()) session_after_gone();
}

// Whether a session whose last connection has just gone outlives it.
bool may_detach(const term_session *session, const session_viewer *conn) {
  return server->detach_timeout > 0 && !session->id.empty() && !session->end_set && session->process != nullptr &&
         !conn->end_asked && service_phase_now() != service_phase::stopping && !service_exit_requested();
}

// Whom --max-detached-per-user counts: the users kobu tells apart (the
// proxy's user, a client certificate's subject). The one Basic credential
// is everyone's, so, like no authentication at all, it is one user by
// definition and counts against --max-detached only ("").
std::string capped_identity(const std::string &identity) { return identity == "basic" ? "" : identity; }

// The session goes on without connections: what waits is in the history,
// the child is read as fast as it writes, and the detach deadline runs. A
// detach over a cap ends the oldest detached session of the identity (or
// of all), never this one.
void detach_session(term_session *session, session_viewer *conn) {
  session_release_sent(session);
  pty_resume(session->process);
  session->output_started = true;
  session_read_next(session);
  while (term_session *oldest = sessions_over_cap(capped_identity(session->identity), server->max_detached,
                                                  server->max_detached_per_user))
    end_detached(oldest, session_end_how::detach_limit);
  if (!timer_open && uv_timer_init(server->loop, &detach_timer) == 0) {
    timer_open = true;
    uv_unref(reinterpret_cast<uv_handle_t *>(&detach_timer));
  }
  sessions_detach(session, now_ms());
  events_set_detached_now(sessions_detached_count());
  lwsl_notice(SESSION_LOG "detached, kept for %u s\n", session_log_id(session->number), server->detach_timeout);
  announce_session_detached(session->number, conn->address, session->user.c_str(), session->id.c_str(),
                            sessions_detached_count());
  session_rearm_detach_timer();
}

}  // namespace

int sessions_detached_count() { return static_cast<int>(sessions_detached().size()); }

int sessions_open_count() { return server->client_count + sessions_detached_count(); }

// Arms the one timer for the nearest deadline of the detached sessions; it
// never keeps the loop alive by itself.
void session_rearm_detach_timer() {
  if (!timer_open) return;
  const auto &list = sessions_detached();
  if (list.empty()) {
    uv_timer_stop(&detach_timer);
    return;
  }
  uint64_t nearest = UINT64_MAX;
  session_end_how how;
  for (const term_session *session : list) nearest = std::min(nearest, detached_deadline(session, &how));
  uint64_t now = now_ms();
  uv_timer_start(&detach_timer, timer_cb, nearest > now ? nearest - now : 0, 0);
}

// The end of a session that has no connection any more: it is announced,
// its child gets the close signal, and the record goes.
void finish_session(term_session *session) {
  if (!session->end_set) {
    session->end_set = true;
    session->end_how = session_end_how::client_closed;
  }
  sessions_remove(session, gone_reason(session), now_ms());
  events_set_detached_now(sessions_detached_count());
  announce_session_end(session->number, session->peer.c_str(), session->user.c_str(), session->pid,
                       session->end_how, session->exit_code, session->exit_signal,
                       events_now() - session->admitted_at, session->bytes_in, session->bytes_out,
                       session->out_of_memory ? "out of memory" : nullptr);
  stop_process(session);
  session_output_forget(session);
  share_free(session);
  session_free(session);
  session_rearm_detach_timer();
}

void session_viewer_gone(session_viewer *conn) {
  term_session *session = conn->session;
  if (session == nullptr) return;
  session_unlink_viewer(conn);
  share_member_left(session, conn);
  // Only the owner ends a shared session on purpose; a joiner just leaves.
  bool owner = session->share == nullptr || conn->member == 1;
  if (!owner) conn->end_asked = false;
  session_release_sent(session);
  if (!session->viewers.empty()) {
    if (owner && conn->end_asked) end_session(session, session_end_how::client_closed, close_normal);
    return;
  }
  if (may_detach(session, conn)) {
    detach_session(session, conn);
    return;
  }
  finish_session(session);
}

void end_session(term_session *session, session_end_how how, int status) {
  if (session->closing) return;
  session->closing = true;
  if (!session->end_set) {
    session->end_set = true;
    session->end_how = how;
  }
  // The page shows these words; the command's own end brings its own.
  const char *words = "";
  if (how == session_end_how::idle) words = "idle timeout";
  if (how == session_end_how::max_session) words = "session time limit reached";
  if (how == session_end_how::shutdown) words = "server shutting down";
  if (how == session_end_how::owner_ended) words = ended_by_owner_words;
  if (session->viewers.empty()) {
    finish_session(session);
    session_after_gone();
    return;
  }
  for (session_viewer *conn : session->viewers) viewer_close(conn, status, words);
}

// After a connection or a detached session has gone: --once and
// --exit-no-conn end the server when nothing is left, and a drain or the
// orderly end hears of it.
void session_after_gone() {
  int open = sessions_open_count();
  // During shutdown every session closes; only a session that ends on its
  // own asks for the exit.
  if ((server->once || server->exit_no_conn) && open == 0 && !service_exit_requested()) {
    lwsl_notice("exiting due to the --once/--exit-no-conn option.\n");
    service_request_exit();
  }
  service_session_gone(open);
  memory_return_after_gone(open);
}

void session_end_detached() {
  std::vector<term_session *> list = sessions_detached();
  for (term_session *session : list) end_detached(session, session_end_how::shutdown);
  if (!list.empty()) session_after_gone();
}

void session_detach_timer_close() {
  if (!timer_open) return;
  timer_open = false;
  uv_close(reinterpret_cast<uv_handle_t *>(&detach_timer), [](uv_handle_t *) noexcept {});
}
