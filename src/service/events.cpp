#include "service/events.h"

#include <ctime>

namespace {

struct sink_entry {
  event_sink sink;
  void *data;
};

// Logs, audit and metrics: a fixed table is enough and never allocates.
constexpr int max_sinks = 8;
sink_entry sinks[max_sinks];
int sink_count = 0;
int detached_count = 0;
uint64_t history_bytes = 0;

kobu_event blank(event_kind kind) {
  kobu_event e{};
  e.kind = kind;
  e.exit_code = -1;
  e.reason = refusal::none;
  e.tty_fd = -1;
  return e;
}

}  // namespace

const char *refusal_name(refusal r) {
  switch (r) {
    case refusal::host: return "host";
    case refusal::auth: return "auth";
    case refusal::header: return "header";
    case refusal::path: return "path";
    case refusal::token: return "token";
    case refusal::origin: return "origin";
    case refusal::max_clients: return "max_clients";
    case refusal::once: return "once";
    case refusal::protocol: return "protocol";
    case refusal::tls: return "tls";
    case refusal::draining: return "draining";
    case refusal::none: break;
  }
  return "none";
}

const char *session_end_how_name(session_end_how how) {
  switch (how) {
    case session_end_how::exited: return "exited";
    case session_end_how::client_closed: return "client_closed";
    case session_end_how::idle: return "idle";
    case session_end_how::max_session: return "max_session";
    case session_end_how::shutdown: return "shutdown";
    case session_end_how::detach_timeout: return "detach_timeout";
    case session_end_how::detach_limit: return "detach_limit";
    case session_end_how::owner_ended: return "owner_ended";
    case session_end_how::error: break;
  }
  return "error";
}

const char *session_end_who(session_end_how how) {
  switch (how) {
    case session_end_how::exited: return "child";
    case session_end_how::client_closed: return "client";
    case session_end_how::owner_ended: return "owner";
    default: return "server";
  }
}

const char *reattach_refusal_words(reattach_refusal r) {
  switch (r) {
    case reattach_refusal::expired: return "session expired";
    case reattach_refusal::unknown: return "no such session";
    case reattach_refusal::not_allowed: return "not allowed";
    case reattach_refusal::too_many_viewers: return "too many viewers";
    case reattach_refusal::malformed: return "malformed request";
    case reattach_refusal::evicted: return "session evicted";
    case reattach_refusal::out_of_memory: return "session out of memory";
    case reattach_refusal::throttled: break;
  }
  return "too many attempts";
}

const char *reattach_refusal_name(reattach_refusal r) {
  switch (r) {
    case reattach_refusal::expired: return "session_expired";
    case reattach_refusal::unknown: return "no_such_session";
    case reattach_refusal::not_allowed: return "not_allowed";
    case reattach_refusal::too_many_viewers: return "too_many_viewers";
    case reattach_refusal::malformed: return "malformed";
    case reattach_refusal::evicted: return "session_evicted";
    case reattach_refusal::out_of_memory: return "session_out_of_memory";
    case reattach_refusal::throttled: break;
  }
  return "too_many_attempts";
}

double events_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool events_add_sink(event_sink sink, void *data) {
  if (sink_count == max_sinks) return false;
  sinks[sink_count++] = {sink, data};
  return true;
}

void events_remove_sink(event_sink sink, void *data) {
  for (int i = 0; i < sink_count; i++) {
    if (sinks[i].sink != sink || sinks[i].data != data) continue;
    for (int j = i + 1; j < sink_count; j++) sinks[j - 1] = sinks[j];
    sink_count--;
    return;
  }
}

void events_clear_sinks() { sink_count = 0; }

void announce(kobu_event event) {
  if (sink_count == 0) return;
  if (event.time == 0) event.time = events_now();
  for (int i = 0; i < sink_count; i++) sinks[i].sink(event, sinks[i].data);
}

void announce_admitted(uint64_t session, const char *peer, const char *user) {
  kobu_event e = blank(event_kind::admitted);
  e.session = session;
  e.peer = peer;
  e.user = user;
  announce(e);
}

void announce_refused(refusal reason, const char *peer, const char *detail) {
  kobu_event e = blank(event_kind::refused);
  e.reason = reason;
  e.peer = peer;
  e.detail = detail;
  announce(e);
}

void announce_session_start(uint64_t session, int pid, const char *peer, const char *user,
                            const char *command, char *const *args, int argc, uint16_t columns,
                            uint16_t rows) {
  kobu_event e = blank(event_kind::session_start);
  e.session = session;
  e.pid = pid;
  e.peer = peer;
  e.user = user;
  e.command = command;
  e.args = args;
  e.argc = argc;
  e.columns = columns;
  e.rows = rows;
  announce(e);
}

void announce_spawn_failed(uint64_t session, const char *peer, const char *detail) {
  kobu_event e = blank(event_kind::spawn_failed);
  e.session = session;
  e.peer = peer;
  e.detail = detail;
  announce(e);
}

void announce_session_end(uint64_t session, const char *peer, const char *user, int pid,
                          session_end_how how, int exit_code, int exit_signal, double duration,
                          uint64_t bytes_in, uint64_t bytes_out, const char *detail) {
  kobu_event e = blank(event_kind::session_end);
  e.detail = detail;
  e.session = session;
  e.peer = peer;
  e.user = user;
  e.pid = pid;
  e.how = how;
  e.exit_code = exit_code;
  e.exit_signal = exit_signal;
  e.duration = duration;
  e.bytes = bytes_in;
  e.bytes_out = bytes_out;
  e.detached_now = detached_count;
  announce(e);
}

void announce_bytes_in(uint64_t session, const char *data, uint64_t bytes, int tty_fd) {
  kobu_event e = blank(event_kind::bytes_in);
  e.session = session;
  e.data = data;
  e.bytes = bytes;
  e.tty_fd = tty_fd;
  announce(e);
}

void announce_bytes_out(uint64_t session, const char *data, uint64_t bytes) {
  kobu_event e = blank(event_kind::bytes_out);
  e.session = session;
  e.data = data;
  e.bytes = bytes;
  announce(e);
}

void announce_resized(uint64_t session, uint16_t columns, uint16_t rows) {
  kobu_event e = blank(event_kind::resized);
  e.session = session;
  e.columns = columns;
  e.rows = rows;
  announce(e);
}

void announce_recording_stopped(uint64_t session, const char *detail) {
  kobu_event e = blank(event_kind::recording_stopped);
  e.session = session;
  e.detail = detail;
  announce(e);
}

void announce_paused(uint64_t session) {
  kobu_event e = blank(event_kind::paused);
  e.session = session;
  announce(e);
}

void announce_lifetime_close(uint64_t session, const char *peer, session_end_how how) {
  kobu_event e = blank(event_kind::lifetime_close);
  e.session = session;
  e.peer = peer;
  e.how = how;
  e.detail = session_end_how_name(how);
  announce(e);
}

void announce_escalation_kill(int pid) {
  kobu_event e = blank(event_kind::escalation_kill);
  e.pid = pid;
  announce(e);
}

void announce_child_reaped(uint64_t session, int pid, int exit_code, int exit_signal) {
  kobu_event e = blank(event_kind::child_reaped);
  e.session = session;
  e.pid = pid;
  e.exit_code = exit_code;
  e.exit_signal = exit_signal;
  announce(e);
}

void announce_server_start(int port) {
  kobu_event e = blank(event_kind::server_start);
  e.port = port;
  announce(e);
}

void announce_drain_start(int sessions_open) {
  kobu_event e = blank(event_kind::drain_start);
  e.sessions_open = sessions_open;
  announce(e);
}

void announce_server_stop(int sessions_open) {
  kobu_event e = blank(event_kind::server_stop);
  e.sessions_open = sessions_open;
  announce(e);
}

void announce_session_detached(uint64_t session, const char *peer, const char *user, const char *session_id,
                               int detached_now) {
  kobu_event e = blank(event_kind::session_detached);
  e.session = session;
  e.peer = peer;
  e.user = user;
  e.session_id = session_id;
  e.detached_now = detached_now;
  announce(e);
}

void announce_session_reattached(uint64_t session, const char *peer, const char *user, const char *session_id,
                                 int detached_now, uint64_t connection) {
  kobu_event e = blank(event_kind::session_reattached);
  e.session = session;
  e.connection = connection;
  e.peer = peer;
  e.user = user;
  e.session_id = session_id;
  e.detached_now = detached_now;
  announce(e);
}

void announce_reattach_refused(uint64_t connection, const char *peer, const char *user, reattach_refusal why) {
  kobu_event e = blank(event_kind::reattach_refused);
  e.session = connection;
  e.peer = peer;
  e.user = user;
  e.refused_reattach = why;
  announce(e);
}

void announce_member(event_kind kind, uint64_t session, const char *peer, const char *user, const member_event &m) {
  kobu_event e = blank(kind);
  e.session = session;
  e.peer = peer;
  e.user = user;
  e.member = m.member;
  e.member_name = m.name;
  e.member_role = m.role;
  e.member_to = m.to;
  e.member_to_name = m.to_name;
  e.connection = m.connection;
  e.send_buffer = m.send_buffer;
  e.detached_now = detached_count;
  announce(e);
}

void announce_history_trimmed(uint64_t session, const char *peer, const char *user, uint64_t given_back,
                              uint64_t kept) {
  kobu_event e = blank(event_kind::history_trimmed);
  e.session = session;
  e.peer = peer;
  e.user = user;
  e.bytes = given_back;
  e.bytes_out = kept;
  announce(e);
}

// A refusal carries why (null when allowed); an allowed or refused act
// names the session it was about, when there was one.
void announce_owner_action(uint64_t connection, const char *peer, const char *user, const char *action,
                           const char *session_id, const char *why) {
  kobu_event e = blank(event_kind::owner_action);
  e.session = connection;
  e.peer = peer;
  e.user = user;
  e.detail = action;
  e.session_id = session_id;
  e.outcome = why == nullptr ? "allowed" : "refused";
  e.why = why;
  announce(e);
}

void announce_share_limited(uint64_t session, const char *what, uint64_t count) {
  kobu_event e = blank(event_kind::share_limited);
  e.session = session;
  e.detail = what;
  e.bytes = count;
  announce(e);
}

void events_set_detached_now(int detached_now) { detached_count = detached_now; }

void events_set_history_bytes(uint64_t bytes) { history_bytes = bytes; }

uint64_t events_history_bytes() { return history_bytes; }
