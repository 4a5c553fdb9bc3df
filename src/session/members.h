// A session seen by more than one browser: its members (the owner and the
// viewers that joined with a link), their roles and names, the one
// keyboard, the two link secrets, and the limits on what members do. The
// rules alone: the members' messages are read and written in net/share.
// What the members are sent of the output is the session's
// (session/viewers.h); this file decides who may type, resize and pause.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/token_bucket.h"
#include "session/keyboard.h"
#include "session/session_key.h"
#include "session/viewer.h"

struct term_session;

struct session_share {
  keyboard kb;
  // The link secrets: compared through their hashes only; the text is kept
  // for the owner's page, which shows the links again after a reload.
  secret_hash view_hash{};
  secret_hash control_hash{};
  std::string view;
  std::string control;
  uint32_t next_member = 2;
  uint32_t guests = 0;  // joiners named "guest N" so far
  bool owner_count_off = false;  // the owner's connection was started again from the history
  uint32_t generation = 1;       // of the links: a member keeps the one it joined with
  token_bucket rate{};           // the joiners' acts together
  token_bucket joins[2]{};       // joins by the view link, by the control link
  // Acts refused over the limits (commands, joins) since they were last
  // told, and when the first of them came.
  uint64_t limited[2] = {};
  uint64_t limited_since_ms = 0;
  // Members hear of changes together, at most every state_every_ms: then
  // the part of the state that is the same for everyone is built once.
  bool state_waiting = false;
  uint64_t told_ms = 0;
  std::string common;            // empty: to be built again
};

const char *role_name(member_role role);
inline member_role role_of(const session_viewer *conn) { return static_cast<member_role>(conn->role); }

// Who follows the keyboard once a rule has moved it (the terminal takes
// the new holder's size, and a pause of the previous holder's is lifted):
// the session handler registers itself here once at start-up, so that
// this file needs nothing of it.
void share_on_keyboard_moved(void (*follow)(term_session *session));

// The close status and words of a member the owner removed.
constexpr int close_member_removed = 4006;
constexpr const char *member_removed_words = "removed by the owner";

// Gives a session that may be shared (--share, a resumable page session)
// its links and keyboard, with owner holding it. False when no random bytes
// could be had: the session then is not shared.
bool share_open(term_session *session, session_viewer *owner);
// Frees the record (and wipes the secrets); for the session's end.
void share_free(term_session *session);
// Closes the timer that tells members of changes; for the teardown.
void share_close();

// Whether the output of conn's session waits for conn: in a session that is
// not shared, for its viewer; in a shared one only for the keyboard
// holder's. The same viewer steers: its resizes and pauses count.
bool share_paces(const session_viewer *conn);

// The role a link secret opens, checked in constant time; false for an
// unknown role or a wrong secret.
bool share_secret_opens(const term_session *session, std::string_view role, std::string_view secret,
                        member_role *opened);
// Joined members now (the owner not counted).
int share_joined_count(const term_session *session);
// Whether a join with a link of role is within the link's rate limit;
// a storm of refused ones is logged once with a count.
bool share_may_join(term_session *session, member_role role);
// conn (attached already) becomes a member: id, name, role; announced.
void share_add_member(term_session *session, session_viewer *conn, member_role role);
// The owner's viewer is back (a reattach): it is member 1 again and takes
// the keyboard when nobody holds it.
void share_owner_back(term_session *session, session_viewer *conn);
// conn (unlinked already) has gone: its keyboard and requests go, and the
// others hear of it.
void share_member_left(term_session *session, session_viewer *conn);

// conn was started again from the history: when it is the owner's, its
// page's count of the output has a gap until the owner attaches anew.
void share_note_resync(term_session *session, const session_viewer *conn);
bool share_owner_count_off(const term_session *session);

// Whether a member's input reaches the child: the holder's only; the
// first dropped one tells the member; only keys typed keep the keyboard
// from returning for idleness.
bool share_may_input(session_viewer *conn, const char *data, size_t len);
// The holder's new size goes to every member.
void share_size_changed(term_session *session);

// A member's command, as its message named it: "take" the keyboard (the
// owner), "remove" a member ("to"; the owner), "revoke" the links (the
// owner; with remove, those who came by the old links go too), and the
// keyboard's "request", "give", "keep", "pass" and "release". Anything not
// understood or not entitled is ignored (logged once per member).
struct share_request {
  std::string action;
  uint32_t to = 0;
  bool remove = false;
};
void share_act(session_viewer *conn, const share_request &request);
// A command of conn's was ignored: logged the first time.
void share_ignored(session_viewer *conn, const char *why);

// Every member is to get its share state anew: at once, or when changes
// come fast together with the others of the next quarter second.
void share_tell_all(term_session *session);

// Milliseconds until conn's keyboard returns for idleness; UINT64_MAX when
// conn does not hold one that can.
uint64_t share_idle_wait(const session_viewer *conn);
// At conn's timer: returns its keyboard when its idle time has passed.
void share_check_idle(session_viewer *conn);
