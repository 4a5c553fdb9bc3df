#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/audit.h"
#include "service/events.h"
#include "service/metrics.h"
#include "session/history.h"
#include "session/history_budget.h"
#include "session/session.h"

namespace {

constexpr size_t KiB = 1024;
const size_t floor_memory = history_ring_memory(history_floor_bytes);

// Sessions with a history of up to 1 MiB each, some detached (in the order
// they were added), under a budget; each event of a cut is kept.
struct budget_fixture {
  std::vector<term_session *> made;
  std::vector<kobu_event> cuts;
  std::vector<std::string> lines;

  explicit budget_fixture(uint64_t budget) {
    events_clear_sinks();
    metrics_reset();
    metrics_init();
    events_add_sink(
        [](const kobu_event &e, void *data) noexcept {
          auto *f = static_cast<budget_fixture *>(data);
          if (e.kind != event_kind::history_trimmed) return;
          f->cuts.push_back(e);
          f->lines.push_back(audit_line(e));
        },
        this);
    history_budget_set(budget);
  }
  ~budget_fixture() {
    for (term_session *s : made) {
      sessions_remove(s, session_gone::unknown, 0);
      session_free(s);
    }
    events_clear_sinks();
    history_budget_set(UINT64_MAX);
  }
  term_session *add(bool detached) {
    term_session *s = session_new(1024 * KiB);
    s->number = made.size() + 1;
    s->id = std::to_string(s->number) + ".x";
    sessions_add(s);
    if (detached) sessions_detach(s, made.size());
    made.push_back(s);
    return s;
  }
  // Output numbered so that the tail that is kept can be checked.
  static void print(term_session *s, size_t bytes) {
    std::string chunk(4 * KiB, '\0');
    for (size_t done = 0; done < bytes; done += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>('a' + (s->read_offset + i) % 23);
      session_book_output(s, chunk.data(), chunk.size());
    }
  }
};

size_t memory(const term_session *s) { return history_memory(s->history); }

}  // namespace

// The order of the cuts: the oldest detached session first, only as far as
// needed; an attached session is never cut, and past what the detached ones
// can give it stops growing instead; a detached session takes only from
// those detached before it.
TEST(HistoryBudget, OldestDetachedIsCutFirstAndAttachedNever) {
  budget_fixture f(600 * KiB);
  term_session *old_detached = f.add(true);
  term_session *new_detached = f.add(true);
  term_session *attached = f.add(false);
  budget_fixture::print(old_detached, 256 * KiB);
  budget_fixture::print(new_detached, 256 * KiB);
  EXPECT_TRUE(f.cuts.empty());
  EXPECT_EQ(history_budget_held(), memory(old_detached) + memory(new_detached));

  // The attached session grows to 256 KiB: only the oldest detached gives
  // way, down to its last 64 KiB, which it still holds.
  budget_fixture::print(attached, 256 * KiB);
  ASSERT_EQ(f.cuts.size(), 1u);
  EXPECT_EQ(f.cuts[0].session, old_detached->number);
  EXPECT_EQ(memory(old_detached), floor_memory);
  EXPECT_EQ(history_start(old_detached->history), 256 * KiB - history_floor_bytes);
  char last = 0;
  ASSERT_EQ(history_copy(old_detached->history, 256 * KiB - 1, &last, 1), 1u);
  EXPECT_EQ(last, static_cast<char>('a' + (256 * KiB - 1) % 23));
  EXPECT_GE(memory(new_detached), 256 * KiB);
  EXPECT_GE(memory(attached), 256 * KiB);
  EXPECT_LE(history_budget_held(), history_budget());

  // Doubling again would need more than every detached session can give:
  // nothing is cut, and the attached history keeps its size, so its oldest
  // bytes go.
  size_t before = memory(new_detached);
  budget_fixture::print(attached, 256 * KiB);
  EXPECT_EQ(f.cuts.size(), 1u);
  EXPECT_EQ(memory(new_detached), before);
  EXPECT_LT(memory(attached), 512 * KiB);
  EXPECT_EQ(history_start(attached->history), 512 * KiB - 256 * KiB);

  // The newer detached session may take from the older one only, which has
  // nothing left to give; the older one may take from nobody.
  budget_fixture::print(new_detached, 512 * KiB);
  budget_fixture::print(old_detached, 512 * KiB);
  EXPECT_EQ(f.cuts.size(), 1u);
  EXPECT_EQ(memory(old_detached), floor_memory);
  EXPECT_LE(history_budget_held(), history_budget());

  // A new session always gets its last screenful, over the budget or not.
  term_session *late = f.add(false);
  budget_fixture::print(late, history_floor_bytes);
  EXPECT_EQ(memory(late), floor_memory);
  EXPECT_EQ(history_budget_held(),
            memory(old_detached) + memory(new_detached) + memory(attached) + memory(late));

  // The cut is audited with what it gave back and what is kept, and counted.
  EXPECT_NE(f.lines[0].find("\"event\":\"history_trimmed\""), std::string::npos) << f.lines[0];
  EXPECT_NE(f.lines[0].find("\"kept_bytes\":" + std::to_string(floor_memory)), std::string::npos) << f.lines[0];
  std::string text = metrics_render();
  EXPECT_NE(text.find("kobu_history_trimmed_bytes_total " + std::to_string(f.cuts[0].bytes) + "\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("kobu_history_bytes " + std::to_string(history_budget_held()) + "\n"), std::string::npos)
      << text;
  EXPECT_EQ(history_budget_trimmed(), f.cuts[0].bytes);
}

// Once a session detaches, a growing attached one can take its history; a
// session that goes gives everything back.
TEST(HistoryBudget, DetachingMakesAHistoryCuttableAndFreeingReturnsIt) {
  budget_fixture f(512 * KiB);
  term_session *a = f.add(false);
  term_session *b = f.add(false);
  budget_fixture::print(a, 256 * KiB);
  budget_fixture::print(b, 256 * KiB);
  EXPECT_TRUE(f.cuts.empty());
  EXPECT_LT(memory(b), 256 * KiB);  // the budget stopped it

  sessions_detach(a, 10);
  budget_fixture::print(b, 128 * KiB);
  ASSERT_EQ(f.cuts.size(), 1u);
  EXPECT_EQ(f.cuts[0].session, a->number);
  EXPECT_GE(memory(b), 256 * KiB);

  uint64_t held = history_budget_held();
  size_t of_b = memory(b);
  sessions_remove(b, session_gone::unknown, 0);
  session_free(b);
  f.made.erase(f.made.begin() + 1);
  EXPECT_EQ(history_budget_held(), held - of_b);
}
