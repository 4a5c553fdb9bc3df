#include "session/history_budget.h"

#include <libwebsockets.h>

#include <algorithm>
#include <vector>

#include "service/events.h"
#include "session/history.h"
#include "session/session.h"

namespace {

// No budget until start-up sets one.
uint64_t budget = UINT64_MAX;
uint64_t held = 0;
uint64_t trimmed = 0;
bool told = false;

size_t floor_memory() { return history_ring_memory(history_floor_bytes); }

// What cutting session's history to the floor would give back.
size_t spare(const term_session *session) {
  if (session->history == nullptr) return 0;
  size_t memory = history_memory(session->history);
  return memory > floor_memory() ? memory - floor_memory() : 0;
}

void tell_once() {
  if (told) return;
  told = true;
  lwsl_warn("the output histories reached their memory budget of %llu bytes (--history-memory-max): detached "
            "sessions keep only their last %zu KiB, oldest first, and histories grow no further (told once; "
            "kobu_history_trimmed_bytes_total counts the cuts)\n",
            static_cast<unsigned long long>(budget), history_floor_bytes / 1024);
}

void cut(term_session *session) {
  size_t given = history_trim(session->history, history_floor_bytes);
  if (given == 0) return;
  held -= given;
  trimmed += given;
  events_set_history_bytes(held);
  announce_history_trimmed(session->number, session->peer.c_str(), session->user.c_str(), given,
                           history_memory(session->history));
}

// Whether session's history may take extra bytes more, to after bytes in
// all: within the budget as it is, or after cutting the detached sessions
// it may take from (all of them for an attached session, those detached
// before it for a detached one), oldest first, as far as needed. Nothing is
// cut when even all of them would not make the room. The floor is always
// granted.
bool make_room(const term_session *session, size_t extra, size_t after) {
  if (held + extra <= budget) return true;
  if (after <= floor_memory()) return true;
  tell_once();
  const std::vector<term_session *> &detached = sessions_detached();
  auto last = session->detached ? std::find(detached.begin(), detached.end(), session) : detached.end();
  uint64_t reachable = 0;
  for (auto it = detached.begin(); it != last; ++it) reachable += spare(*it);
  if (held + extra > budget + reachable) return false;
  // Cutting announces events, whose sinks do not touch the list.
  for (auto it = detached.begin(); it != last && held + extra > budget; ++it) cut(*it);
  return true;
}

}  // namespace

void history_budget_set(uint64_t bytes) {
  budget = std::max<uint64_t>(bytes, history_floor_bytes);
  session_history_keeper({history_budget_append, history_budget_release});
}

uint64_t history_budget() { return budget; }

void history_budget_append(term_session *session, const char *data, size_t len) {
  output_history *history = session->history;
  size_t before = history_memory(history);
  size_t after = history_memory_after(history, len);
  bool grow = after <= before || make_room(session, after - before, after);
  history_append(history, data, len, grow);
  size_t now = history_memory(history);
  if (now == before) return;
  held += now - before;
  events_set_history_bytes(held);
}

void history_budget_release(const term_session *session) {
  if (session->history == nullptr) return;
  held -= std::min<uint64_t>(held, history_memory(session->history));
  events_set_history_bytes(held);
}

uint64_t history_budget_held() { return held; }

uint64_t history_budget_trimmed() { return trimmed; }
