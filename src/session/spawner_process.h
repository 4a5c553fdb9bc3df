// The spawner: the small process that keeps the privilege to start sessions
// as other users. It is forked at start-up while kobu is still root, before
// anything of the network exists, and then only answers the server's
// requests on a socket pair, each checked against the policy it was forked
// with. It ends, taking every session it started with it, when the server
// goes.
#pragma once

#include <sys/types.h>

#include "session/spawn_policy.h"

// Forks the spawner. In the spawner, forget_secrets runs first (it wipes
// what the server holds in memory and the spawner must not: the
// credential), then every descriptor but stderr and its three sockets is
// closed, the capabilities are cut to what starting sessions needs, and it
// says it is ready with an empty reply on the request socket, and serves
// until the server's end of the sockets closes; it never returns.
// In the server: returns the spawner's pid, with the server's ends of the
// request socket (requests and their replies), of the exit socket (the
// spawner's reports of reaped children, and pings) and of the spawn socket
// (spawn requests and their replies, in order, which the loop reads as
// they come), all close-on-exec; or -1 with errno when it could not fork.
pid_t spawner_fork(const spawn_policy &policy, void (*forget_secrets)(), int *request_fd, int *exit_fd,
                   int *spawn_fd);
