// The "tty" protocol's per-connection record. A connection shows at most one
// session (session/session.h); the session outlives it when it may detach.
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <type_traits>

#include "net/admission.h"
#include "service/events.h"
#include "session/session.h"

// Per-connection record. libwebsockets allocates it zero-filled and frees it
// after CLOSED without running a destructor, so it stays plain data; what it
// points to is released field by field at CLOSED.
struct tty_session {
  bool initialized;       // title, preferences (and identity) sent, output started
  int initial_cmd_index;  // next initial message
  bool authenticated;     // JSON_INIT carried the right token
  char user[admission_user_size];  // value of the auth-proxy header
  char address[50];       // peer address
  char path[128];         // request path of the upgrade
  char **args;            // extra command arguments from the URL (owned)
  int argc;
  lws *wsi;               // set at ESTABLISHED
  bool input_streaming;   // the rest of an INPUT message is arriving
  char *buffer;           // client message being reassembled (owned)
  size_t len;             // bytes in buffer
  size_t buffer_size;     // bytes allocated for buffer
  term_session *session;  // the session shown; null before JSON_INIT and once let go
  bool had_session;       // it showed a session once: the session announces the end, not the connection
  uint64_t sent_offset;   // the session's output up to here is sent or in replay
  uint64_t output_sent;      // OUTPUT payload bytes written on this connection
  uint64_t output_received;  // of those, the client said it has received this many
  bool counts_received;      // it sends OUTPUT_RECEIVED: reading waits for it
  // Output of the session sent before live output on an attach (owned): a
  // prelude and history, with message headroom in front of it.
  char *replay;
  size_t replay_len;
  size_t replay_done;
  uint16_t nudge_rows;    // after the replay the terminal goes back to this many rows (0: no nudge)
  bool resumable;         // the client asked for an identity
  bool identity_due;      // the identity message is still to be sent
  char secret[32];        // the new secret, until the identity message has gone
  uint64_t identity_offset;
  bool end_asked;         // the client's close frame asked to end the session
  int close_status;       // close status to send at the next writable callback
  bool closing;           // the close with close_status has begun
  bool input_paused;      // not reading the client while the child's input queue is long
  // Text sent with close_status ("exit 3"); a close frame holds at most 123
  // bytes of it.
  char close_reason[124];
  bool page;              // the client is kobu's own page (see JSON_INIT)
  bool end_set;           // end_how says why the connection ended before it had a session
  session_end_how end_how;
  uint64_t id;            // the number in logs: its own at first, its session's once attached
  uint64_t number;        // its own number, from ESTABLISHED on
  double admitted_at;     // wall clock at ESTABLISHED
  uint64_t started_ms;    // loop clock at ESTABLISHED
  uint64_t last_activity_ms;  // loop clock of the last message, before it has a session
  uint64_t confirmed_ms;  // loop clock at which a frame last confirmed the connection
  // Conditions a client can cause over and over are logged once per
  // connection and counted; the count is logged at its end.
  uint64_t unknown_types;   // messages of an unknown type ignored
  uint64_t output_failures; // output messages the connection did not take
  // A member of a shared session (member > 0; the owner is 1). Others than
  // the keyboard holder read the output from the session's history at their
  // own pace; one that falls too far behind starts again from a clean cut.
  uint32_t member;
  uint8_t role;           // member_role
  char member_name[64];   // shown to every member
  uint16_t want_columns;  // the size its window asked for last (0: none yet)
  uint16_t want_rows;
  bool share_state_due;   // a SHARE_STATE is to be sent
  bool told_no_keyboard;  // its input was dropped, and it has been told
  bool share_ignored;     // a SHARE_COMMAND it sent was ignored (logged once)
  uint64_t live_from;     // output from here on is its queue; before, a catch-up from the history
  uint64_t resyncs;       // times it fell behind and started again
};
static_assert(std::is_trivially_default_constructible_v<tty_session> &&
              std::is_trivially_destructible_v<tty_session>);
