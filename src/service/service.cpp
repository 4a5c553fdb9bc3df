#include "service/service.h"

#include <libwebsockets.h>

#include "service/events.h"
#include "service/systemd.h"

namespace {

// How long the orderly end waits for browsers to answer the close.
constexpr uint64_t close_grace_ms = 3000;

service_phase phase = service_phase::serving;
// One timer for the two waits: the drain's deadline, then the orderly end's
// grace. Whichever wait runs calls wait_done once.
uv_timer_t wait_timer;
bool timer_open = false;
void (*wait_done)() = nullptr;

bool exit_requested = false;
void (*stop_service_loop)() = nullptr;

void notify(const char *state) {
  int rc = sd_notify_send(state);
  if (rc < 0) lwsl_warn("could not notify the service manager (%s): %s\n", state, uv_strerror(rc));
}

// Ends the wait once, whichever of its two causes comes first: the last
// session gone, or the timer.
void finish_wait() {
  void (*done)() = wait_done;
  wait_done = nullptr;
  if (timer_open) uv_timer_stop(&wait_timer);
  if (done != nullptr) done();
}

void wait_timeout_cb(uv_timer_t *) noexcept {
  if (phase == service_phase::draining) lwsl_notice("drain time is over, ending the remaining sessions\n");
  finish_wait();
}

void close_noop_cb(uv_handle_t *) noexcept {}

}  // namespace

service_phase service_phase_now() { return phase; }

bool service_ready(int sessions_open, int max_clients) {
  return phase == service_phase::serving && (max_clients <= 0 || sessions_open < max_clients);
}

void service_listening(int port) {
  announce_server_start(port);
  notify("READY=1");
}

bool service_begin_drain(uv_loop_t *loop, unsigned drain_seconds, int sessions_open,
                         void (*on_done)()) {
  if (phase != service_phase::serving || drain_seconds == 0 || sessions_open == 0) return false;
  if (!timer_open && uv_timer_init(loop, &wait_timer) != 0) return false;
  timer_open = true;
  phase = service_phase::draining;
  wait_done = on_done;
  announce_drain_start(sessions_open);
  notify("STOPPING=1");
  lwsl_notice("draining: %d session(s) open, new sessions refused, ending in %u s at the latest\n",
              sessions_open, drain_seconds);
  uv_timer_start(&wait_timer, wait_timeout_cb, static_cast<uint64_t>(drain_seconds) * 1000, 0);
  return true;
}

void service_session_gone(int sessions_open) {
  if (sessions_open > 0 || wait_done == nullptr) return;
  if (phase == service_phase::draining) lwsl_notice("drained: the last session has ended\n");
  finish_wait();
}

void service_stopping(uv_loop_t *loop, int sessions_open, void (*on_done)()) {
  exit_requested = true;
  if (phase == service_phase::stopping) return;
  bool drained = phase == service_phase::draining;
  phase = service_phase::stopping;
  announce_server_stop(sessions_open);
  if (!drained) notify("STOPPING=1");
  if (timer_open) uv_timer_stop(&wait_timer);
  wait_done = on_done;
  if (sessions_open == 0 || (!timer_open && uv_timer_init(loop, &wait_timer) != 0)) {
    finish_wait();
    return;
  }
  timer_open = true;
  uv_timer_start(&wait_timer, wait_timeout_cb, close_grace_ms, 0);
}

void service_close() {
  wait_done = nullptr;
  if (!timer_open) return;
  timer_open = false;
  uv_close(reinterpret_cast<uv_handle_t *>(&wait_timer), close_noop_cb);
}

void service_on_exit(void (*stop_loop)()) { stop_service_loop = stop_loop; }

void service_request_exit() {
  exit_requested = true;
  if (stop_service_loop != nullptr) stop_service_loop();
}

bool service_exit_requested() { return exit_requested; }
