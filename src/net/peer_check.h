// Whether the far end of a connection is still there, seen from the kernel's
// side of its socket, for a connection that is not being read: its close
// and its pongs wait unread behind the input, so the WebSocket layer learns
// of neither.
#pragma once

#include <cstdint>

enum class peer_state {
  alive,  // acknowledged our data within the window (or not a TCP socket)
  quiet,  // no acknowledgement within the window: maybe gone, maybe idle
  gone,   // closed its side, reset the connection, or the socket failed
};

// Looks at socket fd without reading from it. A peer that has sent nothing
// and been sent nothing is quiet too, so whoever asks must make sure that
// something is sent now and then (a ping) for a live peer to answer.
peer_state peer_check(int fd, uint32_t window_ms);
