// A terminal session: what outlives a connection. It owns the child, the
// output history and the mode tracker (both only when sessions may detach),
// its identity, its deadlines and its counters; viewers (session/viewer.h,
// net/'s connections) attach to it, zero while it is detached.
//
// This file keeps the session's own book: the output it has read and not yet
// handed to every connection, the table of resumable sessions by id, the
// detached ones in the order they detached, and the ids of sessions that
// expired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/events.h"
#include "session/session_key.h"
#include "session/viewer.h"

struct pty_process;
struct pty_chunk;
struct output_history;
struct terminal_modes;
struct session_share;

// A chunk read from the child and its place in the output.
struct session_chunk {
  pty_chunk *chunk;
  uint64_t offset;
};

struct term_session {
  uint64_t number = 0;          // the session's number in logs and the audit log
  std::string id;               // "<hex>.<instance>"; "" for a session that cannot be resumed
  secret_hash secret{};         // hash of the current secret (when id is set)
  std::string identity;         // who authenticated at the start ("" for anonymous)
  std::string user;             // the proxy's user, for the events ("" without one)
  std::string peer;             // the address it started from
  double admitted_at = 0;       // wall clock of the first connection's admission
  uint64_t started_ms = 0;      // loop clock at the start: --max-session counts from here
  uint64_t last_activity_ms = 0;  // loop clock of the last input or output
  uint64_t detached_ms = 0;     // loop clock of the detach, while detached
  bool detached = false;
  pty_process *process = nullptr;  // owned by the pty layer; null before the spawn and after the exit
  int pid = 0;
  int exit_code = -1;
  int exit_signal = 0;
  bool out_of_memory = false;   // the OOM killer ended the child over the session's limit
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  // The end: set once, by the first reason. A session with connections ends
  // when the last of them has closed; one without ends at once.
  bool end_set = false;
  session_end_how end_how = session_end_how::client_closed;
  bool closing = false;         // its connections have been told to close
  bool output_started = false;  // a connection has sent its first messages: output may flow
  // Output: every byte read from the child has an offset; read_offset is
  // the offset of the next one. Chunks wait here until every connection has
  // sent them; at most two, so a slow browser slows the child down.
  uint64_t read_offset = 0;
  session_chunk pending[2] = {};
  int pending_count = 0;
  output_history *history = nullptr;  // null when sessions never detach
  terminal_modes *modes = nullptr;    // likewise
  std::vector<session_viewer *> viewers;
  session_share *share = nullptr;     // members, keyboard and links of a shared session (session/members.h)
  bool fanout_queued = false;         // its members off the keyboard wait for the fan-out timer
};

// A session with history and mode tracker when history_bytes > 0 (they
// allocate nothing until output arrives), without them otherwise.
term_session *session_new(size_t history_bytes);
// Frees the record, the pending chunks, history and tracker; the caller has
// let go of the child and of the session's place in the tables before.
void session_free(term_session *session);

// Who books a session's output into its history and lets the history's
// memory go: the one memory budget of every history, which sits above the
// session record and installs itself when it is set. Without it a history
// takes all it is given.
struct history_keeper {
  void (*append)(term_session *session, const char *data, size_t len);
  void (*release)(const term_session *session);
};
void session_history_keeper(const history_keeper &keeper);

// Books a chunk just read: into the history and the mode tracker (a clean
// place to cut is marked). Returns its offset.
uint64_t session_book_output(term_session *session, const char *data, size_t len);

// Session ids end in ".<instance>": 1 to 63 bytes of [A-Za-z0-9._:-].
bool instance_name_is_valid(std::string_view name);
// An instance name made of a host name and a port (0: none), with any
// character outside the set above replaced and cut to fit.
std::string instance_name_from(std::string_view host, int port);

// The resumable sessions by id.
void sessions_add(term_session *session);
term_session *sessions_find(std::string_view id);
// Every resumable session, in no particular order.
std::vector<term_session *> sessions_resumable();
// Why a session that was detached has gone, for a late reattach.
enum class session_gone {
  unknown,        // nothing to tell (it ended otherwise, or it never was)
  expired,        // its detach timeout passed
  evicted,        // it was the oldest over a cap of detached sessions
  out_of_memory,  // its command was killed over its memory limit
};
// Takes the session out of the tables (by id and the detached list). Unless
// why is unknown its id is kept for a while, so that a late reattach is told
// why rather than that there is no such session.
void sessions_remove(term_session *session, session_gone why, uint64_t now_ms);
// Why id's session went, when that was at most keep_ms ago; unknown otherwise.
session_gone sessions_gone(std::string_view id, uint64_t now_ms, uint64_t keep_ms);

// The detached sessions, oldest first.
void sessions_detach(term_session *session, uint64_t now_ms);
void sessions_attach(term_session *session);
const std::vector<term_session *> &sessions_detached();
// The oldest detached session to end so that one more may detach within the
// caps (total, and per identity), or null when there is room. Sessions of
// the "" identity (nobody kobu can tell apart) count against the total only.
term_session *sessions_over_cap(const std::string &identity, int max_total, int max_per_identity);
