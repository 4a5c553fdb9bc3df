// The audit log: one JSON object per line for every admission, refusal,
// session start and end, lifetime close, escalation kill and server start and
// stop, each with an RFC 3339 UTC timestamp. It observes the events seam and
// sees no secret, token or typed byte, because no event carries one.
//
// Lines are written by the background writer, so a slow disk never holds
// up the loop; the loop only queues them. A line is in the file whole or not
// at all. Lines that are lost (the queue was full, a write failed) are
// counted: in the kobu_audit_lines_lost_total metric, and as an
// "audit_dropped" line of their own once the log takes lines again. The
// first failed write is said once on standard error. At the stop, the last
// lines get a few seconds; a reader that stopped reading a FIFO cannot keep
// kobu from exiting.
#pragma once

#include <string>

#include "service/events.h"

// Opens path for appending (created with mode 0600), or standard error for
// "-", starts the writer and registers the sink. The file must be a regular
// file or a FIFO owned by the user kobu runs as, and is never reached
// through a symbolic link (see owned_file.h); a FIFO with no reader is
// refused rather than waited for. Returns 0, or a negated errno (for
// owned_file_error) when the file cannot be opened or the writer cannot
// start; nothing is registered then.
int audit_open(const char *path);
// Writes every queued line (for a few seconds at most, then counts the rest
// as lost and says so), stops the writer and closes the file. Safe to call
// when the log was never opened.
void audit_close();

// The JSON line (without its newline) for an event, or "" for events the log
// does not record (bytes and pauses).
std::string audit_line(const kobu_event &event);
