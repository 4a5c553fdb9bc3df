// The session's rules toward its viewers, with fake viewers that record
// what the session asks of them: the replay of a resume, a member that
// falls behind, the keyboard and who paces the output, the end and the
// detach with its expiry.
#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service/settings.h"
#include "session/detach.h"
#include "session/history.h"
#include "session/history_budget.h"
#include "session/identity.h"
#include "session/members.h"
#include "session/pty.h"
#include "session/replay.h"
#include "session/resume.h"
#include "session/session_key.h"
#include "session/session.h"
#include "session/session_process.h"
#include "session/viewer.h"
#include "session/viewers.h"

namespace {

// A viewer that keeps what it was sent, how often it was woken and how it
// was closed.
struct fake_viewer : session_viewer {
  std::string out;
  int wakes = 0;
  size_t last_ready = 0;
  int close_status = 0;
  std::string close_reason;
};

fake_viewer *fake(session_viewer *viewer) { return static_cast<fake_viewer *>(viewer); }

// A chunk as the terminal layer hands it over: one allocation, the data
// behind its headroom.
pty_chunk *chunk_of(const std::string &text) {
  auto *chunk = static_cast<pty_chunk *>(malloc(sizeof(pty_chunk) + output_headroom + text.size()));
  chunk->data = reinterpret_cast<char *>(chunk + 1) + output_headroom;
  chunk->len = text.size();
  memcpy(chunk->data, text.data(), text.size());
  return chunk;
}

class Viewers : public ::testing::Test {
 protected:
  void SetUp() override {
    static char kobu[] = "kobu", command[] = "sleep", seconds[] = "600";
    static char *argv[] = {kobu, command, seconds, nullptr};
    server = server_new(3, argv, 1);
    history_budget_set(64ull << 20);
    viewer_calls_set({[](session_viewer *v, size_t ready) {
                        fake(v)->wakes++;
                        fake(v)->last_ready = ready;
                      },
                      [](session_viewer *v, int status, const char *reason) {
                        fake(v)->close_status = status;
                        fake(v)->close_reason = reason;
                      },
                      [](session_viewer *v, char *data, size_t len) { fake(v)->out.append(data, len); }});
  }
  void TearDown() override {
    free_sessions();
    session_output_close();
    share_close();
    session_detach_timer_close();
    spawn_queue_close();
    // The handles closed above go with the loop's next turns.
    for (int i = 0; i < 10; i++) uv_run(server->loop, UV_RUN_NOWAIT);
    viewer_calls_set({});
    server_free(server);
    server = nullptr;
  }

  // A session with a history (freed by the fixture unless it ended).
  term_session *new_session(size_t history_bytes = 1 << 20) {
    term_session *s = session_new(history_bytes);
    s->number = ++numbers;
    made.push_back(s);
    return s;
  }
  fake_viewer *new_viewer(term_session *s) {
    viewers.push_back(std::make_unique<fake_viewer>());
    fake_viewer *v = viewers.back().get();
    session_attach_viewer(s, v);
    return v;
  }
  // Output read from the child, as the terminal layer delivers it.
  static void read(term_session *s, const std::string &text) { session_output_read(s, chunk_of(text)); }
  // A session whose child runs (sleep), for the rules that need one; it is
  // ended by the test, through the session's own end.
  term_session *running_session(const std::string &id) {
    session_process_hooks({session_output_read, [](term_session *) noexcept {},
                           [](term_session *s, const pty_status *) noexcept {
                             s->end_set = true;
                             s->end_how = session_end_how::exited;
                           },
                           [](term_session *, int) noexcept {}});
    term_session *s = session_new(1 << 16);
    s->number = ++numbers;
    s->id = id;
    if (!s->id.empty()) sessions_add(s);
    s->started_ms = s->last_activity_ms = uv_now(server->loop);
    child_request request{nullptr, 0, "", nullptr, "peer", 80, 24, output_headroom};
    int rc = queue_spawn(s, request);
    EXPECT_GE(rc, 0);
    // The start goes on off the loop: the child is the session's once the
    // start has reported.
    if (rc == 1) run_until([s] { return s->process != nullptr; });
    EXPECT_NE(s->process, nullptr);
    return s;
  }
  // Lets the loop reap what the sessions' ends signalled.
  void reap() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (uv_run(server->loop, UV_RUN_ONCE) != 0 && std::chrono::steady_clock::now() < deadline) {
    }
  }
  // Runs the loop until done() or a generous bound; a timer of its own
  // keeps the loop alive, since the session's timers do not.
  template <typename F>
  void run_until(F done) {
    uv_timer_t keep;
    uv_timer_init(server->loop, &keep);
    uv_timer_start(&keep, [](uv_timer_t *) {}, 5, 5);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) uv_run(server->loop, UV_RUN_ONCE);
    uv_close(reinterpret_cast<uv_handle_t *>(&keep), nullptr);
    uv_run(server->loop, UV_RUN_NOWAIT);
  }
  // Sends what the viewer's writable turns would, until nothing is due.
  static void drain(term_session *s, fake_viewer *v) {
    for (int i = 0; i < 1000 && session_output_due(v); i++) {
      if (v->replay != nullptr) session_send_replay_piece(v);
      else if (!session_send_live(s, v)) break;
    }
  }
  void free_sessions() {
    for (term_session *s : made) {
      while (!s->viewers.empty()) session_unlink_viewer(s->viewers.back());
      share_free(s);
      session_output_forget(s);
      session_free(s);
    }
    made.clear();
  }
  uint64_t numbers = 0;
  std::vector<term_session *> made;
  std::vector<std::unique_ptr<fake_viewer>> viewers;
};

}  // namespace

// A resuming page names the offset it has seen: it gets the rest; when the
// history no longer holds that offset it gets a reset and the history from
// a clean cut, and is told to redraw.
TEST_F(Viewers, ResumeReplaysFromTheOffsetTheHistoryStillHolds) {
  term_session *s = new_session();
  s->output_started = true;
  read(s, "hello ");
  read(s, "world");
  struct {
    uint64_t from;
    std::string replay;
  } cases[] = {{0, "hello world"}, {6, "world"}, {11, ""}};
  for (auto &c : cases) {
    fake_viewer v{};
    bool redraw = true;
    ASSERT_TRUE(session_build_replay(s, &v, c.from, &redraw));
    EXPECT_FALSE(redraw) << c.from;
    EXPECT_EQ(v.identity_offset, c.from);
    EXPECT_EQ(v.sent_offset, 11u);
    if (c.replay.empty()) {
      EXPECT_EQ(v.replay, nullptr);
      continue;
    }
    v.session = s;
    while (v.replay != nullptr) session_send_replay_piece(&v);
    EXPECT_EQ(v.out, c.replay) << c.from;
  }
}

TEST_F(Viewers, ResumeFromAnOffsetTheHistoryLostRedrawsFromACleanCut) {
  term_session *s = new_session(history_floor_bytes);
  s->output_started = true;
  // More than the history keeps, with a line end now and then as a clean
  // place to cut.
  std::string line(99, 'x');
  line += '\n';
  for (int i = 0; i < 2000; i++) read(s, line);
  ASSERT_GT(history_start(s->history), 0u);
  fake_viewer v{};
  v.session = s;
  bool redraw = false;
  ASSERT_TRUE(session_build_replay(s, &v, 10, &redraw));
  EXPECT_TRUE(redraw);
  // The page's count starts where the replay (its prelude included) starts.
  uint64_t cut = history_clean_start(s->history);
  while (v.replay != nullptr) session_send_replay_piece(&v);
  EXPECT_EQ(v.identity_offset + v.out.size(), s->read_offset);
  EXPECT_GE(cut, history_start(s->history));
  EXPECT_EQ(v.out.substr(v.out.size() - line.size()), line);
}

// The one viewer of a session that is not shared paces the child: a chunk
// waits for it, it is woken with the chunk's size, and the chunk is freed
// once sent. A second viewer holds the chunk until it too has sent it.
TEST_F(Viewers, PacingViewersHoldTheOutputUntilEachHasSentIt) {
  term_session *s = new_session(0);
  s->output_started = true;
  fake_viewer *a = new_viewer(s);
  read(s, "one");
  EXPECT_EQ(s->pending_count, 1);
  EXPECT_EQ(a->wakes, 1);
  EXPECT_EQ(a->last_ready, 3u);
  drain(s, a);
  EXPECT_EQ(a->out, "one");
  EXPECT_EQ(s->pending_count, 0);
  EXPECT_EQ(s->bytes_out, 3u);

  fake_viewer *b = new_viewer(s);
  b->sent_offset = s->read_offset;
  read(s, "two");
  read(s, "three");
  EXPECT_EQ(s->pending_count, 2);
  EXPECT_EQ(b->wakes, 2) << "every viewer is asked for its turn";
  EXPECT_EQ(b->last_ready, 0u) << "more than one viewer: the usual way";
  drain(s, a);
  EXPECT_EQ(s->pending_count, 2) << "b has sent nothing yet";
  drain(s, b);
  EXPECT_EQ(s->pending_count, 0);
  EXPECT_EQ(a->out, "onetwothree");
  EXPECT_EQ(b->out, "twothree");
  EXPECT_EQ(s->bytes_out, 11u) << "each byte counted once";
}

// In a shared session the keyboard's holder paces the child; the others
// read the history at their own pace, woken together a little later, and
// one that falls past its bound starts again from a clean cut near the end.
TEST_F(Viewers, AMemberThatFallsBehindStartsAgainFromTheHistory) {
  term_session *s = new_session(4 << 20);
  s->output_started = true;
  fake_viewer *owner = new_viewer(s);
  ASSERT_TRUE(share_open(s, owner));
  fake_viewer *member = new_viewer(s);
  share_add_member(s, member, member_role::viewer);
  member->sent_offset = s->read_offset;
  EXPECT_TRUE(share_paces(owner));
  EXPECT_FALSE(share_paces(member));

  int woken = member->wakes;  // by the share state of its join
  read(s, "abc");
  EXPECT_EQ(member->wakes, woken) << "members are woken by the fan-out timer";
  drain(s, owner);
  EXPECT_EQ(s->pending_count, 0) << "a member holds no chunk";
  run_until([&] { return member->wakes > woken; });
  EXPECT_GT(member->wakes, woken);
  drain(s, member);
  EXPECT_EQ(member->out, "abc");

  // The member stops reading while more than its bound arrives.
  std::string block(64 * 1024, 'y');
  block.back() = '\n';
  uint64_t before = member->resyncs;
  for (uint64_t sent = 0; sent <= member_queue_bytes + block.size(); sent += block.size()) {
    read(s, block);
    drain(s, owner);
  }
  EXPECT_EQ(member->resyncs, before + 1);
  member->out.clear();
  drain(s, member);
  EXPECT_LT(member->out.size(), member_queue_bytes) << "it gets the tail, not everything it missed";
  EXPECT_EQ(member->sent_offset, s->read_offset);
}

// The keyboard's rules decide who paces the output and whose input counts;
// a command a member may not give is ignored.
TEST_F(Viewers, TheKeyboardMovesWhoPacesAndWhoTypes) {
  term_session *s = new_session();
  fake_viewer *owner = new_viewer(s);
  ASSERT_TRUE(share_open(s, owner));
  fake_viewer *controller = new_viewer(s);
  share_add_member(s, controller, member_role::controller);
  fake_viewer *watcher = new_viewer(s);
  share_add_member(s, watcher, member_role::viewer);
  std::vector<term_session *> followed;
  static std::vector<term_session *> *seen;
  seen = &followed;
  share_on_keyboard_moved([](term_session *moved) { seen->push_back(moved); });

  struct {
    fake_viewer *by;
    share_request request;
    fake_viewer *holder;  // afterwards
  } steps[] = {
      {watcher, {"request"}, owner},                      // a viewer never asks
      {controller, {"request"}, owner},                   // asked: the owner decides
      {owner, {"give", controller->member}, controller},  // given
      {watcher, {"take"}, controller},                    // only the owner takes
      {controller, {"release"}, owner},                   // given back
      {controller, {"request"}, owner},
      {owner, {"keep", controller->member}, owner},       // kept
      {owner, {"pass", watcher->member}, owner},          // a viewer cannot hold it
      {owner, {"pass", controller->member}, controller},
      {owner, {"take"}, owner},
  };
  for (auto &step : steps) {
    share_act(step.by, step.request);
    SCOPED_TRACE(step.request.action);
    for (fake_viewer *v : {owner, controller, watcher}) {
      EXPECT_EQ(share_paces(v), v == step.holder);
      EXPECT_EQ(share_may_input(v, "k", 1), v == step.holder);
    }
  }
  EXPECT_EQ(followed.size(), 4u) << "give, release, pass and take move it; the rest do not";
  EXPECT_TRUE(watcher->ignored_logged);
  share_on_keyboard_moved(nullptr);
}

// The owner removes a member: its viewer closes with words of its own.
TEST_F(Viewers, TheOwnerRemovesAMember) {
  term_session *s = new_session();
  fake_viewer *owner = new_viewer(s);
  ASSERT_TRUE(share_open(s, owner));
  fake_viewer *guest = new_viewer(s);
  share_add_member(s, guest, member_role::viewer);
  EXPECT_STREQ(guest->member_name, "guest 1");
  share_act(guest, {"remove", owner->member});
  EXPECT_EQ(owner->close_status, 0) << "only the owner removes";
  share_act(owner, {"remove", guest->member});
  EXPECT_EQ(guest->close_status, close_member_removed);
  EXPECT_EQ(guest->close_reason, member_removed_words);
  EXPECT_EQ(guest->member, 0u);
}

// The end closes every viewer with the words for why; the first reason
// stays.
TEST_F(Viewers, TheEndClosesEveryViewerWithItsWords) {
  struct {
    session_end_how how;
    const char *words;
  } cases[] = {{session_end_how::idle, "idle timeout"},
               {session_end_how::max_session, "session time limit reached"},
               {session_end_how::shutdown, "server shutting down"},
               {session_end_how::client_closed, ""}};
  for (auto &c : cases) {
    term_session *s = new_session();
    fake_viewer *a = new_viewer(s);
    fake_viewer *b = new_viewer(s);
    end_session(s, c.how, 4321);
    for (fake_viewer *v : {a, b}) {
      EXPECT_EQ(v->close_status, 4321);
      EXPECT_EQ(v->close_reason, c.words);
    }
    end_session(s, session_end_how::error, 1);
    EXPECT_EQ(s->end_how, c.how);
    EXPECT_EQ(a->close_status, 4321);
  }
}

// The last viewer of a resumable session with a running child goes: the
// session detaches, and ends once its detach timeout has passed; a late
// resume is then told it expired. A viewer that asked for the end, or a
// session without an id, ends at once.
TEST_F(Viewers, DetachAndExpiry) {
  server->detach_timeout = 1;
  struct {
    const char *id;
    bool end_asked;
    bool detaches;
  } cases[] = {{"a1.test", false, true}, {"a2.test", true, false}, {"", false, false}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.id);
    term_session *s = running_session(c.id);
    ASSERT_NE(s->process, nullptr);
    fake_viewer v{};
    session_attach_viewer(s, &v);
    v.end_asked = c.end_asked;
    session_viewer_gone(&v);
    EXPECT_EQ(v.session, nullptr);
    if (!c.detaches) {
      EXPECT_EQ(sessions_detached_count(), 0);
      continue;  // finished and freed
    }
    EXPECT_EQ(sessions_detached_count(), 1);
    EXPECT_TRUE(s->detached);
    run_until([] { return sessions_detached_count() == 0; });
    EXPECT_EQ(sessions_detached_count(), 0);
    EXPECT_EQ(sessions_find(c.id), nullptr);
    EXPECT_EQ(sessions_gone(c.id, uv_now(server->loop), 3600 * 1000), session_gone::expired);
  }
  reap();
}

// A resume needs the secret and the identity the session started with, and
// an offset within the output; the newest one takes the session over: the
// viewer that showed it is closed with its own words, the secret changes,
// and the terminal takes the new window's size.
TEST_F(Viewers, TheNewestResumeTakesTheSessionOver) {
  server->detach_timeout = 30;
  term_session *s = running_session("");
  ASSERT_NE(s->process, nullptr);
  s->identity = "user:alice";
  s->output_started = true;
  fake_viewer first{};
  session_attach_viewer(s, &first);
  session_make_identity(s, &first, "test");
  ASSERT_FALSE(s->id.empty());
  EXPECT_EQ(s->id.substr(s->id.size() - 5), ".test");
  EXPECT_EQ(sessions_find(s->id), s);
  std::string secret = first.secret;
  read(s, "12345");
  drain(s, &first);

  struct {
    std::string secret;
    std::string identity;
    uint64_t from;
    bool allowed;
  } cases[] = {{secret, "user:alice", 0, true},    {secret, "user:alice", 5, true},
               {secret, "user:alice", 6, false},   {secret + "x", "user:alice", 0, false},
               {secret, "user:bob", 0, false},     {"", "user:alice", 0, false}};
  for (auto &c : cases)
    EXPECT_EQ(session_resume_allowed(s, c.secret, c.identity, c.from), c.allowed)
        << c.secret << " " << c.identity << " " << c.from;

  fake_viewer next{};
  bool redraw = true;
  ASSERT_TRUE(session_resume_replay(s, &next, 2, &redraw));
  EXPECT_FALSE(redraw);
  std::string fresh = session_fresh_secret();
  std::string kept = fresh;
  session_take_over(s, &next, &fresh, 100, 30, redraw);
  EXPECT_EQ(first.session, nullptr);
  EXPECT_EQ(first.close_status, close_taken_over);
  EXPECT_EQ(first.close_reason, taken_over_words);
  ASSERT_EQ(s->viewers.size(), 1u);
  EXPECT_EQ(s->viewers[0], &next);
  EXPECT_TRUE(next.identity_due);
  EXPECT_EQ(std::string(next.secret), kept);
  EXPECT_EQ(fresh.find_first_not_of('\0'), std::string::npos) << "the text is wiped";
  EXPECT_TRUE(secret_matches(s->secret, kept));
  EXPECT_FALSE(secret_matches(s->secret, secret));
  uint16_t columns = 0, rows = 0;
  pty_size(s->process, &columns, &rows);
  EXPECT_EQ(columns, 100);
  EXPECT_EQ(rows, 30);
  while (next.replay != nullptr) session_send_replay_piece(&next);
  EXPECT_EQ(next.out, "345");

  end_session(s, session_end_how::shutdown, close_normal);
  EXPECT_EQ(next.close_status, close_normal);
  EXPECT_EQ(next.close_reason, "server shutting down");
  session_viewer_gone(&next);  // its connection has closed: the session ends
  EXPECT_EQ(sessions_detached_count(), 0);
  reap();
}
