#include "service/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "service/settings.h"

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
  uint64_t owner_actions[3][2];  // list, open, end; allowed, refused
  int64_t viewers;
  uint64_t keyboard_changes;
  uint64_t resyncs;
  uint64_t history_trimmed;
  uint64_t removed;
  int64_t viewer_send_buffers;
};

counters m{};
// Connections admitted that have not yet said what they are: a new session,
// the resume or join of one, or one refused. Each is counted as admitted once
// it says, so that a refused resume or join counts only as a refusal.
std::unordered_set<uint64_t> undecided;
// Connections whose resume or join was refused: their end ends no session.
std::unordered_set<uint64_t> refused_attach;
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

// When the process started, in seconds since the epoch: its start in clock
// ticks after boot (the 22nd field of /proc/self/stat, counted after the
// command's name, which may hold spaces and parentheses) plus the boot time.
// 0 when the kernel does not say.
double process_start_time() {
  char stat[1024];
  FILE *f = fopen("/proc/self/stat", "re");
  if (f == nullptr) return 0;
  size_t n = fread(stat, 1, sizeof(stat) - 1, f);
  fclose(f);
  stat[n] = '\0';
  const char *p = strrchr(stat, ')');
  if (p == nullptr) return 0;
  // Fields 3 to 21 come before the start time.
  unsigned long long ticks = 0;
  for (int field = 3; field <= 22 && p != nullptr; field++) {
    p = strchr(p + 1, ' ');
    if (p != nullptr && field == 22) ticks = strtoull(p + 1, nullptr, 10);
  }
  unsigned long long boot = 0;
  FILE *s = fopen("/proc/stat", "re");
  if (s == nullptr) return 0;
  char line[256];
  while (fgets(line, sizeof(line), s) != nullptr)
    if (sscanf(line, "btime %llu", &boot) == 1) break;
  fclose(s);
  long hz = sysconf(_SC_CLK_TCK);
  if (boot == 0 || hz <= 0 || ticks == 0) return 0;
  return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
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

// The connection has said what it is, other than a refused resume or join.
constexpr const char *owner_action_names[3] = {"list", "open", "end"};

// The row of an owner's act ("list", "open", "end").
int owner_action_index(const char *action) {
  for (int i = 0; i < 3; i++)
    if (action != nullptr && strcmp(action, owner_action_names[i]) == 0) return i;
  return 2;
}

void settle(uint64_t connection) {
  if (undecided.erase(connection) > 0) m.admitted++;
}

// Its resume or join was refused: it opened no session.
void refuse_attach(uint64_t connection) {
  if (undecided.erase(connection) == 0) return;
  refused_attach.insert(connection);
  m.open--;
}

// Counts events into the counters; the sets above are small, and every
// connection leaves them by its end.
void metrics_sink(const kobu_event &e, void *) noexcept {
  switch (e.kind) {
    case event_kind::admitted:
      undecided.insert(e.session);
      m.open++;
      break;
    case event_kind::refused:
      m.refused[static_cast<int>(e.reason)]++;
      break;
    case event_kind::session_start:
      settle(e.session);
      m.started++;
      break;
    case event_kind::spawn_failed:
      settle(e.session);
      m.spawn_failures++;
      break;
    case event_kind::session_end: {
      if (refused_attach.erase(e.session) > 0) break;
      settle(e.session);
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
      settle(e.connection);
      m.reattached++;
      m.open--;
      m.detached = e.detached_now;
      break;
    case event_kind::reattach_refused:
      refuse_attach(e.session);
      m.reattach_refused[static_cast<int>(e.refused_reattach)]++;
      break;
    // A joined connection opened no session of its own either.
    case event_kind::member_joined:
      settle(e.connection);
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
    case event_kind::history_trimmed:
      m.history_trimmed += e.bytes;
      break;
    case event_kind::owner_action:
      m.owner_actions[owner_action_index(e.detail)][e.why != nullptr ? 1 : 0]++;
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

// The numbers every Prometheus client library gives of its process, read
// from the kernel at each scrape; a family the kernel does not answer for is
// left out rather than shown as 0.
void process_metrics(std::string &out) {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    sample(out, "process_cpu_seconds_total", "", cpu);
  }
  long page = sysconf(_SC_PAGESIZE);
  unsigned long long size_pages = 0, resident_pages = 0;
  FILE *statm = fopen("/proc/self/statm", "re");
  if (statm != nullptr) {
    if (fscanf(statm, "%llu %llu", &size_pages, &resident_pages) == 2 && page > 0) {
      family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
      sample(out, "process_virtual_memory_bytes", "", static_cast<double>(size_pages) * static_cast<double>(page));
      family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
      sample(out, "process_resident_memory_bytes", "", static_cast<double>(resident_pages) * static_cast<double>(page));
    }
    fclose(statm);
  }
  DIR *fds = opendir("/proc/self/fd");
  if (fds != nullptr) {
    uint64_t open_fds = 0;
    while (dirent *entry = readdir(fds))
      if (entry->d_name[0] != '.') open_fds++;
    // The directory's own descriptor is not one of the process's.
    if (open_fds > 0) open_fds--;
    closedir(fds);
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    sample_u(out, "process_open_fds", "", open_fds);
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    sample_u(out, "process_max_fds", "", static_cast<uint64_t>(limit.rlim_cur));
  }
  double started = process_start_time();
  if (started > 0) {
    family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    sample(out, "process_start_time_seconds", "", started);
  }
}

}  // namespace

bool metrics_init() { return events_add_sink(metrics_sink, nullptr); }

void metrics_reset() {
  m = counters{};
  undecided.clear();
  refused_attach.clear();
  audit_lost = 0;
}

void metrics_count_audit_lost(uint64_t lines) { audit_lost.fetch_add(lines, std::memory_order_relaxed); }

std::string metrics_render() {
  std::string out;
  out.reserve(4096);
  char labels[96];

  family(out, "kobu_build_info", "gauge", "Always 1; the version of the running kobu in its label.");
  snprintf(labels, sizeof(labels), "{version=\"%s\"}", KOBU_VERSION);
  sample(out, "kobu_build_info", labels, 1);

  family(out, "kobu_sessions_open", "gauge", "Terminal sessions open now.");
  sample(out, "kobu_sessions_open", "", static_cast<double>(m.open));
  // Open counts the connections that have not said yet what they are, and
  // the detached sessions.
  int64_t attached = m.open - static_cast<int64_t>(undecided.size()) - m.detached;
  family(out, "kobu_sessions_attached", "gauge", "Sessions shown by at least one connection now.");
  sample(out, "kobu_sessions_attached", "", static_cast<double>(attached > 0 ? attached : 0));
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

  family(out, "kobu_owner_actions_total", "counter",
         "Acts of an identity on its own sessions (list, open, end), allowed or refused.");
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 2; j++) {
      snprintf(labels, sizeof(labels), "{action=\"%s\",outcome=\"%s\"}", owner_action_names[i],
               j == 0 ? "allowed" : "refused");
      sample_u(out, "kobu_owner_actions_total", labels, m.owner_actions[i][j]);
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

  family(out, "kobu_history_bytes", "gauge", "Memory held by the output histories of every session, attached or detached.");
  sample_u(out, "kobu_history_bytes", "", events_history_bytes());
  counter(out, "kobu_history_trimmed_bytes_total",
          "History memory given back by cutting detached sessions' histories to stay within the memory budget.",
          m.history_trimmed);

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
  process_metrics(out);
  return out;
}
