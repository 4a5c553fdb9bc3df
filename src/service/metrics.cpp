#include "service/metrics.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Upper bounds, in seconds, of the session-duration buckets: from a glance
// at a log to a working day.
constexpr double duration_bounds[] = {1, 10, 60, 300, 1800, 3600, 14400, 86400};
constexpr int bucket_count = sizeof(duration_bounds) / sizeof(duration_bounds[0]);

struct counters {
  uint64_t admitted;
  uint64_t started;
  int64_t open;
  uint64_t ended[session_end_how_count];
  uint64_t refused[refusal_count];
  uint64_t spawn_failures;
  uint64_t bytes_in;
  uint64_t bytes_out;
  uint64_t pauses;
  uint64_t killed;
  uint64_t duration_buckets[bucket_count];  // not cumulative; summed when written
  uint64_t duration_count;
  double duration_sum;
  double start_time;
  bool draining;
  int64_t detached;
  uint64_t reattached;
  uint64_t reattach_refused[reattach_refusal_count];
  int64_t viewers;
  uint64_t keyboard_changes;
  uint64_t resyncs;
  uint64_t removed;
  int64_t viewer_send_buffers;
};

counters m{};
// Written by the audit log's writer thread, hence apart from the rest.
std::atomic<uint64_t> audit_lost{0};

void family(std::string &out, const char *name, const char *type, const char *help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void sample(std::string &out, const char *name, const char *labels, double value) {
  char line[256];
  snprintf(line, sizeof(line), "%s%s %.17g\n", name, labels, value);
  out += line;
}

void sample_u(std::string &out, const char *name, const char *labels, uint64_t value) {
  char line[256];
  snprintf(line, sizeof(line), "%s%s %" PRIu64 "\n", name, labels, value);
  out += line;
}

void counter(std::string &out, const char *name, const char *help, uint64_t value) {
  family(out, name, "counter", help);
  sample_u(out, name, "", value);
}

void metrics_sink(const kobu_event &e, void *) noexcept {
  switch (e.kind) {
    case event_kind::admitted:
      m.admitted++;
      m.open++;
      break;
    case event_kind::refused:
      m.refused[static_cast<int>(e.reason)]++;
      break;
    case event_kind::session_start:
      m.started++;
      break;
    case event_kind::spawn_failed:
      m.spawn_failures++;
      break;
    case event_kind::session_end: {
      m.open--;
      m.ended[static_cast<int>(e.how)]++;
      int i = 0;
      while (i < bucket_count && e.duration > duration_bounds[i]) i++;
      if (i < bucket_count) m.duration_buckets[i]++;
      m.duration_count++;
      m.duration_sum += e.duration;
      m.detached = e.detached_now;
      break;
    }
    case event_kind::bytes_in:
      m.bytes_in += e.bytes;
      break;
    case event_kind::bytes_out:
      m.bytes_out += e.bytes;
      break;
    case event_kind::paused:
      m.pauses++;
      break;
    case event_kind::escalation_kill:
      m.killed++;
      break;
    case event_kind::server_start:
      m.start_time = e.time;
      break;
    // Either way new sessions are refused from here on.
    case event_kind::drain_start:
    case event_kind::server_stop:
      m.draining = true;
      break;
    case event_kind::session_detached:
      m.detached = e.detached_now;
      break;
    // The connection's admission opened no session of its own: it joined
    // one that is open already.
    case event_kind::session_reattached:
      m.reattached++;
      m.open--;
      m.detached = e.detached_now;
      break;
    case event_kind::reattach_refused:
      m.reattach_refused[static_cast<int>(e.refused_reattach)]++;
      break;
    // A joined connection opened no session of its own either.
    case event_kind::member_joined:
      m.open--;
      m.viewers++;
      m.viewer_send_buffers += static_cast<int64_t>(e.send_buffer);
      m.detached = e.detached_now;
      break;
    case event_kind::member_left:
      if (e.member_role == nullptr || strcmp(e.member_role, "owner") != 0) m.viewers--;
      m.viewer_send_buffers -= static_cast<int64_t>(e.send_buffer);
      break;
    case event_kind::member_removed:
      m.removed++;
      break;
    case event_kind::keyboard_passed:
    case event_kind::keyboard_returned:
      m.keyboard_changes++;
      break;
    case event_kind::member_resynced:
      m.resyncs++;
      break;
    case event_kind::keyboard_requested:
    case event_kind::links_revoked:
    case event_kind::share_limited:
    case event_kind::lifetime_close:
    case event_kind::child_reaped:
    case event_kind::resized:
    case event_kind::recording_stopped:
      break;
  }
}

}  // namespace

bool metrics_init() { return events_add_sink(metrics_sink, nullptr); }

void metrics_reset() {
  m = counters{};
  audit_lost = 0;
}

void metrics_count_audit_lost(uint64_t lines) { audit_lost.fetch_add(lines, std::memory_order_relaxed); }

std::string metrics_render() {
  std::string out;
  out.reserve(4096);
  char labels[96];

  family(out, "kobu_sessions_open", "gauge", "Terminal sessions open now.");
  sample(out, "kobu_sessions_open", "", static_cast<double>(m.open));
  counter(out, "kobu_sessions_admitted_total", "WebSocket sessions admitted.", m.admitted);
  counter(out, "kobu_sessions_started_total", "Session commands started.", m.started);

  family(out, "kobu_sessions_ended_total", "counter", "Sessions ended, by how they ended.");
  for (int i = 0; i < session_end_how_count; i++) {
    snprintf(labels, sizeof(labels), "{how=\"%s\"}",
             session_end_how_name(static_cast<session_end_how>(i)));
    sample_u(out, "kobu_sessions_ended_total", labels, m.ended[i]);
  }

  family(out, "kobu_refusals_total", "counter", "Connections and sessions refused, by reason.");
  for (int i = 0; i < refusal_count; i++) {
    snprintf(labels, sizeof(labels), "{reason=\"%s\"}", refusal_name(static_cast<refusal>(i)));
    sample_u(out, "kobu_refusals_total", labels, m.refused[i]);
  }

  family(out, "kobu_sessions_detached", "gauge", "Sessions kept without a connection, waiting to be resumed.");
  sample(out, "kobu_sessions_detached", "", static_cast<double>(m.detached));
  counter(out, "kobu_reattaches_total", "Sessions resumed by a new connection.", m.reattached);
  family(out, "kobu_reattach_refusals_total", "counter", "Attempts to resume a session that were refused, by reason.");
  for (int i = 0; i < reattach_refusal_count; i++) {
    snprintf(labels, sizeof(labels), "{reason=\"%s\"}", reattach_refusal_name(static_cast<reattach_refusal>(i)));
    sample_u(out, "kobu_reattach_refusals_total", labels, m.reattach_refused[i]);
  }

  family(out, "kobu_session_viewers", "gauge", "Connections joined to shared sessions with a link, besides their owners.");
  sample(out, "kobu_session_viewers", "", static_cast<double>(m.viewers));
  counter(out, "kobu_keyboard_changes_total", "Times the keyboard of a shared session changed hands.",
          m.keyboard_changes);
  counter(out, "kobu_viewer_resyncs_total",
          "Times a member of a shared session fell behind its queue and was sent the screen again.", m.resyncs);
  counter(out, "kobu_members_removed_total", "Members of shared sessions removed by the owner.", m.removed);
  family(out, "kobu_viewer_send_buffer_bytes", "gauge",
         "Kernel memory the sockets of joined connections may hold unsent (their send buffers, as the kernel counts them).");
  sample(out, "kobu_viewer_send_buffer_bytes", "", static_cast<double>(m.viewer_send_buffers));

  counter(out, "kobu_spawn_failures_total", "Session commands that could not be started.",
          m.spawn_failures);
  counter(out, "kobu_input_bytes_total", "Bytes typed into session commands.", m.bytes_in);
  counter(out, "kobu_output_bytes_total", "Bytes of command output sent to browsers.", m.bytes_out);
  counter(out, "kobu_pauses_total", "Times a browser paused a session's output.", m.pauses);
  counter(out, "kobu_children_killed_total",
          "Session commands killed after ignoring the close signal.", m.killed);

  counter(out, "kobu_audit_lines_lost_total", "Audit log lines that could not be written (queue full or write failed).",
          audit_lost.load(std::memory_order_relaxed));

  family(out, "kobu_session_duration_seconds", "histogram", "How long sessions lasted.");
  uint64_t cumulative = 0;
  for (int i = 0; i < bucket_count; i++) {
    cumulative += m.duration_buckets[i];
    snprintf(labels, sizeof(labels), "{le=\"%g\"}", duration_bounds[i]);
    sample_u(out, "kobu_session_duration_seconds_bucket", labels, cumulative);
  }
  sample_u(out, "kobu_session_duration_seconds_bucket", "{le=\"+Inf\"}", m.duration_count);
  sample(out, "kobu_session_duration_seconds_sum", "", m.duration_sum);
  sample_u(out, "kobu_session_duration_seconds_count", "", m.duration_count);

  family(out, "kobu_draining", "gauge", "1 while the server drains before it stops.");
  sample(out, "kobu_draining", "", m.draining ? 1 : 0);
  family(out, "kobu_start_time_seconds", "gauge", "When the server started listening.");
  sample(out, "kobu_start_time_seconds", "", m.start_time);
  return out;
}
