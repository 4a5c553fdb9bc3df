#include "session/keyboard.h"

#include <algorithm>

namespace {

bool asked(const keyboard *kb, uint32_t member) {
  return std::find(kb->requests.begin(), kb->requests.end(), member) != kb->requests.end();
}

void drop_request(keyboard *kb, uint32_t member) {
  kb->requests.erase(std::remove(kb->requests.begin(), kb->requests.end(), member), kb->requests.end());
}

// The keyboard goes to member; its own request is answered by that.
keyboard_change hand_to(keyboard *kb, uint32_t member, uint64_t now_ms) {
  kb->holder = member;
  kb->last_input_ms = now_ms;
  drop_request(kb, member);
  return keyboard_change::passed;
}

// Back to the owner, or to nobody while the owner is away. Requests stay:
// the next holder sees them.
keyboard_change give_back(keyboard *kb, uint64_t now_ms) {
  kb->holder = kb->owner_present ? kb->owner : 0;
  kb->last_input_ms = now_ms;
  drop_request(kb, kb->holder);
  return keyboard_change::returned;
}

}  // namespace

keyboard_change keyboard_request(keyboard *kb, uint32_t member, member_role role, uint64_t now_ms) {
  if (role == member_role::viewer || member == 0 || member == kb->holder) return keyboard_change::none;
  if (kb->holder == 0) return hand_to(kb, member, now_ms);
  if (asked(kb, member)) return keyboard_change::none;
  kb->requests.push_back(member);
  return keyboard_change::requested;
}

keyboard_change keyboard_give(keyboard *kb, uint32_t member, uint32_t to, uint64_t now_ms) {
  if (member == 0 || member != kb->holder || !asked(kb, to)) return keyboard_change::none;
  return hand_to(kb, to, now_ms);
}

keyboard_change keyboard_keep(keyboard *kb, uint32_t member, uint32_t to) {
  if (member == 0 || member != kb->holder || !asked(kb, to)) return keyboard_change::none;
  drop_request(kb, to);
  return keyboard_change::declined;
}

keyboard_change keyboard_pass(keyboard *kb, uint32_t member, uint32_t to, member_role to_role, uint64_t now_ms) {
  if (member == 0 || member != kb->holder || to == 0 || to == member || to_role == member_role::viewer)
    return keyboard_change::none;
  if (to == kb->owner && !kb->owner_present) return keyboard_change::none;
  return hand_to(kb, to, now_ms);
}

keyboard_change keyboard_release(keyboard *kb, uint32_t member, uint64_t now_ms) {
  if (member == 0 || member != kb->holder || member == kb->owner) return keyboard_change::none;
  return give_back(kb, now_ms);
}

keyboard_change keyboard_take(keyboard *kb, uint32_t member, uint64_t now_ms) {
  if (member == 0 || member != kb->owner || !kb->owner_present || kb->holder == member) return keyboard_change::none;
  hand_to(kb, member, now_ms);
  return keyboard_change::returned;
}

bool keyboard_input(keyboard *kb, uint32_t member, bool typing, uint64_t now_ms) {
  if (member == 0 || member != kb->holder) return false;
  if (typing) kb->last_input_ms = now_ms;
  return true;
}

bool keyboard_typed(const char *data, size_t len) {
  size_t i = 0;
  while (i + 3 <= len && data[i] == '\x1b' && data[i + 1] == '[' && (data[i + 2] == 'I' || data[i + 2] == 'O')) i += 3;
  return i < len;
}

keyboard_change keyboard_left(keyboard *kb, uint32_t member, uint64_t now_ms) {
  drop_request(kb, member);
  if (member == kb->owner) kb->owner_present = false;
  if (member == 0 || member != kb->holder) return keyboard_change::none;
  return give_back(kb, now_ms);
}

keyboard_change keyboard_owner_back(keyboard *kb, uint64_t now_ms) {
  kb->owner_present = true;
  if (kb->holder != 0) return keyboard_change::none;
  return give_back(kb, now_ms);
}

uint64_t keyboard_idle_deadline(const keyboard *kb) {
  if (kb->holder == 0 || kb->holder == kb->owner) return UINT64_MAX;
  return kb->last_input_ms + keyboard_idle_ms;
}

keyboard_change keyboard_check_idle(keyboard *kb, uint64_t now_ms) {
  if (now_ms < keyboard_idle_deadline(kb)) return keyboard_change::none;
  return give_back(kb, now_ms);
}
