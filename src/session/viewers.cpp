#include "session/viewers.h"

#include <libwebsockets.h>
#include <uv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/events.h"
#include "service/memory_return.h"
#include "service/settings.h"
#include "session/history.h"
#include "session/members.h"
#include "session/pty.h"
#include "session/replay.h"
#include "session/session_process.h"

namespace {

// Members off the keyboard are sent new output together, at most this
// often: a few milliseconds later than the holder, which nobody watching
// notices, and the holder's echo no longer waits behind a write to every
// member for every keystroke.
constexpr uint64_t fanout_delay_ms = 10;
// One timer for every shared session with new output for such members.
uv_timer_t fanout_timer;
bool fanout_open = false;
std::vector<term_session *> fanout_due;

// Output a client that confirms what it received may have on its way: far
// less than the sockets hold (megabytes on loopback), and still some tens of
// milliseconds of drawing for a page, so that the next confirmation comes
// back before it runs dry. The page confirms every 32 KiB.
constexpr uint64_t received_window = 128 * 1024;

// Sessions without a viewer are read as fast as their children write,
// through read buffers of 64 KiB and into histories that grow by doubling.
// Freed, those stay in the allocator's heap, some tens of KiB for every
// session that printed; once such output has stopped for this long, the
// free memory goes back.
constexpr uint64_t quiet_ms = 1000;
uv_timer_t quiet_timer;
bool quiet_open = false;
bool output_while_waiting = false;

uint64_t now_ms() { return uv_now(server->loop); }

// Whether a viewer that paces the child has more output on its way than it
// may: then the child is not read until its client says it has caught up.
// Bytes in the sockets between kobu and a busy page are bytes that a Ctrl+C
// has to wait behind.
bool awaits_receipt(const term_session *session) {
  return std::any_of(session->viewers.begin(), session->viewers.end(), [](const session_viewer *conn) {
    return conn->counts_received && share_paces(conn) && conn->output_sent - conn->output_received > received_window;
  });
}

// Reads the next chunk if a slot is free and no client is too far behind.
void read_on(term_session *session) {
  if (session->pending_count < 2 && !awaits_receipt(session)) session_read_next(session);
}

void quiet_cb(uv_timer_t *) noexcept {
  if (!output_while_waiting) {
    memory_return_now();
    return;
  }
  output_while_waiting = false;
  uv_timer_start(&quiet_timer, quiet_cb, quiet_ms, 0);
}

// A chunk of a session that no viewer paces went into its history.
void note_unpaced_output() {
  if (!quiet_open) {
    if (uv_timer_init(server->loop, &quiet_timer) != 0) return;
    quiet_open = true;
    uv_unref(reinterpret_cast<uv_handle_t *>(&quiet_timer));
  }
  if (uv_is_active(reinterpret_cast<uv_handle_t *>(&quiet_timer))) {
    output_while_waiting = true;
    return;
  }
  output_while_waiting = false;
  uv_timer_start(&quiet_timer, quiet_cb, quiet_ms, 0);
}

// Hands a chunk every connection is done with to the events (once per byte
// of output, however many connections sent it) and frees it.
void release_chunk(term_session *session, pty_chunk *chunk) {
  session->bytes_out += chunk->len;
  session->last_activity_ms = now_ms();
  announce_bytes_out(session->number, chunk->data, chunk->len);
  pty_chunk_free(chunk);
}

void fanout_cb(uv_timer_t *) noexcept {
  // Taken first: a writable turn may end a session and change the list.
  std::vector<term_session *> due;
  due.swap(fanout_due);
  for (term_session *session : due) session->fanout_queued = false;
  for (term_session *session : due)
    for (session_viewer *conn : session->viewers)
      if (!share_paces(conn)) viewer_wake(conn);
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
    for (session_viewer *conn : session->viewers)
      if (!share_paces(conn)) viewer_wake(conn);
    return;
  }
  session->fanout_queued = true;
  fanout_due.push_back(session);
  if (uv_is_active(reinterpret_cast<uv_handle_t *>(&fanout_timer)) == 0)
    uv_timer_start(&fanout_timer, fanout_cb, fanout_delay_ms, 0);
}

}  // namespace

// Frees the chunks at the front that every connection has sent (all of
// them without connections: they are in the history), and reads on once a
// slot is free.
void session_release_sent(term_session *session) {
  while (session->pending_count > 0) {
    const session_chunk &front = session->pending[0];
    uint64_t end = front.offset + front.chunk->len;
    // Only the connections that pace the child hold chunks: the others
    // read from the history.
    bool done = std::all_of(session->viewers.begin(), session->viewers.end(), [end](const session_viewer *conn) {
      return !share_paces(conn) || conn->sent_offset >= end;
    });
    if (!done) break;
    release_chunk(session, front.chunk);
    session->pending[0] = session->pending[1];
    session->pending[1] = {};
    session->pending_count--;
  }
  if (session->output_started) read_on(session);
}

void session_attach_viewer(term_session *session, session_viewer *conn) {
  session->viewers.push_back(conn);
  conn->session = session;
  conn->had_session = true;
  conn->id = session->number;
}

// Lets go of the connection's side of the attachment.
void session_unlink_viewer(session_viewer *conn) {
  term_session *session = conn->session;
  auto &list = session->viewers;
  list.erase(std::remove(list.begin(), list.end(), conn), list.end());
  conn->session = nullptr;
  free(conn->replay);
  conn->replay = nullptr;
  conn->replay_len = 0;
  conn->replay_done = 0;
  conn->identity_due = false;
  explicit_bzero(conn->secret, sizeof(conn->secret));
}

// Whether the connection has output due that it has not written yet.
bool session_output_due(const session_viewer *conn) {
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
bool session_send_live(term_session *session, session_viewer *conn) {
  bool pacing = share_paces(conn);
  uint64_t stop = UINT64_MAX;
  for (int i = 0; i < session->pending_count && pacing; i++) {
    pty_chunk *chunk = session->pending[i].chunk;
    uint64_t start = session->pending[i].offset;
    uint64_t end = start + chunk->len;
    if (end <= conn->sent_offset) continue;
    if (start == conn->sent_offset) {
      viewer_send_output(conn, chunk->data, chunk->len);
      conn->sent_offset = end;
      session_release_sent(session);
      return true;
    }
    stop = start > conn->sent_offset ? start : end;
    break;
  }
  output_history *history = session->history;
  if (history == nullptr || conn->sent_offset >= history_end(history)) return false;
  if (conn->sent_offset < history_start(history)) {
    // Its place has gone from the history: it starts again.
    session_resync(session, conn);
    if (conn->replay == nullptr) return false;
    session_send_replay_piece(conn);
    return true;
  }
  // One buffer serves every member: libwebsockets keeps its own copy of
  // whatever the socket did not take. A member off the keyboard gets all
  // that is due (up to its bound) in one message: it has one writable turn
  // per loop turn, in which the child may have written more than a chunk.
  static char piece[output_headroom + member_queue_bytes];
  uint64_t most = pacing ? replay_piece : member_queue_bytes;
  uint64_t until = std::min({history_end(history), stop, conn->sent_offset + most});
  size_t n = history_copy(history, conn->sent_offset, piece + output_headroom,
                          static_cast<size_t>(until - conn->sent_offset));
  if (n == 0) return false;
  viewer_send_output(conn, piece + output_headroom, n);
  conn->sent_offset += n;
  if (pacing) session_release_sent(session);
  return true;
}

// A chunk read from the child: booked (history, modes), then handed to the
// viewers, or, without any, done with at once so the child never waits
// for a browser that is not there.
void session_output_read(term_session *session, pty_chunk *chunk) noexcept {
  uint64_t offset = session_book_output(session, chunk->data, chunk->len);
  // Members that do not pace the child read it from the history at their
  // own pace; one over its bound starts again from there.
  session_viewer *pacer = nullptr;
  bool members = false;
  for (session_viewer *conn : session->viewers) {
    if (share_paces(conn)) {
      pacer = conn;
      continue;
    }
    members = true;
    if (session_behind(session, conn)) session_resync(session, conn);
  }
  if (members) fan_out_later(session);
  if (pacer == nullptr) {
    release_chunk(session, chunk);
    note_unpaced_output();
    session_read_next(session);
    return;
  }
  session->pending[session->pending_count++] = {chunk, offset};
  // One chunk is read ahead while the first waits for the socket; with both
  // slots full nothing more is read until a send frees one.
  read_on(session);
  bool alone = session->viewers.size() == 1;
  if (!alone && (session->share == nullptr)) {
    for (session_viewer *conn : session->viewers) viewer_wake(conn);
    return;
  }
  // The writable turn sends this chunk unless something else is due first.
  bool only_chunk = session->pending_count == 1 && pacer->replay == nullptr && !pacer->identity_due &&
                    !pacer->share_state_due;
  // Last: the session may be gone after this call.
  viewer_wake(pacer, only_chunk ? chunk->len : SIZE_MAX);
}

void session_output_may_flow(term_session *session) {
  if (!session->output_started) {
    // The first connection has sent its first messages: output may flow.
    session->output_started = true;
    session_release_sent(session);
  }
}

void session_output_forget(term_session *session) {
  if (session->fanout_queued)
    fanout_due.erase(std::remove(fanout_due.begin(), fanout_due.end(), session), fanout_due.end());
}

void session_output_close() {
  fanout_due.clear();
  if (fanout_open) {
    fanout_open = false;
    uv_close(reinterpret_cast<uv_handle_t *>(&fanout_timer), [](uv_handle_t *) noexcept {});
  }
  if (quiet_open) {
    quiet_open = false;
    uv_close(reinterpret_cast<uv_handle_t *>(&quiet_timer), [](uv_handle_t *) noexcept {});
  }
}

void session_output_received(session_viewer *conn, uint64_t count) {
  // A client cannot confirm more than it was sent, nor take a confirmation back.
  conn->output_received = std::max(conn->output_received, std::min(count, conn->output_sent));
  conn->counts_received = true;
  if (conn->session != nullptr && conn->session->output_started) read_on(conn->session);
}
