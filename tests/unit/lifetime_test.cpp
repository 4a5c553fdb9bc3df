#include <gtest/gtest.h>

#include "session/lifetime.h"

TEST(Lifetime, NearestLimitDecides) {
  using h = session_end_how;
  struct {
    uint64_t idle, max, started, last, now;
    bool armed, due;
    h how;
    uint64_t wait;
  } cases[] = {
      {0, 0, 0, 0, 1000000, false, false, h::exited, 0},      // no limits: no timer
      {100, 0, 0, 0, 50, true, false, h::idle, 50},           // idle, not yet
      {100, 0, 0, 40, 120, true, false, h::idle, 20},         // activity moved the deadline
      {100, 0, 0, 40, 140, true, true, h::idle, 0},           // exactly at the deadline
      {0, 1000, 500, 1400, 1400, true, false, h::max_session, 100},
      {0, 1000, 500, 1400, 1600, true, true, h::max_session, 0},  // activity does not extend age
      {300, 1000, 0, 900, 950, true, false, h::max_session, 50},  // age limit comes first
      {300, 1000, 0, 100, 350, true, false, h::idle, 50},         // idle limit comes first
      {300, 1000, 0, 700, 1000, true, true, h::max_session, 0},   // both at once: age
  };
  for (auto &c : cases) {
    auto next = lifetime_check({c.idle, c.max}, c.started, c.last, c.now);
    SCOPED_TRACE(testing::Message() << "idle " << c.idle << " max " << c.max << " now " << c.now);
    EXPECT_EQ(next.armed, c.armed);
    EXPECT_EQ(next.due, c.due);
    if (c.armed) {
      EXPECT_EQ(next.how, c.how);
    }
    if (c.armed && !c.due) {
      EXPECT_EQ(next.wait_ms, c.wait);
    }
  }
}
