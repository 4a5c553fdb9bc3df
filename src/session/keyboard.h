// Who may type into a shared session: one keyboard, held by one member at a
// time. The rules alone, without connections or clocks of their own, so
// that each one can be checked from a table: the owner holds it at the
// start; a controller asks and the holder gives or keeps; the holder passes
// it to a controller or the owner, or releases it; it goes back to the owner
// when its holder leaves or has not typed for keyboard_idle_ms; with the
// owner away nobody holds it and the first request takes it; the owner
// may take it back at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/token_bucket.h"

// A holder other than the owner that has not typed for this long loses the
// keyboard to the owner.
constexpr uint64_t keyboard_idle_ms = 120 * 1000;

// How often a member may act on the keyboard or the links (ask, give,
// keep, pass, give back, revoke), and all of a session's joiners together:
// a few moves at once, then a steady trickle, so that a storm of them
// costs a handful of log and audit lines, not one per message. The owner's
// take and remove are never limited, and the owner's acts count against
// its own limit only, so joiners cannot spend it.
constexpr rate_rule share_member_rate{4, 2000};
constexpr rate_rule share_session_rate{8, 1000};
// Joins by one link of a session: enough for a crowd arriving, not for a
// loop of joins and leaves that keeps the session busy.
constexpr rate_rule share_join_rate{64, 50};

enum class member_role : uint8_t { owner, controller, viewer };

struct keyboard {
  uint32_t owner = 1;           // the owner's member id
  bool owner_present = true;    // the owner has a connection
  uint32_t holder = 1;          // member id of the holder; 0: nobody
  uint64_t last_input_ms = 0;   // the holder's last input, or when it got the keyboard
  std::vector<uint32_t> requests;  // members asking for it, oldest first
};

// What a rule did, for the caller to announce: nothing (ignored: the member
// is not entitled, or it changes nothing); a request was added; a request
// was answered without a change of holder; the keyboard went to another
// member (passed) or back to the owner, or to nobody (returned).
enum class keyboard_change { none, requested, declined, passed, returned };

// A controller (or the owner) asks. With nobody holding it, it is taken at
// once (passed).
keyboard_change keyboard_request(keyboard *kb, uint32_t member, member_role role, uint64_t now_ms);
// The holder gives it to a member that asked (passed), or keeps it (declined).
keyboard_change keyboard_give(keyboard *kb, uint32_t member, uint32_t to, uint64_t now_ms);
keyboard_change keyboard_keep(keyboard *kb, uint32_t member, uint32_t to);
// The holder passes it to any member that may hold it (to_role: owner or
// controller; a viewer never holds it).
keyboard_change keyboard_pass(keyboard *kb, uint32_t member, uint32_t to, member_role to_role, uint64_t now_ms);
// The holder gives it back to the owner (nobody when the owner is away).
keyboard_change keyboard_release(keyboard *kb, uint32_t member, uint64_t now_ms);
// The owner takes it, from whoever holds it (returned); nothing when the
// owner holds it already or member is not the owner.
keyboard_change keyboard_take(keyboard *kb, uint32_t member, uint64_t now_ms);
// Whether member's input reaches the child; the holder's input counts as
// activity for the idle return when it is typing (keyboard_typed).
bool keyboard_input(keyboard *kb, uint32_t member, bool typing, uint64_t now_ms);
// Whether a piece of input is someone typing: not an empty message, and
// not only the focus reports a page sends when its window gains or loses
// the focus (ESC [ I, ESC [ O), which come without a key.
bool keyboard_typed(const char *data, size_t len);
// A member's connection has gone: its request goes; a holder's keyboard
// returns to the owner, the owner's to nobody.
keyboard_change keyboard_left(keyboard *kb, uint32_t member, uint64_t now_ms);
// The owner is back: it takes the keyboard when nobody holds it.
keyboard_change keyboard_owner_back(keyboard *kb, uint64_t now_ms);
// When the holder's keyboard returns for idleness; UINT64_MAX when it never
// does (the owner or nobody holds it).
uint64_t keyboard_idle_deadline(const keyboard *kb);
// Returns the keyboard to the owner when its deadline has come.
keyboard_change keyboard_check_idle(keyboard *kb, uint64_t now_ms);
