#include "audit.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Lines waiting for the writer; beyond this the loop drops rather than waits.
constexpr size_t max_queued = 8192;

struct json_deleter {
  void operator()(json_object *obj) const noexcept { json_object_put(obj); }
};
using json_ptr = std::unique_ptr<json_object, json_deleter>;

struct audit_writer {
  int fd = -1;
  bool own_fd = false;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::string> queue;  // guarded by lock
  uint64_t dropped = 0;           // guarded by lock
  bool stopping = false;          // guarded by lock
  std::thread thread;
};

audit_writer *writer = nullptr;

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

void add_string(json_object *obj, const char *key, const char *value) {
  if (value != nullptr && value[0] != '\0') json_object_object_add(obj, key, json_object_new_string(value));
}

void add_int(json_object *obj, const char *key, int64_t value) {
  json_object_object_add(obj, key, json_object_new_int64(value));
}

// Writes all of text, retrying short writes; an error drops the rest of the
// line (there is nobody to tell but standard error, which may be the log).
void write_all(int fd, const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The writer thread: takes every queued line at once and writes them
// outside the lock, until asked to stop with an empty queue.
void run_writer(audit_writer *w) {
  for (;;) {
    std::deque<std::string> batch;
    uint64_t dropped = 0;
    {
      std::unique_lock<std::mutex> guard(w->lock);
      w->wake.wait(guard, [w] { return w->stopping || !w->queue.empty() || w->dropped > 0; });
      if (w->stopping && w->queue.empty() && w->dropped == 0) return;
      batch.swap(w->queue);
      dropped = w->dropped;
      w->dropped = 0;
    }
    std::string text;
    for (auto &line : batch) {
      text += line;
      text += '\n';
    }
    if (dropped > 0) {
      char line[128];
      snprintf(line, sizeof(line), "{\"time\":\"%s\",\"event\":\"audit_dropped\",\"lines\":%llu}\n",
               rfc3339(events_now()).c_str(), static_cast<unsigned long long>(dropped));
      text += line;
    }
    write_all(w->fd, text);
  }
}

void audit_sink(const kobu_event &event, void *data) noexcept {
  auto *w = static_cast<audit_writer *>(data);
  std::string line;
  try {
    line = audit_line(event);
  } catch (...) {
    return;  // out of memory: the line is lost, the loop goes on
  }
  if (line.empty()) return;
  {
    std::lock_guard<std::mutex> guard(w->lock);
    if (w->queue.size() >= max_queued) {
      w->dropped++;
      return;
    }
    w->queue.push_back(std::move(line));
  }
  w->wake.notify_one();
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
    case event_kind::bytes_in:
    case event_kind::bytes_out:
    case event_kind::paused: break;
  }
  return nullptr;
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
    case event_kind::session_start: {
      add_int(o, "pid", e.pid);
      add_string(o, "command", e.command);
      json_object *args = json_object_new_array();
      for (int i = 0; i < e.argc; i++) json_object_array_add(args, json_object_new_string(e.args[i]));
      json_object_object_add(o, "args", args);
      add_int(o, "columns", e.columns);
      add_int(o, "rows", e.rows);
      break;
    }
    case event_kind::spawn_failed:
      add_string(o, "detail", e.detail);
      break;
    case event_kind::session_end:
      if (e.pid > 0) add_int(o, "pid", e.pid);
      add_string(o, "how", session_end_how_name(e.how));
      add_string(o, "ended_by", session_end_who(e.how));
      if (e.exit_code >= 0) add_int(o, "exit_code", e.exit_code);
      if (e.exit_signal > 0) add_int(o, "exit_signal", e.exit_signal);
      json_object_object_add(o, "duration_seconds", json_object_new_double(e.duration));
      add_int(o, "bytes_in", static_cast<int64_t>(e.bytes));
      add_int(o, "bytes_out", static_cast<int64_t>(e.bytes_out));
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
    default:
      break;
  }
  return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

int audit_open(const char *path) {
  if (writer != nullptr) return -EALREADY;
  auto w = std::make_unique<audit_writer>();
  if (path[0] == '-' && path[1] == '\0') {
    w->fd = STDERR_FILENO;
  } else {
    w->fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (w->fd < 0) return -errno;
    w->own_fd = true;
  }
  try {
    w->thread = std::thread(run_writer, w.get());
  } catch (...) {
    if (w->own_fd) close(w->fd);
    return -EAGAIN;
  }
  if (!events_add_sink(audit_sink, w.get())) {
    {
      std::lock_guard<std::mutex> guard(w->lock);
      w->stopping = true;
    }
    w->wake.notify_one();
    w->thread.join();
    if (w->own_fd) close(w->fd);
    return -ENOSPC;
  }
  writer = w.release();
  return 0;
}

void audit_close() {
  if (writer == nullptr) return;
  events_remove_sink(audit_sink, writer);
  {
    std::lock_guard<std::mutex> guard(writer->lock);
    writer->stopping = true;
  }
  writer->wake.notify_one();
  writer->thread.join();
  if (writer->own_fd) {
    fsync(writer->fd);
    close(writer->fd);
  }
  delete writer;
  writer = nullptr;
}
