// Gives the memory a burst of sessions used back to the system once the
// burst is over. The allocator keeps what was freed in its heap for later
// use, and a heap with anything still in use near its top cannot shrink, so
// without this kobu would stay at its peak for good.
#pragma once

// After a session has gone, with open sessions still open (connected or
// detached): when none is left, or when they have fallen to a quarter of
// the most there were since the last time, the free memory goes back.
void memory_return_after_gone(int open);

// The free memory goes back now (output that went through read buffers and
// growing histories has stopped).
void memory_return_now();
