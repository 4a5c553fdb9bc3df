#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session/keyboard.h"

namespace {

// input: a key typed; blank: input that is not typing (an empty message, a
// focus report), which reaches the child but is no sign of life.
enum class act { request, give, keep, pass, release, take, input, blank, left, owner_back, idle };

// One step of a story: what a member does, and what the keyboard looks like
// after it. Members: 1 the owner, 2 and 3 controllers, 4 a viewer.
struct step {
  act what;
  uint32_t member;
  uint32_t to;
  uint64_t now;
  keyboard_change change;  // for input: passed means "reaches the child", none "dropped"
  uint32_t holder;
  std::vector<uint32_t> requests;
};

member_role role_of(uint32_t member) {
  if (member == 1) return member_role::owner;
  return member == 4 ? member_role::viewer : member_role::controller;
}

void play(const char *story, const std::vector<step> &steps) {
  keyboard kb;
  int n = 0;
  for (const step &s : steps) {
    SCOPED_TRACE(testing::Message() << story << ", step " << ++n);
    keyboard_change got = keyboard_change::none;
    switch (s.what) {
      case act::request: got = keyboard_request(&kb, s.member, role_of(s.member), s.now); break;
      case act::give: got = keyboard_give(&kb, s.member, s.to, s.now); break;
      case act::keep: got = keyboard_keep(&kb, s.member, s.to); break;
      case act::pass: got = keyboard_pass(&kb, s.member, s.to, role_of(s.to), s.now); break;
      case act::release: got = keyboard_release(&kb, s.member, s.now); break;
      case act::take: got = keyboard_take(&kb, s.member, s.now); break;
      case act::input:
      case act::blank:
        got = keyboard_input(&kb, s.member, s.what == act::input, s.now) ? keyboard_change::passed : keyboard_change::none;
        break;
      case act::left: got = keyboard_left(&kb, s.member, s.now); break;
      case act::owner_back: got = keyboard_owner_back(&kb, s.now); break;
      case act::idle: got = keyboard_check_idle(&kb, s.now); break;
    }
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(s.change));
    EXPECT_EQ(kb.holder, s.holder);
    EXPECT_EQ(kb.requests, s.requests);
  }
}

using c = keyboard_change;
constexpr uint64_t idle = keyboard_idle_ms;

}  // namespace

TEST(Keyboard, AskGiveKeepPassRelease) {
  play("ask and give", {
      {act::input, 2, 0, 0, c::none, 1, {}},        // a controller without the keyboard types: dropped
      {act::request, 4, 0, 0, c::none, 1, {}},      // a viewer cannot ask
      {act::request, 2, 0, 0, c::requested, 1, {2}},
      {act::request, 2, 0, 0, c::none, 1, {2}},     // asking twice changes nothing
      {act::request, 3, 0, 0, c::requested, 1, {2, 3}},
      {act::give, 2, 3, 0, c::none, 1, {2, 3}},     // only the holder gives
      {act::give, 1, 4, 0, c::none, 1, {2, 3}},     // only to a member that asked
      {act::give, 1, 2, 10, c::passed, 2, {3}},
      {act::input, 2, 0, 20, c::passed, 2, {3}},
      {act::input, 1, 0, 20, c::none, 2, {3}},      // the owner's keys no longer arrive
      {act::keep, 2, 3, 0, c::declined, 2, {}},
      {act::pass, 2, 4, 30, c::none, 2, {}},        // never to a viewer
      {act::pass, 2, 2, 30, c::none, 2, {}},
      {act::pass, 2, 3, 30, c::passed, 3, {}},
      {act::release, 1, 0, 40, c::none, 3, {}},     // only the holder releases
      {act::release, 3, 0, 40, c::returned, 1, {}},
      {act::release, 1, 0, 50, c::none, 1, {}},     // the owner has nothing to release
  });
}

TEST(Keyboard, LeavingAndTheOwnerAway) {
  play("holder leaves", {
      {act::request, 2, 0, 0, c::requested, 1, {2}},
      {act::request, 3, 0, 0, c::requested, 1, {2, 3}},
      {act::give, 1, 2, 0, c::passed, 2, {3}},
      {act::left, 3, 0, 5, c::none, 2, {}},         // a member that asked leaves: its request goes
      {act::left, 2, 0, 5, c::returned, 1, {}},
  });
  play("owner away", {
      {act::pass, 1, 2, 0, c::passed, 2, {}},
      {act::left, 1, 0, 5, c::none, 2, {}},         // the holder keeps it while the owner is away
      {act::pass, 2, 1, 6, c::none, 2, {}},         // not to an owner that is not there
      {act::left, 2, 0, 7, c::returned, 0, {}},     // then nobody holds it
      {act::input, 3, 0, 8, c::none, 0, {}},
      {act::request, 3, 0, 9, c::passed, 3, {}},    // and the first request takes it
      {act::owner_back, 0, 0, 10, c::none, 3, {}},  // the owner back does not take it from a holder
      {act::left, 3, 0, 11, c::returned, 1, {}},
  });
  play("owner leaves holding it", {
      {act::request, 2, 0, 0, c::requested, 1, {2}},
      {act::left, 1, 0, 1, c::returned, 0, {2}},
      {act::owner_back, 0, 0, 2, c::returned, 1, {2}},  // back, nobody holds it: the owner does
  });
}

TEST(Keyboard, IdleReturn) {
  play("idle", {
      {act::idle, 0, 0, idle * 5, c::none, 1, {}},   // the owner never loses it
      {act::pass, 1, 2, 1000, c::passed, 2, {}},
      {act::idle, 0, 0, 1000 + idle - 1, c::none, 2, {}},
      {act::input, 2, 0, 1000 + idle - 1, c::passed, 2, {}},  // typing moves the deadline
      {act::idle, 0, 0, 1000 + idle, c::none, 2, {}},
      {act::idle, 0, 0, 1000 + 2 * idle - 1, c::returned, 1, {}},
  });
  play("frames without keys", {
      {act::pass, 1, 2, 1000, c::passed, 2, {}},
      {act::blank, 2, 0, 1000 + idle - 1, c::passed, 2, {}},  // it reaches the child, but is no typing
      {act::idle, 0, 0, 1000 + idle, c::returned, 1, {}},
  });
  keyboard kb;
  EXPECT_EQ(keyboard_idle_deadline(&kb), UINT64_MAX);
  keyboard_pass(&kb, 1, 2, member_role::controller, 500);
  EXPECT_EQ(keyboard_idle_deadline(&kb), 500 + idle);
  keyboard_left(&kb, 1, 600);
  keyboard_check_idle(&kb, 500 + idle);
  EXPECT_EQ(kb.holder, 0u);  // the owner away: back to nobody
  EXPECT_EQ(keyboard_idle_deadline(&kb), UINT64_MAX);
}

TEST(Keyboard, TheOwnerTakesIt) {
  play("take", {
      {act::take, 1, 0, 0, c::none, 1, {}},         // the owner holds it already
      {act::request, 2, 0, 0, c::requested, 1, {2}},
      {act::request, 3, 0, 0, c::requested, 1, {2, 3}},
      {act::give, 1, 2, 1, c::passed, 2, {3}},
      {act::take, 3, 0, 2, c::none, 2, {3}},        // only the owner takes
      {act::take, 1, 0, 3, c::returned, 1, {3}},    // at once, without asking; requests stay
      {act::input, 2, 0, 4, c::none, 1, {3}},
      {act::input, 1, 0, 4, c::passed, 1, {3}},
  });
  play("owner away", {
      {act::pass, 1, 2, 0, c::passed, 2, {}},
      {act::left, 1, 0, 1, c::none, 2, {}},
      {act::take, 1, 0, 2, c::none, 2, {}},         // a member 1 that is not there takes nothing
      {act::owner_back, 0, 0, 3, c::none, 2, {}},
      {act::take, 1, 0, 4, c::returned, 1, {}},
  });
}

TEST(Keyboard, WhatCountsAsTyping) {
  struct {
    const char *text;
    size_t len;
    bool typed;
  } cases[] = {
      {"", 0, false},
      {"\x1b[I", 3, false},
      {"\x1b[O\x1b[I", 6, false},
      {"\x1b[", 2, true},           // a lone escape sequence start is a key (Esc)
      {"\x1b[Ia", 4, true},
      {"a", 1, true},
      {"\x1b[A", 3, true},          // an arrow key
      {"\0", 1, true},               // Ctrl+Space
  };
  for (const auto &k : cases) EXPECT_EQ(keyboard_typed(k.text, k.len), k.typed) << testing::PrintToString(std::string(k.text, k.len));
}

TEST(Keyboard, RateLimits) {
  // A burst, then one back per period; what is refused costs nothing.
  rate_rule rule{3, 1000};
  token_bucket b{};
  struct {
    uint64_t now;
    bool taken;
  } steps[] = {
      {0, true}, {0, true}, {10, true}, {20, false}, {999, false},
      {1000, true},                     // one back a period after the first
      {1001, false},
      {2999, true},                     // another one back by 2000
      {2999, false},
      {3000, true},                     // and the next at 3000
      {3001, false},
      {10000, true}, {10000, true}, {10000, true}, {10000, false},  // full again after a pause
  };
  int n = 0;
  for (const auto &s : steps) EXPECT_EQ(token_take(&b, rule, s.now), s.taken) << "step " << ++n;
  // A storm of 1000 moves in 10 s at the member and session limits: a handful pass.
  token_bucket member{}, session{};
  int passed = 0;
  for (uint64_t t = 0; t < 10000; t += 10)
    if (token_take(&member, share_member_rate, t) && token_take(&session, share_session_rate, t)) passed++;
  EXPECT_EQ(passed, 4 + 4);  // the burst, then one every 2 s
}
