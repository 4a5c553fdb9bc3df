// Slows down guessing at sessions' secrets: each failed reattach or join
// makes the next attempts wait longer.
#pragma once
#include <cstdint>
// A failure (a wrong secret, or another identity) is counted twice: against
// the client, by its address (an IPv6 one by its /64) together with its
// identity, and against the session it named. From the 5th failure of
// either on, an attempt that involves it must wait 2^(failures-5) seconds
// (at most 60) after the last failure; an earlier one is refused as "too
// many attempts" (and is not counted again). So one session's secret is
// guessed no faster from many addresses than from one, and a client that
// guesses is held back whatever session it names; a client behind the same
// address with its own session is not (with --trusted-proxy, a proxy's
// clients have addresses of their own).
// A success clears nothing: behind one address, or for a session whose id
// someone else knows, an honest attempt must not reset what bounds another
// party's guessing. A count is forgotten after 10 minutes without a failure.
// Times are milliseconds of one monotonic clock. Each table holds at most
// 4096 entries (when full, the one whose last failure is oldest goes).
bool throttle_client_allows(const char *address, const char *identity, uint64_t now_ms);
bool throttle_session_allows(const char *session_id, uint64_t now_ms);
void throttle_failed(const char *address, const char *identity, const char *session_id, uint64_t now_ms);
// Empties the tables, so that each test starts from nothing.
void throttle_reset_for_tests();
