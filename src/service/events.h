// The one place where what happens to sessions and to the server is
// announced. The session handler, the HTTP service and start-up call the
// announce functions below and know nothing of who listens; the audit log and
// the metrics register themselves as sinks at start-up.
//
// Every announce function runs on the loop thread, and so does every sink.
// The texts an event points to live only for the call: a sink that keeps
// anything copies it.
#pragma once

#include <cstdint>

enum class event_kind {
  admitted,       // an upgrade passed admission
  refused,        // an upgrade or request was refused; reason says why
  session_start,  // the child of a session was started
  spawn_failed,   // the child of a session could not be started
  session_end,    // a session's connection is gone (with its totals)
  bytes_in,       // input bytes queued for a child (data, bytes, tty_fd)
  bytes_out,      // output bytes sent to a browser (data, bytes), as sent
  resized,        // a browser resized a session's terminal (columns, rows)
  recording_stopped,  // a session's recording ended early; detail says why
  paused,         // a browser paused a session's output
  lifetime_close, // idle or maximum lifetime reached; reason says which
  escalation_kill,// a child ignored the close signal and was killed
  child_reaped,   // the child of a session that had already ended was reaped
  server_start,   // listening, ready for sessions
  drain_start,    // a stop signal began the drain
  server_stop,    // the orderly end has begun
  session_detached,   // a resumable session lost its last connection and goes on
  session_reattached, // a connection took a session back (from detached or from another tab)
  reattach_refused,   // a reattach was refused; refused_reattach says why
  // A shared session's members (member, member_name, member_role) and its
  // keyboard (to whom: member_to, member_to_name; 0 and "" for nobody).
  member_joined,      // a connection joined with a link
  member_left,        // a member's connection went (the owner's too, while others stay)
  keyboard_requested, // a member asked for the keyboard
  keyboard_passed,    // the keyboard went to another member (given, passed, or taken while nobody held it)
  keyboard_returned,  // back to the owner (or nobody): released, its holder left or idled
  links_revoked,      // the owner replaced both link secrets
  member_resynced,    // a member fell behind by more than its queue and starts again from the history
  history_trimmed,    // the memory budget cut a detached session's history (bytes: given back; bytes_out: kept)
  member_removed,     // the owner removed a member (member, member_name, member_role: the removed one)
  // Acts of a shared session's members refused over their rate limit,
  // told once with a count: detail says what ("commands", "joins"), bytes
  // how many.
  share_limited,
  // An identity's own sessions: listed, opened or ended from its Sessions
  // panel (detail: "list", "open" or "end"; outcome: "allowed" or
  // "refused"; why: the refusal's words; session_id: the one named).
  owner_action,
};

// Why a request, an upgrade or a session was refused: the one answer of
// admission, also the label of the refusal metric and the audit log's reason.
enum class refusal {
  host,         // a loopback server without a credential, asked for another name
  auth,         // missing or wrong credential, or no proxy header
  header,       // a proxy header that cannot be a user name, or repeated
  token,        // JSON_INIT carried a wrong token
  origin,       // cross-site upgrade, or none with --check-origin
  max_clients,  // --max-clients reached
  once,         // --once and a session is open
  path,         // an upgrade to another path than the ws path, or any with --replay
  protocol,     // an upgrade to another protocol (h2c, or no terminal subprotocol)
  tls,          // a request or upgrade without TLS on the TLS port
  draining,     // the server is draining or stopping
  none,         // not refused; last, so that the reasons above count from 0
};
constexpr int refusal_count = static_cast<int>(refusal::none);
// Stable lower-case name of a refusal ("max_clients"; "none" for none).
const char *refusal_name(refusal r);

// How a session ended; also the label of the ended-sessions metric.
enum class session_end_how {
  exited,         // the child ended; its status is in the event
  client_closed,  // the browser went away
  idle,           // no input and no output for --idle-timeout
  max_session,    // --max-session reached
  shutdown,       // the server ended it while stopping
  detach_timeout, // detached for --detach-timeout without being resumed
  detach_limit,   // detached over --max-detached(-per-user), the oldest
  owner_ended,    // its owner ended it on purpose from another page (the Sessions panel)
  error,          // the server closed it over a fault (spawn, protocol, write)
};
constexpr int session_end_how_count = static_cast<int>(session_end_how::error) + 1;
const char *session_end_how_name(session_end_how how);
// Who ended it: "child", "client" or "server".
const char *session_end_who(session_end_how how);

// Why a reattach was refused: the page is told the words (in the close
// frame), the audit log and the metrics the name.
enum class reattach_refusal {
  expired,      // "session expired": the id was known and its detach timeout passed
  unknown,      // "no such session": unknown id, another instance's, or it ended
  not_allowed,  // "not allowed": wrong or used secret, or another authenticated identity
  too_many_viewers,  // "too many viewers": a join over --max-viewers
  malformed,    // "malformed request": a resume or join whose fields are not of their types
  evicted,      // "session evicted": ended while detached, the oldest over --max-detached(-per-user)
  out_of_memory,  // "session out of memory": its command was killed over its memory limit while detached
  throttled,    // "too many attempts": the peer failed too often
};
constexpr int reattach_refusal_count = static_cast<int>(reattach_refusal::throttled) + 1;
const char *reattach_refusal_words(reattach_refusal r);
const char *reattach_refusal_name(reattach_refusal r);

struct kobu_event {
  event_kind kind;
  double time;             // seconds since the epoch (wall clock)
  uint64_t session;        // session number, 0 for events without a session
  const char *peer;        // peer address, or null
  const char *user;        // user named by the auth proxy header, or null
  refusal reason;          // refused
  const char *detail;      // refused: free text (no secret); lifetime_close: "idle"/"max_session";
                           // session_end: what the status does not say ("out of memory"), or null
  int pid;                 // session_start, session_end, escalation_kill
  const char *command;     // session_start: the configured command line
  char *const *args;       // session_start: URL arguments (argc entries)
  int argc;
  uint16_t columns, rows;  // session_start, resized
  session_end_how how;     // session_end
  int exit_code;           // session_end: -1 when unknown or still running
  int exit_signal;         // session_end: 0 when none
  double duration;         // session_end: seconds since the session was admitted
  uint64_t bytes;          // bytes_in / bytes_out: this many; session_end: in
  uint64_t bytes_out;      // session_end: out
  int sessions_open;       // drain_start, server_stop: sessions still open
  int port;                // server_start: the listening port (0 for UNIX sockets)
  const char *data;        // bytes_in / bytes_out: the bytes themselves
  int tty_fd;              // bytes_in: the terminal's master side, -1 when unknown
  reattach_refusal refused_reattach;  // reattach_refused
  int detached_now;        // session_detached, session_reattached, session_end, member_joined: sessions detached after it
  const char *session_id;  // session_detached, session_reattached: the resumable session's id
  uint32_t member;         // member events: the member's id within its session
  const char *member_name; // its name ("guest 2", the authenticated user)
  const char *member_role; // "owner", "controller" or "viewer"
  uint32_t member_to;      // keyboard_passed, keyboard_returned: the new holder (0: nobody)
  const char *member_to_name;
  uint64_t connection;     // session_reattached, member_joined: the number the connection was admitted with
  uint64_t send_buffer;    // member_joined, member_left: kernel memory its socket may hold unsent
  const char *outcome;     // owner_action: "allowed" or "refused"
  const char *why;         // owner_action: why it was refused, or null
};

// A sink observes every event. It must not call back into the announce
// functions.
using event_sink = void (*)(const kobu_event &event, void *data) noexcept;

// Registers a sink (at most a handful; false when the table is full),
// removes one, and removes every sink (for tests).
bool events_add_sink(event_sink sink, void *data);
void events_remove_sink(event_sink sink, void *data);
void events_clear_sinks();

// Hands event to every sink, after stamping its time when that is 0.
void announce(kobu_event event);

// The same, one function per event, so that callers say only what they know.
void announce_admitted(uint64_t session, const char *peer, const char *user);
void announce_refused(refusal reason, const char *peer, const char *detail);
void announce_session_start(uint64_t session, int pid, const char *peer, const char *user,
                            const char *command, char *const *args, int argc, uint16_t columns,
                            uint16_t rows);
void announce_spawn_failed(uint64_t session, const char *peer, const char *detail);
void announce_session_end(uint64_t session, const char *peer, const char *user, int pid,
                          session_end_how how, int exit_code, int exit_signal, double duration,
                          uint64_t bytes_in, uint64_t bytes_out, const char *detail = nullptr);
// The bytes are handed over as well, for sinks that keep them (recording);
// tty_fd lets such a sink ask the terminal whether it echoes.
void announce_bytes_in(uint64_t session, const char *data, uint64_t bytes, int tty_fd);
void announce_bytes_out(uint64_t session, const char *data, uint64_t bytes);
void announce_resized(uint64_t session, uint16_t columns, uint16_t rows);
void announce_recording_stopped(uint64_t session, const char *detail);
void announce_paused(uint64_t session);
void announce_lifetime_close(uint64_t session, const char *peer, session_end_how how);
void announce_escalation_kill(int pid);
void announce_child_reaped(uint64_t session, int pid, int exit_code, int exit_signal);
void announce_server_start(int port);
void announce_drain_start(int sessions_open);
void announce_server_stop(int sessions_open);
void announce_session_detached(uint64_t session, const char *peer, const char *user, const char *session_id,
                               int detached_now);
void announce_session_reattached(uint64_t session, const char *peer, const char *user, const char *session_id,
                                 int detached_now, uint64_t connection);
void announce_reattach_refused(uint64_t connection, const char *peer, const char *user, reattach_refusal why);
// An event of a shared session's members or keyboard (the kinds from
// member_joined on).
struct member_event {
  uint32_t member;
  const char *name;
  const char *role;
  uint32_t to;
  const char *to_name;
  uint64_t connection = 0;  // member_joined: the number the connection was admitted with
  uint64_t send_buffer = 0;  // member_joined, member_left: kernel memory its socket may hold unsent
};
void announce_member(event_kind kind, uint64_t session, const char *peer, const char *user, const member_event &m);
void announce_history_trimmed(uint64_t session, const char *peer, const char *user, uint64_t given_back,
                              uint64_t kept);
void announce_owner_action(uint64_t connection, const char *peer, const char *user, const char *action,
                           const char *session_id, const char *why);
void announce_share_limited(uint64_t session, const char *what, uint64_t count);
// The count of detached sessions for the session_end events that follow
// (set by the session layer whenever it changes).
void events_set_detached_now(int detached_now);
// The bytes every session's output history holds now (set by the session
// layer whenever it changes; read by the metrics when they are written).
void events_set_history_bytes(uint64_t bytes);
uint64_t events_history_bytes();

// Log lines about a session begin with its number, the one its events
// carry, so that every line of one session can be found:
//   lwsl_notice(SESSION_LOG "started process, pid: %d\n", session_log_id(id), pid);
#define SESSION_LOG "session %llu: "
inline unsigned long long session_log_id(uint64_t session) { return session; }

// Wall-clock seconds since the epoch, with sub-second precision.
double events_now();
