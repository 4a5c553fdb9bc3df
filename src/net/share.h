// A session seen by more than one browser: its members (the owner and the
// connections that joined with a link), their roles and names, the one
// keyboard, the two link secrets, and the SHARE_STATE / SHARE_COMMAND
// messages. What the members are sent of the output is the attach path's
// (net/attach.h); this file decides who may type, resize and pause.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/tty_session.h"
#include "session/keyboard.h"

// Gives a session that may be shared (--share, a resumable page session)
// its links and keyboard, with conn as the owner holding it. False when no
// random bytes could be had: the session then is not shared.
// Who follows the keyboard once a rule has moved it (the terminal takes
// the new holder's size, and a pause of the previous holder's is lifted):
// the session handler registers itself here once at start-up, so that
// this file needs nothing of it.
void share_on_keyboard_moved(void (*follow)(term_session *session));
// And how a member the owner removed is closed (with close_member_removed
// and member_removed_words).
void share_on_member_removed(void (*close)(tty_session *conn, int status, const char *reason));

// The close status and words of a member the owner removed.
constexpr int close_member_removed = 4006;
constexpr const char *member_removed_words = "removed by the owner";

bool share_open(term_session *session, tty_session *owner);
// Frees the record (and wipes the secrets); for the session's end.
void share_free(term_session *session);
// Closes the timer that tells members of changes; for the teardown.
void share_close();

// Whether the output of conn's session waits for conn: in a session that is
// not shared, for its connection; in a shared one only for the keyboard
// holder's.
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
void share_add_member(term_session *session, tty_session *conn, member_role role);
// The owner's connection is back (a reattach): it is member 1 again and
// takes the keyboard when nobody holds it.
void share_owner_back(term_session *session, tty_session *conn);
// conn (unlinked already) has gone: its keyboard and requests go, and the
// others hear of it.
void share_member_left(term_session *session, tty_session *conn);

// conn was started again from the history: when it is the owner's, its
// page's count of the output has a gap until the owner attaches anew.
void share_note_resync(term_session *session, const tty_session *conn);
bool share_owner_count_off(const term_session *session);

// Gates for the messages of a member. Input: the holder's only; the first
// dropped one tells the member; only keys typed keep the keyboard from
// returning for idleness. Resize and pause: the holder's only.
bool share_may_input(tty_session *conn, const char *data, size_t len);
bool share_may_steer(const tty_session *conn);
// The holder's new size goes to every member.
void share_size_changed(term_session *session);

// A SHARE_COMMAND message; anything not understood or not entitled is
// ignored (logged once per connection). Besides the keyboard's rules, the
// owner may "take" the keyboard, "remove" a member ("to"), and revoke with
// "remove": true to remove those who came by the old links too.
void share_command(tty_session *conn, const char *payload, size_t len);

// Writes conn's SHARE_STATE (from the writable callback); false when the
// connection did not take it.
bool share_send_state(tty_session *conn);
// Every member is to get a new SHARE_STATE: at once, or when changes come
// fast together with the others of the next quarter second.
void share_tell_all(term_session *session);

// Milliseconds until conn's keyboard returns for idleness; UINT64_MAX when
// conn does not hold one that can.
uint64_t share_idle_wait(const tty_session *conn);
// At conn's timer: returns its keyboard when its idle time has passed.
void share_check_idle(tty_session *conn);
