// A viewer of a session: whatever shows it to someone (net/'s connections).
// The session keeps, for each viewer, where it is in the output and what it
// is still owed; it reaches a viewer through two calls only: wake it (ask
// for its turn to write) and close it with a status and words; from its
// turn it is handed its output.
//
// The record is plain data: a connection record is one, allocated
// zero-filled by the network library and never constructed, so it has no
// constructor, no virtual call and nothing that needs a destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "base/token_bucket.h"

struct term_session;

// Every piece of output handed to a viewer has this much room in front of
// it, for the header of the message that carries it.
constexpr size_t output_headroom = 64;
// The close status of an orderly end.
constexpr int close_normal = 1000;

// The peer's address and the proxy's user name, with their NULs.
constexpr size_t viewer_address_size = 50;
constexpr size_t viewer_user_size = 256;

struct session_viewer {
  term_session *session;  // the session shown; null before it attaches and once let go
  bool had_session;       // it showed a session once: the session announces the end, not the viewer
  uint64_t id;            // the number in logs: its own at first, its session's once attached
  uint64_t number;        // its own number
  char user[viewer_user_size];        // the proxy's user
  char address[viewer_address_size];  // the peer's address
  uint64_t sent_offset;   // the session's output up to here is sent or in replay
  // Output of the session sent before live output on an attach (owned): a
  // prelude and history, with message headroom in front of it.
  char *replay;
  size_t replay_len;
  size_t replay_done;
  uint16_t nudge_rows;    // after the replay the terminal goes back to this many rows (0: no nudge)
  bool identity_due;      // the identity message is still to be sent
  char secret[32];        // the new secret, until the identity message has gone
  uint64_t identity_offset;
  bool end_asked;         // the viewer asked to end the session when it goes
  // A member of a shared session (member > 0; the owner is 1). Others than
  // the keyboard holder read the output from the session's history at their
  // own pace; one that falls too far behind starts again from a clean cut.
  uint32_t member;
  uint8_t role;           // member_role
  char member_name[64];   // shown to every member
  char known_name[64];    // the name its authentication gives ("" for none)
  uint16_t want_columns;  // the size its window asked for last (0: none yet)
  uint16_t want_rows;
  bool share_state_due;   // the share state is to be sent
  uint32_t link_generation;  // the links it joined with (new ones at each revoke)
  bool told_no_keyboard;  // its input was dropped, and it has been told
  bool ignored_logged;    // a share command it sent was ignored (logged once)
  token_bucket share_rate;   // its acts on the keyboard and the links
  uint32_t send_buffer;      // bytes its socket's send buffer may hold (a joined member's)
  uint64_t live_from;     // output from here on is its queue; before, a catch-up from the history
  uint64_t output_sent;      // output bytes written to it
  uint64_t output_received;  // of those, its client said it has received this many
  bool counts_received;      // its client confirms what it received: reading waits for it
  uint64_t resyncs;       // times it fell behind and started again
};
static_assert(std::is_trivially_default_constructible_v<session_viewer> &&
              std::is_trivially_destructible_v<session_viewer>);

// How the session reaches its viewers; set once by whoever makes them.
struct viewer_calls {
  // Asks for the viewer's turn to write. ready: 0 to ask the usual way;
  // else the most bytes that turn sends (SIZE_MAX: not known), which lets
  // the turn come at once when the viewer has room. The viewer, and its
  // session, may have gone when this returns from a turn taken at once.
  void (*wake)(session_viewer *viewer, size_t ready);
  // Closes the viewer with status and reason once the output already due
  // has gone.
  void (*close)(session_viewer *viewer, int status, const char *reason);
  // Writes one piece of output, from the viewer's turn to write only; data
  // has output_headroom bytes of room in front of it.
  void (*send_output)(session_viewer *viewer, char *data, size_t len);
};
void viewer_calls_set(const viewer_calls &calls);

void viewer_wake(session_viewer *viewer, size_t ready = 0);
void viewer_close(session_viewer *viewer, int status, const char *reason);
void viewer_send_output(session_viewer *viewer, char *data, size_t len);
