#include "net/attach.h"

#include <json-c/json.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/utils.h"
#include "net/protocol.h"
#include "net/reattach_throttle.h"
#include "net/session_account.h"
#include "net/share.h"
#include "net/tty_messages.h"
#include "service/service.h"
#include "service/settings.h"
#include "session/cgroup.h"
#include "session/history.h"
#include "session/lifetime.h"
#include "session/session_key.h"
#include "session/session_process.h"
#include "session/spawner.h"
#include "session/terminal_modes.h"

namespace {

// A replay goes out in messages of at most this much, the size of a chunk
// of live output, so one replay does not hold up the loop.
constexpr size_t replay_piece = 64 * 1024;
// A member of a shared session that does not hold the keyboard may fall
// this far behind the output it has not sent yet; past it, it starts again
// from the history instead of holding anything up.
constexpr uint64_t member_queue_bytes = 256 * 1024;
// Such a fresh start sends the history from a clean cut this far (at
// most) before its end: more than a screen of a busy program, well inside
// the queue, so that a slow member gets back to live output.
constexpr uint64_t resync_tail_bytes = 128 * 1024;
// Bytes of the secret (128 bits) and of the random part of an id.
constexpr size_t secret_bytes = 16;
constexpr size_t id_random_bytes = 16;

// How long, at least, the id of an expired session is remembered.
constexpr uint64_t tombstone_keep_ms = 3600 * 1000;

const char taken_over_words[] = "this session was opened in another tab or window";

// One timer for every detached session, armed for the nearest of their
// deadlines (the detach timeout, --idle-timeout, --max-session).
uv_timer_t detach_timer;
bool timer_open = false;

// Members off the keyboard are sent new output together, at most this
// often: a few milliseconds later than the holder, which nobody watching
// notices, and the holder's echo no longer waits behind a write to every
// member for every keystroke.
constexpr uint64_t fanout_delay_ms = 10;
// One timer for every shared session with new output for such members.
uv_timer_t fanout_timer;
bool fanout_open = false;
std::vector<term_session *> fanout_due;

int detached_count() { return static_cast<int>(sessions_detached().size()); }

uint64_t now_ms() { return uv_now(server->loop); }

// Output this small goes out without asking the socket first whether it
// has room (a poll per keystroke): should it have none, libwebsockets keeps
// the few unsent bytes and sends them before the next writable callback.
// A larger message is asked about, so that a client that stops reading
// does not leave a copy of every chunk with libwebsockets.
constexpr size_t unasked_send = 4096;

// Gets the writable callback for output that has just been read; due is
// the most the callback will send (SIZE_MAX when unknown). When the socket
// has room and libwebsockets holds nothing unsent for it, the callback runs
// now, through libwebsockets' own servicing of a writable socket, so
// lws_write still happens only inside it. Asking the usual way costs a loop
// turn and, with the libuv plugin, four epoll_ctl calls to turn POLLOUT on
// and off again: the bulk of the system calls of an echo. Only plain
// connections take the short way; TLS and HTTP/2 streams ask as usual.
// The connection, and its session, may have closed when this returns.
void ask_writable(lws *wsi, size_t due) {
  if (lws_get_network_wsi(wsi) != wsi || lws_is_ssl(wsi) || lws_partial_buffered(wsi) ||
      (due > unasked_send && lws_send_pipe_choked(wsi))) {
    lws_callback_on_writable(wsi);
    return;
  }
  lws_pollfd pfd;
  pfd.fd = lws_get_socket_fd(wsi);
  pfd.events = LWS_POLLIN | LWS_POLLOUT;
  pfd.revents = LWS_POLLOUT;
  lws_service_fd(lws_get_context(wsi), &pfd);
}

// The close itself happens from the next writable turn, which sends the
// output already waiting first and then arms the timer that closes (failing
// a writable callback would drop the connection without a close frame). The
// writable turn is asked for rather than the timer armed here, because this
// can run outside the library's service (from a signal), where a new timer
// is not noticed.
void close_later(tty_session *conn) {
  lws_set_timer_usecs(conn->wsi, LWS_SET_TIMER_USEC_CANCEL);
  lws_callback_on_writable(conn->wsi);
}

// WebSocket close status for a child's exit code: 1000 for 0, 1006 for
// anything else. The page gets close_status_failed instead of 1006 (a
// browser hides a close frame of that status), with "exit N" or
// "signal N".
void set_exit_close(tty_session *conn, int exit_code, int exit_signal) {
  int status = exit_code == 0 ? LWS_CLOSE_STATUS_NORMAL : LWS_CLOSE_STATUS_ABNORMAL_CLOSE;
  if (conn->page && status != LWS_CLOSE_STATUS_NORMAL) status = close_status_failed;
  conn->close_status = status;
  if (exit_signal > 0)
    snprintf(conn->close_reason, sizeof(conn->close_reason), "signal %d", exit_signal);
  else
    snprintf(conn->close_reason, sizeof(conn->close_reason), "exit %d", exit_code);
}

// A command that could not be run at all: "could not start `command`:
// <the system's words for err>", the command cut to fit a close frame. The
// page gets 1011, which it shows with the reason; other clients 1006, as for
// any other failed command.
void set_start_failure_close(tty_session *conn, const char *command, int err) {
  conn->close_status = conn->page ? LWS_CLOSE_STATUS_UNEXPECTED_CONDITION : LWS_CLOSE_STATUS_ABNORMAL_CLOSE;
  const char *words = start_error_words(err);
  size_t room = sizeof(conn->close_reason) - 1;
  size_t fixed = strlen("could not start ``: ") + strlen(words);
  size_t name = strlen(command);
  if (fixed >= room) {
    name = 0;
  } else if (name > room - fixed) {
    name = room - fixed;
    // A cut never splits a UTF-8 sequence.
    while (name > 0 && (static_cast<unsigned char>(command[name]) & 0xC0) == 0x80) name--;
  }
  snprintf(conn->close_reason, sizeof(conn->close_reason), "could not start `%.*s`: %s", static_cast<int>(name),
           command, words);
}

// This server's name in session ids: --instance, else the host name and the
// port this connection came in on (the host name alone on a UNIX socket).
const char *instance_name(tty_session *conn) {
  if (server->instance[0] != '\0') return server->instance;
  char host[256] = "";
  gethostname(host, sizeof(host) - 1);
  int port = 0;
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int fd = lws_get_socket_fd(lws_get_network_wsi(conn->wsi));
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port);
  }
  snprintf(server->instance, sizeof(server->instance), "%s", instance_name_from(host, port).c_str());
  return server->instance;
}

// The subject of the client certificate the TLS handshake verified, or "".
std::string certificate_subject(lws *wsi) {
  if (!lws_is_ssl(wsi)) return "";
  SSL *ssl = lws_get_ssl(lws_get_network_wsi(wsi));
  if (ssl == nullptr) return "";
  X509 *cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return "";
  std::string subject;
  char *text = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  if (text != nullptr) subject = text;
  OPENSSL_free(text);
  X509_free(cert);
  return subject;
}

// Who the connection authenticated as: the proxy's user, the one Basic
// credential, a client certificate's subject; "" for nobody in particular.
// A session is resumed only by the same.
std::string identity_of(tty_session *conn) {
  std::string identity;
  if (server->auth_header != nullptr) identity = std::string("user:") + conn->user;
  else if (server->credential != nullptr) identity = "basic";
  std::string subject = certificate_subject(conn->wsi);
  if (!subject.empty()) identity += (identity.empty() ? "" : " ") + std::string("cert:") + subject;
  return identity;
}

// Hands a chunk every connection is done with to the events (once per byte
// of output, however many connections sent it) and frees it.
void release_chunk(term_session *session, pty_chunk *chunk) {
  session->bytes_out += chunk->len;
  session->last_activity_ms = now_ms();
  announce_bytes_out(session->number, chunk->data, chunk->len);
  pty_chunk_free(chunk);
}

// Frees the chunks at the front that every connection has sent (all of
// them without connections: they are in the history), and reads on once a
// slot is free.
void release_sent(term_session *session) {
  while (session->pending_count > 0) {
    const session_chunk &front = session->pending[0];
    uint64_t end = front.offset + front.chunk->len;
    // Only the connections that pace the child hold chunks: the others
    // read from the history.
    bool done = std::all_of(session->connections.begin(), session->connections.end(), [end](const tty_session *conn) {
      return !share_paces(conn) || conn->sent_offset >= end;
    });
    if (!done) break;
    release_chunk(session, front.chunk);
    session->pending[0] = session->pending[1];
    session->pending[1] = {};
    session->pending_count--;
  }
  if (session->output_started && session->pending_count < 2) session_read_next(session);
}

// Lets go of the connection's side of the attachment.
void unlink_connection(tty_session *conn) {
  term_session *session = conn->session;
  auto &list = session->connections;
  list.erase(std::remove(list.begin(), list.end(), conn), list.end());
  conn->session = nullptr;
  free(conn->replay);
  conn->replay = nullptr;
  conn->replay_len = 0;
  conn->replay_done = 0;
  conn->identity_due = false;
  explicit_bzero(conn->secret, sizeof(conn->secret));
}

void rearm_timer();

// The end of a session that has no connection any more: it is announced,
// its child gets the close signal, and the record goes.
void finish_session(term_session *session) {
  if (!session->end_set) {
    session->end_set = true;
    session->end_how = session_end_how::client_closed;
  }
  sessions_remove(session, session->end_how == session_end_how::detach_timeout, now_ms());
  events_set_detached_now(detached_count());
  announce_session_end(session->number, session->peer.c_str(), session->user.c_str(), session->pid,
                       session->end_how, session->exit_code, session->exit_signal,
                       events_now() - session->admitted_at, session->bytes_in, session->bytes_out,
                       session->out_of_memory ? "out of memory" : nullptr);
  stop_process(session);
  if (session->fanout_queued)
    fanout_due.erase(std::remove(fanout_due.begin(), fanout_due.end(), session), fanout_due.end());
  share_free(session);
  session_free(session);
  rearm_timer();
}

// Ends a detached session for how (a deadline or a cap).
void end_detached(term_session *session, session_end_how how) {
  lwsl_notice(SESSION_LOG "ending the detached session: %s\n", session_log_id(session->number),
              session_end_how_name(how));
  session->end_set = true;
  session->end_how = how;
  finish_session(session);
}

// When a detached session is due to end, by the detach timeout or a lifetime;
// how says which.
uint64_t detached_deadline(const term_session *session, session_end_how *how) {
  uint64_t deadline = session->detached_ms + static_cast<uint64_t>(server->detach_timeout) * 1000;
  *how = session_end_how::detach_timeout;
  lifetime_limits limits{static_cast<uint64_t>(server->idle_timeout) * 1000,
                         static_cast<uint64_t>(server->max_session) * 1000};
  uint64_t now = now_ms();
  lifetime_next next = lifetime_check(limits, session->started_ms, session->last_activity_ms, now);
  if (next.armed) {
    uint64_t at = next.due ? now : now + next.wait_ms;
    if (at < deadline) {
      deadline = at;
      *how = next.how;
    }
  }
  return deadline;
}

void timer_cb(uv_timer_t *) noexcept;

// Arms the one timer for the nearest deadline of the detached sessions; it
// never keeps the loop alive by itself.
void rearm_timer() {
  if (!timer_open) return;
  const auto &list = sessions_detached();
  if (list.empty()) {
    uv_timer_stop(&detach_timer);
    return;
  }
  uint64_t nearest = UINT64_MAX;
  session_end_how how;
  for (const term_session *session : list) nearest = std::min(nearest, detached_deadline(session, &how));
  uint64_t now = now_ms();
  uv_timer_start(&detach_timer, timer_cb, nearest > now ? nearest - now : 0, 0);
}

void after_gone();

void timer_cb(uv_timer_t *) noexcept {
  uint64_t now = now_ms();
  // Collected first: ending a session changes the list.
  std::vector<std::pair<term_session *, session_end_how>> due;
  for (term_session *session : sessions_detached()) {
    session_end_how how;
    if (detached_deadline(session, &how) <= now) due.emplace_back(session, how);
  }
  for (auto &[session, how] : due) {
    if (how == session_end_how::idle || how == session_end_how::max_session)
      announce_lifetime_close(session->number, session->peer.c_str(), how);
    end_detached(session, how);
  }
  rearm_timer();
  if (!due.empty()) after_gone();
}

// Whether a session whose last connection has just gone outlives it.
bool may_detach(const term_session *session, const tty_session *conn) {
  return server->detach_timeout > 0 && !session->id.empty() && !session->end_set && session->process != nullptr &&
         !conn->end_asked && service_phase_now() != service_phase::stopping && !service_exit_requested();
}

// The session goes on without connections: what waits is in the history,
// the child is read as fast as it writes, and the detach deadline runs. A
// detach over a cap ends the oldest detached session of the identity (or
// of all), never this one.
void detach_session(term_session *session, tty_session *conn) {
  release_sent(session);
  pty_resume(session->process);
  session->output_started = true;
  session_read_next(session);
  while (term_session *oldest = sessions_over_cap(session->identity, server->max_detached,
                                                  server->max_detached_per_user))
    end_detached(oldest, session_end_how::detach_limit);
  if (!timer_open && uv_timer_init(server->loop, &detach_timer) == 0) {
    timer_open = true;
    uv_unref(reinterpret_cast<uv_handle_t *>(&detach_timer));
  }
  sessions_detach(session, now_ms());
  events_set_detached_now(detached_count());
  lwsl_notice(SESSION_LOG "detached, kept for %u s\n", session_log_id(session->number), server->detach_timeout);
  announce_session_detached(session->number, conn->address, session->user.c_str(), session->id.c_str(),
                            detached_count());
  rearm_timer();
}

// Gives the session an id and the connection a first secret.
void make_identity(term_session *session, tty_session *conn) {
  std::string random = random_hex(id_random_bytes);
  std::string secret = random_token(secret_bytes);
  if (random.empty() || secret.empty() || secret.size() >= sizeof(conn->secret)) {
    lwsl_warn(SESSION_LOG "no random bytes for an identity: the session cannot be resumed\n",
              session_log_id(session->number));
    return;
  }
  session->id = random + "." + instance_name(conn);
  session->secret = hash_secret(secret);
  memcpy(conn->secret, secret.c_str(), secret.size() + 1);
  explicit_bzero(secret.data(), secret.size());
  conn->identity_due = true;
  conn->identity_offset = 0;
  sessions_add(session);
}

// Whether a new session is made resumable for the connection that asks for
// it: only such a session keeps a history. A shared one needs it for those
// who join late, and its owner needs the id for the links.
bool wants_identity(const tty_session *conn) {
  return conn->resumable && (server->detach_timeout > 0 || (server->share && conn->page));
}

// A new session's identity, and its share links when the page may share it.
void open_identity(term_session *session, tty_session *conn) {
  make_identity(session, conn);
  if (server->share && conn->page && !session->id.empty()) share_open(session, conn);
}

void attach(term_session *session, tty_session *conn) {
  session->connections.push_back(conn);
  conn->session = session;
  conn->had_session = true;
  conn->id = session->number;
}

// Refuses a reattach: announced, and the close carries the words. Only a
// wrong secret or another identity counts against the peer: that is what
// a guess looks like. An unknown or expired id guesses nothing (the secret
// is still needed), and it is what every page of an instance that went
// away gets when a load balancer sends it on to another one; those pages
// all come from the balancer's address, like everyone else's reattach.
bool refuse(tty_session *conn, reattach_refusal why) {
  if (why == reattach_refusal::not_allowed) throttle_failed(conn->address, now_ms());
  const char *words = reattach_refusal_words(why);
  lwsl_notice(SESSION_LOG "reattach refused: %s\n", session_log_id(conn->id), words);
  announce_reattach_refused(conn->id, conn->address, conn->user, why);
  conn->end_set = true;
  conn->end_how = session_end_how::error;
  lws_close_reason(conn->wsi, static_cast<lws_close_status>(close_reattach_refused),
                   reinterpret_cast<unsigned char *>(const_cast<char *>(words)), strlen(words));
  return false;
}

// The replay of a reattach: the bytes after the page's offset when the
// history still holds them; else a reset with the tracked modes, then the
// history from its first clean cut. Sets the offset the identity tells;
// false when there is no memory for the copy.
bool build_replay(term_session *session, tty_session *conn, uint64_t from, bool *redraw) {
  output_history *history = session->history;
  uint64_t end = history_end(history);
  std::string prelude;
  uint64_t start = from;
  *redraw = from < history_start(history);
  if (*redraw) {
    modes_restore(session->modes, &prelude);
    start = history_clean_start(history);
  }
  size_t kept = static_cast<size_t>(end - start);
  size_t total = prelude.size() + kept;
  // A large history may not fit twice: that fails this reattach, not the server.
  conn->replay = static_cast<char *>(malloc(message_headroom + total + 1));
  if (conn->replay == nullptr) return false;
  char *out = conn->replay + message_headroom;
  memcpy(out, prelude.data(), prelude.size());
  size_t copied = kept > 0 ? history_copy(history, start, out + prelude.size(), kept) : 0;
  conn->replay_len = prelude.size() + copied;
  conn->replay_done = 0;
  conn->sent_offset = end;
  if (conn->replay_len == 0) {
    free(conn->replay);
    conn->replay = nullptr;
  }
  // The page counts the prelude as output, so its count starts that much
  // earlier. (Only a history that lost less than a prelude's length could
  // put that below 0; the count then starts at 0.)
  conn->identity_offset = start >= prelude.size() ? start - prelude.size() : 0;
  return true;
}

// Starts conn over from a clean cut at or after from: a reset with the
// tracked modes, then the history from the cut (read from the history as
// the connection has room), then live output. For a joiner, and for a
// member that fell behind. False when there is no memory for the prelude.
bool start_from_history(term_session *session, tty_session *conn, uint64_t from) {
  std::string prelude;
  modes_restore(session->modes, &prelude);
  auto *replay = static_cast<char *>(malloc(message_headroom + prelude.size() + 1));
  if (replay == nullptr) return false;
  memcpy(replay + message_headroom, prelude.data(), prelude.size());
  free(conn->replay);
  conn->replay = replay;
  conn->replay_len = prelude.size();
  conn->replay_done = 0;
  output_history *history = session->history;
  // The start of the output is a clean cut while the history still holds it.
  uint64_t start = from == 0 && history_start(history) == 0 ? 0 : history_clean_from(history, std::max(from, history_start(history)));
  conn->sent_offset = start;
  conn->live_from = history_end(history);
  conn->identity_offset = start >= prelude.size() ? start - prelude.size() : 0;
  return true;
}

// A member that does not pace the child and fell behind (its live output
// unsent over the bound, or its place gone from the history) starts again
// from the history's tail; counted, and logged once per connection.
void resync(term_session *session, tty_session *conn) {
  uint64_t end = history_end(session->history);
  if (!start_from_history(session, conn, end > resync_tail_bytes ? end - resync_tail_bytes : 0)) return;
  share_note_resync(session, conn);
  if (conn->resyncs++ == 0)
    lwsl_notice(SESSION_LOG "member %u fell behind: sent the screen again from the history (further times are counted)\n",
                session_log_id(session->number), conn->member);
  announce_member(event_kind::member_resynced, session->number, conn->address, conn->user,
                  {conn->member, conn->member_name, "", 0, ""});
}

// Whether conn, which does not pace the child, is over its bound.
bool behind(const term_session *session, const tty_session *conn) {
  if (conn->sent_offset < history_start(session->history)) return true;
  uint64_t queued_from = std::max(conn->sent_offset, conn->live_from);
  return session->read_offset > queued_from && session->read_offset - queued_from > member_queue_bytes;
}

// The identity message: {"id", "secret", "offset", "timeout"}.
bool send_identity(tty_session *conn) {
  char text[message_headroom + 256];
  char *payload = text + message_headroom;
  int n = snprintf(payload, sizeof(text) - message_headroom,
                   "{\"id\":\"%s\",\"secret\":\"%s\",\"offset\":%" PRIu64 ",\"timeout\":%u}",
                   conn->session->id.c_str(), conn->secret, conn->identity_offset, server->detach_timeout);
  explicit_bzero(conn->secret, sizeof(conn->secret));
  conn->identity_due = false;
  if (n < 0 || static_cast<size_t>(n) >= sizeof(text) - message_headroom) return false;
  return send_message(conn->wsi, SESSION_IDENTITY, payload, static_cast<size_t>(n));
}

void note_output_failure(tty_session *conn) {
  // A client that went away fails every message still queued; once is enough.
  if (conn->output_failures++ == 0)
    lwsl_err(SESSION_LOG "write OUTPUT to WS failed (further failures are counted)\n", session_log_id(conn->id));
}

// The next piece of the replay; once it is all out, a nudged terminal gets
// its size back, so the program draws its screen again.
void send_replay_piece(tty_session *conn) {
  size_t n = std::min(replay_piece, conn->replay_len - conn->replay_done);
  // What was sent before this piece is the room for its header.
  char *piece = conn->replay + message_headroom + conn->replay_done;
  if (!send_message(conn->wsi, OUTPUT, piece, n)) note_output_failure(conn);
  conn->replay_done += n;
  if (conn->replay_done < conn->replay_len) return;
  free(conn->replay);
  conn->replay = nullptr;
  conn->replay_len = 0;
  conn->replay_done = 0;
  term_session *session = conn->session;
  if (conn->nudge_rows != 0 && session->process != nullptr) {
    uint16_t columns, rows;
    pty_size(session->process, &columns, &rows);
    pty_resize(session->process, columns, conn->nudge_rows);
  }
  conn->nudge_rows = 0;
}

// Whether the connection has output due that it has not written yet.
bool output_due(const tty_session *conn) {
  const term_session *session = conn->session;
  if (session == nullptr) return false;
  if (conn->identity_due || conn->share_state_due || conn->replay != nullptr) return true;
  if (session->history != nullptr && conn->sent_offset < history_end(session->history)) return true;
  for (int i = 0; i < session->pending_count; i++)
    if (session->pending[i].offset + session->pending[i].chunk->len > conn->sent_offset) return true;
  return false;
}

// The next piece of output after conn->sent_offset: a pending chunk that
// starts there goes as it is (it was read behind the room its frame needs);
// anything else is copied from the history, up to the next pending chunk.
// Chunks enter the history whole, so a connection that only ever sends
// chunks (the one of a session that is not shared) is always at the start
// of one. True when it wrote a message.
bool send_live(term_session *session, tty_session *conn) {
  bool pacing = share_paces(conn);
  uint64_t stop = UINT64_MAX;
  for (int i = 0; i < session->pending_count && pacing; i++) {
    pty_chunk *chunk = session->pending[i].chunk;
    uint64_t start = session->pending[i].offset;
    uint64_t end = start + chunk->len;
    if (end <= conn->sent_offset) continue;
    if (start == conn->sent_offset) {
      if (!send_message(conn->wsi, OUTPUT, chunk->data, chunk->len)) note_output_failure(conn);
      conn->sent_offset = end;
      release_sent(session);
      return true;
    }
    stop = start > conn->sent_offset ? start : end;
    break;
  }
  output_history *history = session->history;
  if (history == nullptr || conn->sent_offset >= history_end(history)) return false;
  if (conn->sent_offset < history_start(history)) {
    // Its place has gone from the history: it starts again.
    resync(session, conn);
    if (conn->replay == nullptr) return false;
    send_replay_piece(conn);
    return true;
  }
  // One buffer serves every member: libwebsockets keeps its own copy of
  // whatever the socket did not take. A member off the keyboard gets all
  // that is due (up to its bound) in one message: it has one writable turn
  // per loop turn, in which the child may have written more than a chunk.
  static char piece[message_headroom + member_queue_bytes];
  uint64_t most = pacing ? replay_piece : member_queue_bytes;
  uint64_t until = std::min({history_end(history), stop, conn->sent_offset + most});
  size_t n = history_copy(history, conn->sent_offset, piece + message_headroom,
                          static_cast<size_t>(until - conn->sent_offset));
  if (n == 0) return false;
  if (!send_message(conn->wsi, OUTPUT, piece + message_headroom, n)) note_output_failure(conn);
  conn->sent_offset += n;
  if (pacing) release_sent(session);
  return true;
}

// A chunk read from the child: booked (history, modes), then handed to the
// connections, or, without any, done with at once so the child never waits
// for a browser that is not there.
void fanout_cb(uv_timer_t *) noexcept {
  // Taken first: a writable turn may end a session and change the list.
  std::vector<term_session *> due;
  due.swap(fanout_due);
  for (term_session *session : due) session->fanout_queued = false;
  for (term_session *session : due)
    for (tty_session *conn : session->connections)
      if (!share_paces(conn)) lws_callback_on_writable(conn->wsi);
}

// The session's members off the keyboard have new output: their writable
// turns come with the next round of the fan-out timer (at once when the
// timer cannot be had).
void fan_out_later(term_session *session) {
  if (session->fanout_queued) return;
  if (!fanout_open && uv_timer_init(server->loop, &fanout_timer) == 0) {
    fanout_open = true;
    uv_unref(reinterpret_cast<uv_handle_t *>(&fanout_timer));
  }
  if (!fanout_open) {
    for (tty_session *conn : session->connections)
      if (!share_paces(conn)) lws_callback_on_writable(conn->wsi);
    return;
  }
  session->fanout_queued = true;
  fanout_due.push_back(session);
  if (uv_is_active(reinterpret_cast<uv_handle_t *>(&fanout_timer)) == 0)
    uv_timer_start(&fanout_timer, fanout_cb, fanout_delay_ms, 0);
}

void on_output(term_session *session, pty_chunk *chunk) noexcept {
  uint64_t offset = session_book_output(session, chunk->data, chunk->len);
  // Members that do not pace the child read it from the history at their
  // own pace; one over its bound starts again from there.
  tty_session *pacer = nullptr;
  bool members = false;
  for (tty_session *conn : session->connections) {
    if (share_paces(conn)) {
      pacer = conn;
      continue;
    }
    members = true;
    if (behind(session, conn)) resync(session, conn);
  }
  if (members) fan_out_later(session);
  if (pacer == nullptr) {
    release_chunk(session, chunk);
    session_read_next(session);
    return;
  }
  session->pending[session->pending_count++] = {chunk, offset};
  // One chunk is read ahead while the first waits for the socket; with both
  // slots full nothing more is read until a send frees one.
  if (session->pending_count < 2) session_read_next(session);
  bool alone = session->connections.size() == 1;
  if (!alone && (session->share == nullptr)) {
    for (tty_session *conn : session->connections) lws_callback_on_writable(conn->wsi);
    return;
  }
  // The writable turn sends this chunk unless something else is due first.
  bool only_chunk = session->pending_count == 1 && pacer->replay == nullptr && !pacer->identity_due &&
                    !pacer->share_state_due;
  // Last: the session may be gone after this call.
  ask_writable(pacer->wsi, only_chunk ? chunk->len : SIZE_MAX);
}

// Once the child has taken most of what was queued, a paused connection
// reads its browser again.
void on_input_taken(term_session *session) noexcept {
  for (tty_session *conn : session->connections) connection_input_taken(conn);
}

// The command has ended: each connection closes with its words once the
// output is out; a detached session ends at once. A session the server is
// closing already keeps the reason it closes with.
void on_exited(term_session *session, const pty_status *status) noexcept {
  if (session->closing) return;
  session->end_set = true;
  session->end_how = status->exec_error != 0 ? session_end_how::error : session_end_how::exited;
  if (session->connections.empty()) {
    finish_session(session);
    after_gone();
    return;
  }
  session->closing = true;
  if (status->exec_error != 0) announce_spawn_failed(session->number, session->peer.c_str(), start_error_words(status->exec_error));
  for (tty_session *conn : session->connections) {
    if (status->exec_error != 0) {
      set_start_failure_close(conn, server->argv[0], status->exec_error);
      lwsl_warn(SESSION_LOG "%s\n", session_log_id(conn->id), conn->close_reason);
    } else {
      set_exit_close(conn, status->exit_code, status->exit_signal);
      if (session->out_of_memory) {
        char limit[32];
        cgroup_memory_words(limit, sizeof(limit));
        snprintf(conn->close_reason, sizeof(conn->close_reason), "signal %d: %s", status->exit_signal,
                 out_of_memory_words(limit).c_str());
      }
    }
    close_later(conn);
  }
}

// After a connection or a detached session has gone: --once and
// --exit-no-conn end the server when nothing is left, and a drain or the
// orderly end hears of it.
void after_gone() {
  int open = tty_open_count();
  // During shutdown every session closes; only a session that ends on its
  // own asks for the exit.
  if ((server->once || server->exit_no_conn) && open == 0 && !service_exit_requested()) {
    lwsl_notice("exiting due to the --once/--exit-no-conn option.\n");
    service_request_exit();
  }
  service_session_gone(open);
}

// The command of a new session could not be started (rc: a negated errno):
// the session goes, and its connections close as ones that never had one.
// The page is told why; other clients see the connection dropped. Inside
// JSON_INIT's own callback the caller closes; after a queued start the
// close is asked for here.
void start_failed(term_session *session, int rc, bool queued) {
  bool refused = rc == -EPERM && spawner_in_use();
  char reason[100];
  int n = snprintf(reason, sizeof(reason), "could not start the command: %s", strerror(-rc));
  std::vector<tty_session *> connections = session->connections;
  for (tty_session *conn : connections) unlink_connection(conn);
  session_free(session);
  for (tty_session *conn : connections) {
    conn->had_session = false;
    conn->end_set = true;
    conn->end_how = session_end_how::error;
    if (refused) {
      refuse_session_account(conn, pty_spawn_refusal());
      if (queued) close_connection(conn, close_account_refused, account_refused_words);
    } else if (queued && rc == -ETIMEDOUT) {
      // A start that never reached its exec ends as one whose exec failed.
      set_start_failure_close(conn, server->argv[0], ETIMEDOUT);
      lwsl_warn(SESSION_LOG "%s\n", session_log_id(conn->id), conn->close_reason);
      close_later(conn);
    } else if (queued) {
      close_connection(conn, conn->page ? LWS_CLOSE_STATUS_UNEXPECTED_CONDITION : LWS_CLOSE_STATUS_ABNORMAL_CLOSE,
                       conn->page ? reason : "");
    } else if (conn->page) {
      lws_close_reason(conn->wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, reinterpret_cast<unsigned char *>(reason),
                       static_cast<size_t>(n));
    }
  }
}

// A queued start has been made: the connections are read again and output
// may flow, or the session goes. The identity goes to the connection that
// asked for the session.
void on_started(term_session *session, int rc) noexcept {
  if (rc != 0) {
    start_failed(session, rc, true);
    return;
  }
  tty_session *first = session->connections.front();
  if (wants_identity(first)) open_identity(session, first);
  if (session->output_started) session_read_next(session);
  for (tty_session *conn : session->connections) {
    // What the client sent meanwhile has somewhere to go now.
    connection_input_taken(conn);
    lws_callback_on_writable(conn->wsi);
  }
}

}  // namespace

void attach_init() {
  session_process_hooks({on_output, on_input_taken, on_exited, on_started});
  share_on_keyboard_moved(attach_keyboard_moved);
}

int tty_open_count() { return server->client_count + detached_count(); }

bool attach_new_session(tty_session *conn, uint16_t columns, uint16_t rows) {
  // With --once, a detached session is the one session: only resuming it
  // is let in.
  if (server->once && detached_count() > 0) {
    lwsl_warn("refuse to serve WS client due to the --once option.\n");
    announce_refused(refusal::once, conn->address, nullptr);
    lws_close_reason(conn->wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, nullptr, 0);
    conn->end_set = true;
    conn->end_how = session_end_how::error;
    return false;
  }
  // Only a session that can be resumed keeps a history: the others cost
  // what they always did.
  bool resumable = wants_identity(conn);
  term_session *session = session_new(resumable ? server->scrollback_bytes : 0);
  session->number = conn->id;
  session->peer = conn->address;
  session->user = conn->user;
  session->identity = identity_of(conn);
  session->admitted_at = conn->admitted_at;
  session->started_ms = conn->started_ms;
  session->last_activity_ms = now_ms();
  // Each chunk is read behind the room its OUTPUT frame needs.
  child_request request{conn->args,   conn->argc, conn->user,     session_account_name(conn),
                        conn->address, columns,    rows,           message_headroom};
  attach(session, conn);
  conn->sent_offset = 0;
  int rc = queue_spawn(session, request);
  if (rc < 0) {
    start_failed(session, rc, false);
    return false;
  }
  // A queued start makes the identity once the child runs.
  if (rc == 0 && resumable) open_identity(session, conn);
  lws_callback_on_writable(conn->wsi);
  return true;
}

bool attach_resume(tty_session *conn, json_object *resume, uint16_t columns, uint16_t rows) {
  uint64_t now = now_ms();
  if (!throttle_allows(conn->address, now)) return refuse(conn, reattach_refusal::throttled);
  json_object *value = nullptr;
  const char *id = json_object_object_get_ex(resume, "id", &value) && json_object_is_type(value, json_type_string)
                       ? json_object_get_string(value)
                       : nullptr;
  const char *secret =
      json_object_object_get_ex(resume, "secret", &value) && json_object_is_type(value, json_type_string)
          ? json_object_get_string(value)
          : "";
  // An offset that is not a count of bytes is taken as nothing drawn.
  int64_t from = 0;
  if (json_object_object_get_ex(resume, "offset", &value) && json_object_is_type(value, json_type_int))
    from = std::max<int64_t>(0, json_object_get_int64(value));
  term_session *session = id != nullptr ? sessions_find(id) : nullptr;
  if (session == nullptr) {
    // A page may come back long after the timeout (a laptop asleep for the
    // night): it is told the session expired for an hour at least.
    uint64_t keep_ms = std::max<uint64_t>(static_cast<uint64_t>(server->detach_timeout) * 1000, tombstone_keep_ms);
    bool expired = id != nullptr && server->detach_timeout > 0 && sessions_expired(id, now, keep_ms);
    return refuse(conn, expired ? reattach_refusal::expired : reattach_refusal::unknown);
  }
  // A session that is closing has ended as far as anyone resuming it goes.
  if (session->end_set || session->closing || session->process == nullptr)
    return refuse(conn, reattach_refusal::unknown);
  // Both checks always run, so the time taken does not tell which failed.
  bool secret_ok = secret_matches(session->secret, secret);
  bool identity_ok = session->identity == identity_of(conn);
  // An owner's page that was started again from the history while off the
  // keyboard counts its offset from a stream with a gap: it gets the screen
  // from the history whatever offset it names.
  bool count_off = share_owner_count_off(session);
  if (!secret_ok || !identity_ok || (!count_off && static_cast<uint64_t>(from) > session->read_offset))
    return refuse(conn, reattach_refusal::not_allowed);
  std::string fresh = random_token(secret_bytes);
  if (fresh.empty() || fresh.size() >= sizeof(conn->secret)) {
    lwsl_err(SESSION_LOG "no random bytes for a new secret\n", session_log_id(conn->id));
    lws_close_reason(conn->wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, nullptr, 0);
    conn->end_set = true;
    conn->end_how = session_end_how::error;
    return false;
  }
  // The copy is made before anything changes, so a failure leaves the
  // session as it was.
  bool redraw = count_off;
  if (count_off ? !start_from_history(session, conn, 0) : !build_replay(session, conn, static_cast<uint64_t>(from), &redraw)) {
    lwsl_err(SESSION_LOG "no memory for the replay of %" PRIu64 " bytes\n", session_log_id(conn->id),
             session->read_offset - from);
    static const char words[] = "out of memory";
    lws_close_reason(conn->wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION,
                     reinterpret_cast<unsigned char *>(const_cast<char *>(words)), sizeof(words) - 1);
    conn->end_set = true;
    conn->end_how = session_end_how::error;
    return false;
  }
  throttle_succeeded(conn->address);

  // The newest attach wins: whoever shows the session now is told why it
  // lost it and let go at once, so what it still sends goes nowhere. In a
  // shared session that is the owner's other connection only: those who
  // joined stay.
  std::vector<tty_session *> others;
  for (tty_session *other : session->connections)
    if (session->share == nullptr || other->member == 1) others.push_back(other);
  for (tty_session *other : others) {
    unlink_connection(other);
    lwsl_notice(SESSION_LOG "taken over by a connection from %s\n", session_log_id(other->id), conn->address);
    close_connection(other, close_taken_over, taken_over_words);
  }
  bool was_detached = session->detached;
  if (was_detached) sessions_attach(session);
  events_set_detached_now(detached_count());
  rearm_timer();

  uint64_t number = conn->id;
  attach(session, conn);
  if (session->share != nullptr) share_owner_back(session, conn);
  session->secret = hash_secret(fresh);
  memcpy(conn->secret, fresh.c_str(), fresh.size() + 1);
  explicit_bzero(fresh.data(), fresh.size());
  conn->identity_due = true;
  // Everything waiting is in the replay already.
  release_sent(session);
  pty_resume(session->process);
  uint16_t old_columns, old_rows;
  pty_size(session->process, &old_columns, &old_rows);
  if (columns == 0) columns = old_columns;
  if (rows == 0) rows = old_rows;
  conn->want_columns = columns;
  conn->want_rows = rows;
  // A shared session keeps the size of whoever holds the keyboard.
  if (!share_paces(conn)) {
    columns = old_columns;
    rows = old_rows;
  }
  if (redraw) {
    // The program draws its screen again on a change of size: one row less
    // now, the real size once the replay is out.
    pty_resize(session->process, columns, rows > 1 ? rows - 1 : rows + 1);
    conn->nudge_rows = rows;
  } else if (columns != old_columns || rows != old_rows) {
    pty_resize(session->process, columns, rows);
  }
  if (columns != old_columns || rows != old_rows) announce_resized(session->number, columns, rows);
  lwsl_notice(SESSION_LOG "reattached from %s (connection %llu), %s\n", session_log_id(session->number),
              conn->address, static_cast<unsigned long long>(number),
              redraw ? "history overrun: reset and redraw" : "from the history");
  announce_session_reattached(session->number, conn->address, conn->user, session->id.c_str(), detached_count());
  lws_callback_on_writable(conn->wsi);
  return true;
}

bool attach_send_output(tty_session *conn) {
  term_session *session = conn->session;
  if (session == nullptr) return false;
  if (!session->output_started) {
    // The first connection has sent its first messages: output may flow.
    session->output_started = true;
    release_sent(session);
  }
  bool sent = false;
  if (conn->identity_due) {
    if (!send_identity(conn)) note_output_failure(conn);
    sent = true;
  } else if (conn->share_state_due) {
    if (!share_send_state(conn)) note_output_failure(conn);
    sent = true;
  } else if (conn->replay != nullptr) {
    send_replay_piece(conn);
    sent = true;
  } else {
    sent = send_live(session, conn);
  }
  if (sent && output_due(conn)) lws_callback_on_writable(conn->wsi);
  return sent;
}

void attach_connection_closed(tty_session *conn) {
  term_session *session = conn->session;
  if (session == nullptr) return;
  unlink_connection(conn);
  share_member_left(session, conn);
  // Only the owner ends a shared session on purpose; a joiner just leaves.
  bool owner = session->share == nullptr || conn->member == 1;
  if (!owner) conn->end_asked = false;
  release_sent(session);
  if (!session->connections.empty()) {
    if (owner && conn->end_asked) end_session(session, session_end_how::client_closed, LWS_CLOSE_STATUS_NORMAL);
    return;
  }
  if (may_detach(session, conn)) {
    detach_session(session, conn);
    return;
  }
  finish_session(session);
}

bool attach_join(tty_session *conn, json_object *join, uint16_t columns, uint16_t rows) {
  uint64_t now = now_ms();
  if (!throttle_allows(conn->address, now)) return refuse(conn, reattach_refusal::throttled);
  auto text = [join](const char *key) {
    json_object *value = nullptr;
    return json_object_object_get_ex(join, key, &value) && json_object_is_type(value, json_type_string)
               ? std::string_view(json_object_get_string(value), static_cast<size_t>(json_object_get_string_len(value)))
               : std::string_view();
  };
  std::string_view id = text("id");
  term_session *session = server->share && !id.empty() ? sessions_find(id) : nullptr;
  if (!server->share) return refuse(conn, reattach_refusal::not_allowed);
  // A session that is closing has ended as far as anyone joining it goes.
  if (session == nullptr || session->end_set || session->closing || session->process == nullptr)
    return refuse(conn, reattach_refusal::unknown);
  member_role role = member_role::viewer;
  if (!share_secret_opens(session, text("role"), text("secret"), &role))
    return refuse(conn, reattach_refusal::not_allowed);
  if (share_joined_count(session) >= server->max_viewers) {
    // The link was right: this does not count against the peer.
    throttle_succeeded(conn->address);
    const char *words = reattach_refusal_words(reattach_refusal::too_many_viewers);
    lwsl_notice(SESSION_LOG "join refused: %s\n", session_log_id(conn->id), words);
    announce_reattach_refused(conn->id, conn->address, conn->user, reattach_refusal::too_many_viewers);
    conn->end_set = true;
    conn->end_how = session_end_how::error;
    lws_close_reason(conn->wsi, static_cast<lws_close_status>(close_reattach_refused),
                     reinterpret_cast<unsigned char *>(const_cast<char *>(words)), strlen(words));
    return false;
  }
  if (!start_from_history(session, conn, 0)) {
    lws_close_reason(conn->wsi, LWS_CLOSE_STATUS_UNEXPECTED_CONDITION, nullptr, 0);
    conn->end_set = true;
    conn->end_how = session_end_how::error;
    return false;
  }
  throttle_succeeded(conn->address);
  // A joined connection never resumes the session as its owner: its page
  // joins again with its link.
  conn->secret[0] = '\0';
  conn->identity_due = true;
  conn->want_columns = columns;
  conn->want_rows = rows;
  // Joining a session whose owner has gone and that waits detached brings
  // it back: it goes on with this member.
  if (session->detached) {
    sessions_attach(session);
    events_set_detached_now(detached_count());
    rearm_timer();
  }
  attach(session, conn);
  share_add_member(session, conn, role);
  lws_callback_on_writable(conn->wsi);
  return true;
}

void attach_keyboard_moved(term_session *session) {
  // Whoever paces the child now starts from where it is; a pause of the
  // previous holder's page is not this one's.
  release_sent(session);
  if (session->process == nullptr) return;
  pty_resume(session->process);
  for (tty_session *conn : session->connections) {
    if (!share_paces(conn)) continue;
    // The terminal takes the size of the new holder's window.
    uint16_t columns, rows;
    pty_size(session->process, &columns, &rows);
    if (conn->want_columns != 0 && conn->want_rows != 0 &&
        (conn->want_columns != columns || conn->want_rows != rows)) {
      pty_resize(session->process, conn->want_columns, conn->want_rows);
      announce_resized(session->number, conn->want_columns, conn->want_rows);
    }
    connection_arm_timer(conn);
    lws_callback_on_writable(conn->wsi);
  }
}

void close_connection(tty_session *conn, int status, const char *reason) {
  conn->close_status = status;
  snprintf(conn->close_reason, sizeof(conn->close_reason), "%s", reason != nullptr ? reason : "");
  close_later(conn);
}

void end_session(term_session *session, session_end_how how, int status) {
  if (session->closing) return;
  session->closing = true;
  if (!session->end_set) {
    session->end_set = true;
    session->end_how = how;
  }
  // The page shows these words; the command's own end brings its own.
  const char *words = "";
  if (how == session_end_how::idle) words = "idle timeout";
  if (how == session_end_how::max_session) words = "session time limit reached";
  if (how == session_end_how::shutdown) words = "server shutting down";
  if (session->connections.empty()) {
    finish_session(session);
    after_gone();
    return;
  }
  for (tty_session *conn : session->connections) close_connection(conn, status, words);
}

void attach_after_gone() { after_gone(); }

void attach_end_detached() {
  std::vector<term_session *> list = sessions_detached();
  for (term_session *session : list) end_detached(session, session_end_how::shutdown);
  if (!list.empty()) after_gone();
}

void attach_close() {
  attach_end_detached();
  spawn_queue_close();
  fanout_due.clear();
  if (fanout_open) {
    fanout_open = false;
    uv_close(reinterpret_cast<uv_handle_t *>(&fanout_timer), [](uv_handle_t *) noexcept {});
  }
  if (!timer_open) return;
  timer_open = false;
  uv_close(reinterpret_cast<uv_handle_t *>(&detach_timer), [](uv_handle_t *) noexcept {});
}
