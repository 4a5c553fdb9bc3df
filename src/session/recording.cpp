#include "session/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/background_writer.h"
#include "base/json_ptr.h"
#include "base/owned_file.h"
#include "base/utf8.h"

namespace {

// Bytes queued for one file before its recording gives up rather than let
// memory grow behind a slow disk; and for all files together.
constexpr size_t max_queued_per_file = 4 * 1024 * 1024;
constexpr size_t max_queued_total = 64 * 1024 * 1024;
// Room kept under --record-max-bytes for the marker that ends the file.
constexpr uint64_t marker_room = 160;
// How long the files still queued may take at the stop; past it, what is
// left of them is cut back to their last complete line.
constexpr double flush_seconds = 5;

// One session's file. The loop owns the fields above the line, the writer
// those below it; stopped is read by both.
struct recording_file {
  uint64_t session = 0;
  double start = 0;              // wall clock of the session's start
  std::string name;              // relative to the directory
  std::string out_carry;         // incomplete UTF-8 sequences held back
  std::string in_carry;
  uint64_t invalid = 0;          // bytes replaced by U+FFFD
  uint64_t bytes = 0;            // queued for this file so far
  bool ended = false;            // stopped by the loop: nothing more is queued
  std::atomic<bool> failed{false};  // the writer could not go on
  std::atomic<size_t> queued{0};    // bytes queued and not yet written
  // Writer side.
  int fd = -1;
  off_t good = 0;                // end of the last complete line on disk
};
using file_ptr = std::shared_ptr<recording_file>;

enum class op { create, line, close };

struct notice {
  uint64_t session;
  std::string detail;
};

struct recorder {
  recording_settings settings{};
  std::string title;
  std::string shell;
  std::string term;
  int dirfd = -1;
  uv_async_t async{};
  std::unordered_map<uint64_t, file_ptr> files;  // loop only
  background_writer *writer = nullptr;
  std::mutex lock;
  std::vector<notice> notices;        // guarded by lock
  bool closed = false;                // guarded by lock: async may no longer be sent
};

recorder *rec = nullptr;

std::string seconds_text(double t) {
  if (t < 0) t = 0;
  char text[32];
  snprintf(text, sizeof(text), "%.6f", t);
  return text;
}

// One event line: [time, "code", "text"] and its newline.
std::string event_line(double t, const char *code, const std::string &text) {
  std::string line = "[" + seconds_text(t) + ", \"" + code + "\", ";
  recording_json_string(text, &line);
  line += "]\n";
  return line;
}

// Writes text to the file; false (errno set) when not all of it went.
bool write_text(recorder *r, recording_file *f, const std::string &text) {
  size_t written = 0;
  int rc = background_writer_write(r->writer, f->fd, text.data(), text.size(), &written);
  if (rc < 0) errno = -rc;
  return rc == 0;
}

// Tells the loop, which announces it; the writer must not announce itself.
void post_notice(recorder *r, uint64_t session, std::string detail) {
  std::lock_guard<std::mutex> guard(r->lock);
  if (r->closed) return;  // the stop's deadline passed: nobody hears it now
  r->notices.push_back({session, std::move(detail)});
  // Sent under the lock, so never after recording_close closed the handle.
  uv_async_send(&r->async);
}

// Removes f's file by its name, if the name still leads to it (whoever can
// write the directory may have put something else there).
void remove_file(recorder *r, recording_file *f) {
  struct stat opened, named;
  if (fstat(f->fd, &opened) == 0 && fstatat(r->dirfd, f->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
    unlinkat(r->dirfd, f->name.c_str(), 0);
}

// A write failed: the partial line is cut off so that the file stays valid
// (which also frees what it took of a full disk), the marker goes in if it
// fits, and the recording ends. A file that never got its header is
// removed: an empty file would read as a recording that is not one.
void fail_file(recorder *r, recording_file *f, int err, double now) {
  std::string detail = std::string("write failed: ") + strerror(err);
  if (f->good == 0) {
    remove_file(r, f);
  } else if (ftruncate(f->fd, f->good) == 0 && lseek(f->fd, f->good, SEEK_SET) == f->good) {
    std::string marker = event_line(now - f->start, "m", "recording stopped: " + detail);
    if (!write_text(r, f, marker)) {
      if (ftruncate(f->fd, f->good) != 0) {
        // Nothing more can be done for this file.
      }
    }
  }
  f->failed = true;
  post_notice(r, f->session, detail);
}

void do_item(recorder *r, op what, recording_file *f, const std::string &text) {
  switch (what) {
    case op::create: {
      int fd = recording_create(r->dirfd, f->name.c_str(), 0600);
      if (fd < 0) {
        f->failed = true;
        post_notice(r, f->session, "cannot create " + f->name + ": " + strerror(-fd));
        return;
      }
      // Group-readable only once the group is right, so that a failed
      // change of group never leaves the file open to the wrong group.
      if (r->settings.group_readable && fchown(fd, static_cast<uid_t>(-1), r->settings.gid) == 0)
        fchmod(fd, 0640);
      f->fd = fd;
      [[fallthrough]];
    }
    case op::line:
      if (f->fd < 0 || f->failed) return;
      if (!write_text(r, f, text)) {
        fail_file(r, f, errno, events_now());
        return;
      }
      f->good += static_cast<off_t>(text.size());
      return;
    case op::close:
      if (f->fd < 0) return;
      fsync(f->fd);
      close(f->fd);
      f->fd = -1;
      return;
  }
}

// Queues work for the writer. A line that would take the file's queue or the
// whole queue past its bound is refused (false); creating and closing always
// go in, and so does a marker (must).
bool enqueue(recorder *r, op what, const file_ptr &file, std::string text, bool must = false) {
  size_t size = text.size();
  bool always = must || what != op::line;
  if (!always && file->queued + size > max_queued_per_file) return false;
  file->queued += size;
  auto job = [r, what, file, text = std::move(text)] {
    file->queued -= text.size();
    do_item(r, what, file.get(), text);
  };
  if (background_writer_queue(r->writer, std::move(job), size, always)) return true;
  file->queued -= size;
  return false;
}

// Ends a recording early from the loop: the marker goes in (past the queue's
// bound, it is small), nothing more is queued, and the audit log hears why.
void stop_early(recorder *r, recording_file *f, const file_ptr &file, double now, const char *why) {
  f->ended = true;
  enqueue(r, op::line, file, event_line(now - f->start, "m", std::string("recording stopped: ") + why), true);
  {
    std::lock_guard<std::mutex> guard(r->lock);
    r->notices.push_back({f->session, why});
  }
  uv_async_send(&r->async);
}

// Queues one event line, or ends the recording when it may not grow.
void add_line(recorder *r, const file_ptr &file, double now, std::string line) {
  recording_file *f = file.get();
  if (f->ended || f->failed) return;
  uint64_t max = r->settings.max_bytes;
  if (max > 0 && f->bytes + line.size() + marker_room > max) {
    stop_early(r, f, file, now, "size limit reached");
    return;
  }
  f->bytes += line.size();
  if (!enqueue(r, op::line, file, std::move(line))) stop_early(r, f, file, now, "writer queue full");
}

std::string header_line(recorder *r, const kobu_event &e) {
  json_ptr obj(json_object_new_object());
  json_object *o = obj.get();
  json_object_object_add(o, "version", json_object_new_int(2));
  json_object_object_add(o, "width", json_object_new_int(e.columns));
  json_object_object_add(o, "height", json_object_new_int(e.rows));
  json_object_object_add(o, "timestamp", json_object_new_int64(static_cast<int64_t>(e.time)));
  std::string command = e.command != nullptr ? e.command : "";
  for (int i = 0; i < e.argc; i++) command += std::string(" ") + e.args[i];
  json_object_object_add(o, "command", json_object_new_string(command.c_str()));
  json_object *env = json_object_new_object();
  json_object_object_add(env, "TERM", json_object_new_string(r->term.c_str()));
  json_object_object_add(env, "SHELL", json_object_new_string(r->shell.c_str()));
  json_object_object_add(o, "env", env);
  if (!r->title.empty()) json_object_object_add(o, "title", json_object_new_string(r->title.c_str()));
  std::string line = json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  return line + "\n";
}

void on_start(recorder *r, const kobu_event &e) {
  auto file = std::make_shared<recording_file>();
  file->session = e.session;
  file->start = e.time;
  file->name = recording_file_name(e.time, e.pid, e.user);
  std::string header = header_line(r, e);
  file->bytes = header.size();
  r->files[e.session] = file;
  enqueue(r, op::create, file, std::move(header));
}

void on_bytes(recorder *r, const kobu_event &e, const file_ptr &file) {
  recording_file *f = file.get();
  bool input = e.kind == event_kind::bytes_in;
  if (input && (!r->settings.input || !recording_keeps_input(e.tty_fd))) return;
  std::string text;
  append_utf8(e.data, e.bytes, input ? &f->in_carry : &f->out_carry, false, &text, &f->invalid);
  if (text.empty()) return;
  add_line(r, file, e.time, event_line(e.time - f->start, input ? "i" : "o", text));
}

void on_end(recorder *r, const kobu_event &e, const file_ptr &file) {
  recording_file *f = file.get();
  std::string text;
  append_utf8("", 0, &f->out_carry, true, &text, &f->invalid);
  if (!text.empty()) add_line(r, file, e.time, event_line(e.time - f->start, "o", text));
  if (f->invalid > 0 && !f->ended) {
    char words[96];
    snprintf(words, sizeof(words), "%llu invalid UTF-8 bytes replaced with U+FFFD",
             static_cast<unsigned long long>(f->invalid));
    add_line(r, file, e.time, event_line(e.time - f->start, "m", words));
  }
  enqueue(r, op::close, file, "");
  r->files.erase(e.session);
}

void recording_sink(const kobu_event &e, void *data) noexcept {
  auto *r = static_cast<recorder *>(data);
  try {
    if (e.kind == event_kind::session_start) {
      on_start(r, e);
      return;
    }
    if (e.session == 0) return;
    auto it = r->files.find(e.session);
    if (it == r->files.end()) return;
    file_ptr file = it->second;
    switch (e.kind) {
      case event_kind::bytes_in:
      case event_kind::bytes_out:
        on_bytes(r, e, file);
        break;
      case event_kind::resized: {
        char size[32];
        snprintf(size, sizeof(size), "%ux%u", e.columns, e.rows);
        add_line(r, file, e.time, event_line(e.time - file->start, "r", size));
        break;
      }
      // One output stream, whoever types: a marker says who holds the keyboard from here on.
      case event_kind::keyboard_passed:
      case event_kind::keyboard_returned: {
        std::string words = "keyboard: ";
        words += e.member_to != 0 && e.member_to_name != nullptr ? e.member_to_name : "nobody";
        add_line(r, file, e.time, event_line(e.time - file->start, "m", words));
        break;
      }
      // A storm of keyboard moves is marked once, with how many were refused.
      case event_kind::share_limited: {
        std::string words = std::to_string(e.bytes) + " " + (e.detail != nullptr ? e.detail : "") +
                            " refused over the rate limit";
        add_line(r, file, e.time, event_line(e.time - file->start, "m", words));
        break;
      }
      case event_kind::session_end:
        on_end(r, e, file);
        break;
      default:
        break;
    }
  } catch (...) {
    // Out of memory: this event is not recorded; the session goes on.
  }
}

void announce_notices(recorder *r) {
  std::vector<notice> batch;
  {
    std::lock_guard<std::mutex> guard(r->lock);
    batch.swap(r->notices);
  }
  for (auto &n : batch) announce_recording_stopped(n.session, n.detail.c_str());
}

void async_cb(uv_async_t *handle) noexcept {
  try {
    announce_notices(static_cast<recorder *>(handle->data));
  } catch (...) {
  }
}

void async_closed_cb(uv_handle_t *handle) noexcept { delete static_cast<recorder *>(handle->data); }

}  // namespace

void recording_json_string(const std::string &text, std::string *out) {
  static const char hex[] = "0123456789abcdef";
  out->push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '\b': out->append("\\b"); break;
      case '\f': out->append("\\f"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out->append("\\u00");
          out->push_back(hex[c >> 4]);
          out->push_back(hex[c & 0xf]);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

// A password prompt reads a line with echo off: canonical mode, echo off
// (read -s, sudo, ssh, passwd). Readline and full-screen programs turn
// echo off too, but with canonical mode off, as they draw what is typed
// themselves; echo alone would leave every shell prompt unrecorded. A
// terminal that cannot be asked keeps nothing.
bool recording_keeps_input(int tty_fd) {
  termios t{};
  if (tty_fd < 0 || tcgetattr(tty_fd, &t) != 0) return false;
  return (t.c_lflag & ICANON) == 0 || (t.c_lflag & ECHO) != 0;
}

std::string recording_file_name(double time, int pid, const char *user) {
  auto secs = static_cast<time_t>(time);
  tm parts{};
  gmtime_r(&secs, &parts);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &parts);
  std::string name = std::string(stamp) + "-" + std::to_string(pid);
  if (user != nullptr && user[0] != '\0') {
    name += '-';
    // A proxy's user name becomes part of a path: nothing that could leave
    // the directory, hide the file or confuse a shell survives.
    for (size_t i = 0; user[i] != '\0' && i < 64; i++) {
      char c = user[i];
      bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
      name += safe ? c : '_';
    }
  }
  return name + ".cast";
}

int recording_create(int dirfd, const char *name, mode_t mode) {
  int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return -errno;
  // A umask may have taken bits away; never more than asked for.
  fchmod(fd, mode);
  return fd;
}

int recording_check_dir(const char *dir) { return owned_dir_check(dir); }

int recording_open(uv_loop_t *loop, const recording_settings &settings) {
  if (rec != nullptr) return -EALREADY;
  // Opened as the user kobu runs as, after the privileges are dropped: the
  // directory must be that user's, and is never reached through a symbolic
  // link; files are made relative to this descriptor, so a directory
  // renamed or swapped later does not move them.
  int dirfd = owned_dir_open(settings.dir);
  if (dirfd < 0) return dirfd;
  // Under a file size limit (ulimit -f), a write past it must fail with
  // EFBIG and end that recording, not end kobu with SIGXFSZ. Children get
  // every signal back at its default before they start.
  signal(SIGXFSZ, SIG_IGN);
  auto r = std::make_unique<recorder>();
  r->settings = settings;
  r->title = settings.title != nullptr ? settings.title : "";
  r->term = settings.term != nullptr ? settings.term : "";
  const char *shell = getenv("SHELL");
  r->shell = shell != nullptr ? shell : "/bin/sh";
  r->dirfd = dirfd;
  r->async.data = r.get();
  int rc = uv_async_init(loop, &r->async, async_cb);
  if (rc != 0) {
    close(r->dirfd);
    return rc;
  }
  // The notices must not keep the loop alive at the end.
  uv_unref(reinterpret_cast<uv_handle_t *>(&r->async));
  r->writer = background_writer_start(max_queued_total);
  if (r->writer == nullptr) {
    close(r->dirfd);
    uv_close(reinterpret_cast<uv_handle_t *>(&r->async), async_closed_cb);
    r.release();
    return -EAGAIN;
  }
  if (!events_add_sink(recording_sink, r.get())) {
    background_writer_stop(r->writer, flush_seconds);
    close(r->dirfd);
    uv_close(reinterpret_cast<uv_handle_t *>(&r->async), async_closed_cb);
    r.release();
    return -ENOSPC;
  }
  rec = r.release();
  return 0;
}

void recording_close() {
  if (rec == nullptr) return;
  recorder *r = rec;
  rec = nullptr;
  events_remove_sink(recording_sink, r);
  // Sessions have all ended by now; any left over still get a complete file.
  for (auto &[session, file] : r->files) {
    try {
      std::string text;
      append_utf8("", 0, &file->out_carry, true, &text, &file->invalid);
      if (!text.empty() && !file->ended && !file->failed)
        enqueue(r, op::line, file, event_line(events_now() - file->start, "o", text));
      enqueue(r, op::close, file, "");
    } catch (...) {
      // Out of memory: this file keeps what it has; its descriptor goes
      // with the process.
    }
  }
  r->files.clear();
  bool ended = background_writer_stop(r->writer, flush_seconds);
  announce_notices(r);
  {
    std::lock_guard<std::mutex> guard(r->lock);
    r->closed = true;
  }
  if (!ended) {
    // A write is stuck past the deadline: the writer's thread still holds
    // r and the directory, so both stay for the rest of the process.
    fprintf(stderr, "kobu: recordings still being written after %g s are left incomplete\n", flush_seconds);
    uv_close(reinterpret_cast<uv_handle_t *>(&r->async), nullptr);
    return;
  }
  close(r->dirfd);
  uv_close(reinterpret_cast<uv_handle_t *>(&r->async), async_closed_cb);
}
