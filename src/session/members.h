// The record of a shared session: the one keyboard, the two link secrets,
// who joined, and the limits on what members do. Kept with the session; the
// members themselves are its viewers (session/viewer.h).
#pragma once

#include <cstdint>
#include <string>

#include "base/token_bucket.h"
#include "session/keyboard.h"
#include "session/session_key.h"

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
