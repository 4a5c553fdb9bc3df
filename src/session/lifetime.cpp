#include "session/lifetime.h"

lifetime_next lifetime_check(const lifetime_limits &limits, uint64_t started_ms,
                             uint64_t last_activity_ms, uint64_t now_ms) {
  lifetime_next next{};
  uint64_t nearest = UINT64_MAX;
  if (limits.max_ms > 0) {
    nearest = started_ms + limits.max_ms;
    next.how = session_end_how::max_session;
    next.armed = true;
  }
  if (limits.idle_ms > 0) {
    uint64_t idle_at = last_activity_ms + limits.idle_ms;
    if (idle_at < nearest) {
      nearest = idle_at;
      next.how = session_end_how::idle;
    }
    next.armed = true;
  }
  if (!next.armed) return next;
  if (now_ms >= nearest) {
    next.due = true;
  } else {
    next.wait_ms = nearest - now_ms;
  }
  return next;
}
