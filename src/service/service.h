// The server's life as load balancers and service managers see it: serving,
// then (after the first stop signal) draining while open sessions finish,
// then stopping. Readiness probes, readiness notifications and the drain
// deadline all follow from this one state.
#pragma once

#include <uv.h>

enum class service_phase { serving, draining, stopping };

service_phase service_phase_now();

// New sessions are welcome: serving, and below --max-clients (0: no limit).
bool service_ready(int sessions_open, int max_clients);

// The listener is up: tells the service manager (READY=1) and announces the
// start.
void service_listening(int port);

// The first stop signal. With sessions open and a drain time above 0, the
// drain begins: the phase becomes draining, the service manager is told
// (STOPPING=1), and on_done runs once, on the loop, when the last session
// has gone or drain_seconds have passed, whichever is first. Otherwise
// nothing is started and the caller ends at once. Returns true when the
// drain began.
bool service_begin_drain(uv_loop_t *loop, unsigned drain_seconds, int sessions_open,
                         void (*on_done)());
// A session has gone; ends a drain, or the wait of the orderly end, when
// none is left.
void service_session_gone(int sessions_open);
// The orderly end has begun (which counts as asked for): announces the stop (and STOPPING=1 when no drain
// said it already). The caller then asks every session to close; on_done
// runs once, on the loop, when the last has gone or a short grace for peers
// that do not answer the close has passed (at once when none is open).
void service_stopping(uv_loop_t *loop, int sessions_open, void (*on_done)());
// Closes the timer of the drain and of the orderly end; the loop must run
// once more for its close callback.
void service_close();

// What makes the service loop return, so that start-up's caller tears
// everything down; given by start-up before it serves.
void service_on_exit(void (*stop_loop)());
// Asks the orderly end of the process from inside the loop (--once and
// --exit-no-conn when the last session has gone, and the end of the stop):
// runs the stop given to service_on_exit; the process then exits with
// status 0.
void service_request_exit();
// True once the orderly end has been asked for, by service_request_exit or
// by service_stopping.
bool service_exit_requested();
