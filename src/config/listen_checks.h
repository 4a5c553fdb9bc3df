// What start-up checks before it listens, so that a mistake ends kobu with
// one plain line instead of a server that listens nowhere, and what it says
// once it listens.
#pragma once

#include <string>

#include "config/start_settings.h"

// True when settings.iface names a UNIX socket path rather than an interface.
bool is_unix_socket(const start_settings &settings);

// Checks the interface (an address of this machine, or the name of an
// existing interface), the UNIX socket path (never a file that is not a
// socket, never a socket in use), the socket owner and, with --ssl, that the
// certificate, key and CA files can be read. False after one line on standard error.
bool check_listen_settings(const start_settings &settings);

// After the listening socket could not be made: says in one line why, when
// the reason is a common one (the port is taken, or needs privileges).
void explain_bind_failure(const start_settings &settings);

// True when the UNIX socket file now exists as a socket.
bool unix_socket_exists(const start_settings &settings);

// The address to open in a browser, e.g. "http://127.0.0.1:7681/": loopback
// when kobu listens on every interface, the base path included.
std::string browser_url(const start_settings &settings, int port);

// True when only this machine can reach the listening socket: a loopback
// address, or a UNIX socket.
bool listens_locally(const start_settings &settings);
// The same for a listening socket that was passed in.
bool socket_listens_locally(int fd);

// The last start-up lines: where to point a browser, and a warning when a
// writable shell is open to anyone on the network (local: every socket
// listened on is only this machine's, as the checks above say).
void announce_listening(const start_settings &settings, int port, bool local);
