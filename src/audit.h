// The audit log: one JSON object per line for every admission, refusal,
// session start and end, lifetime close, escalation kill and server start and
// stop, each with an RFC 3339 UTC timestamp. It observes the events seam and
// sees no secret, token or typed byte, because no event carries one.
//
// Lines are written by a writer thread of its own, so a slow disk never holds
// up the loop; the loop only queues them. The queue is bounded: when the
// writer falls that far behind, further lines are dropped and counted, and
// the count is written as a line of its own once there is room again.
#pragma once

#include <string>

#include "events.h"

// Opens path for appending (created with mode 0600), or standard error for
// "-", starts the writer and registers the sink. Returns 0, or a negated
// errno when the file cannot be opened or the writer cannot start; nothing is
// registered then.
int audit_open(const char *path);
// Writes every queued line, stops the writer and closes the file. Safe to
// call when the log was never opened.
void audit_close();

// The JSON line (without its newline) for an event, or "" for events the log
// does not record (bytes and pauses).
std::string audit_line(const kobu_event &event);
