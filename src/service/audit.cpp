#include "service/audit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/background_writer.h"
#include "base/json_ptr.h"
#include "base/owned_file.h"
#include "base/utf8.h"
#include "service/metrics.h"

namespace {

// Bytes of lines waiting for the writer (some ten thousand lines); beyond
// this the loop drops rather than waits.
constexpr size_t max_queued_bytes = 2 * 1024 * 1024;
// How long the last lines may take at the stop before they count as lost.
constexpr double flush_seconds = 5;

struct audit_log {
  std::string path;             // for messages; "-" for standard error
  int fd = -1;
  bool own_fd = false;
  bool regular = false;         // a file that can be cut back to its last whole line
  background_writer *writer = nullptr;
  // Writer thread only (and audit_close once the thread has ended).
  uint64_t lost = 0;            // lines not in the log and not yet counted in it
  bool failure_told = false;
};

audit_log *current = nullptr;

// RFC 3339 in UTC with milliseconds: 2026-01-31T23:59:59.123Z.
std::string rfc3339(double t) {
  auto secs = static_cast<time_t>(t);
  int ms = static_cast<int>((t - static_cast<double>(secs)) * 1000);
  if (ms < 0) ms = 0;
  if (ms > 999) ms = 999;
  tm parts{};
  gmtime_r(&secs, &parts);
  char text[64];
  snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
  return text;
}

// Texts of events can hold any bytes (a URL argument, a configured command),
// and json-c writes what is not UTF-8 as it is; a reader that expects JSON
// would then refuse the whole line. Each invalid sequence becomes U+FFFD, as
// in the recordings.
json_object *new_text(const char *value) {
  std::string carry;
  std::string text;
  uint64_t invalid = 0;
  append_utf8(value, strlen(value), &carry, true, &text, &invalid);
  return json_object_new_string_len(text.data(), static_cast<int>(text.size()));
}

void add_string(json_object *obj, const char *key, const char *value) {
  if (value != nullptr && value[0] != '\0') json_object_object_add(obj, key, new_text(value));
}

void add_int(json_object *obj, const char *key, int64_t value) {
  json_object_object_add(obj, key, json_object_new_int64(value));
}

// Writes one line whole or not at all: what a failed write left of it is
// cut off again, so the next line never joins a torn one. A FIFO or
// standard error cannot be cut back; there a line is only torn when the
// stop's deadline ends a write half-way.
bool put_line(audit_log *a, const std::string &text) {
  size_t written = 0;
  int rc = background_writer_write(a->writer, a->fd, text.data(), text.size(), &written);
  if (rc == 0) return true;
  if (written > 0 && a->regular) {
    off_t end = lseek(a->fd, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(written) && ftruncate(a->fd, end - static_cast<off_t>(written)) != 0) {
      // The torn line stays; the next write fails or ends it.
    }
  }
  // Said once: a full disk would otherwise say it for every line. The
  // lines are counted in the log and the metrics from here on. Lines the
  // stop's deadline cut off are summed up by audit_close instead.
  if (!a->failure_told && rc != -ETIMEDOUT) {
    a->failure_told = true;
    fprintf(stderr, "kobu: cannot write the audit log %s: %s; lost lines are counted until it can be written again\n",
            a->path.c_str(), strerror(-rc));
  }
  return false;
}

void count_lost(audit_log *a, uint64_t lines) {
  a->lost += lines;
  metrics_count_audit_lost(lines);
}

// The writer's job for one line: first the count of the lines lost before
// it, as a line of its own, once the log takes lines again.
void write_line(audit_log *a, const std::string &line) {
  uint64_t dropped = background_writer_take_dropped(a->writer);
  if (dropped > 0) count_lost(a, dropped);
  if (a->lost > 0) {
    char text[128];
    snprintf(text, sizeof(text), "{\"time\":\"%s\",\"event\":\"audit_dropped\",\"lines\":%llu}\n",
             rfc3339(events_now()).c_str(), static_cast<unsigned long long>(a->lost));
    if (put_line(a, text)) a->lost = 0;
  }
  if (!put_line(a, line)) count_lost(a, 1);
}

void audit_sink(const kobu_event &event, void *data) noexcept {
  auto *a = static_cast<audit_log *>(data);
  try {
    std::string line = audit_line(event);
    if (line.empty()) return;
    line += '\n';
    size_t size = line.size();
    background_writer_queue(a->writer, [a, line = std::move(line)] { write_line(a, line); }, size);
  } catch (...) {
    // Out of memory: the line is lost, the loop goes on.
  }
}

// An identity's act on its own sessions, by what it did and whether it was
// let: "sessions_listed", "session_opened_by_owner",
// "session_ended_by_owner", or "sessions_list_refused",
// "session_open_refused", "session_end_refused".
const char *owner_action_name(const kobu_event &e) {
  bool refused = e.why != nullptr;
  const char *action = e.detail != nullptr ? e.detail : "";
  if (strcmp(action, "list") == 0) return refused ? "sessions_list_refused" : "sessions_listed";
  if (strcmp(action, "open") == 0) return refused ? "session_open_refused" : "session_opened_by_owner";
  return refused ? "session_end_refused" : "session_ended_by_owner";
}

const char *event_name(const kobu_event &e) {
  switch (e.kind) {
    case event_kind::admitted: return "admitted";
    case event_kind::refused:
      return e.reason == refusal::auth || e.reason == refusal::token ? "auth_failed" : "refused";
    case event_kind::session_start: return "session_start";
    case event_kind::spawn_failed: return "spawn_failed";
    case event_kind::session_end: return "session_end";
    case event_kind::lifetime_close: return "lifetime_close";
    case event_kind::escalation_kill: return "escalation_kill";
    case event_kind::child_reaped: return "child_reaped";
    case event_kind::server_start: return "server_start";
    case event_kind::drain_start: return "drain_start";
    case event_kind::server_stop: return "server_stop";
    case event_kind::recording_stopped: return "recording_stopped";
    case event_kind::session_detached: return "session_detached";
    case event_kind::session_reattached: return "session_reattached";
    case event_kind::reattach_refused: return "reattach_refused";
    case event_kind::member_joined: return "member_joined";
    case event_kind::member_left: return "member_left";
    case event_kind::keyboard_requested: return "keyboard_requested";
    case event_kind::keyboard_passed: return "keyboard_passed";
    case event_kind::keyboard_returned: return "keyboard_returned";
    case event_kind::links_revoked: return "links_revoked";
    case event_kind::history_trimmed: return "history_trimmed";
    case event_kind::member_removed: return "member_removed";
    case event_kind::share_limited: return "share_limited";
    case event_kind::owner_action: return owner_action_name(e);
    case event_kind::member_resynced:
    case event_kind::resized:
    case event_kind::bytes_in:
    case event_kind::bytes_out:
    case event_kind::paused: break;
  }
  return nullptr;
}

// The fields of a session's start: its child, command, arguments and size.
void add_session_start(json_object *o, const kobu_event &e) {
  add_int(o, "pid", e.pid);
  add_string(o, "command", e.command);
  json_object *args = json_object_new_array();
  for (int i = 0; i < e.argc; i++) json_object_array_add(args, new_text(e.args[i]));
  json_object_object_add(o, "args", args);
  add_int(o, "columns", e.columns);
  add_int(o, "rows", e.rows);
}

// The fields of a session's end: why and by whom, how its child ended, how
// long it lasted and what it carried.
void add_session_end(json_object *o, const kobu_event &e) {
  if (e.pid > 0) add_int(o, "pid", e.pid);
  add_string(o, "how", session_end_how_name(e.how));
  add_string(o, "ended_by", session_end_who(e.how));
  if (e.exit_code >= 0) add_int(o, "exit_code", e.exit_code);
  if (e.exit_signal > 0) add_int(o, "exit_signal", e.exit_signal);
  add_string(o, "detail", e.detail);
  json_object_object_add(o, "duration_seconds", json_object_new_double(e.duration));
  add_int(o, "bytes_in", static_cast<int64_t>(e.bytes));
  add_int(o, "bytes_out", static_cast<int64_t>(e.bytes_out));
}

// Who in a shared session did it: the member's id, name and role.
void add_member(json_object *o, const kobu_event &e) {
  add_int(o, "member", e.member);
  add_string(o, "name", e.member_name);
  add_string(o, "role", e.member_role);
}

}  // namespace

std::string audit_line(const kobu_event &e) {
  const char *name = event_name(e);
  if (name == nullptr) return "";
  json_ptr obj(json_object_new_object());
  json_object *o = obj.get();
  json_object_object_add(o, "time", json_object_new_string(rfc3339(e.time).c_str()));
  json_object_object_add(o, "event", json_object_new_string(name));
  if (e.session != 0) add_int(o, "session", static_cast<int64_t>(e.session));
  add_string(o, "peer", e.peer);
  add_string(o, "user", e.user);
  switch (e.kind) {
    case event_kind::refused:
      add_string(o, "reason", refusal_name(e.reason));
      add_string(o, "detail", e.detail);
      break;
    case event_kind::session_start:
      add_session_start(o, e);
      break;
    case event_kind::spawn_failed:
    case event_kind::recording_stopped:
      add_string(o, "detail", e.detail);
      break;
    case event_kind::session_end:
      add_session_end(o, e);
      break;
    case event_kind::lifetime_close:
      add_string(o, "reason", session_end_how_name(e.how));
      break;
    case event_kind::escalation_kill:
      add_int(o, "pid", e.pid);
      add_string(o, "signal", "SIGKILL");
      break;
    case event_kind::child_reaped:
      add_int(o, "pid", e.pid);
      if (e.exit_code >= 0) add_int(o, "exit_code", e.exit_code);
      if (e.exit_signal > 0) add_int(o, "exit_signal", e.exit_signal);
      break;
    case event_kind::server_start:
      add_int(o, "port", e.port);
      add_int(o, "pid", getpid());
      break;
    case event_kind::drain_start:
    case event_kind::server_stop:
      add_int(o, "sessions_open", e.sessions_open);
      break;
    case event_kind::session_detached:
    case event_kind::session_reattached:
      add_string(o, "session_id", e.session_id);
      break;
    case event_kind::reattach_refused:
      add_string(o, "reason", reattach_refusal_name(e.refused_reattach));
      break;
    case event_kind::member_joined:
    case event_kind::member_left:
    case event_kind::keyboard_requested:
    case event_kind::links_revoked:
    case event_kind::member_removed:
      add_member(o, e);
      break;
    case event_kind::share_limited:
      add_string(o, "refused", e.detail);
      add_int(o, "count", static_cast<int64_t>(e.bytes));
      break;
    case event_kind::keyboard_passed:
    case event_kind::keyboard_returned:
      add_member(o, e);
      add_int(o, "to", e.member_to);
      add_string(o, "to_name", e.member_to_name);
      break;
    case event_kind::owner_action:
      add_string(o, "session_id", e.session_id);
      add_string(o, "reason", e.why);
      break;
    case event_kind::history_trimmed:
      add_int(o, "bytes", static_cast<int64_t>(e.bytes));
      add_int(o, "kept_bytes", static_cast<int64_t>(e.bytes_out));
      break;
    default:
      break;
  }
  return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

namespace {

void close_log(audit_log *a) {
  if (a->own_fd) {
    if (a->regular) fsync(a->fd);
    close(a->fd);
  }
  delete a;
}

}  // namespace

int audit_open(const char *path) {
  if (current != nullptr) return -EALREADY;
  auto *a = new audit_log;
  a->path = path;
  if (path[0] == '-' && path[1] == '\0') {
    a->fd = STDERR_FILENO;
  } else {
    a->fd = owned_file_append(path, 0600);
    if (a->fd < 0) {
      int rc = a->fd;
      delete a;
      return rc;
    }
    a->own_fd = true;
    struct stat st;
    a->regular = fstat(a->fd, &st) == 0 && S_ISREG(st.st_mode);
    // A FIFO whose reader left fails the write with EPIPE; the signal
    // would end kobu instead.
    if (!a->regular) signal(SIGPIPE, SIG_IGN);
  }
  a->writer = background_writer_start(max_queued_bytes);
  if (a->writer == nullptr) {
    close_log(a);
    return -EAGAIN;
  }
  if (!events_add_sink(audit_sink, a)) {
    background_writer_stop(a->writer, flush_seconds);
    close_log(a);
    return -ENOSPC;
  }
  current = a;
  return 0;
}

void audit_close() {
  audit_log *a = current;
  if (a == nullptr) return;
  current = nullptr;
  events_remove_sink(audit_sink, a);
  // The last job counts the lines the full queue turned away.
  try {
    background_writer_queue(
        a->writer, [a] { count_lost(a, background_writer_take_dropped(a->writer)); }, 0, true);
  } catch (...) {
  }
  bool to_stderr = a->fd == STDERR_FILENO;
  if (!background_writer_stop(a->writer, flush_seconds)) {
    // A write to standard error is stuck; saying so there would stick too.
    if (!to_stderr)
      fprintf(stderr, "kobu: the audit log %s took more than %g s for its last lines; they are lost\n", a->path.c_str(),
              flush_seconds);
    return;  // a stays with the stuck thread until the process ends
  }
  if (a->lost > 0 && !to_stderr)
    fprintf(stderr, "kobu: %llu lines could not be written to the audit log %s\n",
            static_cast<unsigned long long>(a->lost), a->path.c_str());
  close_log(a);
}
