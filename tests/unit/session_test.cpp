#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/history.h"
#include "session/session.h"

TEST(Session, InstanceNames) {
  struct {
    const char *name;
    bool valid;
  } cases[] = {
      {"east-1.example:7681", true}, {"a", true}, {"A_b.c:d-e", true}, {"", false},
      {"a b", false},                {"a/b", false}, {"é", false},     {"a?b", false},
  };
  for (auto &c : cases) EXPECT_EQ(instance_name_is_valid(c.name), c.valid) << c.name;
  EXPECT_TRUE(instance_name_is_valid(std::string(63, 'x')));
  EXPECT_FALSE(instance_name_is_valid(std::string(64, 'x')));

  EXPECT_EQ(instance_name_from("box", 7681), "box:7681");
  EXPECT_EQ(instance_name_from("box", 0), "box");
  EXPECT_EQ(instance_name_from("b x/y", 80), "b-x-y:80");
  EXPECT_EQ(instance_name_from("", 80), "kobu:80");
  // A long host name is cut so that the port still fits.
  std::string made = instance_name_from(std::string(100, 'h'), 65535);
  EXPECT_TRUE(instance_name_is_valid(made)) << made;
  EXPECT_EQ(made.substr(made.size() - 6), ":65535");
}

namespace {

// Detached sessions of the given identities, oldest first; freed at the end.
struct detached_fixture {
  std::vector<term_session *> made;
  term_session *add(const std::string &identity, const std::string &id) {
    term_session *s = session_new(0);
    s->identity = identity;
    s->id = id;
    sessions_add(s);
    sessions_detach(s, made.size());
    made.push_back(s);
    return s;
  }
  ~detached_fixture() {
    for (term_session *s : made) {
      sessions_remove(s, session_gone::unknown, 0);
      session_free(s);
    }
  }
};

}  // namespace

TEST(Session, CapsEndTheOldestOfTheIdentityOrOfAll) {
  detached_fixture f;
  term_session *a1 = f.add("alice", "1.x");
  term_session *b1 = f.add("bob", "2.x");
  f.add("alice", "3.x");
  // Room within both caps.
  EXPECT_EQ(sessions_over_cap("alice", 10, 3), nullptr);
  // Alice is at her cap: her oldest goes, not bob's older one.
  EXPECT_EQ(sessions_over_cap("alice", 10, 2), a1);
  // Carol has none, but all are at the total cap: the oldest of all goes.
  EXPECT_EQ(sessions_over_cap("carol", 3, 2), a1);
  EXPECT_EQ(sessions_over_cap("carol", 4, 2), nullptr);
  // Attaching takes a session out of the list.
  sessions_attach(a1);
  EXPECT_FALSE(a1->detached);
  EXPECT_EQ(sessions_over_cap("carol", 2, 2), b1);
  EXPECT_EQ(sessions_detached().size(), 2u);
  sessions_detach(a1, 10);
}

TEST(Session, AnonymousSessionsCountOnlyAgainstTheTotal) {
  detached_fixture f;
  term_session *first = f.add("", "1.x");
  for (int i = 2; i <= 20; i++) f.add("", std::to_string(i) + ".x");
  // Twenty anonymous sessions are twenty people as far as the caps know.
  EXPECT_EQ(sessions_over_cap("", 256, 16), nullptr);
  EXPECT_EQ(sessions_over_cap("", 20, 16), first);
  // An authenticated identity is still held to its own cap.
  term_session *alice = f.add("user:alice", "21.x");
  EXPECT_EQ(sessions_over_cap("user:alice", 256, 1), alice);
}

TEST(Session, WhyADetachedSessionWentIsRememberedForAWhile) {
  struct {
    const char *id;
    session_gone why;
  } cases[] = {
      {"abc.x", session_gone::expired},
      {"evicted.x", session_gone::evicted},
      {"oom.x", session_gone::out_of_memory},
      // An id removed with nothing to tell is simply unknown.
      {"def.x", session_gone::unknown},
  };
  for (auto &c : cases) {
    term_session *s = session_new(0);
    s->id = c.id;
    sessions_add(s);
    EXPECT_EQ(sessions_find(c.id), s);
    EXPECT_EQ(sessions_gone(c.id, 1000, 500), session_gone::unknown);
    sessions_remove(s, c.why, 1000);
    EXPECT_EQ(sessions_find(c.id), nullptr);
    session_free(s);
  }
  for (auto &c : cases) EXPECT_EQ(sessions_gone(c.id, 1400, 500), c.why) << c.id;
  EXPECT_EQ(sessions_gone("other.x", 1400, 500), session_gone::unknown);
  EXPECT_EQ(sessions_gone("abc.x", 1600, 500), session_gone::unknown);
}

TEST(Session, OutputIsBookedWithOffsetsIntoTheHistory) {
  term_session *off = session_new(0);
  EXPECT_EQ(off->history, nullptr);
  EXPECT_EQ(session_book_output(off, "abc", 3), 0u);
  EXPECT_EQ(session_book_output(off, "de", 2), 3u);
  EXPECT_EQ(off->read_offset, 5u);
  session_free(off);

  term_session *on = session_new(65536);
  ASSERT_NE(on->history, nullptr);
  // Nothing is held for an idle session.
  EXPECT_LT(history_memory(on->history), 4096u);
  session_book_output(on, "one\x1b[", 5);
  EXPECT_EQ(session_book_output(on, "1mtwo", 5), 5u);
  char out[16] = {};
  ASSERT_EQ(history_copy(on->history, 0, out, sizeof(out)), 10u);
  EXPECT_EQ(std::string(out, 10), "one\x1b[1mtwo");
  // The cut after "one\x1b[" is inside a sequence and is not marked; the
  // end of "1mtwo" is.
  EXPECT_EQ(history_clean_start(on->history), 10u);
  session_free(on);
}
