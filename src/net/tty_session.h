// The "tty" protocol's per-connection record, and what the child's side
// (session_process) asks of the handler that owns it: to end the session, and
// to hear that the child took input.
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <type_traits>

#include "net/admission.h"
#include "service/events.h"
#include "session/pty.h"

// Per-connection record. libwebsockets allocates it zero-filled and frees it
// after CLOSED without running a destructor, so it stays plain data; what it
// points to is released field by field at CLOSED.
struct tty_session {
  bool initialized;       // title and preferences sent, output started
  int initial_cmd_index;  // next initial message: 0, 1, then 2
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
  pty_process *process;   // owned by the pty layer; null before spawn and after exit
  pty_chunk *pending_output;  // the chunk the next writable callback sends (owned)
  pty_chunk *pending_next;    // one chunk read ahead behind it (owned)
  int close_status;       // close status to send at the next writable callback
  bool closing;           // the close with close_status has begun
  bool input_paused;      // not reading the client while the child's input queue is long
  // Text sent with close_status ("exit 3"); a close frame holds at most 123
  // bytes of it.
  char close_reason[124];
  bool page;              // the client is kobu's own page (see JSON_INIT)
  bool end_set;           // end_how says why the session ends
  session_end_how end_how;
  uint64_t id;            // session number in the audit log
  double admitted_at;     // wall clock at ESTABLISHED
  uint64_t started_ms;    // loop clock at ESTABLISHED
  uint64_t last_activity_ms;  // loop clock of the last input or output
  uint64_t confirmed_ms;  // loop clock at which a frame last confirmed the connection
  uint64_t bytes_in;      // input queued for the child
  uint64_t bytes_out;     // output sent to the browser
  int pid;                // the child's, 0 before it was started
  int exit_code;          // the child's, when it ended while the session was open
  // Conditions a client can cause over and over are logged once per session
  // and counted; the count is logged at the session's end.
  uint64_t unknown_types;   // messages of an unknown type ignored
  uint64_t output_failures; // output messages the connection did not take
  int exit_signal;
  bool out_of_memory;     // the OOM killer ended the child over the session's limit
};
static_assert(std::is_trivially_default_constructible_v<tty_session> &&
              std::is_trivially_destructible_v<tty_session>);

// The one way the server ends a session: records why (for the session's end
// event) and closes it with status and the words for that reason, once the
// output already read is sent. Only the first reason counts.
void end_session(tty_session *session, session_end_how how, int status);

// The child has taken some of the session's input: a session that stopped
// reading its browser over a long queue reads it again once little is left.
void session_input_taken(tty_session *session);
