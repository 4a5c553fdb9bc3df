// Slows down a peer that guesses at sessions: each failed reattach from an
// address makes the next one from it wait longer.
#pragma once
#include <cstdint>
// Failed reattach attempts per peer address, in a bounded table (oldest entries go).
// From the 5th failure on, a peer must wait 2^(failures-5) seconds (at most 60) before the
// next attempt is looked at; an earlier one is refused as "too many attempts" (and is not
// counted again). A success clears the peer.
// Times are milliseconds of one monotonic clock. The table holds at most 4096 peers (when
// full, the one whose last failure is oldest goes), and a peer with no failure for 10
// minutes starts afresh.
bool throttle_allows(const char *peer, uint64_t now_ms);
void throttle_failed(const char *peer, uint64_t now_ms);
void throttle_succeeded(const char *peer);
// Empties the table, so that each test starts from nothing.
void throttle_reset_for_tests();
