// The messages of the "tty" protocol on the wire: the type byte each one
// begins with, the page's own close status, and the room a server message
// keeps in front of its payload.
#pragma once

#include <libwebsockets.h>

#include <cstddef>

#include "session/viewer.h"

// Message types, browser to server.
constexpr char INPUT = '0';
constexpr char RESIZE_TERMINAL = '1';
constexpr char PAUSE = '2';
constexpr char RESUME = '3';
constexpr char JSON_INIT = '{';
// A member of a shared session acts on its keyboard or links: JSON
// {"action": "request"|"give"|"keep"|"pass"|"release"|"revoke"|"take"|"remove",
//  "to": <member id>, "remove": true (with revoke)}.
constexpr char SHARE_COMMAND = '4';
// The client has received this many bytes of OUTPUT payload on this
// connection, in decimal. A client that sends it is sent at most
// received_window bytes more than it has confirmed, so what waits in the
// sockets between the two stays small (Ctrl+C shows at once even in a
// flood); a client that never sends it is paced by TCP alone.
constexpr char OUTPUT_RECEIVED = '5';
// A JSON_INIT with "page": true comes from kobu's own page. Browsers hide the
// close frame of a status that is reserved on the wire (1006, which other
// clients get when a command fails), so such a session instead ends with
// close_status_failed and a reason the page can show, and its preferences
// say whether typing reaches the command ("writable").
constexpr int close_status_failed = 4000;
// Message types, server to browser.
constexpr char OUTPUT = '0';
constexpr char SET_WINDOW_TITLE = '1';
constexpr char SET_PREFERENCES = '2';
// To a client that asked for it ("resumable": true in JSON_INIT): the
// session's id, a secret to resume it with, the output offset and the
// detach timeout, as JSON; once per connection, before its output.
constexpr char SESSION_IDENTITY = '3';
// To every member of a shared session, on each change: who it is, who holds
// the keyboard, who is there, the terminal's size, as JSON.
constexpr char SHARE_STATE = '4';
// Room every server message keeps in front of its payload: the frame header
// libwebsockets puts there, then the message type byte.
constexpr size_t message_headroom = LWS_PRE + 1;
// The session hands out its output with room enough for it.
static_assert(message_headroom <= output_headroom);

// Writes one server message: the type byte goes into the byte in front of
// payload, and libwebsockets' frame header in front of that, so payload
// must have message_headroom bytes of room before it. The one place that
// writes frames; only from the writable callback. False when the
// connection could not take it.
inline bool send_message(lws *wsi, char type, char *payload, size_t len) {
  auto *frame = reinterpret_cast<unsigned char *>(payload) - 1;
  frame[0] = static_cast<unsigned char>(type);
  int written = lws_write(wsi, frame, len + 1, LWS_WRITE_BINARY);
  return written >= 0 && static_cast<size_t>(written) >= len + 1;
}
