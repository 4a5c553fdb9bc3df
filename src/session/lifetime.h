// The lifetimes of a session: --idle-timeout (no input and no output for
// that long) and --max-session (that age). A session keeps its start and its
// last activity as times; this tells which limit falls first and when, so
// that one timer per session is enough.
#pragma once

#include <cstdint>

#include "service/events.h"

struct lifetime_limits {
  uint64_t idle_ms;  // 0: no idle limit
  uint64_t max_ms;   // 0: no age limit
};

struct lifetime_next {
  bool armed;            // false: no limit applies, no timer is needed
  bool due;              // a limit has been reached: close with how
  session_end_how how;   // idle or max_session
  uint64_t wait_ms;      // not due: how long until the nearest limit
};

// Times are milliseconds of one monotonic clock (the loop's). When both
// limits fall at once, the age limit is the reason given.
lifetime_next lifetime_check(const lifetime_limits &limits, uint64_t started_ms,
                             uint64_t last_activity_ms, uint64_t now_ms);
