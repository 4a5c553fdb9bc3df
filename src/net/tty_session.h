// The "tty" protocol's per-connection record. A connection shows at most one
// session (session/session.h); the session outlives it when it may detach.
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <vector>
#include <type_traits>

#include "base/token_bucket.h"
#include "net/admission.h"
#include "service/events.h"
#include "session/session.h"

// Per-connection record. libwebsockets allocates it zero-filled and frees it
// after CLOSED without running a destructor, so it stays plain data; what it
// points to is released field by field at CLOSED. It is the viewer of the
// session it shows: what the session keeps of it comes first.
struct tty_session : session_viewer {
  bool initialized;       // title, preferences (and identity) sent, output started
  int initial_cmd_index;  // next initial message
  bool authenticated;     // JSON_INIT carried the right token
  char path[128];         // request path of the upgrade
  char **args;            // extra command arguments from the URL (owned)
  int argc;
  lws *wsi;               // set at ESTABLISHED
  bool input_streaming;   // the rest of an INPUT message is arriving
  char *buffer;           // client message being reassembled (owned)
  size_t len;             // bytes in buffer
  size_t buffer_size;     // bytes allocated for buffer
  bool resumable;         // the client asked for an identity
  int close_status;       // close status to send at the next writable callback
  bool closing;           // the close with close_status has begun
  bool input_paused;      // not reading the client while the child's input queue is long
  // Text sent with close_status ("exit 3"); a close frame holds at most 123
  // bytes of it.
  char close_reason[124];
  bool page;              // the client is kobu's own page (see JSON_INIT)
  bool end_set;           // end_how says why the connection ended before it had a session
  session_end_how end_how;
  double admitted_at;     // wall clock at ESTABLISHED
  uint64_t started_ms;    // loop clock at ESTABLISHED
  uint64_t last_activity_ms;  // loop clock of the last message, before it has a session
  uint64_t confirmed_ms;  // loop clock at which a frame last confirmed the connection
  // Conditions a client can cause over and over are logged once per
  // connection and counted; the count is logged at its end.
  uint64_t unknown_types;   // messages of an unknown type ignored
  uint64_t output_failures; // output messages the connection did not take
};
static_assert(std::is_trivially_default_constructible_v<tty_session> &&
              std::is_trivially_destructible_v<tty_session>);
static_assert(admission_user_size == viewer_user_size);

// The connection that is this viewer: every viewer is one.
inline tty_session *connection_of(session_viewer *viewer) { return static_cast<tty_session *>(viewer); }

// The connections showing a session, for a range for.
struct connection_list {
  const std::vector<session_viewer *> &viewers;
  struct iterator {
    std::vector<session_viewer *>::const_iterator at;
    tty_session *operator*() const { return connection_of(*at); }
    iterator &operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const iterator &other) const { return at != other.at; }
  };
  iterator begin() const { return {viewers.begin()}; }
  iterator end() const { return {viewers.end()}; }
};
inline connection_list connections_of(const term_session *session) { return {session->viewers}; }
