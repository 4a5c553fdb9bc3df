#include "session/members.h"

#include <libwebsockets.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service/events.h"
#include "service/settings.h"
#include "session/pty.h"
#include "session/session.h"
#include "session/session_key.h"

namespace {

// Bytes of a link secret (128 bits).
constexpr size_t link_secret_bytes = 16;

// Members are told of changes at most this often, so that a crowd joining
// or leaving costs each member one list every so often, not one per change.
constexpr uint64_t state_every_ms = 250;
uv_timer_t state_timer;
bool state_timer_open = false;
std::vector<term_session *> states_waiting;

// A storm of refused acts is told once with a count: when more come this
// long after the first, or when the last member leaves.
constexpr uint64_t limited_report_ms = 10 * 1000;
enum limited_act { limited_command, limited_join };
constexpr const char *limited_what[2] = {"commands", "joins"};
constexpr const char *limited_words[2] = {"share commands", "joins"};

uint64_t now_ms() { return uv_now(server->loop); }

}  // namespace

const char *role_name(member_role role) {
  switch (role) {
    case member_role::owner: return "owner";
    case member_role::controller: return "controller";
    case member_role::viewer: break;
  }
  return "viewer";
}

namespace {

void wipe(std::string *text) {
  explicit_bzero(text->data(), text->size());
  text->clear();
}

// New secrets for both links; false (and the old ones kept) without random bytes.
bool new_links(session_share *share) {
  std::string view = random_token(link_secret_bytes);
  std::string control = random_token(link_secret_bytes);
  if (view.empty() || control.empty()) return false;
  wipe(&share->view);
  wipe(&share->control);
  share->view_hash = hash_secret(view);
  share->control_hash = hash_secret(control);
  share->view = std::move(view);
  share->control = std::move(control);
  return true;
}

// What everyone sees of a member: the name it is known by, else fallback,
// cut to fit.
void set_name(session_viewer *conn, const std::string &fallback) {
  std::string name = conn->known_name;
  if (name.empty()) name = fallback;
  size_t n = std::min(name.size(), sizeof(conn->member_name) - 1);
  // A cut never splits a UTF-8 sequence.
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  memcpy(conn->member_name, name.data(), n);
  conn->member_name[n] = '\0';
}

session_viewer *member_conn(const term_session *session, uint32_t member) {
  for (session_viewer *conn : session->viewers)
    if (conn->member == member && member != 0) return conn;
  return nullptr;
}

const char *name_of(const term_session *session, uint32_t member) {
  session_viewer *conn = member_conn(session, member);
  return conn != nullptr ? conn->member_name : "";
}

void announce_of(event_kind kind, const term_session *session, const session_viewer *conn, uint32_t to = 0) {
  member_event m{conn->member, conn->member_name, role_name(role_of(conn)), to, name_of(session, to), conn->number, conn->send_buffer};
  announce_member(kind, session->number, conn->address, conn->user, m);
}

void (*follow_keyboard)(term_session *session) = nullptr;

// After a rule changed the holder: logged, announced (by who did it), and
// the session follows the new holder.
void keyboard_moved(term_session *session, const session_viewer *by, keyboard_change change) {
  uint32_t holder = session->share->kb.holder;
  lwsl_notice(SESSION_LOG "keyboard %s member %u (%s)\n", session_log_id(session->number),
              change == keyboard_change::returned ? "returned to" : "passed to", holder,
              holder != 0 ? name_of(session, holder) : "nobody");
  announce_of(change == keyboard_change::returned ? event_kind::keyboard_returned : event_kind::keyboard_passed,
              session, by, holder);
  if (follow_keyboard != nullptr) follow_keyboard(session);
}

// Acts on what a rule did.
void after_rule(term_session *session, session_viewer *by, keyboard_change change) {
  switch (change) {
    case keyboard_change::none:
      return;
    case keyboard_change::requested:
      announce_of(event_kind::keyboard_requested, session, by);
      break;
    case keyboard_change::declined:
      break;
    case keyboard_change::passed:
    case keyboard_change::returned:
      keyboard_moved(session, by, change);
      break;
  }
  share_tell_all(session);
}

void report_limited(term_session *session) {
  session_share *share = session->share;
  for (int i = 0; i < 2; i++) {
    if (share->limited[i] == 0) continue;
    lwsl_notice(SESSION_LOG "%llu %s refused over the rate limit\n", session_log_id(session->number),
                static_cast<unsigned long long>(share->limited[i]), limited_words[i]);
    announce_share_limited(session->number, limited_what[i], share->limited[i]);
    share->limited[i] = 0;
  }
}

// An act refused over its limit: the first of a storm is logged, the rest
// only counted.
void note_limited(term_session *session, limited_act what) {
  session_share *share = session->share;
  uint64_t now = now_ms();
  if (share->limited[0] + share->limited[1] == 0) {
    share->limited_since_ms = now;
    lwsl_warn(SESSION_LOG "%s over the rate limit are refused; how many is logged later\n",
              session_log_id(session->number), limited_words[what]);
  }
  share->limited[what]++;
  if (now - share->limited_since_ms >= limited_report_ms) report_limited(session);
}

// Every member gets the state anew now.
void tell_now(term_session *session) {
  session->share->told_ms = now_ms();
  for (session_viewer *conn : session->viewers) {
    if (conn->member == 0) continue;
    conn->share_state_due = true;
    viewer_wake(conn);
  }
}

void state_cb(uv_timer_t *) {
  uint64_t now = now_ms();
  std::vector<term_session *> later;
  uint64_t wait = state_every_ms;
  for (term_session *session : states_waiting) {
    uint64_t due = session->share->told_ms + state_every_ms;
    if (now >= due) {
      session->share->state_waiting = false;
      tell_now(session);
    } else {
      later.push_back(session);
      wait = std::min(wait, due - now);
    }
  }
  states_waiting.swap(later);
  if (!states_waiting.empty()) uv_timer_start(&state_timer, state_cb, wait, 0);
}

// conn's membership ends (it left, or was removed): announced, and its
// keyboard and request go. others: anyone is still there to hear of it.
void leave(term_session *session, session_viewer *conn, bool others) {
  session_share *share = session->share;
  // The owner's leaving is a detach or the end when nobody else is there.
  if (others || conn->member != share->kb.owner) announce_of(event_kind::member_left, session, conn);
  keyboard_change change = keyboard_left(&share->kb, conn->member, now_ms());
  if (change != keyboard_change::none && others) keyboard_moved(session, conn, change);
}

// The owner (by) removes target: it is no member from now on, and its
// connection closes with words of its own.
void remove_member(term_session *session, session_viewer *by, session_viewer *target) {
  lwsl_notice(SESSION_LOG "member %u (%s) removed by the owner\n", session_log_id(session->number), target->member,
              target->member_name);
  member_event m{target->member, target->member_name, role_name(role_of(target)), 0, ""};
  announce_member(event_kind::member_removed, session->number, by->address, by->user, m);
  leave(session, target, true);
  target->member = 0;
  share_tell_all(session);
  viewer_close(target, close_member_removed, member_removed_words);
}

// The owner (by) replaces both links; with remove, those who came by the
// old ones go as well (not those of links revoked before).
void revoke_links(term_session *session, session_viewer *by, bool remove) {
  session_share *share = session->share;
  if (!new_links(share)) {
    lwsl_err(SESSION_LOG "no random bytes for new share links: the old ones stay\n", session_log_id(by->id));
    return;
  }
  uint32_t old = share->generation++;
  lwsl_notice(SESSION_LOG "share links revoked\n", session_log_id(session->number));
  announce_of(event_kind::links_revoked, session, by);
  if (remove) {
    std::vector<session_viewer *> members;
    for (session_viewer *c : session->viewers) members.push_back(c);
    for (session_viewer *c : members)
      if (c->member > share->kb.owner && c->link_generation == old) remove_member(session, by, c);
  }
  share_tell_all(session);
}

}  // namespace

void share_ignored(session_viewer *conn, const char *why) {
  if (conn->ignored_logged) return;
  conn->ignored_logged = true;
  lwsl_warn(SESSION_LOG "ignored a share command: %s (further ones are not logged)\n", session_log_id(conn->id),
            why);
}

void share_on_keyboard_moved(void (*follow)(term_session *session)) { follow_keyboard = follow; }

bool share_open(term_session *session, session_viewer *owner) {
  auto share = std::make_unique<session_share>();
  if (!new_links(share.get())) {
    lwsl_warn(SESSION_LOG "no random bytes for share links: the session cannot be shared\n",
              session_log_id(session->number));
    return false;
  }
  share->kb.last_input_ms = now_ms();
  session->share = share.release();
  owner->member = session->share->kb.owner;
  owner->role = static_cast<uint8_t>(member_role::owner);
  set_name(owner, "owner");
  owner->share_state_due = true;
  return true;
}

void share_free(term_session *session) {
  if (session->share == nullptr) return;
  report_limited(session);
  states_waiting.erase(std::remove(states_waiting.begin(), states_waiting.end(), session), states_waiting.end());
  wipe(&session->share->view);
  wipe(&session->share->control);
  delete session->share;
  session->share = nullptr;
}

void share_close() {
  for (term_session *session : states_waiting) session->share->state_waiting = false;
  states_waiting.clear();
  if (!state_timer_open) return;
  state_timer_open = false;
  uv_close(reinterpret_cast<uv_handle_t *>(&state_timer), [](uv_handle_t *) noexcept {});
}

bool share_paces(const session_viewer *conn) {
  const term_session *session = conn->session;
  if (session == nullptr || session->share == nullptr) return true;
  return conn->member != 0 && conn->member == session->share->kb.holder;
}

bool share_secret_opens(const term_session *session, std::string_view role, std::string_view secret,
                        member_role *opened) {
  if (session->share == nullptr) return false;
  // Both are compared, so the time taken does not tell which one came close.
  bool view = secret_matches(session->share->view_hash, secret);
  bool control = secret_matches(session->share->control_hash, secret);
  if (role == "view" && view) *opened = member_role::viewer;
  else if (role == "control" && control) *opened = member_role::controller;
  else return false;
  return true;
}

int share_joined_count(const term_session *session) {
  return static_cast<int>(std::count_if(session->viewers.begin(), session->viewers.end(),
                                        [](const session_viewer *c) { return c->member > 1; }));
}

void share_add_member(term_session *session, session_viewer *conn, member_role role) {
  session_share *share = session->share;
  conn->member = share->next_member++;
  conn->role = static_cast<uint8_t>(role);
  conn->link_generation = share->generation;
  set_name(conn, "guest " + std::to_string(share->guests + 1));
  if (strncmp(conn->member_name, "guest ", 6) == 0) share->guests++;
  lwsl_notice(SESSION_LOG "member %u (%s) joined as %s from %s\n", session_log_id(session->number), conn->member,
              conn->member_name, role_name(role), conn->address);
  announce_of(event_kind::member_joined, session, conn);
  share_tell_all(session);
  // Its own first state does not wait for the others'.
  conn->share_state_due = true;
}

bool share_may_join(term_session *session, member_role role) {
  if (token_take(&session->share->joins[role == member_role::controller ? 1 : 0], share_join_rate, now_ms()))
    return true;
  note_limited(session, limited_join);
  return false;
}

void share_note_resync(term_session *session, const session_viewer *conn) {
  if (session->share != nullptr && conn->member == session->share->kb.owner) session->share->owner_count_off = true;
}

bool share_owner_count_off(const term_session *session) {
  return session->share != nullptr && session->share->owner_count_off;
}

void share_owner_back(term_session *session, session_viewer *conn) {
  session_share *share = session->share;
  share->owner_count_off = false;
  conn->member = share->kb.owner;
  conn->role = static_cast<uint8_t>(member_role::owner);
  set_name(conn, "owner");
  keyboard_change change = keyboard_owner_back(&share->kb, now_ms());
  if (change != keyboard_change::none) keyboard_moved(session, conn, change);
  share_tell_all(session);
}

void share_member_left(term_session *session, session_viewer *conn) {
  session_share *share = session->share;
  if (share == nullptr || conn->member == 0) return;
  lwsl_notice(SESSION_LOG "member %u (%s) left\n", session_log_id(session->number), conn->member,
              conn->member_name);
  bool others = !session->viewers.empty();
  leave(session, conn, others);
  if (others) share_tell_all(session);
  // The last one gone, a storm is over (and the recording still open).
  else report_limited(session);
}

bool share_may_input(session_viewer *conn, const char *data, size_t len) {
  term_session *session = conn->session;
  if (session == nullptr || session->share == nullptr) return true;
  if (keyboard_input(&session->share->kb, conn->member, keyboard_typed(data, len), now_ms())) return true;
  if (!conn->told_no_keyboard) {
    conn->told_no_keyboard = true;
    conn->share_state_due = true;
    viewer_wake(conn);
  }
  return false;
}

void share_size_changed(term_session *session) { share_tell_all(session); }

// Right away when the members were not told for a while, else together
// with the other changes at the next turn of the state timer.
void share_tell_all(term_session *session) {
  session_share *share = session->share;
  share->common.clear();
  if (share->state_waiting) return;
  uint64_t now = now_ms();
  if (share->told_ms == 0 || now >= share->told_ms + state_every_ms) return tell_now(session);
  if (!state_timer_open && uv_timer_init(server->loop, &state_timer) == 0) {
    state_timer_open = true;
    uv_unref(reinterpret_cast<uv_handle_t *>(&state_timer));
  }
  if (!state_timer_open) return tell_now(session);
  share->state_waiting = true;
  states_waiting.push_back(session);
  if (uv_is_active(reinterpret_cast<uv_handle_t *>(&state_timer)) == 0)
    uv_timer_start(&state_timer, state_cb, share->told_ms + state_every_ms - now, 0);
}

uint64_t share_idle_wait(const session_viewer *conn) {
  const term_session *session = conn->session;
  if (session == nullptr || session->share == nullptr || conn->member != session->share->kb.holder)
    return UINT64_MAX;
  uint64_t deadline = keyboard_idle_deadline(&session->share->kb);
  if (deadline == UINT64_MAX) return UINT64_MAX;
  uint64_t now = now_ms();
  return deadline > now ? deadline - now : 0;
}

void share_check_idle(session_viewer *conn) {
  term_session *session = conn->session;
  if (session == nullptr || session->share == nullptr || conn->member != session->share->kb.holder) return;
  keyboard_change change = keyboard_check_idle(&session->share->kb, now_ms());
  if (change == keyboard_change::none) return;
  lwsl_notice(SESSION_LOG "member %u (%s) idle for %llu s: the keyboard returns\n", session_log_id(session->number),
              conn->member, conn->member_name, static_cast<unsigned long long>(keyboard_idle_ms / 1000));
  after_rule(session, conn, change);
}

// The owner's take and remove act at once; every other act counts against
// the member's limit, and a joiner's against the session's as well.
void share_act(session_viewer *conn, const share_request &request) {
  term_session *session = conn->session;
  session_share *share = session->share;
  bool owner = role_of(conn) == member_role::owner;
  keyboard *kb = &share->kb;
  uint64_t now = now_ms();
  if (request.action == "take") {
    keyboard_change change = keyboard_take(kb, conn->member, now);
    if (change == keyboard_change::none) return share_ignored(conn, "take from a member that is not the owner, or nothing to take");
    return after_rule(session, conn, change);
  }
  if (request.action == "remove") {
    session_viewer *target = member_conn(session, request.to);
    if (!owner) return share_ignored(conn, "remove from a member that is not the owner");
    if (target == nullptr || target == conn) return share_ignored(conn, "remove of no member");
    return remove_member(session, conn, target);
  }
  if (!token_take(&conn->share_rate, share_member_rate, now) ||
      (!owner && !token_take(&share->rate, share_session_rate, now)))
    return note_limited(session, limited_command);
  keyboard_change change = keyboard_change::none;
  if (request.action == "request") {
    change = keyboard_request(kb, conn->member, role_of(conn), now);
  } else if (request.action == "give") {
    change = keyboard_give(kb, conn->member, request.to, now);
  } else if (request.action == "keep") {
    change = keyboard_keep(kb, conn->member, request.to);
  } else if (request.action == "pass") {
    session_viewer *target = member_conn(session, request.to);
    if (target != nullptr) change = keyboard_pass(kb, conn->member, request.to, role_of(target), now);
  } else if (request.action == "release") {
    change = keyboard_release(kb, conn->member, now);
  } else if (request.action == "revoke") {
    if (!owner) return share_ignored(conn, "revoke from a member that is not the owner");
    return revoke_links(session, conn, request.remove);
  } else {
    return share_ignored(conn, "unknown action");
  }
  if (change == keyboard_change::none) return share_ignored(conn, "not entitled, or nothing to do");
  after_rule(session, conn, change);
}
